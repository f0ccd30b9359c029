#pragma once

#include "fec/NodeList.h"
#include "fec/RecvCounters.h"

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
//
// With a latency bound set, time gives up gaps as well: a missing data packet is skipped once a
// packet behind it in the stream belongs to a block whose first packet arrived the bound or more
// ago, by the clock the owner keeps in m_dwNow. Without a bound the clock is never needed.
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
    // nShortData: for a parity packet that travelled alone, the data count its sender gave the
    // block (0 when none): see CFecRecvBlock::TakeZeroUnits.
    bool AddPacket(CPacketBuf* pPacket, int nShortData = 0);
    // A packet that the stream header vouches for: it is this stream's, so nothing about it is
    // guessed. Within the window's reach it is filed, and a short-block count it brings is
    // believed; behind delivery it is late. bNewest: its datagram has the highest sequence
    // number so far; such a packet far from where delivery stands (an outage longer than the
    // window reaches, in either direction of the block numbers) moves the window there at once:
    // what it holds leaves first, gaps skipped.
    bool AddTrusted(CPacketBuf* pPacket, int nShortData, bool bNewest);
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
    // The latency bound in milliseconds, 0 for none. Blocks open when a bound is switched on
    // count as arriving at m_dwNow.
    void SetLatency(std::uint32_t dwMs);
    // Milliseconds from m_dwNow until the bound gives up the gap delivery waits at (0 when it
    // is due, or when delivery waits only for room in the output queue), or until held packets
    // of a stream that jumped are taken up; -1 when delivery waits for nothing, or no bound is
    // set.
    int NextDeadline() const;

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
    CRecvCounters m_Counters;
    // The owner's clock, set before it hands over packets or asks for delivery while a bound is
    // set; new blocks are stamped with it.
    std::uint32_t m_dwNow;
    std::uint32_t m_dwLatency;
    // The last data packet given up was given up by the bound: a run of them is one gap.
    std::uint8_t m_bTimedRun;
    // The owner's count of datagrams, for evidence that counts datagrams rather than packets.
    std::uint32_t m_dwDatagram;
    // Packets come with the stream header's word for them (AddTrusted).
    std::uint8_t m_bTrusted;

private:
    enum EAdmission {
        ADMIT_STREAM,     // part of the stream being delivered
        ADMIT_STRAGGLER,  // behind delivery: a late copy or a replay
        ADMIT_NEW_STREAM, // possibly another stream's; evidence for it
        ADMIT_NEW_HELD,   // possibly another stream's, but proves nothing by itself
    };

    EAdmission Admit(const CPacketBuf* pPacket) const;
    // False when the window cannot take the packet (destroyed then, and counted).
    bool CanTake(CPacketBuf* pPacket);
    bool FileInBlock(CPacketBuf* pPacket, int nShortData, bool bTrusted = false);
    // Whether the block number lies among those of the stream replaced last, while its late
    // copies may still come.
    bool IsRetiredBlock(std::uint16_t wBlockNo) const;
    // Whether the block holds other bytes under this data packet's index.
    bool IsOtherData(const CFecRecvBlock* pBlock, const CPacketBuf* pPacket) const;
    bool DropStraggler(CPacketBuf* pPacket);
    // Whether an open block holds a packet under this one's number and index.
    bool IsHeld(const CPacketBuf* pPacket) const;
    bool HoldForNewStream(CPacketBuf* pPacket, bool bEvidence, int nShortData);
    // Drops what is held for a stream that was never taken up.
    void DropCandidate();
    void TakeOverStream();
    // Whether every packet of block wBlockNo that could still come would have come by now.
    bool CanGiveUp(std::uint16_t wBlockNo) const;
    // Under the latency bound: the stream position (block number, index) before which every
    // missing data packet is given up at m_dwNow. False when there is none.
    // Milliseconds until the packets held for another stream, which agree with nothing of the
    // delivered stream between them, have waited the bound and are taken up (0: now); -1 when
    // there is no bound or too few of them.
    // Adds the data packets a block that just completed had to rebuild.
    void CountRebuilt(const CFecRecvBlock& block);
    int TimedJumpLeft() const;
    bool TimedLimit(std::uint16_t* pwBlockNo, int* pnIndex) const;
    // Whether the latency bound (which must be set) gives up the missing data packet nIndex of
    // block wBlockNo now.
    bool IsTimedOut(std::uint16_t wBlockNo, int nIndex) const;
    // Counts a data packet given up, by the stream's progress or by the bound.
    void CountGivenUp(bool bTimed);
    int Deliver(bool bKeepRoom);
    // Every data packet that can still leave goes into the output queue, however full, and the
    // window is left empty.
    void DeliverAll();

    // Blocks that left whole, kept until their last parity can no longer come: the packets each
    // got, its late ones included, tell whether it came within one packet of failing.
    struct SLeftBlock {
        std::uint64_t m_qwMask;
        std::uint16_t m_wBlockNo;
        std::uint8_t m_byNeed; // k, or 0 for an empty place
    };
    static constexpr int kMaxLeftBlocks = 36;
    void NoteLeft(const CFecRecvBlock& block);
    // A late packet of a block that left: true when one of the blocks kept.
    void NoteLate(const CPacketBuf& packet);
    void CountLeft(const SLeftBlock& left);
    void ForgetLeft();
    SLeftBlock m_Left[kMaxLeftBlocks];
    int m_nLeftKept;
    int m_nLeftNext;

    // Positions past a block's first data packet after which it is given up, and the blocks
    // ahead of the last delivered one that a packet may open.
    int m_nWaitPositions;
    int m_nReach;
};
