#pragma once

#include "fec/FecRecvWindow.h"
#include "fec/RecvTime.h"
#include "fec/SeqTracker.h"
#include "rs/GfRegion.h"

#include <cstdint>

class CPacketBuf;
class CRecvCounters;

// Receiving engine: takes FEC packets in any order, rebuilds lost data packets and hands the
// data packets back strictly in block and index order. The block shape is fixed by the first
// valid packet; a stream of another shape needs a new engine. Which stream a packet is of is
// decided before it gets here (CRecvGate); the engine is one stream.
class CFecDec {
public:
    // The codec comes from the process's cache with the process's kernel, or with eKernel.
    explicit CFecDec(int nQueueLimit) noexcept;
    CFecDec(int nQueueLimit, EGfKernel eKernel) noexcept;
    virtual ~CFecDec();
    CFecDec(const CFecDec&) = delete;
    CFecDec& operator=(const CFecDec&) = delete;

    // Works on its own copy; the caller's buffer is neither kept nor changed. True when the
    // packet was taken (stored, or dropped as late or as surplus to a complete block).
    // nShortData: the data count of a block closed early, from the datagram of a parity packet
    // that travelled alone; 0 when there is none. bTrusted: the stream header vouches for the
    // packet (see CFecRecvWindow::AddPacket). time: the clock and bound of this call.
    bool AddFecPacket(const CPacketBuf* pPacket, int nShortData = 0,
                      const SRecvTime& time = SRecvTime{}, bool bTrusted = false);
    // Files the packet without a delivery step; Deliver() runs it, once for a whole datagram.
    bool FilePacket(const CPacketBuf* pPacket, int nShortData, const SRecvTime& time,
                    bool bTrusted);
    void Deliver(const SRecvTime& time);
    // A packet found to be a late copy: counted as such.
    void DropStraggler(const CPacketBuf* pPacket);
    // Copies the oldest ready data packet into pDest: the number of packets ready before the
    // call, or 0 when there is none or pDest is too small (the packet then stays ready). Packets
    // that had to wait for room in the output queue are made ready here. m_bStreamStart then
    // tells whether the packet is the first of a new stream: the engine's first, or one marked
    // (TakeReadyFrom, MarkNextStart).
    int GetDataPacket(CPacketBuf* pDest, const SRecvTime& time = SRecvTime{});
    // Ends the stream: every open block leaves the window.
    void Flush();
    // The stream has ended but what it holds is still wanted: gaps are no longer waited for, and
    // the data packets keep leaving through GetDataPacket until IsDrained.
    void Finish();
    // The same, at once: everything that can still leave is made ready now (and kept, however
    // many), so that the window is empty and the engine only drains.
    void FinishNow();
    bool IsDrained() const;
    // Data packets ready for GetDataPacket.
    int QueuedCount() const;

    // A latency bound has come into force: the blocks open now count from dwNow.
    void RestartClock(std::uint32_t dwNow);
    // Gives up, at time.m_dwNow, what the bound has passed, moves what can leave into the output
    // queue, and returns the milliseconds until the next gap is due (see
    // CFecRecvWindow::NextDeadline).
    int Poll(const SRecvTime& time);

    // Where the stream stands, for the gate: whether the engine has taken a packet (its shape is
    // fixed), the last block delivered, the block the stream began at, the newest position
    // filed (false when none). Inline: the gate asks for them for every packet.
    bool IsStarted() const { return m_nN != 0; }
    std::uint16_t LastBlockNo() const {
        return m_pWindow != nullptr ? m_pWindow->m_pSeqTracker->m_wLastBlockNo : 0;
    }
    std::uint16_t FirstBlockNo() const {
        return m_pWindow != nullptr ? m_pWindow->m_pSeqTracker->m_wFirstBlockNo : 0;
    }
    bool GetHigh(std::uint16_t* pwBlockNo, int* pnIndex) const {
        if (m_pWindow == nullptr || !m_pWindow->m_bHigh) {
            return false;
        }
        *pwBlockNo = m_pWindow->m_wHighBlockNo;
        *pnIndex = m_pWindow->m_nHighIndex;
        return true;
    }
    // For a data packet: how its bytes compare with what left under its number, in this
    // stream and in the stream before (0: unknown, 1: same, 2: other, 3: given up, as
    // CSeqTracker::EPrint), and whether its open block holds other bytes under its index.
    void Compare(const CPacketBuf& packet, int* pnThis, int* pnBefore, bool* pbOtherData) const;
    // The engine starts its stream after this block (a stream taken up where it stands), or at
    // this index of this block (see CFecRecvWindow::StartAt).
    void StartAfter(std::uint16_t wLastBlockNo);
    void StartAt(std::uint16_t wBlockNo, int nNextOut);
    // The last data packet that left, if any.
    bool GetLastOut(std::uint16_t* pwBlockNo, int* pnIndex) const;
    // The packets pFrom has ready (FinishNow) leave first, in front of this engine's own, with
    // the marks they had; this engine's own first packet is then marked only by MarkNextStart.
    void TakeReadyFrom(CFecDec* pFrom);
    // The next packet this engine makes ready begins a new stream.
    void MarkNextStart();
    // This engine's stream replaces pFrom's, which has left whole (FinishNow): pFrom's prints
    // become those of the stream before.
    void AdoptPrints(CFecDec* pFrom);
    // Adds this engine's counts to *pTotal.
    void AddCounters(CRecvCounters* pTotal) const;

    CFecRecvWindow* m_pWindow;
    int m_nN;
    int m_nK;
    std::uint8_t m_bStreamStart;

private:
    // The copy the window is given, or null when the packet is refused (counted).
    CPacketBuf* TakeCopy(const CPacketBuf* pPacket);

    // Packets refused before the window saw them.
    std::uint64_t m_qwRefused;
    std::uint8_t m_bPopped;
    EGfKernel m_eKernel;
};
