#include "receiver/FecDecoder.h"

#include "api/WireFormat.h"
#include "fec/FecDec.h"
#include "fec/PacketQueue.h"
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
constexpr std::uint32_t kSlice = wire::kFecHeader + wire::kPacketSize;
// Datagrams of one other stream that replace the engine's stream, and datagrams of the
// engine's stream after which a new stream that has not grown since is forgotten.
constexpr int kNewStreamRun = 4;
constexpr int kNewStreamIdle = 16;
// Up to a few datagrams of it, whatever their size.
constexpr int kPendingLimit = 200;
// A configuration that starts over shows itself in its first block numbers.
// Datagrams of the new stream, per packet of the old block shape, during which late datagrams
// of the replaced stream are dropped: stragglers come within 2n positions.
constexpr int kOldStreamQuiet = 4;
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
      m_bFrameOpen(0), m_wUnitBlockNo(0), m_nUnitIndex(0), m_nUnitK(0), m_bUnitKnown(0),
      m_bUnitLinked(0), m_bUnitStart(0), m_bFrameInUnit(0), m_pOldFecDec(nullptr),
      m_pPending(NewObject<CPacketQueue>(kPendingLimit)), m_nNewParity(0), m_nNewN(0), m_nNewK(0),
      m_nNewRun(0), m_nNewIdle(0), m_wNewBlockNo(0), m_nNewIndex(0), m_nOldParity(-1), m_nOldN(0),
      m_nOldK(0), m_nOldQuiet(0), m_LogLimiter(kLogPerSecond, &PlatformTickCount) {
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
    delete m_pOldFecDec;
    delete m_pPending;
}

bool CFecDecoder::IsUsable() const {
    return !m_OutPacket.IsInert() && !m_InPacket.IsInert() && m_pFrameBuf != nullptr &&
           m_pPending != nullptr && m_pPending->m_pHead != nullptr;
}

int32_t CFecDecoder::InitFecDec() {
    CScopedLock lock(&m_csLock);
    CloseFecDec();
    StartEngine();
    return m_pFecDec != nullptr ? 1 : 0;
}

void CFecDecoder::StartEngine() {
    m_pFecDec = NewObject<CFecDec>(kQueueLimit);
    m_dwFecPackSize = wire::kPacketSize;
    Log(3, "CFecDecoder::InitFecDec\r\n");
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
    delete m_pOldFecDec;
    m_pOldFecDec = nullptr;
    m_bUnitKnown = 0;
    ForgetNewStream();
    Log(3, "CFecDecoder::CloseFecDec\r\n");
}

void CFecDecoder::ForgetNewStream() {
    m_nNewRun = 0;
    if (m_pPending != nullptr) {
        while (m_pPending->PopPacket(&m_InPacket) > 0) {
        }
    }
}

// Which stream a datagram belongs to is told by its parity count (byte 4) and the block shape of
// its first packet. The stream of the engine is fed at once. Another stream replaces it only
// when that is sure: at once when nothing would be lost (no engine, or one that has taken no
// packet), when the datagram carries a new encoder's very first packet (block 0, index 0, with
// the parity count its header word gives), or after several datagrams of that other stream.
// Until then they are held, so a real change loses nothing, while one stray datagram (another
// program's traffic, noise) never throws the window away and never fixes the block shape.
void CFecDecoder::OnRecvFecData(const unsigned char* pData, uint32_t dwLen) {
    CScopedLock lock(&m_csLock);
    if (pData == nullptr || dwLen < static_cast<std::uint32_t>(wire::kDatagramHeader)) {
        Log(3, "ERROR********************CFecDecoder::OnRecvFecData 1\n");
        return;
    }
    const int nParity = pData[4] & wire::kParityCountMask;
    int nN = 0;
    int nK = 0;
    bool bFirstPacket = false;
    if (dwLen >= static_cast<std::uint32_t>(wire::kDatagramHeader + kSlice) &&
        !m_InPacket.IsInert()) {
        std::memcpy(m_InPacket.m_pBuf, pData + wire::kDatagramHeader, wire::kFecHeader);
        m_InPacket.m_nLen = wire::kPacketSize;
        if (m_InPacket.IsValidFecPacket() &&
            IsValidFecParam(m_InPacket.GetN(), m_InPacket.GetK())) {
            nN = m_InPacket.GetN();
            nK = m_InPacket.GetK();
            bFirstPacket = m_InPacket.GetBlockNo() == 0 && m_InPacket.GetPackNo() == 0 &&
                           m_InPacket.GetM() == nParity;
        }
    }
    const bool bNothingToKeep = m_pFecDec == nullptr || m_pFecDec->m_nN == 0;
    const bool bOtherShape = nN != 0 && m_pFecDec != nullptr && m_pFecDec->m_nN != 0 &&
                             (nN != m_pFecDec->m_nN || nK != m_pFecDec->m_nK);
    if (nParity != m_nParityNum && bNothingToKeep) {
        SwitchStream(nParity);
    } else if (nN != 0 && (nParity != m_nParityNum || bOtherShape)) {
        HoldForNewStream(pData, dwLen, nParity, nN, nK, bFirstPacket);
        return;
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
    if (m_nOldQuiet > 0) {
        --m_nOldQuiet;
    }
    // A real change leaves the old stream behind; a stray among live datagrams is forgotten.
    if (m_nNewRun > 0 && ++m_nNewIdle > kNewStreamIdle) {
        ForgetNewStream();
    }
    FeedSlices(pData, dwLen, false);
}

void CFecDecoder::FeedSlices(const unsigned char* pData, std::uint32_t dwLen, bool bHold) {
    if ((!bHold && m_pFecDec == nullptr) || m_InPacket.IsInert() ||
        static_cast<int>(kSlice) > m_InPacket.m_nBufSize) {
        return;
    }
    for (std::uint32_t dwPos = wire::kDatagramHeader; dwLen - dwPos >= kSlice; dwPos += kSlice) {
        std::memcpy(m_InPacket.m_pBuf, pData + dwPos, kSlice);
        m_InPacket.m_nLen = wire::kPacketSize;
        if (bHold) {
            m_pPending->PushPacket(&m_InPacket);
        } else {
            m_pFecDec->AddFecPacket(&m_InPacket);
        }
    }
}

void CFecDecoder::HoldForNewStream(const unsigned char* pData, std::uint32_t dwLen, int nParity,
                                   int nN, int nK, bool bFirstPacket) {
    // Late datagrams of the stream that was just replaced are no new stream: fed to a fresh
    // engine they would come out a second time. They arrive within a few datagrams of the
    // change, so the old stream's shape counts again after a while (or at once with a new
    // encoder's first packet).
    if (nParity == m_nOldParity && nN == m_nOldN && nK == m_nOldK && !bFirstPacket &&
        m_nOldQuiet > 0) {
        return;
    }
    const bool bSame = nParity == m_nNewParity && nN == m_nNewN && nK == m_nNewK;
    if (m_nNewRun > 0 && !bSame) {
        // A stream that is taking shape is not given up for one datagram that disagrees.
        if (m_nNewRun >= 2 && !bFirstPacket) {
            return;
        }
        ForgetNewStream();
    }
    // The same packet again (a duplicate, or a stray that repeats itself) proves nothing.
    const std::uint16_t wBlockNo = m_InPacket.GetBlockNo();
    const int nIndex = m_InPacket.GetPackNo();
    if (m_nNewRun == 0 || wBlockNo != m_wNewBlockNo || nIndex != m_nNewIndex) {
        ++m_nNewRun;
    }
    m_nNewIdle = 0;
    m_nNewParity = nParity;
    m_nNewN = nN;
    m_nNewK = nK;
    m_wNewBlockNo = wBlockNo;
    m_nNewIndex = nIndex;
    FeedSlices(pData, dwLen, true);
    if (!bFirstPacket && m_nNewRun < kNewStreamRun) {
        return;
    }
    SwitchStream(nParity);
    if (m_pFecDec == nullptr) {
        ForgetNewStream();
        return;
    }
    while (m_pPending->PopPacket(&m_InPacket) > 0) {
        m_pFecDec->AddFecPacket(&m_InPacket);
    }
    m_nNewRun = 0;
}

// The engine's stream has ended. What it still holds is delivered before anything of the new
// stream; the new stream gets an engine of its own.
void CFecDecoder::SwitchStream(int nParity) {
    if (m_pFecDec != nullptr && m_pFecDec->m_nN != 0) {
        // Two changes before the frames of the first were taken: those are lost.
        delete m_pOldFecDec;
        m_pOldFecDec = m_pFecDec;
        m_pFecDec = nullptr;
        m_pOldFecDec->Finish();
        m_nOldParity = m_nParityNum;
        m_nOldN = m_pOldFecDec->m_nN;
        m_nOldK = m_pOldFecDec->m_nK;
        m_nOldQuiet = kOldStreamQuiet * m_nOldN;
    } else if (m_pFecDec != nullptr) {
        delete m_pFecDec;
        m_pFecDec = nullptr;
    }
    Log(3, "CFecDecoder::CloseFecDec\r\n");
    StartEngine();
    Log(2, "CFecDecoder::OnRecvFecData InitFecDec\r\n");
    m_nParityNum = nParity;
}

bool CFecDecoder::TakeDataPacket() {
    while (m_pOldFecDec != nullptr) {
        if (m_pOldFecDec->GetDataPacket(&m_OutPacket) > 0) {
            return true;
        }
        delete m_pOldFecDec;
        m_pOldFecDec = nullptr;
        // Whatever the new stream brings does not continue a frame of the old one.
        m_bUnitKnown = 0;
    }
    return m_pFecDec != nullptr && m_pFecDec->GetDataPacket(&m_OutPacket) > 0;
}

const unsigned char* CFecDecoder::GetFrameData(int32_t* pnFrameLen, uint32_t* pdwTimestamp) {
    CScopedLock lock(&m_csLock);
    if (m_pFecDec == nullptr && m_pOldFecDec == nullptr) {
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
    while (TakeDataPacket()) {
        int nLen = m_OutPacket.m_nLen;
        if (nLen > static_cast<int>(sizeof m_PackBuf)) {
            nLen = static_cast<int>(sizeof m_PackBuf);
        }
        if (nLen < 0) {
            nLen = 0;
        }
        std::memcpy(m_PackBuf, m_OutPacket.GetPayload(), static_cast<std::size_t>(nLen));
        m_nReminPos = nLen;
        const std::uint16_t wBlockNo = m_OutPacket.GetBlockNo();
        const int nIndex = m_OutPacket.GetPackNo();
        const int nK = m_OutPacket.GetK();
        m_bUnitLinked = m_bUnitKnown && nK == m_nUnitK &&
                        ((wBlockNo == m_wUnitBlockNo && nIndex == m_nUnitIndex + 1) ||
                         (wBlockNo == static_cast<std::uint16_t>(m_wUnitBlockNo + 1) &&
                          nIndex == 0 && m_nUnitIndex == nK - 1));
        m_wUnitBlockNo = wBlockNo;
        m_nUnitIndex = nIndex;
        m_nUnitK = nK;
        m_bUnitKnown = 1;
        m_bUnitStart = 1;
        m_bFrameInUnit = 0;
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
    m_bFrameOpen = 0;
}

int CFecDecoder::ProcessFrameData(const std::uint8_t* pPiece, std::uint32_t dwLen) {
    if (dwLen < static_cast<std::uint32_t>(wire::kPieceHeader)) {
        Log(1, "CFecDecoder::ProcessFrameData 1\n");
        return 0;
    }
    const std::uint8_t byMainNo = pPiece[0];
    const int nSubNo = pPiece[1] & wire::kSubNoMask;
    const int bEnd = (pPiece[1] & wire::kEndBit) != 0 ? 1 : 0;
    // A piece that does not end its frame fills its unit, so the frame can only go on in the
    // first piece of the very next data packet. Anything else with the right numbers is
    // another frame's piece: frame numbers repeat every 256 frames, and packets go missing.
    const bool bCanContinue = m_bFrameOpen && (m_bUnitStart ? m_bUnitLinked : m_bFrameInUnit);
    m_bUnitStart = 0;
    if (nSubNo == 0) {
        m_byMainNo = byMainNo;
        m_nFrameLen = 0;
        m_bySubNo = 0;
        m_bFrameOpen = 1;
    }
    const int nData = static_cast<int>(dwLen) - wire::kPieceHeader;
    if (byMainNo == m_byMainNo && nSubNo == m_bySubNo && (nSubNo == 0 || bCanContinue)) {
        if (!ReserveFrameBuf(m_nFrameLen + nData)) {
            // No room for the frame: it is lost, as if this piece had never come.
            DropFrame();
            return 0;
        }
        std::memcpy(m_pFrameBuf + m_nFrameLen, pPiece + wire::kPieceHeader,
                    static_cast<std::size_t>(nData));
        m_nFrameLen += nData;
        m_bySubNo = static_cast<std::uint8_t>(m_bySubNo + 1);
        m_bFrameInUnit = 1;
    } else {
        Log(2, "YYYYYYYYYYYYYYYYYProcessFrameData MainNo:%d,%d,SubNo:%d,%d,bEnd:%d\n", byMainNo,
            m_byMainNo, nSubNo, m_bySubNo, bEnd);
        DropFrame();
        // The piece goes with the frame: its end bit must not complete anything.
        return 0;
    }
    if (bEnd == 0) {
        return 0;
    }
    // A finished frame is never extended.
    m_bFrameOpen = 0;
    if (m_nFrameLen == 0) {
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
