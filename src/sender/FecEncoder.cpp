#include "sender/FecEncoder.h"

#include "api/WireFormat.h"
#include "fec/FecEnc.h"
#include "platform/Alloc.h"
#include "platform/Platform.h"
#include "receiver/ScopedLock.h"

#include <cstring>

namespace {
constexpr int kStagingCapacity = 2048;
constexpr int kUnitRoom = wire::kUnitSize - wire::kUnitHeader;   // 505
constexpr int kMiddlePieceData = kUnitRoom - wire::kPieceHeader; // 499
} // namespace

CFecEncoder::CFecEncoder() noexcept
    : m_pFecSink(nullptr), m_pFecEnc(nullptr), m_pDataPacket(nullptr), m_ppParityPacket(nullptr),
      m_InPacket(kStagingCapacity), m_wStreamTag(0), m_PackBuf{}, m_nPackPos(0), m_SendBuf{},
      m_byFrameNo(0), m_bFrameFlag(0), m_nDataNum(0), m_nParityNum(0), m_dwSendSerial(0) {}

CFecEncoder::~CFecEncoder() {
    CloseFecEnc();
}

void CFecEncoder::SetFecSink(IFecSink* pSink) {
    CScopedLock lock(&m_csLock);
    m_pFecSink = pSink;
}

void CFecEncoder::SetStreamTag(uint16_t wTag) {
    CScopedLock lock(&m_csLock);
    m_wStreamTag = wTag;
}

void CFecEncoder::InitFecEnc(int32_t nDataNum, int32_t nParityNum, int32_t nPackSize) {
    CScopedLock lock(&m_csLock);
    if (nDataNum == m_nDataNum && nParityNum == m_nParityNum && nPackSize == 0) {
        return;
    }
    CloseFecEnc();
    m_nDataNum = nDataNum;
    m_nParityNum = nParityNum;
    // The engine judges the shape itself; one it refuses still takes the place of the old one, so
    // a bad configuration leaves an encoder that sends nothing rather than the previous stream.
    // Computed in 64 bits: the sum of two arbitrary caller values must not overflow.
    const long long llN = static_cast<long long>(nDataNum) + nParityNum;
    const int nN = (llN > 64 || llN < 0) ? 0 : static_cast<int>(llN);
    m_pFecEnc = NewObject<CFecEnc>(nN, nDataNum, nPackSize);
    int nLen = nPackSize;
    if (nLen > kStagingCapacity) {
        nLen = kStagingCapacity;
    }
    if (nLen < 0) {
        nLen = 0;
    }
    m_InPacket.m_nLen = nLen;
}

void CFecEncoder::CloseFecEnc() {
    CScopedLock lock(&m_csLock);
    if (m_pFecEnc != nullptr) {
        delete m_pFecEnc;
        m_pFecEnc = nullptr;
    }
    m_pDataPacket = nullptr;
    m_ppParityPacket = nullptr;
    ++m_dwSendSerial;
    m_nPackPos = 0;
    m_byFrameNo = 0;
}

int CFecEncoder::CountPieces(int nLen, int nPackPos) {
    const int nPos = nPackPos == 0 ? wire::kUnitHeader : nPackPos;
    const int nRoom = wire::kUnitSize - nPos;
    // In 64 bits: any length up to INT_MAX must count correctly, not wrap into "fits".
    const long long llLen = nLen;
    if (llLen + wire::kPieceHeader <= nRoom) {
        return 1;
    }
    // The first piece fills what its unit has left; every further one starts a fresh unit.
    const long long llRest = llLen - (nRoom - wire::kPieceHeader);
    const long long llPieces = 1 + (llRest + kMiddlePieceData - 1) / kMiddlePieceData;
    return llPieces > wire::kMaxPieces ? wire::kMaxPieces + 1 : static_cast<int>(llPieces);
}

void CFecEncoder::SendFrameData(unsigned char* pData, int32_t nLen, int32_t nFrameFlag) {
    CScopedLock lock(&m_csLock);
    m_bFrameFlag = nFrameFlag;
    // Kept for this call: a sink that sends from inside the call advances the counter, and the
    // later pieces of this frame must still carry this frame's number.
    const std::uint8_t byFrameNo = ++m_byFrameNo;

    // The flag's flush belongs to the flag, not to the frame: it happens whether or not the
    // frame itself is taken, so the tail of the frame before never waits on a refused one.
    if (nFrameFlag != 0 && m_nPackPos > 0) {
        SendUnit();
    }
    // SubNo has 7 bits: a 129th piece would read as the start of another frame, and the receiver
    // would hand out a frame made of two. Such a frame is refused before anything of it is
    // written or sent. Counted from the unit that is open now: a sink that sent from inside the
    // flush may have opened another one.
    if (nLen > 0 && CountPieces(nLen, m_nPackPos) > wire::kMaxPieces) {
        return;
    }
    if (pData == nullptr) {
        return;
    }

    std::uint8_t* pPos = pData;
    int nRemain = nLen;
    std::uint8_t bySubNo = 0;
    while (nRemain > 0) {
        std::uint8_t* pHeader = pPos - wire::kPieceHeader;
        pHeader[0] = byFrameNo;
        pHeader[1] = static_cast<std::uint8_t>(bySubNo & wire::kSubNoMask);
        wire::WriteLe32(pHeader + 2, PlatformTickCount());
        ++bySubNo;
        const int nTaken = AddPiece(pHeader, nRemain + wire::kPieceHeader);
        pPos += nTaken - wire::kPieceHeader;
        nRemain -= nTaken - wire::kPieceHeader;
    }
}

int CFecEncoder::AddPiece(std::uint8_t* pPiece, int nLen) {
    if (m_nPackPos == 0) {
        std::memset(m_PackBuf, 0, sizeof m_PackBuf);
        m_nPackPos = wire::kUnitHeader;
    }
    const int nRoom = wire::kUnitSize - m_nPackPos;
    int nTaken = nRoom;
    if (nLen <= nRoom) {
        pPiece[1] = static_cast<std::uint8_t>(pPiece[1] | wire::kEndBit);
        nTaken = nLen;
    }
    std::memcpy(m_PackBuf + m_nPackPos, pPiece, static_cast<std::size_t>(nTaken));
    m_nPackPos += nTaken;

    const int nCount = (m_PackBuf[0] & wire::kUnitCountMask) + 1;
    m_PackBuf[0] = static_cast<std::uint8_t>((m_PackBuf[0] & ~wire::kUnitCountMask) | nCount);
    std::uint8_t* pSize = m_PackBuf + 1 + 2 * (nCount - 1);
    const std::uint16_t wOld = wire::ReadLe16(pSize);
    wire::WriteLe16(pSize, static_cast<std::uint16_t>((wOld & ~wire::kPieceSizeMask) |
                                                      (nTaken & wire::kPieceSizeMask)));

    if (nCount == wire::kUnitPieces || m_nPackPos >= wire::kUnitFull) {
        SendUnit();
    }
    return nTaken;
}

void CFecEncoder::SendUnit() {
    // The unit counts as sent before the sink sees it: a sink that sends again from inside the
    // call then starts a fresh unit instead of adding to a full one, which would take no bytes
    // and never end. SendPackUnit has staged the bytes before it calls the sink.
    const int nLen = m_nPackPos;
    m_nPackPos = 0;
    SendPackUnit(m_PackBuf, nLen);
}

void CFecEncoder::WriteDatagramHeader() {
    m_SendBuf[0] = wire::kDatagramVersion;
    wire::WriteLe16(m_SendBuf + 1, m_wStreamTag);
    m_SendBuf[3] = static_cast<std::uint8_t>(wire::kFlagsAlwaysSet +
                                             ((m_bFrameFlag & 1) ? wire::kFlagsFrameFlag : 0));
    m_SendBuf[4] = static_cast<std::uint8_t>(m_nParityNum & wire::kParityCountMask);
}

void CFecEncoder::Emit(int nLen) {
    if (m_pFecSink != nullptr) {
        m_pFecSink->OnSendFecData(m_SendBuf, nLen);
    }
}

bool CFecEncoder::SendPackUnit(const std::uint8_t* pUnit, int nLen) {
    if (m_pFecEnc == nullptr || m_nDataNum == 0 || m_nParityNum == 0 || m_InPacket.IsInert()) {
        return false;
    }
    const int nPackSize = m_InPacket.m_nLen;
    const int nCopy = nLen < nPackSize ? nLen : nPackSize;
    std::memcpy(m_InPacket.GetPayload(), pUnit, static_cast<std::size_t>(nCopy));
    if (nCopy < nPackSize) {
        std::memset(m_InPacket.GetPayload() + nCopy, 0,
                    static_cast<std::size_t>(nPackSize - nCopy));
    }

    const std::uint32_t dwSerial = ++m_dwSendSerial;
    int nParityCount = 0;
    if (!m_pFecEnc->EncodePacket(&m_InPacket, &m_pDataPacket, &m_ppParityPacket, &nParityCount) ||
        m_pDataPacket == nullptr) {
        return false;
    }

    // Every parity packet leaves. The first rides with the data packet; when the engine hands out
    // more (m > k), each further one goes first in a datagram of its own, so no datagram grows
    // beyond header, one parity packet and one data packet.
    for (int i = 1; i < nParityCount; ++i) {
        const CPacketBuf* pParity = m_ppParityPacket[i];
        const int nParityLen = wire::kFecHeader + pParity->m_nLen;
        if (wire::kDatagramHeader + nParityLen > static_cast<int>(sizeof m_SendBuf)) {
            continue;
        }
        WriteDatagramHeader();
        std::memcpy(m_SendBuf + wire::kDatagramHeader, pParity->m_pBuf,
                    static_cast<std::size_t>(nParityLen));
        Emit(wire::kDatagramHeader + nParityLen);
        if (m_dwSendSerial != dwSerial) {
            // The sink sent or closed from inside the call: the packets handed out for this unit
            // are no longer ours to read.
            return true;
        }
    }

    WriteDatagramHeader();
    int nDataPos = wire::kDatagramHeader;
    const int nDataLen = wire::kFecHeader + m_pDataPacket->m_nLen;
    if (nParityCount >= 1) {
        const CPacketBuf* pParity = m_ppParityPacket[0];
        const int nParityLen = wire::kFecHeader + pParity->m_nLen;
        if (nDataPos + nParityLen + nDataLen <= static_cast<int>(sizeof m_SendBuf)) {
            std::memcpy(m_SendBuf + nDataPos, pParity->m_pBuf,
                        static_cast<std::size_t>(nParityLen));
            nDataPos += nParityLen;
        }
    }
    std::memcpy(m_SendBuf + nDataPos, m_pDataPacket->m_pBuf, static_cast<std::size_t>(nDataLen));
    Emit(nDataPos + nDataLen);
    return true;
}
