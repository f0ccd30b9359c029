#include "fec/FecRecvWindow.h"

#include "fec/FecRecvBlock.h"
#include "fec/PacketBuf.h"
#include "fec/PacketQueue.h"
#include "fec/SeqTracker.h"
#include "fec/StreamCandidate.h"
#include "platform/Alloc.h"
#include "rs/RsCodec.h"

#include <bit>
#include <cstdint>
#include <cstring>

namespace {
// Packets may arrive this many times n positions away from where they were sent.
constexpr int kDisplacement = 2;
// Datagrams that must agree, with nothing of the stream being delivered between them, before the
// stream is taken to be somewhere else: a jump far ahead (an outage longer than the window's
// reach), or a restarted sender whose first blocks were lost. A live stream interleaves its own
// packets, which start the count again; a delayed burst or replay is shorter than this.
constexpr int kJumpEvidence = 64;
constexpr int kPacketsPerDatagram = 2;
// With a latency bound, fewer agreeing packets do once the first of them has waited the bound:
// after an outage a live stream must not wait for 64 packets, and strays seldom agree even on
// four block numbers.
constexpr int kTimedJumpEvidence = 4;
// New data packets at the start of the block numbers that confirm a restarted sender.
constexpr int kRestartEvidence = 2;
// Datagrams in a row, with nothing of the stream being delivered between them, that a restart
// takes: a couple of forged or replayed ones between the stream's own never end it.
constexpr int kRestartQuiet = 4;
constexpr int kMinReach = 16;
// Packets, of any kind, during which the numbers of a replaced stream are taken for its late
// copies rather than for anything new.
constexpr int kRetiredPackets = 2048;
} // namespace

CFecRecvWindow::CFecRecvWindow(int nQueueLimit) noexcept
    : m_nN(0), m_nK(0), m_pSeqTracker(NewObject<CSeqTracker>()), m_pCodec(nullptr),
      m_pOutQueue(NewObject<CPacketQueue>(nQueueLimit)),
      m_pCandidate(NewObject<CStreamCandidate>()), m_wHighBlockNo(0), m_nHighIndex(0), m_bHigh(0),
      m_bFinishing(0), m_wStreamFirstBlockNo(0), m_wRetiredFirstBlockNo(0),
      m_wRetiredHighBlockNo(0), m_nRetiredQuiet(0), m_dwNow(0), m_dwLatency(0), m_bTimedRun(0),
      m_dwDatagram(0), m_bTrusted(0), m_Left{}, m_nLeftKept(0), m_nLeftNext(0), m_nWaitPositions(0),
      m_nReach(kMinReach) {}

CFecRecvWindow::~CFecRecvWindow() {
    delete m_pSeqTracker;
    delete m_pOutQueue;
    delete m_pCandidate;
}

bool CFecRecvWindow::IsUsable() const {
    return m_pHead != nullptr && m_pSeqTracker != nullptr && m_pOutQueue != nullptr &&
           m_pOutQueue->m_pHead != nullptr && m_pCandidate != nullptr &&
           m_pCandidate->m_pHead != nullptr;
}

bool CFecRecvWindow::SetParam(int nN, int nK) {
    if (!IsValidFecParam(nN, nK)) {
        return false;
    }
    m_nN = nN;
    m_nK = nK;
    if (m_pSeqTracker != nullptr) {
        m_pSeqTracker->SetDataCount(nK);
    }
    // Both follow from the shape alone, and every packet needs them.
    m_nWaitPositions = nN - 1 + kDisplacement * nN;
    const int nReach = 2 * ((m_nWaitPositions + nK - 1) / nK) + 4;
    m_nReach = nReach > kMinReach ? nReach : kMinReach;
    // A block's last parity rides with the data of the ceil(m / k)-th block after it; late by up
    // to the displacement the window allows.
    const int nLeft = (nN - nK + nK - 1) / nK + kDisplacement + 1;
    m_nLeftKept = nLeft < kMaxLeftBlocks ? nLeft : kMaxLeftBlocks;
    return true;
}

bool CFecRecvWindow::IsLatePacket(std::uint16_t wBlockNo) {
    return m_pSeqTracker != nullptr && m_pSeqTracker->IsLatePacket(wBlockNo);
}

bool CFecRecvWindow::CanGiveUp(std::uint16_t wBlockNo) const {
    if (m_bFinishing) {
        return true;
    }
    if (!m_bHigh) {
        return false;
    }
    const int nPast = m_nK * BlockDistance(m_wHighBlockNo, wBlockNo) + m_nHighIndex;
    return nPast > m_nWaitPositions;
}

CFecRecvWindow::EAdmission CFecRecvWindow::Admit(const CPacketBuf* pPacket) const {
    const CSeqTracker& tracker = *m_pSeqTracker;
    if (tracker.m_bFirst) {
        return ADMIT_STREAM;
    }
    const std::uint16_t wBlockNo = pPacket->GetBlockNo();
    const int nIndex = pPacket->GetPackNo();
    const bool bData = nIndex < m_nK;
    const int nAhead = BlockDistance(wBlockNo, tracker.m_wLastBlockNo);
    if (nAhead > 0 && nAhead <= m_nReach) {
        // A print of a block not delivered yet is an earlier stream's: the same bytes again are
        // a late copy of that stream, not this one's packet.
        if (bData && CSeqTracker::IsPrintedBlock(wBlockNo) &&
            tracker.Compare(wBlockNo, nIndex, pPacket->GetPayload(), pPacket->m_nLen) ==
                CSeqTracker::PRINT_SAME) {
            return ADMIT_STRAGGLER;
        }
        return ADMIT_STREAM;
    }
    // The first block numbers are where a restarted sender shows up, behind where the stream
    // stands. Ahead of it they are the same stream going on: after an outage that ends among its
    // own first blocks, or once the numbers have wrapped.
    if (CSeqTracker::IsPrintedBlock(wBlockNo) && nAhead <= 0) {
        // A data packet under one of the first block numbers is either a copy of what left
        // under that number (a replay, or a straggler of a young stream) or a restarted sender's.
        // Parity has no print to compare: it is held with the rest but proves nothing. While
        // the delivered stream is still near its own start it may be that stream's late parity,
        // which must not be mixed into a new stream's blocks: then it is held only once new
        // data has shown up.
        if (!bData) {
            const bool bOldStreamNear =
                BlockDistance(tracker.m_wLastBlockNo, CSeqTracker::kPrintBlocks) <= m_nReach;
            return m_pCandidate->m_nEvidence > 0 || !bOldStreamNear ? ADMIT_NEW_HELD
                                                                    : ADMIT_STRAGGLER;
        }
        switch (tracker.Compare(wBlockNo, nIndex, pPacket->GetPayload(), pPacket->m_nLen)) {
        case CSeqTracker::PRINT_SAME:
            return ADMIT_STRAGGLER;
        case CSeqTracker::PRINT_OTHER:
            return ADMIT_NEW_STREAM;
        default:
            // Lost the first time, or never seen (the stream was joined later on): a late copy,
            // or a restarted sender's packet. Held, it counts for neither.
            return ADMIT_NEW_HELD;
        }
    }
    if (IsRetiredBlock(wBlockNo)) {
        return ADMIT_STRAGGLER;
    }
    if (m_pCandidate->Fits(wBlockNo)) {
        // Past the printed block numbers nothing tells a restarted sender's packets from late
        // copies of the old stream's: held with the rest, they prove nothing.
        return m_pCandidate->m_bFromStart ? ADMIT_NEW_HELD : ADMIT_NEW_STREAM;
    }
    return nAhead > 0 ? ADMIT_NEW_STREAM : ADMIT_STRAGGLER;
}

bool CFecRecvWindow::IsRetiredBlock(std::uint16_t wBlockNo) const {
    return m_nRetiredQuiet > 0 &&
           BlockDistance(wBlockNo, m_wRetiredFirstBlockNo) >= -CStreamCandidate::kSlackBlocks &&
           BlockDistance(wBlockNo, m_wRetiredHighBlockNo) <= CStreamCandidate::kSlackBlocks;
}

bool CFecRecvWindow::CanTake(CPacketBuf* pPacket) {
    if (pPacket == nullptr) {
        return false;
    }
    if (!IsUsable() || pPacket->m_pBuf == nullptr) {
        delete pPacket;
        ++m_Counters.m_qwRefused;
        return false;
    }
    return true;
}

bool CFecRecvWindow::AddPacket(CPacketBuf* pPacket, int nShortData) {
    if (!CanTake(pPacket)) {
        return false;
    }
    if (m_nRetiredQuiet > 0) {
        --m_nRetiredQuiet;
    }
    switch (Admit(pPacket)) {
    case ADMIT_STREAM:
        if (!m_pCandidate->IsEmpty()) {
            // The stream being delivered is still alive. A jump is only real once nothing of
            // the old numbers comes any more; a restart may overlap the old stream's stragglers
            // for a while, but not for long.
            ++m_pCandidate->m_nIdle;
            m_pCandidate->m_nQuietRun = 0;
            if (!m_pCandidate->m_bFromStart || m_pCandidate->m_nIdle > 4 * m_nN) {
                DropCandidate();
            }
        }
        return FileInBlock(pPacket, nShortData);
    case ADMIT_STRAGGLER:
        return DropStraggler(pPacket);
    case ADMIT_NEW_STREAM:
        return HoldForNewStream(pPacket, true, nShortData);
    case ADMIT_NEW_HELD:
        return HoldForNewStream(pPacket, false, nShortData);
    }
    return DropStraggler(pPacket);
}

bool CFecRecvWindow::AddTrusted(CPacketBuf* pPacket, int nShortData, bool bNewest) {
    if (!CanTake(pPacket)) {
        return false;
    }
    // The stream header says what is what: no prints are needed to tell.
    m_bTrusted = 1;
    const CSeqTracker& tracker = *m_pSeqTracker;
    if (tracker.m_bFirst) {
        return FileInBlock(pPacket, nShortData, true);
    }
    const std::uint16_t wBlockNo = pPacket->GetBlockNo();
    const int nAhead = BlockDistance(wBlockNo, tracker.m_wLastBlockNo);
    if (nAhead > 0 && nAhead <= m_nReach) {
        return FileInBlock(pPacket, nShortData, true);
    }
    // Behind delivery but near it: parity that rides with the newest datagram for a block that
    // has left already, or a straggler.
    if (!bNewest || (nAhead <= 0 && nAhead >= -m_nReach)) {
        return DropStraggler(pPacket);
    }
    DeliverAll();
    m_bFinishing = 0;
    m_bTimedRun = 0;
    m_pSeqTracker->m_wLastBlockNo = static_cast<std::uint16_t>(wBlockNo - 1);
    m_bHigh = 0;
    m_wStreamFirstBlockNo = wBlockNo;
    return FileInBlock(pPacket, nShortData, true);
}

// Files a packet of the stream being delivered into its block, opening the block if needed.
bool CFecRecvWindow::FileInBlock(CPacketBuf* pPacket, int nShortData, bool bTrusted) {
    const std::uint16_t wBlockNo = pPacket->GetBlockNo();
    const int nIndex = pPacket->GetPackNo();
    if (m_pSeqTracker->m_bFirst) {
        m_wStreamFirstBlockNo = wBlockNo;
    }
    m_pSeqTracker->Seed(wBlockNo);
    // Packets mostly belong to the newest block, so the search starts there.
    CListNode* pPos = m_pHead->m_pPrev;
    while (pPos != m_pHead &&
           IsBlockAhead(static_cast<CFecRecvBlock*>(pPos)->m_wBlockNo, wBlockNo)) {
        pPos = pPos->m_pPrev;
    }
    CFecRecvBlock* pBlock = nullptr;
    if (pPos != m_pHead && static_cast<CFecRecvBlock*>(pPos)->m_wBlockNo == wBlockNo) {
        pBlock = static_cast<CFecRecvBlock*>(pPos);
        // A stream restarted while its first blocks were still open: the new packets meet the
        // old ones under the same numbers, with other bytes.
        if (!bTrusted && CSeqTracker::IsPrintedBlock(wBlockNo) && IsOtherData(pBlock, pPacket)) {
            return HoldForNewStream(pPacket, true, nShortData);
        }
    } else {
        // Every open block is ahead of the last delivered one and nothing of a block leaves
        // before all blocks in front of it have, so a block opened in front of the others is
        // still delivered in order.
        pBlock = NewObject<CFecRecvBlock>(wBlockNo, m_nN, m_nK, m_pCodec);
        // A block without slots would refuse its every packet for as long as it stays open;
        // left out, it is tried again with the block's next packet.
        if (pBlock == nullptr || (m_nN > 0 && pBlock->m_ppPacket == nullptr)) {
            delete pBlock;
            delete pPacket;
            ++m_Counters.m_qwRefused;
            return false;
        }
        pBlock->m_dwArrival = m_dwNow;
        // Kept even if it refuses this packet.
        InsertAfter(pPos, pBlock);
    }
    const bool bWasComplete = pBlock->m_bComplete != 0;
    const bool bParity = nIndex >= m_nK && nIndex < m_nN;
    const bool bTaken = pBlock->AddPacket(pPacket, bParity ? nShortData : 0, bTrusted);
    if (bTaken) {
        // A complete block swallows what it gets: data it holds already (received or rebuilt),
        // parity it may or may not have.
        const bool bHeld =
            bWasComplete && (nIndex < m_nK || ((pBlock->m_qwRecvMask >> nIndex) & 1) != 0);
        ++(bHeld ? m_Counters.m_qwDuplicated : m_Counters.m_qwAccepted);
    } else {
        delete pPacket;
        // A refusal leaves the block's packets as they were, so the index is taken when this
        // was a copy. (Data under a zero unit is not refused: it refutes the zero units.)
        ++(((pBlock->m_qwRecvMask >> nIndex) & 1) != 0 ? m_Counters.m_qwDuplicated
                                                       : m_Counters.m_qwRefused);
        // A copy of a parity packet taken without its block's data count brings the count.
        if (bParity && nShortData > 0) {
            pBlock->TakeZeroUnits(nShortData, nIndex, bTrusted);
        }
    }
    if (!bWasComplete && pBlock->m_bComplete) {
        CountRebuilt(*pBlock);
    }
    if (!bTaken) {
        return false;
    }
    // How far the sender has got gives up every gap before it. A parity packet of a block of
    // which no data has come, further ahead than packets are ever displaced after the longest
    // gap the window waits for, is not the word for that: a stray or forged one would give up
    // every block before it. The stream's next data packet moves it.
    const int nStep =
        m_bHigh ? m_nK * BlockDistance(wBlockNo, m_wHighBlockNo) + nIndex - m_nHighIndex : 1;
    const bool bLoneParity = nIndex >= m_nK && (pBlock->m_qwRecvMask & pBlock->DataMask()) == 0;
    if (nStep > 0 && (!bLoneParity || nStep <= m_nWaitPositions + kDisplacement * m_nN)) {
        m_wHighBlockNo = wBlockNo;
        m_nHighIndex = nIndex;
        m_bHigh = 1;
    }
    return true;
}

bool CFecRecvWindow::IsOtherData(const CFecRecvBlock* pBlock, const CPacketBuf* pPacket) const {
    const int nIndex = pPacket->GetPackNo();
    if (nIndex >= m_nK || pBlock->m_ppPacket == nullptr) {
        return false;
    }
    // A zero unit's bytes say nothing about the sender: data under its index is a duplicate.
    if ((pBlock->m_qwZeroMask >> nIndex) & 1) {
        return false;
    }
    const CPacketBuf* pHeld = pBlock->m_ppPacket[nIndex];
    return pHeld != nullptr && pHeld->m_nLen == pPacket->m_nLen &&
           std::memcmp(pHeld->GetPayload(), pPacket->GetPayload(),
                       static_cast<std::size_t>(pPacket->m_nLen)) != 0;
}

// A packet of a block that has already left: a late copy, parity that is no longer needed, or
// a replay. Letting it in would deliver its data a second time, or after data sent later.
bool CFecRecvWindow::DropStraggler(CPacketBuf* pPacket) {
    // A copy of a packet that has left while its block is still open is a duplicate.
    ++(IsHeld(pPacket) ? m_Counters.m_qwDuplicated : m_Counters.m_qwLate);
    NoteLate(*pPacket);
    delete pPacket;
    return true;
}

bool CFecRecvWindow::IsHeld(const CPacketBuf* pPacket) const {
    const std::uint16_t wBlockNo = pPacket->GetBlockNo();
    if (!IsBlockAhead(wBlockNo, m_pSeqTracker->m_wLastBlockNo)) {
        return false;
    }
    for (CListNode* pPos = m_pHead->m_pNext; pPos != m_pHead; pPos = pPos->m_pNext) {
        const CFecRecvBlock* pBlock = static_cast<const CFecRecvBlock*>(pPos);
        if (pBlock->m_wBlockNo == wBlockNo) {
            return ((pBlock->m_qwRecvMask >> pPacket->GetPackNo()) & 1) != 0;
        }
    }
    return false;
}

void CFecRecvWindow::CountRebuilt(const CFecRecvBlock& block) {
    // What was neither received nor taken as a zero unit, and is still to leave. With m >= k
    // parity alone rebuilds a block closed early, zero units and all, before its count is
    // believed; those zero units were never data.
    const int nReal = block.m_nClaimData != 0 ? block.m_nClaimData : m_nK;
    const std::uint64_t qwToLeave =
        CFecRecvBlock::LowBits(nReal) & ~CFecRecvBlock::LowBits(block.m_nNextOut);
    m_Counters.m_qwRebuilt +=
        static_cast<std::uint64_t>(std::popcount(qwToLeave & ~block.m_qwRecvMask));
}

void CFecRecvWindow::DropCandidate() {
    m_Counters.m_qwRefused += static_cast<std::uint64_t>(m_pCandidate->m_nCount);
    m_pCandidate->Reset();
}

// A packet that does not fit the stream being delivered. One such packet may be a stray or a
// replay; several that agree are a sender that restarted or jumped, and they must not be lost
// while that is being decided: they are held and become the new stream's first packets.
bool CFecRecvWindow::HoldForNewStream(CPacketBuf* pPacket, bool bEvidence, int nShortData) {
    const std::uint16_t wBlockNo = pPacket->GetBlockNo();
    CStreamCandidate& candidate = *m_pCandidate;
    if (!candidate.IsEmpty() && !candidate.Fits(wBlockNo)) {
        // A stream that is taking shape is not given up for one packet that disagrees, except
        // for new data under the first block numbers, the surest sign of a restart.
        const bool bRestartSign = bEvidence && CSeqTracker::IsPrintedBlock(wBlockNo);
        if (candidate.IsTakingShape() && !(bRestartSign && !candidate.m_bFromStart)) {
            delete pPacket;
            ++m_Counters.m_qwRefused;
            return true;
        }
        DropCandidate();
    }
    if (candidate.IsEmpty()) {
        candidate.m_bFromStart = CSeqTracker::IsPrintedBlock(wBlockNo) &&
                                         !IsBlockAhead(wBlockNo, m_pSeqTracker->m_wLastBlockNo)
                                     ? 1
                                     : 0;
    }
    // Room for the datagrams that make the evidence, two packets each as encoders send them.
    const int nLimit = kPacketsPerDatagram * (kJumpEvidence + 2 * m_nN);
    if (!candidate.Hold(pPacket, bEvidence, nLimit, nShortData, m_dwDatagram)) {
        ++m_Counters.m_qwRefused;
    }
    if (candidate.m_nQuietRun == 1) {
        candidate.m_dwQuietSince = m_dwNow;
    }
    if ((candidate.m_bFromStart && candidate.m_nEvidence >= kRestartEvidence &&
         candidate.m_nQuietRun >= kRestartQuiet) ||
        candidate.m_nQuietRun >= kJumpEvidence || TimedJumpLeft() == 0) {
        TakeOverStream();
    }
    return true;
}

int CFecRecvWindow::TimedJumpLeft() const {
    // Only a jump ahead: a restarted sender shows itself by its new bytes, and packets under the
    // first block numbers that merely waited prove nothing.
    if (m_dwLatency == 0 || m_pCandidate == nullptr || m_pCandidate->m_bFromStart ||
        m_pCandidate->m_nQuietRun < kTimedJumpEvidence) {
        return -1;
    }
    const std::int32_t nLeft = static_cast<std::int32_t>(m_dwLatency) -
                               static_cast<std::int32_t>(m_dwNow - m_pCandidate->m_dwQuietSince);
    return nLeft > 0 ? nLeft : 0;
}

// The held packets are a stream of their own. What the old stream still holds leaves first,
// gaps skipped, since nothing more of it will come; then delivery starts over where the new
// stream begins: at block 0 for a restarted sender, at the first block seen for a jump.
void CFecRecvWindow::TakeOverStream() {
    DeliverAll();
    m_bFinishing = 0;
    m_bTimedRun = 0;
    CStreamCandidate& candidate = *m_pCandidate;
    if (candidate.m_bFromStart) {
        // A restarted sender: what the old stream left unfinished in the output queue ends where
        // the new one starts. A jump ahead is the same sender, whose frames go on.
        ++m_Counters.m_qwStreamRestarts;
        m_pOutQueue->m_bMarkNext = 1;
    }
    // Late copies of the replaced stream may still come for a while; under numbers the new
    // stream has not reached they would look like a jump far ahead.
    if (m_bHigh) {
        m_wRetiredFirstBlockNo = m_wStreamFirstBlockNo;
        m_wRetiredHighBlockNo = m_wHighBlockNo;
        m_nRetiredQuiet = kRetiredPackets;
    }
    m_pSeqTracker->m_bFirst = 0;
    m_pSeqTracker->NewStream();
    m_pSeqTracker->SetFirstBlock(candidate.m_bFromStart ? 0 : candidate.m_wFirstBlockNo);
    const std::uint16_t wBefore = static_cast<std::uint16_t>(candidate.m_wFirstBlockNo - 1);
    if (candidate.m_bFromStart) {
        m_pSeqTracker->m_wLastBlockNo = 0xFFFF;
    } else if (IsBlockAhead(wBefore, m_pSeqTracker->m_wLastBlockNo)) {
        // A jump goes on where the held packets begin, but never back behind what has just left:
        // a window held up by a full output queue may already have reached those blocks, and
        // what left once must not be awaited, rebuilt or delivered again.
        m_pSeqTracker->m_wLastBlockNo = wBefore;
    }
    m_bHigh = 0;
    m_wStreamFirstBlockNo = candidate.m_wFirstBlockNo;
    int nShortData = 0;
    while (CPacketBuf* pPacket = candidate.TakeFirst(&nShortData)) {
        if (m_pSeqTracker->IsLatePacket(pPacket->GetBlockNo())) {
            DropStraggler(pPacket);
        } else {
            FileInBlock(pPacket, nShortData);
        }
    }
    candidate.Reset();
}

bool CFecRecvWindow::NeedFlush() {
    if (!IsUsable() || m_pHead->m_pNext == m_pHead) {
        return false;
    }
    const CFecRecvBlock* pOldest = static_cast<const CFecRecvBlock*>(m_pHead->m_pNext);
    const std::uint16_t wNext = static_cast<std::uint16_t>(m_pSeqTracker->m_wLastBlockNo + 1);
    // Blocks of which nothing has come stand in front of the oldest one.
    return (pOldest->m_wBlockNo == wNext && pOldest->m_bComplete) || CanGiveUp(wNext);
}

bool CFecRecvWindow::IsTimedOut(std::uint16_t wBlockNo, int nIndex) const {
    std::uint16_t wLimitBlockNo = 0;
    int nLimitIndex = 0;
    return TimedLimit(&wLimitBlockNo, &nLimitIndex) &&
           (IsBlockAhead(wLimitBlockNo, wBlockNo) ||
            (wLimitBlockNo == wBlockNo && nIndex < nLimitIndex));
}

bool CFecRecvWindow::TimedLimit(std::uint16_t* pwBlockNo, int* pnIndex) const {
    // Blocks are in stream order, so the newest one that has waited long enough reaches
    // furthest; everything before its last packet is given up.
    for (CListNode* pPos = m_pHead->m_pPrev; pPos != m_pHead; pPos = pPos->m_pPrev) {
        const CFecRecvBlock* pBlock = static_cast<const CFecRecvBlock*>(pPos);
        if (pBlock->m_nRecvCount > 0 && static_cast<std::int32_t>(m_dwNow - pBlock->m_dwArrival) >=
                                            static_cast<std::int32_t>(m_dwLatency)) {
            *pwBlockNo = pBlock->m_wBlockNo;
            *pnIndex = pBlock->m_wMaxIndex;
            return true;
        }
    }
    return false;
}

void CFecRecvWindow::CountGivenUp(bool bTimed) {
    ++m_Counters.m_qwGivenUp;
    if (bTimed && !m_bTimedRun) {
        ++m_Counters.m_qwGapsTimedOut;
    }
    m_bTimedRun = bTimed ? 1 : 0;
}

int CFecRecvWindow::Deliver(bool bKeepRoom) {
    if (!IsUsable() || m_pHead->m_pNext == m_pHead) {
        return -1;
    }
    CSeqTracker& tracker = *m_pSeqTracker;
    int nCount = 0;
    while (m_pHead->m_pNext != m_pHead) {
        CFecRecvBlock* pBlock = static_cast<CFecRecvBlock*>(m_pHead->m_pNext);
        const std::uint16_t wNext = static_cast<std::uint16_t>(tracker.m_wLastBlockNo + 1);
        if (pBlock->m_wBlockNo != wNext) {
            // Nothing of the next block has arrived yet: it counts as a block with a gap.
            const bool bProgress = CanGiveUp(wNext);
            if (!bProgress && (m_dwLatency == 0 || !IsTimedOut(wNext, 0))) {
                break;
            }
            for (int i = 0; i < m_nK; ++i) {
                if (CSeqTracker::IsPrintedBlock(wNext)) {
                    tracker.RecordSkipped(wNext, i);
                }
                CountGivenUp(!bProgress);
            }
            tracker.m_wLastBlockNo = wNext;
            continue;
        }
        const int nK = pBlock->m_nK;
        bool bGiveUp = !pBlock->m_bComplete && CanGiveUp(wNext);
        if (pBlock->HasUnsettledClaim() &&
            (bGiveUp || (m_dwLatency != 0 && IsTimedOut(wNext, pBlock->m_nNextOut)))) {
            if (pBlock->SettleClaim()) {
                CountRebuilt(*pBlock);
            }
            bGiveUp = !pBlock->m_bComplete && CanGiveUp(wNext);
        }
        const std::uint64_t qwData = pBlock->DataMask();
        const std::uint64_t qwPresent =
            pBlock->m_bComplete ? qwData : (pBlock->m_qwRecvMask & qwData);
        while (pBlock->m_nNextOut < nK) {
            const int nIndex = pBlock->m_nNextOut;
            if (qwPresent & (std::uint64_t{1} << nIndex)) {
                if (bKeepRoom && m_pOutQueue->m_nCount >= m_pOutQueue->m_nMaxCount) {
                    return nCount;
                }
                const CPacketBuf* pPacket = pBlock->m_ppPacket[nIndex];
                if (m_pOutQueue->PushPacket(pPacket)) {
                    ++nCount;
                }
                if (!m_bTrusted) {
                    tracker.RecordDelivered(wNext, nIndex, pPacket->GetPayload(), pPacket->m_nLen);
                }
                m_bTimedRun = 0;
            } else if (bGiveUp || (m_dwLatency != 0 && IsTimedOut(wNext, nIndex))) {
                tracker.RecordSkipped(wNext, nIndex);
                CountGivenUp(!bGiveUp);
            } else {
                return nCount;
            }
            ++pBlock->m_nNextOut;
        }
        tracker.m_wLastBlockNo = wNext;
        if (pBlock->m_bComplete) {
            NoteLeft(*pBlock);
        }
        Remove(pBlock);
    }
    return nCount;
}

void CFecRecvWindow::NoteLeft(const CFecRecvBlock& block) {
    if (m_nLeftKept == 0) {
        return;
    }
    SLeftBlock& slot = m_Left[m_nLeftNext];
    if (slot.m_byNeed != 0) {
        CountLeft(slot);
    }
    slot.m_qwMask = block.m_qwRecvMask;
    slot.m_wBlockNo = block.m_wBlockNo;
    slot.m_byNeed = static_cast<std::uint8_t>(block.m_nK);
    m_nLeftNext = (m_nLeftNext + 1) % m_nLeftKept;
}

void CFecRecvWindow::NoteLate(const CPacketBuf& packet) {
    const std::uint16_t wBlockNo = packet.GetBlockNo();
    const int nIndex = packet.GetPackNo();
    for (int i = 0; i < m_nLeftKept; ++i) {
        SLeftBlock& slot = m_Left[i];
        if (slot.m_byNeed != 0 && slot.m_wBlockNo == wBlockNo && nIndex < m_nN) {
            slot.m_qwMask |= std::uint64_t{1} << nIndex;
            return;
        }
    }
}

void CFecRecvWindow::CountLeft(const SLeftBlock& left) {
    if (std::popcount(left.m_qwMask) == left.m_byNeed) {
        ++m_Counters.m_qwNearFailure;
    }
}

void CFecRecvWindow::ForgetLeft() {
    for (int i = 0; i < m_nLeftKept; ++i) {
        if (m_Left[i].m_byNeed != 0) {
            CountLeft(m_Left[i]);
            m_Left[i].m_byNeed = 0;
        }
    }
}

void CFecRecvWindow::SetLatency(std::uint32_t dwMs) {
    // Times are compared by their signed difference.
    const std::uint32_t dwBound = dwMs > 0x7FFFFFFFu ? 0x7FFFFFFFu : dwMs;
    if (m_dwLatency == 0 && dwBound != 0 && m_pHead != nullptr) {
        for (CListNode* pPos = m_pHead->m_pNext; pPos != m_pHead; pPos = pPos->m_pNext) {
            static_cast<CFecRecvBlock*>(pPos)->m_dwArrival = m_dwNow;
        }
    }
    m_dwLatency = dwBound;
}

int CFecRecvWindow::NextDeadline() const {
    if (m_dwLatency == 0 || !IsUsable()) {
        return -1;
    }
    const int nJumpLeft = TimedJumpLeft();
    if (nJumpLeft >= 0) {
        return nJumpLeft;
    }
    if (m_pHead->m_pNext == m_pHead) {
        return -1;
    }
    const CFecRecvBlock* pOldest = static_cast<const CFecRecvBlock*>(m_pHead->m_pNext);
    const std::uint16_t wGapBlockNo = static_cast<std::uint16_t>(m_pSeqTracker->m_wLastBlockNo + 1);
    int nGapIndex = 0;
    if (pOldest->m_wBlockNo == wGapBlockNo) {
        nGapIndex = pOldest->m_nNextOut;
        if (pOldest->m_bComplete || ((pOldest->m_qwRecvMask >> nGapIndex) & 1)) {
            return 0;
        }
    }
    // The gap goes when the first of the packets behind it has waited the bound.
    bool bWaits = false;
    std::int32_t nLeft = 0;
    for (CListNode* pPos = m_pHead->m_pNext; pPos != m_pHead; pPos = pPos->m_pNext) {
        const CFecRecvBlock* pBlock = static_cast<const CFecRecvBlock*>(pPos);
        if (pBlock->m_nRecvCount == 0 ||
            (pBlock->m_wBlockNo == wGapBlockNo && pBlock->m_wMaxIndex <= nGapIndex)) {
            continue;
        }
        const std::int32_t nBlockLeft = static_cast<std::int32_t>(m_dwLatency) -
                                        static_cast<std::int32_t>(m_dwNow - pBlock->m_dwArrival);
        if (!bWaits || nBlockLeft < nLeft) {
            nLeft = nBlockLeft;
            bWaits = true;
        }
    }
    if (!bWaits) {
        return -1;
    }
    return nLeft > 0 ? nLeft : 0;
}

int CFecRecvWindow::OutputPackets() {
    if (TimedJumpLeft() == 0) {
        TakeOverStream();
    }
    return Deliver(true);
}

void CFecRecvWindow::Finish() {
    m_bFinishing = 1;
}

void CFecRecvWindow::DeliverAll() {
    m_bFinishing = 1;
    Deliver(false);
    if (m_pHead != nullptr) {
        while (m_pHead->m_pNext != m_pHead) {
            Remove(m_pHead->m_pNext);
        }
    }
}

void CFecRecvWindow::Flush() {
    DeliverAll();
    ForgetLeft();
    if (m_pCandidate != nullptr) {
        DropCandidate();
    }
}
