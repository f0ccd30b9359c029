/*
 * Serialises the calls on one decoder and drives its two halves, pushing datagrams into the intake
 * and pulling frames out through the assembler. A frame call first uses up the unit the assembler
 * still holds, then moves data packets one by one through m_OutPacket until a frame is ready or
 * the intake has none to give. The private helpers take no lock and rely on their caller holding
 * it. While the intake has no engine, the frame calls return null and Poll returns -1.
 */
#include "receiver/FecDecoder.h"

#include "api/WireFormat.h"
#include "fec/SipHash.h"
#include "platform/Platform.h"
#include "platform/ScopedLock.h"
#include "platform/SizedCopy.h"

#include <cstring>

namespace {
// Diagnostic messages one decoder object writes per second. Far above what a stream with
// ordinary loss provokes, far below the hundreds a crafted datagram can.
constexpr int kLogPerSecond = 32;

} // namespace

CFecDecoder::CFecDecoder() noexcept : CFecDecoder(GfProcessKernel()) {}

// The limiter is declared before the intake and the assembler, so it is built before they receive
// its address and destroyed after them.
CFecDecoder::CFecDecoder(EGfKernel eKernel) noexcept
    : m_LogLimiter(kLogPerSecond, &PlatformTickCount), m_pfnClock(nullptr),
      m_pClockContext(nullptr), m_OutPacket(wire::kPacketSize), m_Intake(eKernel, &m_LogLimiter),
      m_Assembler(&m_LogLimiter) {}

CFecDecoder::~CFecDecoder() = default;

bool CFecDecoder::IsUsable() const {
    return !m_OutPacket.IsInert() && m_Intake.IsUsable() && m_Assembler.IsUsable();
}

std::uint32_t CFecDecoder::ReadClock() {
    return m_pfnClock != nullptr ? m_pfnClock(m_pClockContext) : PlatformTickCount();
}

std::uint32_t CFecDecoder::Now() {
    return m_Intake.NeedsClock() ? ReadClock() : 0;
}

int32_t CFecDecoder::InitFecDec() {
    CScopedLock lock(&m_csLock);
    const bool bStarted = m_Intake.Start();
    // Done even when the start fails: the next unit then links to none before it, so a
    // half-gathered frame cannot go on there.
    m_Assembler.ForgetUnit();
    return bStarted ? 1 : 0;
}

void CFecDecoder::CloseFecDec() {
    CScopedLock lock(&m_csLock);
    m_Intake.Close();
    m_Assembler.ForgetUnit();
}

void CFecDecoder::OnRecvFecData(const unsigned char* pData, uint32_t dwLen) {
    CScopedLock lock(&m_csLock);
    m_Intake.Receive(pData, dwLen, Now());
}

const unsigned char* CFecDecoder::GetFrameData(int32_t* pnFrameLen, uint32_t* pdwTimestamp) {
    CScopedLock lock(&m_csLock);
    // Returns before *pnFrameLen is written, so the caller's length stays as it was; a call that
    // merely finds no frame sets it to 0.
    if (!m_Intake.HasEngine()) {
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
    if (m_Intake.HasEngine()) {
        pFrame = TakeFrame(&info);
    }
    if (pFrame == nullptr) {
        info = FecFrameInfo{};
    }
    CopyWithin(pInfo, info, pInfo->dwSize, 4, 4);
    return pFrame;
}

const unsigned char* CFecDecoder::TakeFrame(FecFrameInfo* pInfo) {
    pInfo->nFrameLen = 0;
    // One reading of the clock and of the bound in force for the whole call: taking packets out
    // changes neither.
    const SRecvTime time = m_Intake.TimeAt(Now());
    // Frees the large frame handed out last, so that pointer ends with this call even when no new
    // frame is found.
    m_Assembler.BeginTake(time);
    for (;;) {
        if (const unsigned char* pFrame = m_Assembler.NextFrame(pInfo, time)) {
            return pFrame;
        }
        bool bStreamStart = false;
        if (!m_Intake.TakeDataPacket(&m_OutPacket, &bStreamStart, time)) {
            return nullptr;
        }
        // TakeUnit copies the payload, so m_OutPacket can be filled again on the next pass.
        m_Assembler.TakeUnit(m_OutPacket, bStreamStart);
    }
}

void CFecDecoder::SetClock(FecClockFunction pfnClock, void* pContext) {
    CScopedLock lock(&m_csLock);
    m_pfnClock = pfnClock;
    m_pClockContext = pfnClock != nullptr ? pContext : nullptr;
}

void CFecDecoder::SetLatency(std::uint32_t dwMs) {
    CScopedLock lock(&m_csLock);
    // Blocks already open count from now.
    m_Intake.SetLatency(dwMs, dwMs != 0 ? ReadClock() : 0);
}

std::int32_t CFecDecoder::Poll(std::uint32_t dwNowMs) {
    CScopedLock lock(&m_csLock);
    // Uses the caller's time, not ReadClock. It must come from the same clock, because it is
    // compared with the chunk times recorded during frame calls.
    const SRecvTime time = m_Intake.TimeAt(dwNowMs);
    if (time.m_dwBound == 0 || !m_Intake.HasEngine()) {
        return -1;
    }
    // With a bound of 100 and the last chunk taken at 1000, a run survives a poll at 1200 and is
    // dropped at 1201.
    m_Assembler.ReleaseStaleRun(time);
    return m_Intake.Poll(dwNowMs);
}

std::int32_t CFecDecoder::GetStats(FecDecoderStats* pStats) {
    CScopedLock lock(&m_csLock);
    if (pStats == nullptr || pStats->dwSize < 8) {
        return 0;
    }
    const FecDecoderStats stats = Counts();
    CopyWithin(pStats, stats, pStats->dwSize, 8, 8);
    return 1;
}

FecDecoderStats CFecDecoder::Counts() const {
    FecDecoderStats stats{};
    m_Intake.AddStats(&stats);
    m_Assembler.AddStats(&stats);
    return stats;
}

std::int32_t CFecDecoder::GetReport(FecLinkReport* pReport) {
    CScopedLock lock(&m_csLock);
    if (pReport == nullptr || pReport->dwSize < 8) {
        return 0;
    }
    FecLinkReport report{};
    m_Reporter.Next(Counts(), ReadClock(), &report);
    CopyWithin(pReport, report, pReport->dwSize, 8, 8);
    return 1;
}

std::int32_t CFecDecoder::SetKey(const std::uint8_t* pKey, std::uint32_t dwKeyLen) {
    CScopedLock lock(&m_csLock);
    // A null key skips the length check and goes to the intake as null. A wrong length returns
    // before the key in force is touched.
    if (pKey != nullptr && dwKeyLen != CSipHash::kKeySize) {
        return 0;
    }
    m_Intake.SetKey(pKey);
    return 1;
}

std::int32_t CFecDecoder::SetOption(std::int32_t nOption, std::int32_t nValue) {
    CScopedLock lock(&m_csLock);
    // Handled ahead of the 0 or 1 check below, because this option's value is a length and not a
    // switch.
    if (nOption == WYVELLE_DEC_LARGE_FRAME_LIMIT) {
        return m_Assembler.SetLargeFrameLimit(nValue) ? 1 : 0;
    }
    if (nValue != 0 && nValue != 1) {
        return 0;
    }
    switch (nOption) {
    case WYVELLE_DEC_SHORT_BLOCKS:
        m_Intake.SetShortBlocks(nValue != 0);
        return 1;
    case WYVELLE_DEC_LARGE_FRAMES:
        // Switching off also frees the large-frame buffer, which ends a large frame handed out
        // earlier.
        m_Assembler.SetLargeFrames(nValue != 0);
        return 1;
    case WYVELLE_DEC_TRAILER:
        m_Intake.SetChecksum(nValue != 0);
        return 1;
    case WYVELLE_DEC_STREAM_HEADER:
        m_Intake.SetStreamHeader(nValue != 0, nValue != 0 ? ReadClock() : 0);
        return 1;
    case WYVELLE_DEC_TRIM_PACKETS:
        m_Intake.SetTrimPackets(nValue != 0);
        return 1;
    default:
        return 0;
    }
}
