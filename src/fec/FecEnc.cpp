#include "fec/FecEnc.h"

#include "api/WireFormat.h"
#include "fec/CalcParity.h"
#include "fec/FecParityQueue.h"
#include "fec/PacketBuf.h"
#include "platform/Alloc.h"
#include "rs/RsCodec.h"
#include "rs/RsCodecCache.h"

#include <cstring>

CFecEnc::CFecEnc(int nN, int nK, int nPackSize) noexcept
    : CFecEnc(nN, nK, nPackSize, GfProcessKernel()) {}

CFecEnc::CFecEnc(int nN, int nK, int nPackSize, EGfKernel eKernel) noexcept
    : m_nN(0), m_nK(0), m_nM(0), m_pCodec(nullptr), m_ppPacket(nullptr), m_nBlockNo(0),
      m_nPackNo(0), m_pParityQueue(nullptr), m_bPrevClosed(false), m_dwBlockStartMs(0),
      m_nBlockUsedLen(0), m_eKernel(eKernel) {
    Init(nN, nK, nPackSize);
}

CFecEnc::~CFecEnc() {
    Release();
}

void CFecEnc::Release() {
    if (m_ppPacket != nullptr) {
        for (int i = 0; i < m_nK; ++i) {
            delete m_ppPacket[i];
        }
        delete[] m_ppPacket;
        m_ppPacket = nullptr;
    }
    delete m_pParityQueue;
    m_pParityQueue = nullptr;
    m_pCodec = nullptr;
}

bool CFecEnc::Init(int nN, int nK, int nPackSize) {
    Release();
    m_nN = 0;
    m_nK = 0;
    m_nM = 0;
    m_nBlockNo = 0;
    m_nPackNo = 0;
    m_bPrevClosed = false;
    m_dwBlockStartMs = 0;
    m_nBlockUsedLen = 0;
    if (!IsValidFecParam(nN, nK) || nPackSize <= 0 || nPackSize > wire::kPacketSize) {
        return false;
    }
    const int nM = nN - nK;
    m_pCodec = CRsCodecCache::Get(nM, m_eKernel);
    m_ppPacket = NewZeroArray<CPacketBuf*>(static_cast<std::size_t>(nK));
    m_pParityQueue = NewObject<CFecParityQueue>(nN, nK, nPackSize);
    // Release walks the buffer array by m_nK, so it must cover whatever was obtained.
    m_nK = nK;
    bool bComplete = m_pCodec != nullptr && m_ppPacket != nullptr && m_pParityQueue != nullptr &&
                     m_pParityQueue->IsComplete();
    for (int i = 0; i < nK && bComplete; ++i) {
        m_ppPacket[i] = NewObject<CPacketBuf>(nPackSize);
        bComplete = m_ppPacket[i] != nullptr && !m_ppPacket[i]->IsInert();
    }
    if (!bComplete) {
        Release();
        m_nK = 0;
        return false;
    }
    m_nN = nN;
    m_nM = nM;
    return true;
}

bool CFecEnc::EncodePacket(const CPacketBuf* pIn, CPacketBuf** ppDataPacket,
                           CPacketBuf*** pppParityPacket, int* pnParityCount,
                           std::uint32_t dwTimeMs) {
    if (ppDataPacket == nullptr || pppParityPacket == nullptr || pnParityCount == nullptr) {
        return false;
    }
    *ppDataPacket = nullptr;
    *pppParityPacket = nullptr;
    *pnParityCount = 0;
    if (!IsValidFecParam(m_nN, m_nK)) {
        return false;
    }
    if (pIn == nullptr || pIn->IsInert()) {
        return false;
    }

    // The first packet of the stream fixes the payload length of all the others.
    const int nLen0 = m_ppPacket[0]->m_nLen;
    if (m_nBlockNo == 0 && m_nPackNo == 0) {
        if (pIn->m_nLen > nLen0) {
            return false;
        }
    } else if (pIn->m_nLen != nLen0) {
        return false;
    }

    bool bGroupAdded = false;
    if (m_nPackNo == 0 && m_nBlockNo != 0 && !m_bPrevClosed) {
        // The data buffers still hold the finished block: its parity is due now. A refused
        // packet leaves the engine as it was; the retry builds the group afresh.
        if (!QueueParity(static_cast<std::uint16_t>(m_nBlockNo - 1))) {
            return false;
        }
        bGroupAdded = true;
    }

    CPacketBuf* pData = m_ppPacket[m_nPackNo];
    if (!pData->CopyFrom(*pIn)) {
        if (bGroupAdded) {
            m_pParityQueue->Remove(m_pParityQueue->m_pHead->m_pPrev);
        }
        return false;
    }
    pData->SetFecHeader(m_nN, m_nK, static_cast<std::uint16_t>(m_nBlockNo),
                        static_cast<std::uint16_t>(m_nPackNo));
    m_bPrevClosed = false;
    const int nUsed = pIn->m_nUsedLen < pIn->m_nLen ? pIn->m_nUsedLen : pIn->m_nLen;
    if (m_nPackNo == 0) {
        m_dwBlockStartMs = dwTimeMs;
        m_nBlockUsedLen = nUsed;
    } else if (nUsed > m_nBlockUsedLen) {
        m_nBlockUsedLen = nUsed;
    }
    *pppParityPacket = m_pParityQueue->GetParityPackets(pnParityCount);
    *ppDataPacket = pData;

    if (++m_nPackNo == m_nK) {
        NextBlock();
    }
    return true;
}

void CFecEnc::NextBlock() {
    m_nPackNo = 0;
    // Block 0 with index 0 means "nothing stored yet" to the length rule and the parity step, so
    // the running number skips 0 when it wraps; 65536 puts the same 0 on the wire.
    if (++m_nBlockNo == 0) {
        m_nBlockNo = 0x10000;
    }
}

bool CFecEnc::QueueParity(std::uint16_t wBlockNo) {
    CPacketBuf** ppParity = m_pParityQueue->AddGroup(wBlockNo, m_dwBlockStartMs);
    if (ppParity == nullptr) {
        return false;
    }
    if (!CalcParity(m_pCodec, m_ppPacket, m_nK, ppParity, m_nM)) {
        m_pParityQueue->Remove(m_pParityQueue->m_pHead->m_pPrev);
        return false;
    }
    // Every column beyond the block's longest data packet is zeros, and so is its parity.
    for (int t = 0; t < m_nM; ++t) {
        ppParity[t]->m_nUsedLen = m_nBlockUsedLen;
    }
    return true;
}

bool CFecEnc::CloseBlock() {
    if (!IsValidFecParam(m_nN, m_nK)) {
        return false;
    }
    if (m_nPackNo == 0) {
        // Nothing in the block being filled. The one before is full; its parity may still wait
        // for the next packet.
        if (m_nBlockNo == 0 || m_bPrevClosed) {
            return false;
        }
        if (!QueueParity(static_cast<std::uint16_t>(m_nBlockNo - 1))) {
            return false;
        }
        m_bPrevClosed = true;
        return true;
    }
    // The buffers from m_nPackNo on still hold packets of the block before, whose parity is
    // queued already: they become the zeros the block has not reached, under this block's
    // number. Only what the parity reads is written: payload length, header word, payload.
    const int nLen = m_ppPacket[0]->m_nLen;
    const std::uint16_t wBlockNo = static_cast<std::uint16_t>(m_nBlockNo);
    for (int i = m_nPackNo; i < m_nK; ++i) {
        CPacketBuf* pFill = m_ppPacket[i];
        pFill->m_nLen = nLen;
        pFill->m_nUsedLen = 0;
        std::memset(pFill->GetPayload(), 0, static_cast<std::size_t>(nLen));
        pFill->SetFecHeader(m_nN, m_nK, wBlockNo, static_cast<std::uint16_t>(i));
    }
    if (!QueueParity(wBlockNo)) {
        return false;
    }
    NextBlock();
    m_bPrevClosed = true;
    return true;
}

CPacketBuf* CFecEnc::DrainParity() {
    if (!IsValidFecParam(m_nN, m_nK)) {
        return nullptr;
    }
    return m_pParityQueue->DrainPacket();
}

bool CFecEnc::GetOldestStart(std::uint32_t* pdwStartMs) const {
    // Queued groups belong to blocks before the one being filled, so they are older.
    return GetQueuedStart(pdwStartMs) || GetFillingStart(pdwStartMs);
}

bool CFecEnc::GetQueuedStart(std::uint32_t* pdwStartMs) const {
    return IsValidFecParam(m_nN, m_nK) && m_pParityQueue->GetOldestStart(pdwStartMs);
}

bool CFecEnc::GetFillingStart(std::uint32_t* pdwStartMs) const {
    if (!IsValidFecParam(m_nN, m_nK) || (m_nPackNo == 0 && (m_nBlockNo == 0 || m_bPrevClosed))) {
        return false;
    }
    *pdwStartMs = m_dwBlockStartMs;
    return true;
}
