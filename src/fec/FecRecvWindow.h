#pragma once

#include "fec/NodeList.h"
#include "fec/PacketPool.h"
#include "fec/RecvCounters.h"
#include "fec/RecvParams.h"
#include "fec/RecvTime.h"

#include <cstdint>

class CPacketBuf;
class CPacketQueue;
class CRsCodec;
class CSeqTracker;
class CFecRecvBlock;

// The open receive blocks, oldest first in 16-bit serial order of their numbers, and what
// delivers their data packets in order into the output queue.
//
// What it guarantees, whatever arrives: a data packet leaves at most once, data packets leave in
// block and index order, and only packets that arrived (or were rebuilt from packets that
// arrived in the same block) ever leave. Within those bounds it waits for a missing packet only
// as long as the packet could still come: its block's last parity packet goes out n - 1
// positions after the block's first data packet (counting one position per data packet sent),
// and packets may arrive up to 2n positions out of place (SRecvParams::m_nWaitPositions).
//
// Which stream a packet belongs to is decided before it gets here (CRecvGate): the window files
// what it is given into its block, and drops only what is behind delivery.
//
// With a latency bound in force (SRecvTime), time gives up gaps as well: a missing data packet is
// skipped once a packet behind it in the stream belongs to a block whose first packet arrived the
// bound or more ago. Without a bound the clock is never needed.
class CFecRecvWindow : public CNodeList {
public:
    explicit CFecRecvWindow(int nQueueLimit) noexcept;
    ~CFecRecvWindow() override;

    // Stores a valid block shape; false, storing nothing, for any other.
    bool SetParam(int nN, int nK);
    // True for a block whose data has already left (or was given up) for good.
    bool IsLatePacket(std::uint16_t wBlockNo);
    // Takes ownership of the packet in every case. True when it was stored or silently
    // discarded (late, or for a complete block); false when refused (it is destroyed).
    // nShortData: for a parity packet that travelled alone, the data count its sender gave the
    // block (0 when none): see CFecRecvBlock::TakeZeroUnits. bTrusted: the stream header vouches
    // for the packet, so that count is believed. New blocks are stamped with time.m_dwNow.
    bool AddPacket(CPacketBuf* pPacket, int nShortData = 0, bool bTrusted = false,
                   const SRecvTime& time = SRecvTime{});
    // A packet found to be a late copy, a replay or parity no longer needed: counted (and, the
    // window's own, destroyed).
    bool DropStraggler(CPacketBuf* pPacket);
    void CountStraggler(const CPacketBuf& packet);
    // Whether the open block of this data packet holds other bytes under its index.
    bool HoldsOtherData(const CPacketBuf& packet) const;
    // Whether the oldest block may skip its missing data packets now.
    bool NeedFlush();
    // Delivers, in order, every data packet that may leave now, while the output queue has room:
    // the number of packets queued; -1 when the window holds no block.
    int OutputPackets(const SRecvTime& time = SRecvTime{});
    // The stream has ended: nothing more is awaited, so gaps are skipped at once. Delivery
    // still goes at the pace the output queue is drained.
    void Finish();
    // The stream has ended and another takes its place: everything that can still leave goes into
    // the output queue at once, which keeps all of it for the caller to drain; the window is left
    // empty.
    void FinishNow();
    // Ends the stream and moves everything that can still leave into the output queue, however
    // full it gets.
    void Flush();
    // False when part of the window could not be obtained; such a window refuses everything.
    bool IsUsable() const;
    // A latency bound has come into force: the blocks open now count as arriving at dwNow.
    void RestartClock(std::uint32_t dwNow);
    // Milliseconds from time.m_dwNow until the bound gives up the gap delivery waits at (0 when
    // it is due, or when delivery waits only for room in the output queue); -1 when delivery
    // waits for nothing, or no bound is in force.
    int NextDeadline(const SRecvTime& time) const;
    // Delivery goes on after this block (a stream taken up where it stands); or at this index of
    // this block, what is before it in the block having left already.
    void StartAfter(std::uint16_t wLastBlockNo);
    void StartAt(std::uint16_t wBlockNo, int nNextOut);
    // The last data packet that left, if any.
    bool GetLastOut(std::uint16_t* pwBlockNo, int* pnIndex) const;
    // The newest block open, if any.
    bool GetNewestBlockNo(std::uint16_t* pwBlockNo) const;

    int m_nN;
    int m_nK;
    CSeqTracker* m_pSeqTracker;
    const CRsCodec* m_pCodec; // the shared codec for m, not owned
    CPacketQueue* m_pOutQueue;
    // The packet sent last of all those filed, as block number and index: how far the sender
    // has got.
    std::uint16_t m_wHighBlockNo;
    int m_nHighIndex;
    std::uint8_t m_bHigh;
    // The newest block a data packet was filed into: a block closed early whose count nobody
    // vouches for has ended once the sender's data has gone on past it.
    std::uint16_t m_wDataHighBlockNo;
    std::uint8_t m_bDataHigh;
    std::uint8_t m_bFinishing;
    CRecvCounters m_Counters;
    // The last data packet given up was given up by the bound: a run of them is one gap.
    std::uint8_t m_bTimedRun;
    // Packets come with the stream header's word for them: no prints are kept.
    std::uint8_t m_bTrusted;
    SRecvParams m_Params;
    // The last data packet that left.
    std::uint16_t m_wOutBlockNo;
    int m_nOutIndex;
    std::uint8_t m_bOut;
    // Where StartAt began: that block, once opened, delivers from m_nStartNextOut on.
    std::uint16_t m_wStartBlockNo;
    int m_nStartNextOut;
    std::uint8_t m_bStartPending;
    // The buffers of the packets filed, rebuilt and taken as zero units (see FileInBlock).
    CPacketPool m_Pool;

private:
    bool FileInBlock(CPacketBuf* pPacket, int nShortData, bool bTrusted, const SRecvTime& time);
    // A block of the window's shape for wBlockNo: one that left before, or a new one (null when
    // it cannot be obtained). A block that leaves goes back to the spares (RetireBlock) unless
    // m_Params.m_nReach of them are kept already, as many as can be open at once.
    CFecRecvBlock* NewBlock(std::uint16_t wBlockNo);
    void RetireBlock(CFecRecvBlock* pBlock);
    // The open block with this number, or null.
    CFecRecvBlock* FindBlock(std::uint16_t wBlockNo) const;
    // Whether an open block holds a packet under this one's number and index.
    bool IsHeld(const CPacketBuf* pPacket) const;
    // Whether every packet of block wBlockNo that could still come would have come by now.
    bool CanGiveUp(std::uint16_t wBlockNo) const;
    // Adds the data packets a block that just completed had to rebuild.
    void CountRebuilt(const CFecRecvBlock& block);
    // Under the latency bound: the stream position (block number, index) before which every
    // missing data packet is given up at time.m_dwNow. False when there is none.
    bool TimedLimit(const SRecvTime& time, std::uint16_t* pwBlockNo, int* pnIndex) const;
    // Whether the latency bound (which must be in force) gives up the missing data packet
    // nIndex of block wBlockNo now.
    bool IsTimedOut(const SRecvTime& time, std::uint16_t wBlockNo, int nIndex) const;
    // Counts a data packet given up, by the stream's progress or by the bound.
    void CountGivenUp(bool bTimed);
    int Deliver(bool bKeepRoom, const SRecvTime& time);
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
    void NoteLeft(const CFecRecvBlock& block);
    // A late packet of a block that left, taken into the block kept for it, if any.
    void NoteLate(const CPacketBuf& packet);
    void CountLeft(const SLeftBlock& left);
    void ForgetLeft();
    SLeftBlock m_Left[SRecvParams::kMaxLeftBlocks];
    int m_nLeftNext;
    // Blocks that left, chained through m_pNext, for NewBlock.
    CListNode* m_pSpareBlocks;
    int m_nSpareBlocks;
};
