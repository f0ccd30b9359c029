#include "receiver/FrameAssembler.h"

#include "fec/PacketBuf.h"
#include "log/LogLimiter.h"
#include "platform/Alloc.h"
#include "receiver/DecoderLog.h"

#include <wyvelle/wyvelle.h>

#include <cstdarg>
#include <cstring>

namespace {
constexpr int kInitialFrameReserve = 32000; // grows to a 48000-byte buffer at once

std::uint16_t SizeField(const std::uint8_t* pUnit, int nField) {
    return wire::ReadLe16(pUnit + 1 + 2 * nField);
}

int PieceSize(const std::uint8_t* pUnit, int nField) {
    return SizeField(pUnit, nField) & wire::kPieceSizeMask;
}

// Size fields move with their pieces, marks and all.
void SetSizeField(std::uint8_t* pUnit, int nField, std::uint16_t wField) {
    wire::WriteLe16(pUnit + 1 + 2 * nField, wField);
}
} // namespace

CFrameAssembler::CFrameAssembler(CLogLimiter* pLog) noexcept
    : m_pLog(pLog), m_PackBuf{}, m_nReminPos(0), m_pFrameBuf(nullptr), m_nFrameBufSize(0),
      m_nFrameLen(0), m_byMainNo(0), m_bySubNo(0), m_dwFrameTime(0), m_bFrameOpen(0),
      m_wUnitBlockNo(0), m_nUnitIndex(0), m_nUnitK(0), m_bUnitKnown(0), m_bUnitLinked(0),
      m_bUnitStart(0), m_bFrameInUnit(0), m_bLargeFrames(0), m_wOpenMarks(0), m_wFrameMarks(0),
      m_bChainIntact(0), m_bLastDoneKnown(0), m_byLastDoneNo(0), m_bNewStream(1), m_byLastOutNo(0),
      m_dwLastOutFrameNo(0), m_qwFramesDelivered(0), m_qwFramesDropped(0), m_qwFramesDamaged(0) {
    ReserveFrameBuf(kInitialFrameReserve);
}

CFrameAssembler::~CFrameAssembler() {
    delete[] m_pFrameBuf;
    m_pFrameBuf = nullptr;
    m_nFrameBufSize = 0;
}

void CFrameAssembler::Log(int nLevel, const char* pFormat, ...) {
    std::va_list args;
    va_start(args, pFormat);
    WriteDecoderLogV(m_pLog, nLevel, pFormat, args);
    va_end(args);
}

void CFrameAssembler::BeginTake(const SRecvTime& time) {
    // The large frame handed out last is the caller's only until this call.
    m_LargeFrame.ReleaseIdle();
    ReleaseStaleRun(time);
}

void CFrameAssembler::ReleaseStaleRun(const SRecvTime& time) {
    // The next chunk follows at once in the stream: by the time its packets have waited the
    // bound in the window, and the bound again behind a gap, it has come or will not come.
    if (time.m_dwBound != 0 && m_LargeFrame.IsJoining() &&
        static_cast<std::int64_t>(
            static_cast<std::int32_t>(time.m_dwNow - m_LargeFrame.LastChunkTime())) >
            2 * static_cast<std::int64_t>(time.m_dwBound)) {
        m_LargeFrame.Abandon();
    }
}

const unsigned char* CFrameAssembler::NextFrame(FecFrameInfo* pInfo, const SRecvTime& time) {
    // Pieces after the last frame handed out may wait in the current unit.
    while (ReadRemainData() == 1) {
        if (const unsigned char* pFrame = FinishFrame(pInfo, time)) {
            return pFrame;
        }
    }
    return nullptr;
}

void CFrameAssembler::TakeUnit(const CPacketBuf& packet, bool bStreamStart) {
    if (bStreamStart) {
        m_bUnitKnown = 0;
        m_bNewStream = 1;
    }
    int nLen = packet.m_nLen;
    if (nLen > static_cast<int>(sizeof m_PackBuf)) {
        nLen = static_cast<int>(sizeof m_PackBuf);
    }
    if (nLen < 0) {
        nLen = 0;
    }
    std::memcpy(m_PackBuf, packet.GetPayload(), static_cast<std::size_t>(nLen));
    m_nReminPos = nLen;
    const std::uint16_t wBlockNo = packet.GetBlockNo();
    const int nIndex = packet.GetPackNo();
    const int nK = packet.GetK();
    m_bUnitLinked = m_bUnitKnown && nK == m_nUnitK &&
                    ((wBlockNo == m_wUnitBlockNo && nIndex == m_nUnitIndex + 1) ||
                     (wBlockNo == static_cast<std::uint16_t>(m_wUnitBlockNo + 1) && nIndex == 0 &&
                      m_nUnitIndex == nK - 1));
    if (!m_bUnitLinked) {
        m_bChainIntact = 0;
    }
    m_wUnitBlockNo = wBlockNo;
    m_nUnitIndex = nIndex;
    m_nUnitK = nK;
    m_bUnitKnown = 1;
    m_bUnitStart = 1;
    m_bFrameInUnit = 0;
}

void CFrameAssembler::SetLargeFrames(bool bOn) {
    if (!bOn) {
        m_LargeFrame.Reset();
    }
    m_bLargeFrames = bOn ? 1 : 0;
}

bool CFrameAssembler::SetLargeFrameLimit(int nLimit) {
    if (nLimit < 1 || nLimit > WYVELLE_LARGE_FRAME_MAX) {
        return false;
    }
    // A run already larger than the new limit is no longer wanted.
    if (m_LargeFrame.IsJoining() && m_LargeFrame.m_nLen > nLimit) {
        m_LargeFrame.Abandon();
    }
    m_LargeFrame.SetLimit(nLimit);
    return true;
}

void CFrameAssembler::AddStats(FecDecoderStats* pStats) const {
    pStats->qwFramesDelivered = m_qwFramesDelivered;
    pStats->qwFramesDropped = m_qwFramesDropped;
    pStats->qwFramesDamaged = m_qwFramesDamaged;
    pStats->qwLargeFramesDropped = m_LargeFrame.m_qwDropped;
}

const unsigned char* CFrameAssembler::FinishFrame(FecFrameInfo* pInfo, const SRecvTime& time) {
    const bool bFollows = m_bChainIntact && m_bLastDoneKnown &&
                          m_byMainNo == static_cast<std::uint8_t>(m_byLastDoneNo + 1);
    m_bChainIntact = 1;
    m_bLastDoneKnown = 1;
    m_byLastDoneNo = m_byMainNo;
    const unsigned char* pFrame = m_pFrameBuf;
    int nLen = m_nFrameLen;
    std::uint8_t byFirstNo = m_byMainNo;
    std::uint32_t dwChunks = 1;
    std::uint32_t dwFlags = 0;
    if (m_bLargeFrames) {
        switch (m_LargeFrame.Take(m_pFrameBuf, m_nFrameLen, m_wFrameMarks, m_byMainNo, bFollows,
                                  time.m_dwNow)) {
        case CLargeFrame::LARGE_HELD:
            return nullptr;
        case CLargeFrame::LARGE_DONE:
            pFrame = m_LargeFrame.m_pBuf;
            nLen = m_LargeFrame.m_nLen;
            byFirstNo = m_LargeFrame.m_byFirstNo;
            dwChunks = static_cast<std::uint32_t>(m_LargeFrame.m_nChunks);
            dwFlags |= WYVELLE_FRAME_LARGE;
            break;
        case CLargeFrame::LARGE_PASS:
            break;
        }
    }
    // Frame numbers are counted on from the frame handed out before; a large frame takes the
    // number of its last chunk, and what was lost is counted up to its first.
    std::uint32_t dwLost = 0;
    std::uint32_t dwFrameNo = 0;
    if (m_bNewStream) {
        dwLost = static_cast<std::uint8_t>(byFirstNo - 1);
        dwFrameNo = byFirstNo + dwChunks - 1;
        dwFlags |= WYVELLE_FRAME_NEW_STREAM;
        m_bNewStream = 0;
    } else {
        // The same number again is 256 frames on: no frame comes out twice.
        std::uint32_t dwStep = static_cast<std::uint8_t>(byFirstNo - m_byLastOutNo);
        if (dwStep == 0) {
            dwStep = 256;
        }
        dwLost = dwStep - 1;
        dwFrameNo = m_dwLastOutFrameNo + dwStep + dwChunks - 1;
    }
    m_byLastOutNo = m_byMainNo;
    m_dwLastOutFrameNo = dwFrameNo;
    ++m_qwFramesDelivered;
    m_qwFramesDropped += dwLost;
    pInfo->nFrameLen = nLen;
    pInfo->dwTimestamp = m_dwFrameTime;
    pInfo->dwFrameNo = dwFrameNo;
    pInfo->dwLostBefore = dwLost;
    pInfo->nFrameFlag = (m_wFrameMarks & wire::kPieceMarkFrameFlag) != 0 ? 1 : 0;
    pInfo->dwFlags = dwFlags;
    return pFrame;
}

int CFrameAssembler::ReadRemainData() {
    if (m_nReminPos < wire::kUnitHeader) {
        return 0;
    }
    const int s1 = PieceSize(m_PackBuf, 0);
    const int s2 = PieceSize(m_PackBuf, 1);
    const int s3 = PieceSize(m_PackBuf, 2);
    if (s1 + s2 + s3 > m_nReminPos - wire::kUnitHeader) {
        m_bChainIntact = 0;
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
        const std::uint16_t wField = SizeField(m_PackBuf, 0);
        const std::uint16_t wNextField = SizeField(m_PackBuf, 1);
        const std::uint16_t wLastField = SizeField(m_PackBuf, 2);
        const int nPiece = wField & wire::kPieceSizeMask;
        const int nNext = wNextField & wire::kPieceSizeMask;
        const int nLast = wLastField & wire::kPieceSizeMask;
        const int nDone =
            ProcessFrameData(m_PackBuf + wire::kUnitHeader, static_cast<std::uint32_t>(nPiece),
                             static_cast<std::uint16_t>(wField & ~wire::kPieceSizeMask));
        m_nReminPos -= nPiece;

        const int nCount = m_PackBuf[0] & wire::kUnitCountMask;
        const std::uint8_t byKeep = static_cast<std::uint8_t>(m_PackBuf[0] & ~wire::kUnitCountMask);
        if (nCount == 3) {
            m_PackBuf[0] = static_cast<std::uint8_t>(byKeep | 2);
            std::memmove(m_PackBuf + wire::kUnitHeader, m_PackBuf + wire::kUnitHeader + nPiece,
                         static_cast<std::size_t>(nNext + nLast));
            SetSizeField(m_PackBuf, 0, wNextField);
            SetSizeField(m_PackBuf, 1, wLastField);
            SetSizeField(m_PackBuf, 2, 0);
        } else if (nCount == 2) {
            m_PackBuf[0] = static_cast<std::uint8_t>(byKeep | 1);
            std::memmove(m_PackBuf + wire::kUnitHeader, m_PackBuf + wire::kUnitHeader + nPiece,
                         static_cast<std::size_t>(nNext));
            SetSizeField(m_PackBuf, 0, wNextField);
            SetSizeField(m_PackBuf, 1, 0);
            SetSizeField(m_PackBuf, 2, 0);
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

void CFrameAssembler::LoseOpenFrame() {
    ++m_qwFramesDamaged;
    if (m_bLargeFrames) {
        m_LargeFrame.Lose(m_wOpenMarks);
    }
}

void CFrameAssembler::DropFrame() {
    if (m_bFrameOpen) {
        LoseOpenFrame();
    }
    m_bChainIntact = 0;
    m_byMainNo = 0;
    m_bySubNo = 0;
    m_nFrameLen = 0;
    m_bFrameOpen = 0;
}

int CFrameAssembler::ProcessFrameData(const std::uint8_t* pPiece, std::uint32_t dwLen,
                                      std::uint16_t wMarks) {
    if (dwLen < static_cast<std::uint32_t>(wire::kPieceHeader)) {
        m_bChainIntact = 0;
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
        if (m_bFrameOpen) {
            // Begun and never finished: the rest of it was lost.
            LoseOpenFrame();
            m_bChainIntact = 0;
        }
        m_wOpenMarks = wMarks;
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
    m_wFrameMarks = wMarks;
    return 1;
}

bool CFrameAssembler::ReserveFrameBuf(int nSize) {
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
