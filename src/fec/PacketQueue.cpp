#include "fec/PacketQueue.h"

#include "fec/PacketBuf.h"
#include "fec/PacketNode.h"
#include "platform/Alloc.h"

namespace {
constexpr int kMinLimit = 10;
constexpr int kMaxLimit = 200;
constexpr int kDefaultLimit = 80;
} // namespace

CPacketQueue::CPacketQueue(int nLimit) noexcept
    : m_nMaxCount(nLimit >= kMinLimit && nLimit <= kMaxLimit ? nLimit : kDefaultLimit) {}

CPacketQueue::~CPacketQueue() = default;

bool CPacketQueue::PushPacket(const CPacketBuf* pPacket) {
    if (m_pHead == nullptr || pPacket == nullptr) {
        return false;
    }
    CPacketBuf* pCopy = NewObject<CPacketBuf>(pPacket->m_nLen);
    if (pCopy == nullptr || !pCopy->CopyFrom(*pPacket)) {
        delete pCopy;
        return false;
    }
    CPacketNode* pNode = NewObject<CPacketNode>(pCopy);
    if (pNode == nullptr) {
        delete pCopy;
        return false;
    }
    InsertAfter(m_pHead->m_pPrev, pNode);
    if (GetCount() > m_nMaxCount) {
        Remove(m_pHead->m_pNext);
    }
    return true;
}

int CPacketQueue::PopPacket(CPacketBuf* pDest) {
    const int nCount = GetCount();
    if (nCount == 0 || pDest == nullptr) {
        return 0;
    }
    CPacketNode* pNode = static_cast<CPacketNode*>(m_pHead->m_pNext);
    if (!pDest->CopyFrom(*pNode->m_pPacket)) {
        return 0;
    }
    Remove(pNode);
    return nCount;
}
