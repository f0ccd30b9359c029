#include "receiver/FecDecoder.h"

#include "api/WireFormat.h"
#include "fec/CutLayout.h"
#include "fec/FecDec.h"
#include "fec/PacketQueue.h"
#include "fec/RecvCounters.h"
#include "fec/SeqTracker.h"
#include "log/DebugLog.h"
#include "platform/Alloc.h"
#include "platform/Platform.h"
#include "platform/ScopedLock.h"

#include <cstdarg>
#include <cstring>

namespace {
// One packet of the wire: header word and the 512 bytes every decoder reads.
constexpr int kPacketCapacity = wire::kPacketSize;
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
// How far from the newest block that stream had, in packets of its shape, its late datagrams
// lie: as far as packets are displaced.
constexpr int kOldStreamSlack = 2;
// With the stream header: how far beyond the highest sequence number it had, a datagram of the
// stream that was replaced shows that stream going on after all (a restart that was not one);
// anything nearer is its late datagrams. And how many times the path's jitter is added to the
// sender's bound, with a millisecond for the clocks' resolution.
constexpr std::uint64_t kReviveDistance = CReplayWindow::kBits;
constexpr std::uint32_t kJitterFactor = 4;
constexpr std::uint32_t kBoundMarginMs = 1;
// Diagnostic messages one decoder object writes per second. Far above what a stream with
// ordinary loss provokes, far below the hundreds a crafted datagram can.
constexpr int kLogPerSecond = 32;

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

// Packets in a datagram, or 1 for a datagram that holds none: what a datagram dropped whole
// costs in refused packets.
std::uint64_t PacketsOf(std::uint32_t dwLen) {
    const std::uint32_t dwPackets =
        dwLen > static_cast<std::uint32_t>(wire::kDatagramHeader)
            ? (dwLen - static_cast<std::uint32_t>(wire::kDatagramHeader)) / kSlice
            : 0;
    return dwPackets > 0 ? dwPackets : 1;
}

// Fills the fields of *pDest that lie wholly within dwSize (all but dwSize itself, the first 4
// bytes) from full, a struct of the same type filled whole, whose fields from offset 4 on are
// nField bytes each, or 4 bytes and then nField bytes each when bReserved.
template <class T>
void CopyWithin(T* pDest, const T& full, std::uint32_t dwSize, bool bReserved,
                std::uint32_t dwField) {
    const std::uint32_t dwStart = bReserved ? 8 : 4;
    const std::uint32_t dwRoom =
        dwSize < sizeof(T) ? dwSize : static_cast<std::uint32_t>(sizeof(T));
    if (dwRoom < dwStart) {
        return;
    }
    const std::uint32_t dwEnd = dwStart + (dwRoom - dwStart) / dwField * dwField;
    std::memcpy(reinterpret_cast<std::uint8_t*>(pDest) + 4,
                reinterpret_cast<const std::uint8_t*>(&full) + 4, dwEnd - 4);
}
} // namespace

CFecDecoder::CFecDecoder() noexcept : CFecDecoder(GfProcessKernel()) {}

CFecDecoder::CFecDecoder(EGfKernel eKernel) noexcept
    : m_pFecDec(nullptr), m_OutPacket(kPacketCapacity), m_InPacket(kPacketCapacity),
      m_nParityNum(0), m_dwFecPackSize(0), m_PackBuf{}, m_nReminPos(0), m_pFrameBuf(nullptr),
      m_nFrameBufSize(0), m_nFrameLen(0), m_byMainNo(0), m_bySubNo(0), m_dwFrameTime(0),
      m_bFrameOpen(0), m_wUnitBlockNo(0), m_nUnitIndex(0), m_nUnitK(0), m_bUnitKnown(0),
      m_bUnitLinked(0), m_bUnitStart(0), m_bFrameInUnit(0), m_pOldFecDec(nullptr),
      m_pPending(NewObject<CPacketQueue>(kPendingLimit)), m_nNewParity(0), m_nNewN(0), m_nNewK(0),
      m_nNewRun(0), m_nNewIdle(0), m_wNewBlockNo(0), m_nNewIndex(0), m_nOldParity(-1), m_nOldN(0),
      m_nOldK(0), m_nOldQuiet(0), m_wOldHighBlockNo(0), m_bOldHighKnown(0),
      m_LogLimiter(kLogPerSecond, &PlatformTickCount), m_pfnClock(nullptr),
      m_pClockContext(nullptr), m_dwLatencyMs(0), m_dwNow(0), m_bShortBlocks(1), m_bLargeFrames(0),
      m_bTrimPackets(0), m_qwPacketsPadded(0), m_qwDatagrams(0), m_qwBytes(0), m_qwRefused(0),
      m_qwLate(0), m_qwFramesDelivered(0), m_qwFramesDropped(0), m_qwFramesDamaged(0),
      m_qwEngineRestarts(0), m_bEngineStarted(0), m_wOpenMarks(0), m_wFrameMarks(0),
      m_bChainIntact(0), m_bLastDoneKnown(0), m_byLastDoneNo(0), m_bNewStream(1), m_byLastOutNo(0),
      m_dwLastOutFrameNo(0), m_eKernel(eKernel), m_qwTrailerMissing(0), m_qwTrailerBad(0),
      m_bStreamHeader(0), m_bStreamKnown(0), m_bRetiredKnown(0), m_bTransitKnown(0),
      m_dwStreamId(0), m_dwRetiredId(0), m_qwRetiredHighest(0), m_nLastTransit(0), m_dwJitterQ4(0),
      m_dwAnnouncedMs(0), m_dwAppliedMs(0), m_qwStreamDatagrams(0), m_qwStreamReplays(0),
      m_qwStreamStrays(0), m_qwHeaderRestarts(0) {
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
    const bool bRestart = m_bEngineStarted && (m_pFecDec == nullptr || m_pFecDec->m_nN != 0);
    CloseFecDec();
    StartEngine(bRestart);
    return m_pFecDec != nullptr ? 1 : 0;
}

void CFecDecoder::StartEngine(bool bRestart) {
    m_pFecDec = NewObject<CFecDec>(kQueueLimit, m_eKernel);
    m_dwFecPackSize = wire::kPacketSize;
    if (bRestart) {
        ++m_qwEngineRestarts;
    }
    m_bEngineStarted = 1;
    m_dwAppliedMs = Latency();
    if (m_pFecDec != nullptr && m_dwAppliedMs != 0) {
        m_pFecDec->SetNow(m_dwNow);
        m_pFecDec->SetLatency(m_dwAppliedMs);
    }
    Log(3, "CFecDecoder::InitFecDec\r\n");
}

void CFecDecoder::KeepCounters(const CFecDec* pEngine) {
    if (pEngine != nullptr) {
        pEngine->AddCounters(&m_EngineCounts);
    }
}

void CFecDecoder::CloseFecDec() {
    CScopedLock lock(&m_csLock);
    if (m_pFecDec != nullptr) {
        // Counted as they stand: what closing drains and throws away was neither lost on the
        // way nor skipped.
        KeepCounters(m_pFecDec);
        m_pFecDec->Flush();
        while (m_pFecDec->GetDataPacket(&m_OutPacket) > 0) {
        }
        delete m_pFecDec;
        m_pFecDec = nullptr;
    }
    KeepCounters(m_pOldFecDec);
    delete m_pOldFecDec;
    m_pOldFecDec = nullptr;
    m_bUnitKnown = 0;
    ForgetNewStream();
    Log(3, "CFecDecoder::CloseFecDec\r\n");
}

void CFecDecoder::ForgetNewStream() {
    m_nNewRun = 0;
    if (m_pPending != nullptr) {
        m_qwRefused += static_cast<std::uint64_t>(m_pPending->m_nCount);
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
    ++m_qwDatagrams;
    if (pData == nullptr || dwLen < static_cast<std::uint32_t>(wire::kDatagramHeader)) {
        m_qwBytes += pData != nullptr ? dwLen : 0;
        ++m_qwRefused;
        Log(3, "ERROR********************CFecDecoder::OnRecvFecData 1\n");
        return;
    }
    m_qwBytes += dwLen;
    // The replaced stream's late datagrams come within a few datagrams of any kind.
    if (m_nOldQuiet > 0) {
        --m_nOldQuiet;
    }
    // Before anything of the datagram is read: what fails the check never reached the sender's
    // encoder, or was damaged on the way, and is a loss like any other.
    const std::uint32_t dwHeaderLen = m_bStreamHeader ? wire::kStreamHeader : 0;
    // Packets cut short leave datagrams of any length; their header says so, and whole ones
    // are held to the shape below.
    const bool bCut = m_bStreamHeader && m_bTrimPackets;
    switch (m_Trailer.Check(pData, dwLen, wire::kDatagramHeader, bCut ? 1 : kSlice, dwHeaderLen)) {
    case CDatagramTrailer::CHECK_OK:
        break;
    case CDatagramTrailer::CHECK_MISSING:
        ++(m_bStreamHeader ? m_qwStreamStrays : m_qwTrailerMissing);
        Log(3, "CFecDecoder::OnRecvFecData datagram without a trailer dropped\r\n");
        return;
    default:
        ++m_qwTrailerBad;
        Log(3, "CFecDecoder::OnRecvFecData datagram with a wrong trailer dropped\r\n");
        return;
    }
    dwLen -= static_cast<std::uint32_t>(m_Trailer.Size());
    bool bNewest = false;
    if (m_bStreamHeader) {
        dwLen -= dwHeaderLen;
        CStreamHeader header;
        const bool bKnown = header.Read(pData + dwLen, bCut ? wire::kStreamFlagLengths : 0);
        const bool bCutHere = bKnown && (header.m_byFlags & wire::kStreamFlagLengths) != 0;
        if (!bKnown || (bCut && !bCutHere && (dwLen - wire::kDatagramHeader) % kSlice != 0)) {
            ++m_qwStreamStrays;
            Log(3, "CFecDecoder::OnRecvFecData datagram without a stream header dropped\r\n");
            return;
        }
        int nWhole = 0;
        int anCut[CCutLayout::kMaxPackets] = {};
        const int nCut = bCutHere ? CCutLayout::Read(pData + wire::kDatagramHeader,
                                                     dwLen - wire::kDatagramHeader,
                                                     wire::kStreamHeader + m_Trailer.Size(),
                                                     &nWhole, anCut, CCutLayout::kMaxPackets)
                                  : 0;
        if (nCut < 0) {
            ++m_qwRefused;
            Log(3, "CFecDecoder::OnRecvFecData datagram with wrong packet lengths dropped\r\n");
            return;
        }
        m_dwNow = ReadClock();
        if (!AdmitByHeader(header, &bNewest)) {
            return;
        }
        ApplyLatency();
        if (m_pFecDec != nullptr) {
            m_pFecDec->SetNow(m_dwNow);
        }
        if (bCutHere) {
            FeedCutPackets(pData, nWhole, anCut, nCut, bNewest);
            return;
        }
    } else if (m_dwLatencyMs != 0) {
        m_dwNow = ReadClock();
        if (m_pFecDec != nullptr) {
            m_pFecDec->SetNow(m_dwNow);
        }
    }
    // Only a datagram with just one packet, a parity packet of a block closed early, names the
    // data packets that block really has.
    const int nShortData = m_bShortBlocks && dwLen < wire::kDatagramHeader + 2 * kSlice
                               ? (pData[3] & wire::kShortDataMask) >> wire::kShortDataShift
                               : 0;
    if (m_bStreamHeader) {
        // The identity has said which stream this is: no shape or number is read as a sign of
        // another stream.
        if (!CanTakePackets(dwLen)) {
            return;
        }
        m_nParityNum = pData[4] & wire::kParityCountMask;
        for (std::uint32_t dwPos = wire::kDatagramHeader; dwLen - dwPos >= kSlice;
             dwPos += kSlice) {
            std::memcpy(m_InPacket.m_pBuf, pData + dwPos, kSlice);
            m_InPacket.m_nLen = wire::kPacketSize;
            m_pFecDec->AddTrustedPacket(&m_InPacket, nShortData, bNewest);
        }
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
        HoldForNewStream(pData, dwLen, nParity, nN, nK, bFirstPacket, nShortData);
        return;
    }
    if (!CanTakePackets(dwLen)) {
        return;
    }
    // A real change leaves the old stream behind; a stray among live datagrams is forgotten.
    if (m_nNewRun > 0 && ++m_nNewIdle > kNewStreamIdle) {
        ForgetNewStream();
    }
    FeedSlices(pData, dwLen, false, nShortData);
}

bool CFecDecoder::CanTakePackets(std::uint32_t dwLen) {
    const std::uint32_t dwSlice = m_dwFecPackSize + wire::kFecHeader;
    if (dwLen - wire::kDatagramHeader < dwSlice) {
        ++m_qwRefused;
        Log(2, "ERROR      CFecDecoder::OnRecvFecData iDataLen < m_dwFecPackSize+4\r\n");
        return false;
    }
    if (m_pFecDec == nullptr) {
        m_qwRefused += PacketsOf(dwLen);
        Log(2, "ERROR      CFecDecoder::OnRecvFecData m_pFecDec == NULL\r\n");
        return false;
    }
    return true;
}

void CFecDecoder::FeedSlices(const unsigned char* pData, std::uint32_t dwLen, bool bHold,
                             int nShortData) {
    if ((!bHold && m_pFecDec == nullptr) || m_InPacket.IsInert() ||
        static_cast<int>(kSlice) > m_InPacket.m_nBufSize) {
        return;
    }
    if (!bHold) {
        m_pFecDec->BeginDatagram();
    }
    for (std::uint32_t dwPos = wire::kDatagramHeader; dwLen - dwPos >= kSlice; dwPos += kSlice) {
        std::memcpy(m_InPacket.m_pBuf, pData + dwPos, kSlice);
        m_InPacket.m_nLen = wire::kPacketSize;
        if (bHold) {
            m_pPending->PushPacket(&m_InPacket, nShortData);
        } else {
            m_pFecDec->AddFecPacket(&m_InPacket, nShortData);
        }
    }
    if (!bHold) {
        m_pFecDec->EndDatagram();
    }
}

void CFecDecoder::FeedCutPackets(const unsigned char* pData, int nWhole, const int* pnCut, int nCut,
                                 bool bNewest) {
    if (m_pFecDec == nullptr) {
        m_qwRefused += static_cast<std::uint64_t>(nWhole + nCut);
        Log(2, "ERROR      CFecDecoder::OnRecvFecData m_pFecDec == NULL\r\n");
        return;
    }
    m_nParityNum = pData[4] & wire::kParityCountMask;
    // As for whole packets, only a datagram of one packet names a short block's data count.
    const int nShortData = m_bShortBlocks && nWhole + nCut == 1
                               ? (pData[3] & wire::kShortDataMask) >> wire::kShortDataShift
                               : 0;
    std::uint32_t dwPos = wire::kDatagramHeader;
    for (int i = 0; i < nWhole + nCut; ++i) {
        const int nLen = i < nWhole ? wire::kPacketSize : pnCut[i - nWhole];
        const std::size_t nBytes = static_cast<std::size_t>(wire::kFecHeader + nLen);
        std::memcpy(m_InPacket.m_pBuf, pData + dwPos, nBytes);
        std::memset(m_InPacket.m_pBuf + nBytes, 0, kSlice - nBytes);
        m_InPacket.m_nLen = wire::kPacketSize;
        dwPos += static_cast<std::uint32_t>(nBytes);
        if (nLen < wire::kPacketSize) {
            ++m_qwPacketsPadded;
        }
        m_pFecDec->AddTrustedPacket(&m_InPacket, nShortData, bNewest);
    }
}

void CFecDecoder::HoldForNewStream(const unsigned char* pData, std::uint32_t dwLen, int nParity,
                                   int nN, int nK, bool bFirstPacket, int nShortData) {
    // Late datagrams of the stream that was just replaced are no new stream: fed to a fresh
    // engine they would come out a second time. They arrive within a few datagrams of the
    // change, with block numbers near where that stream had got to, so the old stream's shape
    // counts again after a while (any datagrams counting), and at once further off (a new
    // encoder's stream of that shape, or the old stream going on after all).
    if (nParity == m_nOldParity && nN == m_nOldN && nK == m_nOldK && m_nOldQuiet > 0) {
        const int nFromHigh = BlockDistance(m_InPacket.GetBlockNo(), m_wOldHighBlockNo);
        const int nSlack = (kOldStreamSlack * m_nOldN + m_nOldK - 1) / m_nOldK;
        if (!m_bOldHighKnown || (nFromHigh >= -nSlack && nFromHigh <= nSlack)) {
            m_qwLate += PacketsOf(dwLen);
            return;
        }
    }
    const bool bSame = nParity == m_nNewParity && nN == m_nNewN && nK == m_nNewK;
    if (m_nNewRun > 0 && !bSame) {
        // A stream that is taking shape is not given up for one datagram that disagrees.
        if (m_nNewRun >= 2) {
            m_qwRefused += PacketsOf(dwLen);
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
    FeedSlices(pData, dwLen, true, nShortData);
    // Not even a new encoder's very first packet (block 0, index 0) is taken alone: anyone can
    // send one, and taken at once it would end the stream being delivered.
    static_cast<void>(bFirstPacket);
    if (m_nNewRun < kNewStreamRun) {
        return;
    }
    SwitchStream(nParity);
    if (m_pFecDec == nullptr) {
        ForgetNewStream();
        return;
    }
    while (m_pPending->PopPacket(&m_InPacket) > 0) {
        m_pFecDec->AddFecPacket(&m_InPacket, m_pPending->m_byPoppedShortData);
    }
    m_nNewRun = 0;
}

// The engine's stream has ended. What it still holds is delivered before anything of the new
// stream; the new stream gets an engine of its own.
void CFecDecoder::SwitchStream(int nParity) {
    const bool bRestart = m_bEngineStarted && (m_pFecDec == nullptr || m_pFecDec->m_nN != 0);
    if (m_pFecDec != nullptr && m_pFecDec->m_nN != 0) {
        // Two changes before the frames of the first were taken: those are lost.
        KeepCounters(m_pOldFecDec);
        delete m_pOldFecDec;
        m_pOldFecDec = m_pFecDec;
        m_pFecDec = nullptr;
        m_pOldFecDec->Finish();
        m_nOldParity = m_nParityNum;
        m_nOldN = m_pOldFecDec->m_nN;
        m_nOldK = m_pOldFecDec->m_nK;
        m_nOldQuiet = kOldStreamQuiet * m_nOldN;
        m_bOldHighKnown = m_pOldFecDec->GetHighBlockNo(&m_wOldHighBlockNo) ? 1 : 0;
    } else if (m_pFecDec != nullptr) {
        KeepCounters(m_pFecDec);
        delete m_pFecDec;
        m_pFecDec = nullptr;
    }
    Log(3, "CFecDecoder::CloseFecDec\r\n");
    StartEngine(bRestart);
    Log(2, "CFecDecoder::OnRecvFecData InitFecDec\r\n");
    m_nParityNum = nParity;
}

bool CFecDecoder::TakeDataPacket() {
    CFecDec* pFrom = nullptr;
    while (m_pOldFecDec != nullptr) {
        if (m_pOldFecDec->GetDataPacket(&m_OutPacket) > 0) {
            pFrom = m_pOldFecDec;
            break;
        }
        KeepCounters(m_pOldFecDec);
        delete m_pOldFecDec;
        m_pOldFecDec = nullptr;
        // Whatever the new stream brings does not continue a frame of the old one.
        m_bUnitKnown = 0;
    }
    if (pFrom == nullptr) {
        if (m_pFecDec == nullptr || m_pFecDec->GetDataPacket(&m_OutPacket) <= 0) {
            return false;
        }
        pFrom = m_pFecDec;
    }
    if (pFrom->m_bStreamStart) {
        m_bUnitKnown = 0;
        m_bNewStream = 1;
    }
    return true;
}

const unsigned char* CFecDecoder::GetFrameData(int32_t* pnFrameLen, uint32_t* pdwTimestamp) {
    CScopedLock lock(&m_csLock);
    if (m_pFecDec == nullptr && m_pOldFecDec == nullptr) {
        return nullptr;
    }
    FecFrameInfo info;
    const unsigned char* pFrame = TakeFrame(&info);
    if (pnFrameLen != nullptr) {
        *pnFrameLen = info.nFrameLen;
    }
    if (pFrame != nullptr && pdwTimestamp != nullptr) {
        *pdwTimestamp = info.dwTimestamp;
    }
    return pFrame;
}

const unsigned char* CFecDecoder::GetFrameInfo(FecFrameInfo* pInfo) {
    CScopedLock lock(&m_csLock);
    if (pInfo == nullptr) {
        return nullptr;
    }
    FecFrameInfo info;
    const unsigned char* pFrame = nullptr;
    if (m_pFecDec != nullptr || m_pOldFecDec != nullptr) {
        pFrame = TakeFrame(&info);
    }
    if (pFrame == nullptr) {
        info = FecFrameInfo{};
    }
    CopyWithin(pInfo, info, pInfo->dwSize, false, 4);
    return pFrame;
}

const unsigned char* CFecDecoder::TakeFrame(FecFrameInfo* pInfo) {
    pInfo->nFrameLen = 0;
    if (m_dwAppliedMs != 0 && m_pFecDec != nullptr) {
        m_dwNow = ReadClock();
        m_pFecDec->SetNow(m_dwNow);
    }
    // The large frame handed out last is the caller's only until this call.
    m_LargeFrame.ReleaseIdle();
    ReleaseStaleRun();
    // Pieces after the last frame handed out may wait in the current unit.
    for (;;) {
        if (ReadRemainData() == 1) {
            const unsigned char* pFrame = FinishFrame(pInfo);
            if (pFrame != nullptr) {
                return pFrame;
            }
            continue;
        }
        if (!TakeDataPacket()) {
            return nullptr;
        }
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
}

const unsigned char* CFecDecoder::FinishFrame(FecFrameInfo* pInfo) {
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
                                  m_dwNow)) {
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

int CFecDecoder::ReadRemainData() {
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

void CFecDecoder::LoseOpenFrame() {
    ++m_qwFramesDamaged;
    if (m_bLargeFrames) {
        m_LargeFrame.Lose(m_wOpenMarks);
    }
}

void CFecDecoder::DropFrame() {
    if (m_bFrameOpen) {
        LoseOpenFrame();
    }
    m_bChainIntact = 0;
    m_byMainNo = 0;
    m_bySubNo = 0;
    m_nFrameLen = 0;
    m_bFrameOpen = 0;
}

int CFecDecoder::ProcessFrameData(const std::uint8_t* pPiece, std::uint32_t dwLen,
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

std::uint32_t CFecDecoder::ReadClock() {
    return m_pfnClock != nullptr ? m_pfnClock(m_pClockContext) : PlatformTickCount();
}

void CFecDecoder::SetClock(FecClockFunction pfnClock, void* pContext) {
    CScopedLock lock(&m_csLock);
    m_pfnClock = pfnClock;
    m_pClockContext = pfnClock != nullptr ? pContext : nullptr;
}

void CFecDecoder::SetLatency(std::uint32_t dwMs) {
    CScopedLock lock(&m_csLock);
    m_dwLatencyMs = dwMs;
    if (dwMs != 0) {
        // Blocks already open count from now.
        m_dwNow = ReadClock();
    }
    m_dwAppliedMs = ~Latency(); // applied below whatever it was
    ApplyLatency();
}

void CFecDecoder::ReleaseStaleRun() {
    // The next chunk follows at once in the stream: by the time its packets have waited the
    // bound in the window, and the bound again behind a gap, it has come or will not come.
    if (m_dwAppliedMs != 0 && m_LargeFrame.IsJoining() &&
        static_cast<std::int64_t>(
            static_cast<std::int32_t>(m_dwNow - m_LargeFrame.LastChunkTime())) >
            2 * static_cast<std::int64_t>(m_dwAppliedMs)) {
        m_LargeFrame.Abandon();
    }
}

std::uint32_t CFecDecoder::Latency() const {
    if (!m_bStreamHeader || m_dwAnnouncedMs == 0) {
        return m_dwLatencyMs;
    }
    // The sender's parity leaves within its bound of the oldest data it protects, and a datagram
    // that left then arrives within the path's jitter of when it would have: waiting any less
    // gives up what parity is still on its way to repair.
    const std::uint32_t dwJitterMs = (kJitterFactor * m_dwJitterQ4 + 15) / 16;
    const std::uint32_t dwFromSender = m_dwAnnouncedMs + dwJitterMs + kBoundMarginMs;
    return dwFromSender > m_dwLatencyMs ? dwFromSender : m_dwLatencyMs;
}

void CFecDecoder::ApplyLatency() {
    const std::uint32_t dwMs = Latency();
    if (dwMs == m_dwAppliedMs) {
        return;
    }
    m_dwAppliedMs = dwMs;
    if (m_pFecDec != nullptr) {
        m_pFecDec->SetNow(m_dwNow);
        m_pFecDec->SetLatency(dwMs);
    }
}

bool CFecDecoder::AdmitByHeader(const CStreamHeader& header, bool* pbNewest) {
    if (!m_bStreamKnown || header.m_dwStreamId != m_dwStreamId) {
        if (m_bRetiredKnown && header.m_dwStreamId == m_dwRetiredId) {
            // The stream just replaced: its late datagrams are no stream of their own, unless it
            // goes on well beyond where it stood, which a stream that really ended cannot.
            const std::uint64_t qwWire = header.m_qwSeq & wire::kStreamSeqMask;
            const std::uint64_t qwAhead = (qwWire - m_qwRetiredHighest) & wire::kStreamSeqMask;
            if (qwAhead == 0 || qwAhead > (wire::kStreamSeqMask >> 1) ||
                qwAhead <= kReviveDistance) {
                ++m_qwStreamReplays;
                return false;
            }
        }
        // Another identity is another stream, at once: what the old one holds leaves first.
        if (m_bStreamKnown) {
            m_bRetiredKnown = 1;
            m_dwRetiredId = m_dwStreamId;
            m_qwRetiredHighest = m_Replay.Highest() & wire::kStreamSeqMask;
            m_Replay.Finish();
            ++m_qwHeaderRestarts;
        }
        m_Replay.Reset();
        m_bStreamKnown = 1;
        m_dwStreamId = header.m_dwStreamId;
        m_bTransitKnown = 0;
        m_dwJitterQ4 = 0;
        if (m_pFecDec == nullptr || m_pFecDec->m_nN != 0) {
            SwitchStream(m_nParityNum);
        }
    }
    const std::uint64_t qwSeq = m_Replay.Extend(header.m_qwSeq);
    if (m_Replay.Check(qwSeq) != CReplayWindow::SEQ_NEW) {
        ++m_qwStreamReplays;
        return false;
    }
    *pbNewest = m_Replay.Accept(qwSeq);
    ++m_qwStreamDatagrams;
    // Transit time in the sender's 16-bit milliseconds against the receiver's clock: only its
    // changes matter.
    const std::int32_t nTransit =
        static_cast<std::int16_t>(static_cast<std::uint16_t>(m_dwNow - header.m_wSendTime));
    if (m_bTransitKnown) {
        std::int32_t nDelta = static_cast<std::int16_t>(
            static_cast<std::uint16_t>(static_cast<std::uint32_t>(nTransit - m_nLastTransit)));
        nDelta = nDelta < 0 ? -nDelta : nDelta;
        const std::int32_t nJitter = static_cast<std::int32_t>(m_dwJitterQ4);
        m_dwJitterQ4 = static_cast<std::uint32_t>(nJitter + (16 * nDelta - nJitter) / 16);
    }
    m_bTransitKnown = 1;
    m_nLastTransit = nTransit;
    m_dwAnnouncedMs = header.m_wBoundMs;
    return true;
}

std::int32_t CFecDecoder::Poll(std::uint32_t dwNowMs) {
    CScopedLock lock(&m_csLock);
    if (m_dwAppliedMs == 0 || m_pFecDec == nullptr) {
        return -1;
    }
    m_dwNow = dwNowMs;
    ReleaseStaleRun();
    return m_pFecDec->Poll(dwNowMs);
}

std::int32_t CFecDecoder::GetStats(FecDecoderStats* pStats) {
    CScopedLock lock(&m_csLock);
    if (pStats == nullptr || pStats->dwSize < 8) {
        return 0;
    }
    CRecvCounters engines = m_EngineCounts;
    if (m_pFecDec != nullptr) {
        m_pFecDec->AddCounters(&engines);
    }
    if (m_pOldFecDec != nullptr) {
        m_pOldFecDec->AddCounters(&engines);
    }
    FecDecoderStats stats{};
    stats.qwDatagrams = m_qwDatagrams;
    stats.qwBytes = m_qwBytes;
    stats.qwPacketsAccepted = engines.m_qwAccepted;
    stats.qwPacketsLate = engines.m_qwLate + m_qwLate;
    stats.qwPacketsDuplicated = engines.m_qwDuplicated;
    stats.qwPacketsRefused =
        engines.m_qwRefused + m_qwRefused + (m_pPending != nullptr ? m_pPending->m_qwPushedOut : 0);
    stats.qwPacketsRebuilt = engines.m_qwRebuilt;
    stats.qwPacketsGivenUp = engines.m_qwGivenUp;
    stats.qwFramesDelivered = m_qwFramesDelivered;
    stats.qwFramesDropped = m_qwFramesDropped;
    stats.qwFramesDamaged = m_qwFramesDamaged;
    stats.qwQueueOverflows = engines.m_qwOverflows;
    stats.qwEngineRestarts = m_qwEngineRestarts;
    stats.qwStreamRestarts = engines.m_qwStreamRestarts + m_qwHeaderRestarts;
    stats.qwGapsTimedOut = engines.m_qwGapsTimedOut;
    stats.qwLargeFramesDropped = m_LargeFrame.m_qwDropped;
    stats.qwTrailerMissing = m_qwTrailerMissing;
    stats.qwTrailerBad = m_qwTrailerBad;
    stats.qwStreamDatagrams = m_qwStreamDatagrams;
    stats.qwStreamLost = m_Replay.m_qwLost;
    stats.qwStreamReplays = m_qwStreamReplays;
    stats.qwStreamStrays = m_qwStreamStrays;
    std::uint64_t* const pBursts[CReplayWindow::kBurstClasses] = {
        &stats.qwBursts1,     &stats.qwBursts2,      &stats.qwBursts3To4,   &stats.qwBursts5To8,
        &stats.qwBursts9To16, &stats.qwBursts17To32, &stats.qwBursts33To64, &stats.qwBursts65Up};
    for (int i = 0; i < CReplayWindow::kBurstClasses; ++i) {
        *pBursts[i] = m_Replay.m_qwBursts[i];
    }
    stats.qwBlocksNearFailure = engines.m_qwNearFailure;
    stats.qwPacketsPadded = m_qwPacketsPadded;
    CopyWithin(pStats, stats, pStats->dwSize, true, 8);
    return 1;
}

std::int32_t CFecDecoder::SetKey(const std::uint8_t* pKey, std::uint32_t dwKeyLen) {
    CScopedLock lock(&m_csLock);
    if (pKey != nullptr && dwKeyLen != CSipHash::kKeySize) {
        return 0;
    }
    m_Trailer.SetKey(pKey, true);
    return 1;
}

std::int32_t CFecDecoder::SetOption(std::int32_t nOption, std::int32_t nValue) {
    CScopedLock lock(&m_csLock);
    if (nOption == WYVELLE_DEC_LARGE_FRAME_LIMIT) {
        if (nValue < 1 || nValue > WYVELLE_LARGE_FRAME_MAX) {
            return 0;
        }
        // A run already larger than the new limit is no longer wanted.
        if (m_LargeFrame.IsJoining() && m_LargeFrame.m_nLen > nValue) {
            m_LargeFrame.Abandon();
        }
        m_LargeFrame.SetLimit(nValue);
        return 1;
    }
    if (nValue != 0 && nValue != 1) {
        return 0;
    }
    switch (nOption) {
    case WYVELLE_DEC_SHORT_BLOCKS:
        m_bShortBlocks = static_cast<std::uint8_t>(nValue);
        return 1;
    case WYVELLE_DEC_LARGE_FRAMES:
        if (nValue == 0) {
            m_LargeFrame.Reset();
        }
        m_bLargeFrames = static_cast<std::uint8_t>(nValue);
        return 1;
    case WYVELLE_DEC_TRAILER:
        m_Trailer.SetChecksum(nValue != 0);
        return 1;
    case WYVELLE_DEC_STREAM_HEADER:
        m_bStreamHeader = static_cast<std::uint8_t>(nValue);
        m_Trailer.SetHeaderTag(nValue != 0);
        ApplyLatency();
        return 1;
    case WYVELLE_DEC_TRIM_PACKETS:
        m_bTrimPackets = static_cast<std::uint8_t>(nValue);
        return 1;
    default:
        return 0;
    }
}
