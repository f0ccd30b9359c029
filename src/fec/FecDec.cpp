#include "fec/FecDec.h"

#include "fec/FecRecvWindow.h"
#include "fec/PacketBuf.h"
#include "fec/PacketQueue.h"
#include "fec/RecvCounters.h"
#include "platform/Alloc.h"
#include "rs/RsCodecCache.h"

CFecDec::CFecDec(int nQueueLimit) noexcept : CFecDec(nQueueLimit, GfProcessKernel()) {}

CFecDec::CFecDec(int nQueueLimit, EGfKernel eKernel) noexcept
    : m_pWindow(NewObject<CFecRecvWindow>(nQueueLimit)), m_nN(0), m_nK(0), m_bStreamStart(0),
      m_qwRefused(0), m_bPopped(0), m_bInDatagram(0), m_eKernel(eKernel) {
    if (m_pWindow != nullptr && !m_pWindow->IsUsable()) {
        delete m_pWindow;
        m_pWindow = nullptr;
    }
}

CFecDec::~CFecDec() {
    Flush();
    delete m_pWindow;
}

bool CFecDec::AddFecPacket(const CPacketBuf* pPacket, int nShortData) {
    if (!m_bInDatagram && m_pWindow != nullptr) {
        ++m_pWindow->m_dwDatagram;
    }
    CPacketBuf* pCopy = TakeCopy(pPacket);
    if (pCopy == nullptr || !m_pWindow->AddPacket(pCopy, nShortData)) {
        return false;
    }
    m_pWindow->OutputPackets();
    return true;
}

bool CFecDec::AddTrustedPacket(const CPacketBuf* pPacket, int nShortData, bool bNewest) {
    CPacketBuf* pCopy = TakeCopy(pPacket);
    if (pCopy == nullptr || !m_pWindow->AddTrusted(pCopy, nShortData, bNewest)) {
        return false;
    }
    m_pWindow->OutputPackets();
    return true;
}

CPacketBuf* CFecDec::TakeCopy(const CPacketBuf* pPacket) {
    // The length comes from the caller's own bookkeeping; one that does not fit the storage would
    // make the copy below read past it.
    if (pPacket == nullptr || pPacket->m_pBuf == nullptr || pPacket->m_nLen < 0 ||
        pPacket->m_nLen > pPacket->m_nBufSize - wire::kFecHeader || !pPacket->IsValidFecPacket() ||
        m_pWindow == nullptr) {
        ++m_qwRefused;
        return nullptr;
    }
    const int nN = pPacket->GetN();
    const int nK = pPacket->GetK();
    if (m_nN == 0 || m_nK == 0) {
        if (!m_pWindow->SetParam(nN, nK)) {
            ++m_qwRefused;
            return nullptr;
        }
        if (m_pWindow->m_pCodec == nullptr) {
            const CRsCodec* pCodec = CRsCodecCache::Get(nN - nK, m_eKernel);
            if (pCodec == nullptr) {
                // Stay unconfigured so that the next packet tries again; configured without a
                // codec, every block would refuse every packet for the rest of the stream.
                ++m_qwRefused;
                return nullptr;
            }
            m_pWindow->m_pCodec = pCodec;
        }
        m_nN = nN;
        m_nK = nK;
    }
    if (nN != m_nN || nK != m_nK) {
        ++m_qwRefused;
        return nullptr;
    }
    CPacketBuf* pCopy = NewObject<CPacketBuf>(pPacket->m_nLen);
    if (pCopy == nullptr || !pCopy->CopyFrom(*pPacket)) {
        delete pCopy;
        ++m_qwRefused;
        return nullptr;
    }
    return pCopy;
}

int CFecDec::GetDataPacket(CPacketBuf* pDest) {
    if (m_pWindow == nullptr) {
        return 0;
    }
    CPacketQueue& queue = *m_pWindow->m_pOutQueue;
    if (queue.m_nCount == 0) {
        m_pWindow->OutputPackets();
    }
    const int nReady = queue.PopPacket(pDest);
    if (nReady > 0) {
        m_bStreamStart = !m_bPopped || queue.m_bPoppedStreamStart ? 1 : 0;
        m_bPopped = 1;
    }
    return nReady;
}

void CFecDec::Flush() {
    if (m_pWindow != nullptr) {
        m_pWindow->Flush();
    }
}

void CFecDec::Finish() {
    if (m_pWindow != nullptr) {
        m_pWindow->Finish();
        m_pWindow->OutputPackets();
    }
}

bool CFecDec::IsDrained() const {
    return m_pWindow == nullptr || (m_pWindow->m_pOutQueue->m_nCount == 0 &&
                                    m_pWindow->m_pHead->m_pNext == m_pWindow->m_pHead);
}

void CFecDec::SetLatency(std::uint32_t dwMs) {
    if (m_pWindow != nullptr) {
        m_pWindow->SetLatency(dwMs);
    }
}

void CFecDec::SetNow(std::uint32_t dwNow) {
    if (m_pWindow != nullptr) {
        m_pWindow->m_dwNow = dwNow;
    }
}

int CFecDec::Poll(std::uint32_t dwNow) {
    if (m_pWindow == nullptr) {
        return -1;
    }
    m_pWindow->m_dwNow = dwNow;
    m_pWindow->OutputPackets();
    return m_pWindow->NextDeadline();
}

void CFecDec::AddCounters(CRecvCounters* pTotal) const {
    pTotal->m_qwRefused += m_qwRefused;
    if (m_pWindow != nullptr) {
        pTotal->Add(m_pWindow->m_Counters);
        if (m_pWindow->m_pOutQueue != nullptr) {
            pTotal->m_qwOverflows += m_pWindow->m_pOutQueue->m_qwPushedOut;
        }
    }
}

bool CFecDec::GetHighBlockNo(std::uint16_t* pwBlockNo) const {
    if (m_pWindow == nullptr || !m_pWindow->m_bHigh) {
        return false;
    }
    *pwBlockNo = m_pWindow->m_wHighBlockNo;
    return true;
}

void CFecDec::BeginDatagram() {
    if (m_pWindow != nullptr) {
        ++m_pWindow->m_dwDatagram;
    }
    m_bInDatagram = 1;
}

void CFecDec::EndDatagram() {
    m_bInDatagram = 0;
}
