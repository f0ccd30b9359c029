#pragma once

#include "fec/NodeList.h"

#include <cstdint>

class CPacketBuf;
class CPacketQueue;
class CRsCodec;
class CSeqTracker;
class CFecRecvBlock;
class CStreamCandidate;

// The open receive blocks, oldest first in 16-bit serial order of their numbers, and what
// delivers their data packets in order into the output queue.
//
// What it guarantees, whatever arrives: a data packet leaves at most once, data packets leave in
// block and index order, and only packets that arrived (or were rebuilt from packets that
// arrived in the same block) ever leave. Within those bounds it waits for a missing packet only
// as long as the packet could still come: its block's last parity packet goes out n - 1
// positions after the block's first data packet (counting one position per data packet sent),
// and packets may arrive up to 2n positions out of place.
//
// Every packet gets exactly one of four outcomes (Admit): it belongs to the stream being
// delivered (FileInBlock); it is a straggler or a replay of something delivered (DropStraggler);
// it may be the start of another stream, held until that is confirmed (HoldForNewStream); or it
// confirms such a stream, which then takes over the window (TakeOverStream).
//
// How another stream is told from late copies of this one: a restarted sender starts again at
// block 0, so new bytes under the first block numbers (which the tracker keeps prints of, for
// this stream and the one before) are its sign, and two of them confirm it; copies of what left
// under those numbers are recognised and dropped. Anything else that does not fit (a jump far
// ahead after an outage, or a restart whose first blocks were all lost) must show 64 agreeing
// packets with nothing of the delivered stream between them; a live stream interleaves its own
// packets, so strays, late bursts and replays never get there.
class CFecRecvWindow : public CNodeList {
public:
    explicit CFecRecvWindow(int nQueueLimit) noexcept;
    ~CFecRecvWindow() override;

    // Stores a valid block shape; false, storing nothing, for any other.
    bool SetParam(int nN, int nK);
    // True for a block whose data has already left (or was given up) for good.
    bool IsLatePacket(std::uint16_t wBlockNo);
    // Takes ownership of the packet in every case. True when it was stored, held or silently
    // discarded (late, or for a complete block); false when refused (it is destroyed).
    bool AddPacket(CPacketBuf* pPacket);
    // Whether the oldest block may skip its missing data packets now.
    bool NeedFlush();
    // Delivers, in order, every data packet that may leave now, while the output queue has room:
    // the number of packets queued; -1 when the window holds no block.
    int OutputPackets();
    // The stream has ended: nothing more is awaited, so gaps are skipped at once. Delivery
    // still goes at the pace the output queue is drained.
    void Finish();
    // Ends the stream and moves everything that can still leave into the output queue, however
    // full it gets.
    void Flush();
    // False when part of the window could not be obtained; such a window refuses everything.
    bool IsUsable() const;

    int m_nN;
    int m_nK;
    CSeqTracker* m_pSeqTracker;
    const CRsCodec* m_pCodec; // the shared codec for m, not owned
    CPacketQueue* m_pOutQueue;
    CStreamCandidate* m_pCandidate;
    // The packet sent last of all those filed, as block number and index: how far the sender
    // has got.
    std::uint16_t m_wHighBlockNo;
    int m_nHighIndex;
    std::uint8_t m_bHigh;
    std::uint8_t m_bFinishing;
    // The first block filed of the stream being delivered, and the numbers of the stream it
    // replaced with how many more packets they are still taken for its late copies.
    std::uint16_t m_wStreamFirstBlockNo;
    std::uint16_t m_wRetiredFirstBlockNo;
    std::uint16_t m_wRetiredHighBlockNo;
    int m_nRetiredQuiet;

private:
    enum EAdmission {
        ADMIT_STREAM,     // part of the stream being delivered
        ADMIT_STRAGGLER,  // behind delivery: a late copy or a replay
        ADMIT_NEW_STREAM, // possibly another stream's; evidence for it
        ADMIT_NEW_HELD,   // possibly another stream's, but proves nothing by itself
    };

    EAdmission Admit(const CPacketBuf* pPacket) const;
    bool FileInBlock(CPacketBuf* pPacket);
    // Whether the block number lies among those of the stream replaced last, while its late
    // copies may still come.
    bool IsRetiredBlock(std::uint16_t wBlockNo) const;
    // Whether the block holds other bytes under this data packet's index.
    bool IsOtherData(const CFecRecvBlock* pBlock, const CPacketBuf* pPacket) const;
    bool DropStraggler(CPacketBuf* pPacket);
    bool HoldForNewStream(CPacketBuf* pPacket, bool bEvidence);
    void TakeOverStream();
    // Whether every packet of block wBlockNo that could still come would have come by now.
    bool CanGiveUp(std::uint16_t wBlockNo) const;
    int Deliver(bool bKeepRoom);
    // Every data packet that can still leave goes into the output queue, however full, and the
    // window is left empty.
    void DeliverAll();

    // Positions past a block's first data packet after which it is given up, and the blocks
    // ahead of the last delivered one that a packet may open.
    int m_nWaitPositions;
    int m_nReach;
};
