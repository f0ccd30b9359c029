#include "fec/FecDec.h"

#include "fec/FecRecvWindow.h"
#include "fec/PacketBuf.h"
#include "fec/PacketQueue.h"
#include "platform/Alloc.h"
#include "rs/RsCodecCache.h"

CFecDec::CFecDec(int nQueueLimit) noexcept
    : m_pWindow(NewObject<CFecRecvWindow>(nQueueLimit)), m_nN(0), m_nK(0) {
    if (m_pWindow != nullptr && !m_pWindow->IsUsable()) {
        delete m_pWindow;
        m_pWindow = nullptr;
    }
}

CFecDec::~CFecDec() {
    Flush();
    delete m_pWindow;
}

bool CFecDec::AddFecPacket(const CPacketBuf* pPacket) {
    // The length comes from the caller's own bookkeeping; one that does not fit the storage would
    // make the copy below read past it.
    if (pPacket == nullptr || pPacket->m_pBuf == nullptr || pPacket->m_nLen < 0 ||
        pPacket->m_nLen > pPacket->m_nBufSize - 4 || !pPacket->IsValidFecPacket()) {
        return false;
    }
    if (m_pWindow == nullptr) {
        return false;
    }
    const int nN = pPacket->GetN();
    const int nK = pPacket->GetK();
    if (m_nN == 0 || m_nK == 0) {
        if (!m_pWindow->SetParam(nN, nK)) {
            return false;
        }
        if (m_pWindow->m_pCodec == nullptr) {
            const CRsCodec* pCodec = CRsCodecCache::Get(nN - nK);
            if (pCodec == nullptr) {
                // Stay unconfigured so that the next packet tries again; configured without a
                // codec, every block would refuse every packet for the rest of the stream.
                return false;
            }
            m_pWindow->m_pCodec = pCodec;
        }
        m_nN = nN;
        m_nK = nK;
    }
    if (nN != m_nN || nK != m_nK) {
        return false;
    }
    CPacketBuf* pCopy = NewObject<CPacketBuf>(pPacket->m_nLen);
    if (pCopy == nullptr || !pCopy->CopyFrom(*pPacket)) {
        delete pCopy;
        return false;
    }
    if (!m_pWindow->AddPacket(pCopy)) {
        return false;
    }
    m_pWindow->OutputPackets();
    return true;
}

int CFecDec::GetDataPacket(CPacketBuf* pDest) {
    if (m_pWindow == nullptr) {
        return 0;
    }
    if (m_pWindow->m_pOutQueue->m_nCount == 0) {
        m_pWindow->OutputPackets();
    }
    return m_pWindow->m_pOutQueue->PopPacket(pDest);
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
