/*
 * Passes packets to the caller in arrival order, copying each one on the way in and again on the
 * way out. PopPacket puts emptied nodes on a spare stack, and PushPacket reuses the top one before
 * it allocates. m_nCount has to stay in step with the list, because PopPacket relies on it alone
 * to know that a first node exists.
 */
#include "fec/PacketQueue.h"

#include "fec/PacketBuf.h"
#include "fec/PacketNode.h"
#include "platform/Alloc.h"

namespace {
constexpr int kMinLimit = 10;
constexpr int kMaxLimit = 200;
constexpr int kDefaultLimit = 80;
} // namespace

// A limit out of range is replaced, not clamped: 5 and 500 both give 80.
CPacketQueue::CPacketQueue(int nLimit) noexcept
    : m_nMaxCount(nLimit >= kMinLimit && nLimit <= kMaxLimit ? nLimit : kDefaultLimit), m_nCount(0),
      m_qwPushedOut(0), m_bMarkNext(0), m_bPoppedStreamStart(0), m_byPoppedShortData(0),
      m_bKeepAll(0), m_pSpare(nullptr), m_nSpare(0) {}

CPacketQueue::~CPacketQueue() {
    // Spares are chained outside the circular list, so they are deleted separately.
    while (m_pSpare != nullptr) {
        CListNode* pNext = m_pSpare->m_pNext;
        delete m_pSpare;
        m_pSpare = pNext;
    }
}

bool CPacketQueue::PushPacket(const CPacketBuf* pPacket, int nShortData) {
    if (m_pHead == nullptr || pPacket == nullptr) {
        return false;
    }
    CPacketNode* pNode = static_cast<CPacketNode*>(m_pSpare);
    // When the top spare's buffer is too small, the failed copy leaves it on the stack and a fresh
    // node is allocated instead.
    if (pNode != nullptr && pNode->m_pPacket->CopyFrom(*pPacket)) {
        m_pSpare = pNode->m_pNext;
        --m_nSpare;
        pNode->m_bOwned = 1;
    } else {
        CPacketBuf* pCopy = NewObject<CPacketBuf>(pPacket->m_nLen);
        if (pCopy == nullptr || !pCopy->CopyFrom(*pPacket)) {
            delete pCopy;
            return false;
        }
        pNode = NewObject<CPacketNode>(pCopy);
        if (pNode == nullptr) {
            delete pCopy;
            return false;
        }
    }
    pNode->m_bStreamStart = m_bMarkNext;
    pNode->m_byShortData = static_cast<std::uint8_t>(nShortData);
    m_bMarkNext = 0;
    InsertAfter(m_pHead->m_pPrev, pNode);
    // At a limit of 80, the 81st packet is linked first and then the oldest goes. The oldest
    // therefore has a real successor, never the sentinel, to inherit its stream mark.
    if (++m_nCount > m_nMaxCount && !m_bKeepAll) {
        CPacketNode* pOldest = static_cast<CPacketNode*>(m_pHead->m_pNext);
        static_cast<CPacketNode*>(pOldest->m_pNext)->m_bStreamStart |= pOldest->m_bStreamStart;
        Remove(pOldest);
        --m_nCount;
        ++m_qwPushedOut;
    }
    return true;
}

int CPacketQueue::PopPacket(CPacketBuf* pDest) {
    const int nCount = m_nCount;
    if (nCount == 0 || pDest == nullptr) {
        return 0;
    }
    CPacketNode* pNode = static_cast<CPacketNode*>(m_pHead->m_pNext);
    if (!pDest->CopyFrom(*pNode->m_pPacket)) {
        return 0;
    }
    m_bPoppedStreamStart = pNode->m_bStreamStart;
    m_byPoppedShortData = pNode->m_byShortData;
    if (m_nSpare < m_nMaxCount && pNode->m_pPacket != nullptr && !pNode->m_pPacket->IsInert()) {
        pNode->m_bOwned = 0; // unlinked, not destroyed: it becomes a spare
        // Remove needs the list links intact, so m_pNext is reused for the spare chain only
        // afterwards.
        Remove(pNode);
        pNode->m_pNext = m_pSpare;
        m_pSpare = pNode;
        ++m_nSpare;
    } else {
        Remove(pNode);
    }
    --m_nCount;
    return nCount;
}
