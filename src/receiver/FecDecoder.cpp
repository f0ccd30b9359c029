#include "receiver/FecDecoder.h"

#include "api/WireFormat.h"
#include "fec/FecDec.h"
#include "log/DebugLog.h"
#include "platform/Alloc.h"
#include "platform/Platform.h"
#include "receiver/ScopedLock.h"

#include <cstdarg>
#include <cstring>

namespace {
constexpr int kPacketCapacity = 2048;
constexpr int kQueueLimit = 128;
constexpr int kInitialFrameReserve = 32000; // grows to a 48000-byte buffer at once
// Packets in a row of one other block shape, not starting at block 0, that restart the engine.
constexpr int kShapeRun = 8;
// Diagnostic messages one decoder object writes per second. Far above what a stream with
// ordinary loss provokes, far below the hundreds a crafted datagram can.
constexpr int kLogPerSecond = 32;

int PieceSize(const std::uint8_t* pUnit, int nField) {
    return wire::ReadLe16(pUnit + 1 + 2 * nField) & wire::kPieceSizeMask;
}

void SetPieceSize(std::uint8_t* pUnit, int nField, int nSize) {
    std::uint8_t* p = pUnit + 1 + 2 * nField;
    const std::uint16_t wOld = wire::ReadLe16(p);
    wire::WriteLe16(p, static_cast<std::uint16_t>((wOld & ~wire::kPieceSizeMask) |
                                                  (nSize & wire::kPieceSizeMask)));
}
} // namespace

CFecDecoder::CFecDecoder() noexcept
    : m_pFecDec(nullptr), m_OutPacket(kPacketCapacity), m_InPacket(kPacketCapacity),
      m_nParityNum(0), m_dwFecPackSize(0), m_PackBuf{}, m_nReminPos(0), m_pFrameBuf(nullptr),
      m_nFrameBufSize(0), m_nFrameLen(0), m_byMainNo(0), m_bySubNo(0), m_dwFrameTime(0),
      m_nOtherN(0), m_nOtherK(0), m_nOtherRun(0), m_LogLimiter(kLogPerSecond, &PlatformTickCount) {
    ReserveFrameBuf(kInitialFrameReserve);
}

CFecDecoder::~CFecDecoder() {
    delete[] m_pFrameBuf;
    m_pFrameBuf = nullptr;
    m_nFrameBufSize = 0;
    // The engine is already gone: the Destroy function closes the object first. Deleting it here
    // as well keeps an object destroyed any other way from leaking it.
    delete m_pFecDec;
    m_pFecDec = nullptr;
}

int32_t CFecDecoder::InitFecDec() {
    CScopedLock lock(&m_csLock);
    CloseFecDec();
    m_pFecDec = NewObject<CFecDec>(kQueueLimit);
    m_dwFecPackSize = wire::kPacketSize;
    m_nOtherRun = 0;
    Log(3, "CFecDecoder::InitFecDec\r\n");
    return m_pFecDec != nullptr ? 1 : 0;
}

void CFecDecoder::CloseFecDec() {
    CScopedLock lock(&m_csLock);
    if (m_pFecDec != nullptr) {
        m_pFecDec->Flush();
        while (m_pFecDec->GetDataPacket(&m_OutPacket) > 0) {
        }
        delete m_pFecDec;
        m_pFecDec = nullptr;
    }
    Log(3, "CFecDecoder::CloseFecDec\r\n");
}

void CFecDecoder::OnRecvFecData(const unsigned char* pData, uint32_t dwLen) {
    CScopedLock lock(&m_csLock);
    if (pData == nullptr || dwLen < static_cast<std::uint32_t>(wire::kDatagramHeader)) {
        Log(3, "ERROR********************CFecDecoder::OnRecvFecData 1\n");
        return;
    }
    const int nParity = pData[4] & wire::kParityCountMask;
    if (nParity != m_nParityNum) {
        InitFecDec();
        Log(2, "CFecDecoder::OnRecvFecData InitFecDec\r\n");
        m_nParityNum = nParity;
    }
    const std::uint32_t dwBody = dwLen - wire::kDatagramHeader;
    const std::uint32_t dwSlice = m_dwFecPackSize + wire::kFecHeader;
    if (dwBody < dwSlice) {
        Log(2, "ERROR      CFecDecoder::OnRecvFecData iDataLen < m_dwFecPackSize+4\r\n");
        return;
    }
    if (m_pFecDec == nullptr) {
        Log(2, "ERROR      CFecDecoder::OnRecvFecData m_pFecDec == NULL\r\n");
        return;
    }
    if (m_InPacket.IsInert() || static_cast<int>(dwSlice) > m_InPacket.m_nBufSize) {
        return;
    }

    for (std::uint32_t dwPos = wire::kDatagramHeader; dwLen - dwPos >= dwSlice; dwPos += dwSlice) {
        std::memcpy(m_InPacket.m_pBuf, pData + dwPos, dwSlice);
        m_InPacket.m_nLen = static_cast<int>(m_dwFecPackSize);

        const int nN = m_InPacket.GetN();
        const int nK = m_InPacket.GetK();
        if (m_pFecDec->m_nN != 0 && (nN != m_pFecDec->m_nN || nK != m_pFecDec->m_nK) &&
            m_InPacket.IsValidFecPacket() && IsValidFecParam(nN, nK)) {
            // Same parity count, another block shape: the engine keeps its first shape for life
            // and would refuse this stream for good, so start a fresh one exactly as for a new
            // parity count. Not on one packet alone, though: nearly any stray bytes read as a
            // valid header word, and a restart throws the window away and lets the fresh engine
            // hand out again whatever arrives twice. A new encoder starts at block 0, which is
            // taken at once; any other block must show the new shape several times in a row.
            if (nN == m_nOtherN && nK == m_nOtherK) {
                ++m_nOtherRun;
            } else {
                m_nOtherN = nN;
                m_nOtherK = nK;
                m_nOtherRun = 1;
            }
            if (m_InPacket.GetBlockNo() == 0 || m_nOtherRun >= kShapeRun) {
                InitFecDec();
                Log(2, "CFecDecoder::OnRecvFecData InitFecDec\r\n");
                if (m_pFecDec == nullptr) {
                    return;
                }
            }
        } else if (nN == m_pFecDec->m_nN && nK == m_pFecDec->m_nK) {
            m_nOtherRun = 0;
        }
        m_pFecDec->AddFecPacket(&m_InPacket);
    }
}

const unsigned char* CFecDecoder::GetFrameData(int32_t* pnFrameLen, uint32_t* pdwTimestamp) {
    CScopedLock lock(&m_csLock);
    if (m_pFecDec == nullptr) {
        return nullptr;
    }
    if (ReadRemainData() == 1) {
        if (pnFrameLen != nullptr) {
            *pnFrameLen = m_nFrameLen;
        }
        if (pdwTimestamp != nullptr) {
            *pdwTimestamp = m_dwFrameTime;
        }
        return m_pFrameBuf;
    }
    while (m_pFecDec->GetDataPacket(&m_OutPacket) > 0) {
        int nLen = m_OutPacket.m_nLen;
        if (nLen > static_cast<int>(sizeof m_PackBuf)) {
            nLen = static_cast<int>(sizeof m_PackBuf);
        }
        if (nLen < 0) {
            nLen = 0;
        }
        std::memcpy(m_PackBuf, m_OutPacket.GetPayload(), static_cast<std::size_t>(nLen));
        m_nReminPos = nLen;
        if (ReadRemainData() == 1) {
            if (pdwTimestamp != nullptr) {
                *pdwTimestamp = m_dwFrameTime;
            }
            if (pnFrameLen != nullptr) {
                *pnFrameLen = m_nFrameLen;
            }
            return m_pFrameBuf;
        }
    }
    if (pnFrameLen != nullptr) {
        *pnFrameLen = 0;
    }
    return nullptr;
}

int CFecDecoder::ReadRemainData() {
    if (m_nReminPos < wire::kUnitHeader) {
        return 0;
    }
    const int s1 = PieceSize(m_PackBuf, 0);
    const int s2 = PieceSize(m_PackBuf, 1);
    const int s3 = PieceSize(m_PackBuf, 2);
    if (s1 + s2 + s3 > m_nReminPos - wire::kUnitHeader) {
        Log(1,
            "CFecDecoder::ReadRemainData m_nReminPos Size(%d) Error "
            "wPackSize1=%d,wPackSize2=%d,wPackSize3=%d \n",
            m_nReminPos, s1, s2, s3);
        return 0;
    }
    if ((m_PackBuf[0] & wire::kUnitCountMask) == 0) {
        return 0;
    }
    for (;;) {
        if (m_nReminPos <= wire::kUnitHeader) {
            return 0;
        }
        const int nPiece = PieceSize(m_PackBuf, 0);
        const int nNext = PieceSize(m_PackBuf, 1);
        const int nLast = PieceSize(m_PackBuf, 2);
        const int nDone =
            ProcessFrameData(m_PackBuf + wire::kUnitHeader, static_cast<std::uint32_t>(nPiece));
        m_nReminPos -= nPiece;

        const int nCount = m_PackBuf[0] & wire::kUnitCountMask;
        const std::uint8_t byKeep = static_cast<std::uint8_t>(m_PackBuf[0] & ~wire::kUnitCountMask);
        if (nCount == 3) {
            m_PackBuf[0] = static_cast<std::uint8_t>(byKeep | 2);
            std::memmove(m_PackBuf + wire::kUnitHeader, m_PackBuf + wire::kUnitHeader + nPiece,
                         static_cast<std::size_t>(nNext + nLast));
            SetPieceSize(m_PackBuf, 0, nNext);
            SetPieceSize(m_PackBuf, 1, nLast);
            SetPieceSize(m_PackBuf, 2, 0);
        } else if (nCount == 2) {
            m_PackBuf[0] = static_cast<std::uint8_t>(byKeep | 1);
            std::memmove(m_PackBuf + wire::kUnitHeader, m_PackBuf + wire::kUnitHeader + nPiece,
                         static_cast<std::size_t>(nNext));
            SetPieceSize(m_PackBuf, 0, nNext);
            SetPieceSize(m_PackBuf, 1, 0);
            SetPieceSize(m_PackBuf, 2, 0);
        } else {
            m_PackBuf[0] = byKeep;
            m_nReminPos = 0;
        }
        if (nDone == 1) {
            return 1;
        }
        if ((m_PackBuf[0] & wire::kUnitCountMask) == 0) {
            return 0;
        }
    }
}

void CFecDecoder::DropFrame() {
    m_byMainNo = 0;
    m_bySubNo = 0;
    m_nFrameLen = 0;
}

int CFecDecoder::ProcessFrameData(const std::uint8_t* pPiece, std::uint32_t dwLen) {
    if (dwLen < static_cast<std::uint32_t>(wire::kPieceHeader)) {
        Log(1, "CFecDecoder::ProcessFrameData 1\n");
        return 0;
    }
    const std::uint8_t byMainNo = pPiece[0];
    const int nSubNo = pPiece[1] & wire::kSubNoMask;
    const int bEnd = (pPiece[1] & wire::kEndBit) != 0 ? 1 : 0;
    if (nSubNo == 0) {
        m_byMainNo = byMainNo;
        m_nFrameLen = 0;
        m_bySubNo = 0;
    }
    const int nData = static_cast<int>(dwLen) - wire::kPieceHeader;
    if (byMainNo == m_byMainNo && nSubNo == m_bySubNo) {
        if (!ReserveFrameBuf(m_nFrameLen + nData)) {
            // No room for the frame: it is lost, as if this piece had never come.
            DropFrame();
            return 0;
        }
        std::memcpy(m_pFrameBuf + m_nFrameLen, pPiece + wire::kPieceHeader,
                    static_cast<std::size_t>(nData));
        m_nFrameLen += nData;
        m_bySubNo = static_cast<std::uint8_t>(m_bySubNo + 1);
    } else {
        Log(2, "YYYYYYYYYYYYYYYYYProcessFrameData MainNo:%d,%d,SubNo:%d,%d,bEnd:%d\n", byMainNo,
            m_byMainNo, nSubNo, m_bySubNo, bEnd);
        DropFrame();
        // The piece goes with the frame: its end bit must not complete anything.
        return 0;
    }
    if (bEnd == 0 || m_nFrameLen == 0) {
        return 0;
    }
    m_dwFrameTime = wire::ReadLe32(pPiece + 2);
    return 1;
}

void CFecDecoder::Log(int nLevel, const char* pFormat, ...) {
    int nHeldBack = 0;
    if (!m_LogLimiter.Admit(&nHeldBack)) {
        return;
    }
    if (nHeldBack > 0) {
        WriteLog(2, "CFecDecoder: %d messages held back\r\n", nHeldBack);
    }
    std::va_list args;
    va_start(args, pFormat);
    g_DebugLog.LogV(nLevel, pFormat, args);
    va_end(args);
}

bool CFecDecoder::ReserveFrameBuf(int nSize) {
    if (m_nFrameBufSize >= nSize) {
        return true;
    }
    const long long llNew = static_cast<long long>(nSize) * 3 / 2;
    std::uint8_t* pNew = NewArray<std::uint8_t>(static_cast<std::size_t>(llNew));
    if (pNew == nullptr) {
        return false;
    }
    if (m_pFrameBuf != nullptr && m_nFrameLen > 0) {
        std::memcpy(pNew, m_pFrameBuf, static_cast<std::size_t>(m_nFrameLen));
    }
    delete[] m_pFrameBuf;
    m_pFrameBuf = pNew;
    m_nFrameBufSize = static_cast<int>(llNew);
    return true;
}
