/*
 * Queues copies of packets on a circular list whose head node holds no packet: Hold appends before
 * the head, TakeFirst takes from behind it, so packets come out in the order they went in.
 * m_nCount follows each change.
 */
#include "fec/StreamCandidate.h"

#include "fec/PacketBuf.h"
#include "fec/PacketNode.h"
#include "platform/Alloc.h"

CStreamCandidate::CStreamCandidate() noexcept : m_nCount(0) {}

CStreamCandidate::~CStreamCandidate() = default;

bool CStreamCandidate::Hold(const CPacketBuf& packet, int nShortData) {
    if (m_pHead == nullptr) {
        return false;
    }
    CPacketBuf* pCopy = NewObject<CPacketBuf>(packet.m_nLen);
    if (pCopy == nullptr || !pCopy->CopyFrom(packet)) {
        // Covers both failures, as deleting null does nothing.
        delete pCopy;
        return false;
    }
    CPacketNode* pNode = NewObject<CPacketNode>(pCopy);
    if (pNode == nullptr) {
        delete pCopy;
        return false;
    }
    pNode->m_byShortData = static_cast<std::uint8_t>(nShortData);
    InsertAfter(m_pHead->m_pPrev, pNode);
    ++m_nCount;
    return true;
}

CPacketBuf* CStreamCandidate::TakeFirst(int* pnShortData) {
    if (m_pHead == nullptr || m_pHead->m_pNext == m_pHead) {
        return nullptr;
    }
    CPacketNode* pNode = static_cast<CPacketNode*>(m_pHead->m_pNext);
    if (pnShortData != nullptr) {
        *pnShortData = pNode->m_byShortData;
    }
    CPacketBuf* pPacket = pNode->m_pPacket;
    // Detached before Remove, so that whatever becomes of the node cannot touch the packet the
    // caller now owns.
    pNode->m_pPacket = nullptr;
    Remove(pNode);
    --m_nCount;
    return pPacket;
}

void CStreamCandidate::Reset() {
    if (m_pHead != nullptr) {
        while (m_pHead->m_pNext != m_pHead) {
            Remove(m_pHead->m_pNext);
        }
    }
    m_nCount = 0;
}
