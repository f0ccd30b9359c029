/*
 * Spreads the parity of finished blocks over later sends. AddGroup appends a block's group and
 * returns its buffers for the caller to fill before the next hand-out. GetParityPackets then takes
 * one row from each group, while DrainPacket takes one from the oldest only; both advance the same
 * position in the group, so calls can be mixed. Both copy into the output buffers set up by the
 * constructor, so a result lasts only until the next hand-out.
 */
#include "fec/FecParityQueue.h"

#include "fec/FecParityGroup.h"
#include "fec/PacketBuf.h"
#include "platform/Alloc.h"

CFecParityQueue::CFecParityQueue(int nN, int nK, int nPackSize) noexcept
    : m_nN(nN), m_nK(nK), m_nM(nN - nK), m_nPackSize(nPackSize), m_ppOutPacket(nullptr),
      m_nOutCount(0), m_nMaxOut(0) {
    if (!IsValidFecParam(nN, nK) || nPackSize < 0) {
        return;
    }
    // m / k rounded up: the most blocks whose parity is being sent at one time.
    m_nMaxOut = (nN - 1) / nK;
    // With n = 10 and k = 4 the limit is 9 / 4 = 2 buffers. Zeroed slots let the cleanup below
    // delete the ones never reached.
    CPacketBuf** ppOut = NewZeroArray<CPacketBuf*>(static_cast<std::size_t>(m_nMaxOut));
    if (ppOut == nullptr) {
        m_nMaxOut = 0;
        return;
    }
    bool bComplete = true;
    for (int i = 0; i < m_nMaxOut && bComplete; ++i) {
        ppOut[i] = NewObject<CPacketBuf>(nPackSize);
        bComplete = ppOut[i] != nullptr && !ppOut[i]->IsInert();
    }
    if (!bComplete) {
        for (int i = 0; i < m_nMaxOut; ++i) {
            delete ppOut[i];
        }
        delete[] ppOut;
        m_nMaxOut = 0;
        return;
    }
    m_ppOutPacket = ppOut;
}

CFecParityQueue::~CFecParityQueue() {
    if (m_ppOutPacket != nullptr) {
        for (int i = 0; i < m_nMaxOut; ++i) {
            delete m_ppOutPacket[i];
        }
        delete[] m_ppOutPacket;
    }
    // The list's own destructor destroys the groups still queued.
}

CPacketBuf** CFecParityQueue::AddGroup(std::uint16_t wBlockNo, std::uint32_t dwStartMs) {
    if (m_pHead == nullptr) {
        return nullptr;
    }
    CFecParityGroup* pGroup = NewObject<CFecParityGroup>(wBlockNo, m_nN, m_nK, m_nPackSize);
    if (pGroup == nullptr) {
        return nullptr;
    }
    if (!pGroup->IsComplete()) {
        delete pGroup;
        return nullptr;
    }
    pGroup->m_dwStartMs = dwStartMs;
    // The list is circular, so the node before the head is the newest group; inserting there keeps
    // the oldest block first.
    InsertAfter(m_pHead->m_pPrev, pGroup);
    return pGroup->m_ppPacket;
}

bool CFecParityQueue::GetOldestStart(std::uint32_t* pdwStartMs) const {
    if (m_pHead == nullptr) {
        return false;
    }
    // Groups handed out whole stay queued until the next hand-out purges them; they hold
    // nothing any more.
    for (const CListNode* pNode = m_pHead->m_pNext; pNode != m_pHead; pNode = pNode->m_pNext) {
        const CFecParityGroup* pGroup = static_cast<const CFecParityGroup*>(pNode);
        if (pGroup->m_nNextOut < pGroup->m_nM) {
            *pdwStartMs = pGroup->m_dwStartMs;
            return true;
        }
    }
    return false;
}

CPacketBuf** CFecParityQueue::GetParityPackets(int* pnCount) {
    *pnCount = 0;
    if (!IsComplete()) {
        return nullptr;
    }
    PurgeFinished();
    // Counted after the purge, so groups already sent take up no room. On refusal no group has
    // advanced, and DrainPacket, which has no such limit, can still empty the queue.
    if (GetCount() > m_nMaxOut) {
        return nullptr;
    }
    m_nOutCount = 0;
    for (CListNode* pNode = m_pHead->m_pNext; pNode != m_pHead && m_nOutCount < m_nMaxOut;
         pNode = pNode->m_pNext) {
        CFecParityGroup* pGroup = static_cast<CFecParityGroup*>(pNode);
        // Read before GetNextPacket moves the position on. With k = 4, row 2 goes out as packet
        // index 6.
        const int nRow = pGroup->m_nNextOut;
        const CPacketBuf* pPacket = pGroup->GetNextPacket();
        if (pPacket == nullptr) {
            continue;
        }
        CPacketBuf* pOut = m_ppOutPacket[m_nOutCount];
        // Same capacity on both sides, so the copy cannot be refused.
        pOut->CopyFrom(*pPacket);
        pOut->SetFecHeader(m_nN, m_nK, pGroup->m_wBlockNo, static_cast<std::uint16_t>(m_nK + nRow));
        ++m_nOutCount;
    }
    *pnCount = m_nOutCount;
    return m_ppOutPacket;
}

void CFecParityQueue::PurgeFinished() {
    for (CListNode* pNode = m_pHead->m_pNext; pNode != m_pHead;) {
        // Taken before Remove, after which the node can no longer lead to its successor.
        CListNode* pNext = pNode->m_pNext;
        const CFecParityGroup* pGroup = static_cast<const CFecParityGroup*>(pNode);
        // A group with m = 0 matches at once.
        if (pGroup->m_nNextOut == pGroup->m_nM) {
            Remove(pNode);
        }
        pNode = pNext;
    }
}

CPacketBuf* CFecParityQueue::DrainPacket() {
    if (!IsComplete() || m_nMaxOut < 1) {
        return nullptr;
    }
    PurgeFinished();
    for (CListNode* pNode = m_pHead->m_pNext; pNode != m_pHead; pNode = pNode->m_pNext) {
        CFecParityGroup* pGroup = static_cast<CFecParityGroup*>(pNode);
        const int nRow = pGroup->m_nNextOut;
        const CPacketBuf* pPacket = pGroup->GetNextPacket();
        if (pPacket == nullptr) {
            continue; // a group without buffers; none is ever queued
        }
        // Buffer 0 is also the first one GetParityPackets fills, so its earlier result is
        // overwritten here.
        CPacketBuf* pOut = m_ppOutPacket[0];
        pOut->CopyFrom(*pPacket);
        pOut->SetFecHeader(m_nN, m_nK, pGroup->m_wBlockNo, static_cast<std::uint16_t>(m_nK + nRow));
        m_nOutCount = 1;
        return pOut;
    }
    return nullptr;
}
