#include "fec/FecRecvWindow.h"

#include "fec/FecRecvBlock.h"
#include "fec/PacketBuf.h"
#include "fec/PacketQueue.h"
#include "fec/SeqTracker.h"
#include "platform/Alloc.h"

#include <bit>
#include <cstdint>
#include <cstring>

CFecRecvWindow::CFecRecvWindow(int nQueueLimit) noexcept
    : m_nN(0), m_nK(0), m_pSeqTracker(NewObject<CSeqTracker>()), m_pCodec(nullptr),
      m_pOutQueue(NewObject<CPacketQueue>(nQueueLimit)), m_wHighBlockNo(0), m_nHighIndex(0),
      m_bHigh(0), m_wDataHighBlockNo(0), m_bDataHigh(0), m_bFinishing(0), m_bTimedRun(0),
      m_bTrusted(0), m_wOutBlockNo(0), m_nOutIndex(0), m_bOut(0), m_wStartBlockNo(0),
      m_nStartNextOut(0), m_bStartPending(0), m_Left{}, m_nLeftNext(0), m_pSpareBlocks(nullptr),
      m_nSpareBlocks(0) {}

CFecRecvWindow::~CFecRecvWindow() {
    // The blocks give their packets back to the pool, which goes before the list does.
    if (m_pHead != nullptr) {
        while (m_pHead->m_pNext != m_pHead) {
            Remove(m_pHead->m_pNext);
        }
    }
    while (m_pSpareBlocks != nullptr) {
        CListNode* pNext = m_pSpareBlocks->m_pNext;
        delete m_pSpareBlocks;
        m_pSpareBlocks = pNext;
    }
    delete m_pSeqTracker;
    delete m_pOutQueue;
}

bool CFecRecvWindow::IsUsable() const {
    return m_pHead != nullptr && m_pSeqTracker != nullptr && m_pOutQueue != nullptr &&
           m_pOutQueue->m_pHead != nullptr;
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
    m_Params = SRecvParams::ForShape(nN, nK);
    // As many packets as the blocks open at once can hold.
    m_Pool.SetCapacity(nN * m_Params.m_nReach);
    return true;
}

CFecRecvBlock* CFecRecvWindow::NewBlock(std::uint16_t wBlockNo) {
    if (m_pSpareBlocks != nullptr) {
        CFecRecvBlock* pBlock = static_cast<CFecRecvBlock*>(m_pSpareBlocks);
        m_pSpareBlocks = pBlock->m_pNext;
        --m_nSpareBlocks;
        pBlock->Reset(wBlockNo);
        pBlock->m_bOwned = 1;
        return pBlock;
    }
    CFecRecvBlock* pBlock = NewObject<CFecRecvBlock>(wBlockNo, m_nN, m_nK, m_pCodec, &m_Pool);
    // A block without slots would refuse its every packet for as long as it stays open.
    if (pBlock != nullptr && m_nN > 0 && pBlock->m_ppPacket == nullptr) {
        delete pBlock;
        return nullptr;
    }
    return pBlock;
}

void CFecRecvWindow::RetireBlock(CFecRecvBlock* pBlock) {
    if (m_nSpareBlocks >= m_Params.m_nReach || pBlock->m_nN != m_nN || pBlock->m_nK != m_nK ||
        pBlock->m_pCodec != m_pCodec) {
        Remove(pBlock);
        return;
    }
    pBlock->m_bOwned = 0; // unlinked, not destroyed
    Remove(pBlock);
    // Its packets go back to the pool now, for the blocks still open.
    pBlock->Reset(pBlock->m_wBlockNo);
    pBlock->m_pNext = m_pSpareBlocks;
    m_pSpareBlocks = pBlock;
    ++m_nSpareBlocks;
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
    return nPast > m_Params.m_nWaitPositions;
}

bool CFecRecvWindow::AddPacket(CPacketBuf* pPacket, int nShortData, bool bTrusted,
                               const SRecvTime& time) {
    if (pPacket == nullptr) {
        return false;
    }
    if (!IsUsable() || pPacket->m_pBuf == nullptr) {
        m_Pool.Put(pPacket);
        ++m_Counters.m_qwRefused;
        return false;
    }
    if (bTrusted) {
        m_bTrusted = 1;
    }
    if (m_pSeqTracker->IsLatePacket(pPacket->GetBlockNo())) {
        return DropStraggler(pPacket);
    }
    return FileInBlock(pPacket, nShortData, bTrusted, time);
}

void CFecRecvWindow::StartAfter(std::uint16_t wLastBlockNo) {
    m_pSeqTracker->SeedAfter(wLastBlockNo);
    m_bStartPending = 0;
}

void CFecRecvWindow::StartAt(std::uint16_t wBlockNo, int nNextOut) {
    StartAfter(static_cast<std::uint16_t>(wBlockNo - 1));
    if (nNextOut > 0) {
        m_wStartBlockNo = wBlockNo;
        m_nStartNextOut = nNextOut;
        m_bStartPending = 1;
    }
}

bool CFecRecvWindow::GetLastOut(std::uint16_t* pwBlockNo, int* pnIndex) const {
    if (!m_bOut) {
        return false;
    }
    *pwBlockNo = m_wOutBlockNo;
    *pnIndex = m_nOutIndex;
    return true;
}

CFecRecvBlock* CFecRecvWindow::FindBlock(std::uint16_t wBlockNo) const {
    // Packets mostly belong to the newest block, so the search starts there.
    for (CListNode* pPos = m_pHead->m_pPrev; pPos != m_pHead; pPos = pPos->m_pPrev) {
        CFecRecvBlock* pBlock = static_cast<CFecRecvBlock*>(pPos);
        if (pBlock->m_wBlockNo == wBlockNo) {
            return pBlock;
        }
        if (!IsBlockAhead(pBlock->m_wBlockNo, wBlockNo)) {
            break;
        }
    }
    return nullptr;
}

bool CFecRecvWindow::GetNewestBlockNo(std::uint16_t* pwBlockNo) const {
    if (m_pHead == nullptr || m_pHead->m_pPrev == m_pHead) {
        return false;
    }
    *pwBlockNo = static_cast<const CFecRecvBlock*>(m_pHead->m_pPrev)->m_wBlockNo;
    return true;
}

// Files a packet of the stream being delivered into its block, opening the block if needed.
bool CFecRecvWindow::FileInBlock(CPacketBuf* pPacket, int nShortData, bool bTrusted,
                                 const SRecvTime& time) {
    const std::uint16_t wBlockNo = pPacket->GetBlockNo();
    const int nIndex = pPacket->GetPackNo();
    m_pSeqTracker->Seed(wBlockNo);
    CListNode* pPos = m_pHead->m_pPrev;
    while (pPos != m_pHead &&
           IsBlockAhead(static_cast<CFecRecvBlock*>(pPos)->m_wBlockNo, wBlockNo)) {
        pPos = pPos->m_pPrev;
    }
    CFecRecvBlock* pBlock = nullptr;
    if (pPos != m_pHead && static_cast<CFecRecvBlock*>(pPos)->m_wBlockNo == wBlockNo) {
        pBlock = static_cast<CFecRecvBlock*>(pPos);
    } else {
        // Every open block is ahead of the last delivered one and nothing of a block leaves
        // before all blocks in front of it have, so a block opened in front of the others is
        // still delivered in order.
        pBlock = NewBlock(wBlockNo);
        // Left out, the block is tried again with its next packet.
        if (pBlock == nullptr) {
            m_Pool.Put(pPacket);
            ++m_Counters.m_qwRefused;
            return false;
        }
        pBlock->m_dwArrival = time.m_dwNow;
        if (m_bStartPending && wBlockNo == m_wStartBlockNo) {
            // What is before this index left with the stream this window takes up.
            pBlock->m_nNextOut = m_nStartNextOut;
            m_bStartPending = 0;
        }
        // Kept even if it refuses this packet.
        InsertAfter(pPos, pBlock);
    }
    const bool bWasComplete = pBlock->m_bComplete != 0;
    const bool bParity = nIndex >= m_nK && nIndex < m_nN;
    const bool bTaken = pBlock->AddPacket(pPacket, bParity || bTrusted ? nShortData : 0, bTrusted);
    if (bTaken) {
        // A complete block swallows what it gets: data it holds already (received or rebuilt),
        // parity it may or may not have.
        const bool bHeld =
            bWasComplete && (nIndex < m_nK || ((pBlock->m_qwRecvMask >> nIndex) & 1) != 0);
        ++(bHeld ? m_Counters.m_qwDuplicated : m_Counters.m_qwAccepted);
    } else {
        m_Pool.Put(pPacket);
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
    if (nIndex < m_nK && (!m_bDataHigh || IsBlockAhead(wBlockNo, m_wDataHighBlockNo))) {
        m_wDataHighBlockNo = wBlockNo;
        m_bDataHigh = 1;
    }
    // How far the sender has got gives up every gap before it. A parity packet of a block of
    // which no data has come, further ahead than packets are ever displaced after the longest
    // gap the window waits for, is not the word for that: a stray or forged one would give up
    // every block before it. The stream's next data packet moves it.
    const int nStep =
        m_bHigh ? m_nK * BlockDistance(wBlockNo, m_wHighBlockNo) + nIndex - m_nHighIndex : 1;
    const bool bLoneParity = nIndex >= m_nK && (pBlock->m_qwRecvMask & pBlock->DataMask()) == 0;
    if (nStep > 0 &&
        (!bLoneParity || nStep <= m_Params.m_nWaitPositions + SRecvParams::kDisplacement * m_nN)) {
        m_wHighBlockNo = wBlockNo;
        m_nHighIndex = nIndex;
        m_bHigh = 1;
    }
    return true;
}

bool CFecRecvWindow::HoldsOtherData(const CPacketBuf& packet) const {
    const int nIndex = packet.GetPackNo();
    if (nIndex >= m_nK || !IsUsable()) {
        return false;
    }
    const CFecRecvBlock* pBlock = FindBlock(packet.GetBlockNo());
    if (pBlock == nullptr || pBlock->m_ppPacket == nullptr) {
        return false;
    }
    // A zero unit's bytes say nothing about the sender: data under its index is a duplicate.
    if ((pBlock->m_qwZeroMask >> nIndex) & 1) {
        return false;
    }
    const CPacketBuf* pHeld = pBlock->m_ppPacket[nIndex];
    return pHeld != nullptr && pHeld->m_nLen == packet.m_nLen &&
           std::memcmp(pHeld->GetPayload(), packet.GetPayload(),
                       static_cast<std::size_t>(packet.m_nLen)) != 0;
}

// A packet of a block that has already left: a late copy, parity that is no longer needed, or
// a replay. Letting it in would deliver its data a second time, or after data sent later.
bool CFecRecvWindow::DropStraggler(CPacketBuf* pPacket) {
    if (pPacket == nullptr) {
        return false;
    }
    CountStraggler(*pPacket);
    m_Pool.Put(pPacket);
    return true;
}

void CFecRecvWindow::CountStraggler(const CPacketBuf& packet) {
    // A copy of a packet that has left while its block is still open is a duplicate.
    ++(IsUsable() && IsHeld(&packet) ? m_Counters.m_qwDuplicated : m_Counters.m_qwLate);
    NoteLate(packet);
}

bool CFecRecvWindow::IsHeld(const CPacketBuf* pPacket) const {
    const std::uint16_t wBlockNo = pPacket->GetBlockNo();
    if (!IsBlockAhead(wBlockNo, m_pSeqTracker->m_wLastBlockNo)) {
        return false;
    }
    const CFecRecvBlock* pBlock = FindBlock(wBlockNo);
    return pBlock != nullptr && ((pBlock->m_qwRecvMask >> pPacket->GetPackNo()) & 1) != 0;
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

bool CFecRecvWindow::NeedFlush() {
    if (!IsUsable() || m_pHead->m_pNext == m_pHead) {
        return false;
    }
    const CFecRecvBlock* pOldest = static_cast<const CFecRecvBlock*>(m_pHead->m_pNext);
    const std::uint16_t wNext = static_cast<std::uint16_t>(m_pSeqTracker->m_wLastBlockNo + 1);
    // Blocks of which nothing has come stand in front of the oldest one.
    return (pOldest->m_wBlockNo == wNext && pOldest->m_bComplete) || CanGiveUp(wNext);
}

bool CFecRecvWindow::IsTimedOut(const SRecvTime& time, std::uint16_t wBlockNo, int nIndex) const {
    std::uint16_t wLimitBlockNo = 0;
    int nLimitIndex = 0;
    return TimedLimit(time, &wLimitBlockNo, &nLimitIndex) &&
           (IsBlockAhead(wLimitBlockNo, wBlockNo) ||
            (wLimitBlockNo == wBlockNo && nIndex < nLimitIndex));
}

bool CFecRecvWindow::TimedLimit(const SRecvTime& time, std::uint16_t* pwBlockNo,
                                int* pnIndex) const {
    if (time.m_dwBound == 0) {
        return false;
    }
    // Times are compared by their signed difference.
    const std::int32_t nBound =
        static_cast<std::int32_t>(time.m_dwBound > 0x7FFFFFFFu ? 0x7FFFFFFFu : time.m_dwBound);
    // Blocks are in stream order, so the newest one that has waited long enough reaches
    // furthest; everything before its last packet is given up.
    for (CListNode* pPos = m_pHead->m_pPrev; pPos != m_pHead; pPos = pPos->m_pPrev) {
        const CFecRecvBlock* pBlock = static_cast<const CFecRecvBlock*>(pPos);
        if (pBlock->m_nRecvCount > 0 &&
            static_cast<std::int32_t>(time.m_dwNow - pBlock->m_dwArrival) >= nBound) {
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

int CFecRecvWindow::Deliver(bool bKeepRoom, const SRecvTime& time) {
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
            if (!bProgress && !IsTimedOut(time, wNext, 0)) {
                break;
            }
            for (int i = 0; i < m_nK; ++i) {
                tracker.RecordSkipped(wNext, i);
                CountGivenUp(!bProgress);
            }
            tracker.m_wLastBlockNo = wNext;
            continue;
        }
        const int nK = pBlock->m_nK;
        bool bGiveUp = !pBlock->m_bComplete && CanGiveUp(wNext);
        // A count nobody vouches for is settled once nothing of the block's own can refute it
        // any more: the block is given up, or the sender's data has gone on to a later block
        // (a block that was not closed there would have sent its next data packet first).
        if (pBlock->HasUnsettledClaim() &&
            (bGiveUp || (m_bDataHigh && IsBlockAhead(m_wDataHighBlockNo, wNext)) ||
             IsTimedOut(time, wNext, pBlock->m_nNextOut))) {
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
                m_wOutBlockNo = wNext;
                m_nOutIndex = nIndex;
                m_bOut = 1;
                if (!m_bTrusted) {
                    tracker.RecordDelivered(wNext, nIndex, pPacket->GetPayload(), pPacket->m_nLen);
                }
                m_bTimedRun = 0;
            } else if (bGiveUp || IsTimedOut(time, wNext, nIndex)) {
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
        RetireBlock(pBlock);
    }
    return nCount;
}

void CFecRecvWindow::NoteLeft(const CFecRecvBlock& block) {
    if (m_Params.m_nLeftKept == 0) {
        return;
    }
    SLeftBlock& slot = m_Left[m_nLeftNext];
    if (slot.m_byNeed != 0) {
        CountLeft(slot);
    }
    slot.m_qwMask = block.m_qwRecvMask;
    slot.m_wBlockNo = block.m_wBlockNo;
    slot.m_byNeed = static_cast<std::uint8_t>(block.m_nK);
    m_nLeftNext = (m_nLeftNext + 1) % m_Params.m_nLeftKept;
}

void CFecRecvWindow::NoteLate(const CPacketBuf& packet) {
    const std::uint16_t wBlockNo = packet.GetBlockNo();
    const int nIndex = packet.GetPackNo();
    for (int i = 0; i < m_Params.m_nLeftKept; ++i) {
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
    for (int i = 0; i < m_Params.m_nLeftKept; ++i) {
        if (m_Left[i].m_byNeed != 0) {
            CountLeft(m_Left[i]);
            m_Left[i].m_byNeed = 0;
        }
    }
}

void CFecRecvWindow::RestartClock(std::uint32_t dwNow) {
    if (m_pHead == nullptr) {
        return;
    }
    for (CListNode* pPos = m_pHead->m_pNext; pPos != m_pHead; pPos = pPos->m_pNext) {
        static_cast<CFecRecvBlock*>(pPos)->m_dwArrival = dwNow;
    }
}

int CFecRecvWindow::NextDeadline(const SRecvTime& time) const {
    if (time.m_dwBound == 0 || !IsUsable() || m_pHead->m_pNext == m_pHead) {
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
    const std::int32_t nBound =
        static_cast<std::int32_t>(time.m_dwBound > 0x7FFFFFFFu ? 0x7FFFFFFFu : time.m_dwBound);
    // The gap goes when the first of the packets behind it has waited the bound.
    bool bWaits = false;
    std::int32_t nLeft = 0;
    for (CListNode* pPos = m_pHead->m_pNext; pPos != m_pHead; pPos = pPos->m_pNext) {
        const CFecRecvBlock* pBlock = static_cast<const CFecRecvBlock*>(pPos);
        if (pBlock->m_nRecvCount == 0 ||
            (pBlock->m_wBlockNo == wGapBlockNo && pBlock->m_wMaxIndex <= nGapIndex)) {
            continue;
        }
        const std::int32_t nBlockLeft =
            nBound - static_cast<std::int32_t>(time.m_dwNow - pBlock->m_dwArrival);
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

int CFecRecvWindow::OutputPackets(const SRecvTime& time) {
    return Deliver(true, time);
}

void CFecRecvWindow::Finish() {
    m_bFinishing = 1;
}

void CFecRecvWindow::DeliverAll() {
    m_bFinishing = 1;
    Deliver(false, SRecvTime{});
    if (m_pHead != nullptr) {
        while (m_pHead->m_pNext != m_pHead) {
            Remove(m_pHead->m_pNext);
        }
    }
}

void CFecRecvWindow::FinishNow() {
    if (m_pOutQueue != nullptr) {
        m_pOutQueue->m_bKeepAll = 1;
    }
    DeliverAll();
    ForgetLeft();
}

void CFecRecvWindow::Flush() {
    DeliverAll();
    ForgetLeft();
}
