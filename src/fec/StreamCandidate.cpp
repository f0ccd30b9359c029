#include "fec/StreamCandidate.h"

#include "fec/PacketBuf.h"
#include "fec/PacketNode.h"
#include "fec/SeqTracker.h"
#include "platform/Alloc.h"

CStreamCandidate::CStreamCandidate() noexcept
    : m_wFirstBlockNo(0), m_wLastBlockNo(0), m_nCount(0), m_nEvidence(0), m_nIdle(0),
      m_nQuietRun(0), m_dwQuietSince(0), m_bFromStart(0), m_dwQuietDatagram(0),
      m_dwEvidenceDatagram(0) {}

CStreamCandidate::~CStreamCandidate() = default;

bool CStreamCandidate::Fits(std::uint16_t wBlockNo) const {
    return m_nCount > 0 && BlockDistance(wBlockNo, m_wFirstBlockNo) >= -kSlackBlocks &&
           BlockDistance(wBlockNo, m_wLastBlockNo) <= kSlackBlocks;
}

bool CStreamCandidate::Hold(CPacketBuf* pPacket, bool bEvidence, int nLimit, int nShortData,
                            std::uint32_t dwDatagram) {
    if (pPacket == nullptr) {
        return false;
    }
    if (m_pHead == nullptr || m_nCount >= nLimit) {
        delete pPacket;
        return false;
    }
    CPacketNode* pNode = NewObject<CPacketNode>(pPacket);
    if (pNode == nullptr) {
        delete pPacket;
        return false;
    }
    pNode->m_byShortData = static_cast<std::uint8_t>(nShortData);
    const std::uint16_t wBlockNo = pPacket->GetBlockNo();
    if (m_nCount == 0) {
        m_wFirstBlockNo = wBlockNo;
        m_wLastBlockNo = wBlockNo;
    } else if (IsBlockAhead(m_wFirstBlockNo, wBlockNo)) {
        m_wFirstBlockNo = wBlockNo;
    } else if (IsBlockAhead(wBlockNo, m_wLastBlockNo)) {
        m_wLastBlockNo = wBlockNo;
    }
    InsertAfter(m_pHead->m_pPrev, pNode);
    ++m_nCount;
    const bool bFirstHeld = m_nCount == 1;
    if (bEvidence && (m_nEvidence == 0 || dwDatagram != m_dwEvidenceDatagram)) {
        ++m_nEvidence;
        m_dwEvidenceDatagram = dwDatagram;
    }
    m_nIdle = 0;
    if (bFirstHeld || m_nQuietRun == 0 || dwDatagram != m_dwQuietDatagram) {
        ++m_nQuietRun;
        m_dwQuietDatagram = dwDatagram;
    }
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
    m_nEvidence = 0;
    m_nIdle = 0;
    m_nQuietRun = 0;
    m_dwQuietSince = 0;
    m_bFromStart = 0;
}
