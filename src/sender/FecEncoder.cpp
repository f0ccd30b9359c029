#include "sender/FecEncoder.h"

#include "api/WireFormat.h"
#include "fec/CutLayout.h"
#include "fec/FecEnc.h"
#include "fec/PacketBuf.h"
#include "platform/Alloc.h"
#include "platform/Platform.h"
#include "platform/ScopedLock.h"

#include <cstddef>
#include <cstring>

namespace {
constexpr int kStagingCapacity = 2048;
constexpr int kUnitRoom = wire::kUnitSize - wire::kUnitHeader;   // 505
constexpr int kMiddlePieceData = kUnitRoom - wire::kPieceHeader; // 499
// Room for one datagram: header, one parity and one data packet of at most 4 + 512 bytes each.
constexpr int kDatagramCapacity = 1400;
// Steps of a tail.
constexpr int kTailNone = 0;
constexpr int kTailUnits = 1; // open unit and filler units, then closing the block
constexpr int kTailDrain = 2; // the parity still queued
// The latency bound is kept below half the clock's range, where signed differences still order.
constexpr std::uint32_t kMaxLatencyMs = 0x7FFFFFFF;
// GetStats copies whole 8-byte counters after the 8-byte head, so the layout must be just that.
static_assert(offsetof(FecEncoderStats, qwFramesTaken) == 8, "counters start at 8");
static_assert(sizeof(FecEncoderStats) == 8 + 14 * sizeof(std::uint64_t), "counters only");
// An original decoder drops a packet of a block it has delivered, but admits the 9th of an
// unbroken run of such late packets, reopening that block: it hands out the block's frames again
// once the block gathers k packets, at once when k is 1. Only data packets of blocks not yet
// complete end such a run for sure, so the parity an original decoder may hold late is kept to
// short runs between them: at most kMaxLonePerData packets alone before each data packet (with
// the one that rides with it, 2 in a row: a run reaches 9 only when 7 data datagrams in a row
// are lost and the parity between them is not), and at most kMaxDrainLateRun in the drain of a
// flush, which the next data packets do not add to.
constexpr int kMaxLonePerData = 1;
constexpr int kMaxDrainLateRun = 4;
} // namespace

// Holds the object's lock for one public call that can reach the sink, and counts how deeply
// such calls nest on the thread that holds it. The outermost one deletes the object when the
// sink destroyed it meanwhile: after the lock is left, as the last thing of the call.
class CFecEncoder::CCallScope {
public:
    explicit CCallScope(CFecEncoder* pEncoder) noexcept : m_pEncoder(pEncoder) {
        m_pEncoder->m_csLock.Enter();
        ++m_pEncoder->m_nCallDepth;
    }
    ~CCallScope() {
        const bool bRelease = --m_pEncoder->m_nCallDepth == 0 && m_pEncoder->m_bDestroyPending;
        m_pEncoder->m_csLock.Leave();
        if (bRelease) {
            delete m_pEncoder;
        }
    }
    CCallScope(const CCallScope&) = delete;
    CCallScope& operator=(const CCallScope&) = delete;

private:
    CFecEncoder* m_pEncoder;
};

CFecEncoder::CFecEncoder() noexcept : CFecEncoder(GfProcessKernel()) {}

CFecEncoder::CFecEncoder(EGfKernel eKernel) noexcept
    : m_pFecSink(nullptr), m_pfnSink(nullptr), m_pSinkContext(nullptr), m_pfnClock(nullptr),
      m_pClockContext(nullptr), m_pFecEnc(nullptr), m_pDataPacket(nullptr),
      m_ppParityPacket(nullptr), m_nParityCount(0), m_nNextParity(0), m_apUnitParity{},
      m_nLateRun(0), m_Escort(wire::kPacketSize), m_bEscortDue(false), m_byUnitFlags(0),
      m_byUnitParity(0), m_InPacket(kStagingCapacity), m_wStreamTag(0), m_PackBuf{}, m_nPackPos(0),
      m_byFrameNo(0), m_bFrameFlag(0), m_nDataNum(0), m_nParityNum(0), m_nCallDepth(0),
      m_bDestroyPending(false), m_nTailStep(kTailNone), m_bSwitchAfterTail(false), m_nNewDataNum(0),
      m_nNewParityNum(0), m_nNewPackSize(0), m_eTailScope(TAIL_ALL), m_dwTailDueMs(0),
      m_bShortTail(false), m_wShortBlockNo(0), m_nShortData(0), m_dwLatencyMs(0),
      m_dwUnitStartMs(0), m_bShortBlocks(true), m_bFrameMarks(false), m_bLargeFrames(false),
      m_bOriginalDecoders(true), m_bAllParity(false), m_bTrimPackets(false), m_bStreamHeader(false),
      m_nLeftOut(0), m_Stats{}, m_eKernel(eKernel) {
    StartStreamIdentity();
}

void CFecEncoder::StartStreamIdentity() {
    // Two streams must not share an identity: a receiver would take the second for replays of
    // the first. Without the system's random source, what differs between objects and moments
    // is mixed instead.
    std::uint32_t dwId = 0;
    if (!PlatformRandom(&dwId, sizeof dwId)) {
        std::uint64_t qwMix = (static_cast<std::uint64_t>(PlatformTickCount()) << 32) ^
                              reinterpret_cast<std::uintptr_t>(this) ^
                              (static_cast<std::uint64_t>(m_StreamHeader.m_dwStreamId) << 17);
        qwMix = (qwMix ^ (qwMix >> 31)) * 0x7FB5D329728EA185ull;
        qwMix = (qwMix ^ (qwMix >> 27)) * 0x81DADEF4BC2DD44Dull;
        dwId = static_cast<std::uint32_t>(qwMix ^ (qwMix >> 33));
    }
    if (dwId == 0 || dwId == m_StreamHeader.m_dwStreamId) {
        dwId = ~m_StreamHeader.m_dwStreamId ^ 0x5A17u;
    }
    m_StreamHeader.m_dwStreamId = dwId;
    m_StreamHeader.m_qwSeq = 0;
}

CFecEncoder::~CFecEncoder() {
    CloseFecEnc();
}

bool CFecEncoder::CloseForDestroy() {
    CScopedLock lock(&m_csLock);
    if (m_bDestroyPending) {
        return false; // destroyed from inside the sink already; that Destroy stands
    }
    CloseFecEnc();
    // A call on this thread is still running on the object (the lock is held by this thread
    // whenever the depth is above 0): it goes when the outermost such call returns.
    m_bDestroyPending = m_nCallDepth > 0;
    return !m_bDestroyPending;
}

void CFecEncoder::SetFecSink(IFecSink* pSink) {
    CScopedLock lock(&m_csLock);
    if (m_bDestroyPending) {
        return;
    }
    m_pFecSink = pSink;
    m_pfnSink = nullptr;
    m_pSinkContext = nullptr;
}

void CFecEncoder::SetStreamTag(uint16_t wTag) {
    CScopedLock lock(&m_csLock);
    if (m_bDestroyPending) {
        return;
    }
    m_wStreamTag = wTag;
}

void CFecEncoder::SetSinkFunction(FecSinkFunction pfnSink, void* pContext) {
    CScopedLock lock(&m_csLock);
    if (m_bDestroyPending) {
        return;
    }
    m_pFecSink = nullptr;
    m_pfnSink = pfnSink;
    m_pSinkContext = pfnSink != nullptr ? pContext : nullptr;
}

void CFecEncoder::SetClock(FecClockFunction pfnClock, void* pContext) {
    CScopedLock lock(&m_csLock);
    if (m_bDestroyPending) {
        return;
    }
    m_pfnClock = pfnClock;
    m_pClockContext = pfnClock != nullptr ? pContext : nullptr;
}

void CFecEncoder::SetLatency(std::uint32_t dwMs) {
    CScopedLock lock(&m_csLock);
    if (m_bDestroyPending) {
        return;
    }
    m_dwLatencyMs = dwMs < kMaxLatencyMs ? dwMs : kMaxLatencyMs;
}

std::int32_t CFecEncoder::SetOption(std::int32_t nOption, std::int32_t nValue) {
    CScopedLock lock(&m_csLock);
    if (m_bDestroyPending || (nValue != 0 && nValue != 1)) {
        return 0;
    }
    switch (nOption) {
    case WYVELLE_ENC_SHORT_BLOCKS:
        m_bShortBlocks = nValue != 0;
        return 1;
    case WYVELLE_ENC_FRAME_MARKS:
        m_bFrameMarks = nValue != 0;
        return 1;
    case WYVELLE_ENC_LARGE_FRAMES:
        m_bLargeFrames = nValue != 0;
        return 1;
    case WYVELLE_ENC_TRAILER:
        m_Trailer.SetChecksum(nValue != 0);
        return 1;
    case WYVELLE_ENC_ORIGINAL_DECODERS:
        m_bOriginalDecoders = nValue != 0;
        return 1;
    case WYVELLE_ENC_ALL_PARITY:
        m_bAllParity = nValue != 0;
        return 1;
    case WYVELLE_ENC_TRIM_PACKETS:
        m_bTrimPackets = nValue != 0;
        return 1;
    case WYVELLE_ENC_STREAM_HEADER:
        m_bStreamHeader = nValue != 0;
        m_Trailer.SetHeaderTag(m_bStreamHeader);
        return 1;
    default:
        return 0;
    }
}

std::int32_t CFecEncoder::SetKey(const std::uint8_t* pKey, std::uint32_t dwKeyLen) {
    CScopedLock lock(&m_csLock);
    if (m_bDestroyPending || (pKey != nullptr && dwKeyLen != CSipHash::kKeySize)) {
        return 0;
    }
    // The sender needs no earlier key: every datagram from now on carries the new one.
    m_Trailer.SetKey(pKey, false);
    return 1;
}

std::int32_t CFecEncoder::GetStats(FecEncoderStats* pStats) {
    CScopedLock lock(&m_csLock);
    if (m_bDestroyPending || pStats == nullptr || pStats->dwSize < 8) {
        return 0;
    }
    // Every field wholly within the caller's size, and nothing of the one it cuts; dwSize stays
    // the caller's.
    std::uint32_t dwEnd = pStats->dwSize < sizeof(FecEncoderStats)
                              ? pStats->dwSize
                              : static_cast<std::uint32_t>(sizeof(FecEncoderStats));
    dwEnd -= (dwEnd - 8) % static_cast<std::uint32_t>(sizeof(std::uint64_t));
    pStats->dwReserved = 0;
    std::memcpy(reinterpret_cast<std::uint8_t*>(pStats) + 8,
                reinterpret_cast<const std::uint8_t*>(&m_Stats) + 8, dwEnd - 8);
    return 1;
}

void CFecEncoder::Flush() {
    CCallScope call(this);
    if (!FinishPendingSend()) {
        return;
    }
    FlushHeld();
}

std::int32_t CFecEncoder::Poll(std::uint32_t dwNowMs) {
    CCallScope call(this);
    std::uint32_t dwDeadline = 0;
    if (!FinishPendingSend() || !GetDeadline(&dwDeadline)) {
        return -1;
    }
    if (static_cast<std::int32_t>(dwDeadline - dwNowMs) <= 0) {
        FlushDue(dwNowMs);
        // Nothing due is held now, unless the sink sent a frame from inside the flush.
        if (m_bDestroyPending || !GetDeadline(&dwDeadline)) {
            return -1;
        }
    }
    const std::int32_t nWait = static_cast<std::int32_t>(dwDeadline - dwNowMs);
    return nWait > 0 ? nWait : 0;
}

bool CFecEncoder::IsRunning() const {
    return m_pFecEnc != nullptr && m_pFecEnc->m_nK > 0 && m_nDataNum != 0 && m_nParityNum != 0;
}

std::uint32_t CFecEncoder::ReadClock() const {
    return m_pfnClock != nullptr ? m_pfnClock(m_pClockContext) : PlatformTickCount();
}

bool CFecEncoder::GetOldestHeld(std::uint32_t* pdwMs) const {
    if (!IsRunning()) {
        return false;
    }
    bool bHeld = false;
    if (m_nPackPos > 0) {
        *pdwMs = m_dwUnitStartMs;
        bHeld = true;
    }
    std::uint32_t dwBlock = 0;
    if (m_pFecEnc->GetOldestStart(&dwBlock)) {
        if (!bHeld || static_cast<std::int32_t>(dwBlock - *pdwMs) < 0) {
            *pdwMs = dwBlock;
        }
        bHeld = true;
    }
    return bHeld;
}

bool CFecEncoder::GetDeadline(std::uint32_t* pdwDeadline) const {
    if (m_dwLatencyMs == 0 || !GetOldestHeld(pdwDeadline)) {
        return false;
    }
    *pdwDeadline += m_dwLatencyMs;
    return true;
}

void CFecEncoder::FlushHeld() {
    std::uint32_t dwOldest = 0;
    if (!GetOldestHeld(&dwOldest)) {
        return;
    }
    ++m_Stats.qwFlushes;
    StartTail(false);
}

bool CFecEncoder::IsDue(std::uint32_t dwStartMs, std::uint32_t dwNowMs) const {
    return static_cast<std::int32_t>(dwStartMs + m_dwLatencyMs - dwNowMs) <= 0;
}

// What the bound sends is only what has reached it, so that a unit or a block still within its
// time takes the next frames too. The open unit's first piece came after every packet the blocks
// hold, so once it is due, everything is: the open unit goes, its block closes, all parity goes.
// When only the block being filled is due, it closes without the open unit, which then starts
// the next block with its own time. When only queued parity is due (that of full blocks, which
// trickles out with the next block's data packets), just that goes, alone, and the block being
// filled goes on filling: closing it as well would cut every block short behind one whose
// trickle outlasts the bound.
void CFecEncoder::FlushDue(std::uint32_t dwNowMs) {
    if (!IsRunning()) {
        return;
    }
    std::uint32_t dwStart = 0;
    if (m_nPackPos > 0 && IsDue(m_dwUnitStartMs, dwNowMs)) {
        FlushHeld();
        return;
    }
    if (m_pFecEnc->GetFillingStart(&dwStart) && IsDue(dwStart, dwNowMs)) {
        ++m_Stats.qwFlushes;
        StartTail(false, TAIL_KEEP_UNIT);
        return;
    }
    if (m_pFecEnc->GetQueuedStart(&dwStart) && IsDue(dwStart, dwNowMs)) {
        ++m_Stats.qwFlushes;
        m_dwTailDueMs = dwNowMs - m_dwLatencyMs;
        StartTail(false, TAIL_PARITY_DUE);
    }
}

void CFecEncoder::StartTail(bool bSwitchAfter, ETailScope eScope) {
    m_eTailScope = eScope;
    m_nTailStep = eScope == TAIL_PARITY_DUE ? kTailDrain : kTailUnits;
    m_bSwitchAfterTail = bSwitchAfter;
    // InitFecEnc promises fillers that travel, whatever the option says.
    m_bShortTail = !bSwitchAfter && m_bShortBlocks;
    m_nShortData = 0;
    // An escort still due rides with the tail's first unit, which is the next data packet.
    FinishSending();
}

void CFecEncoder::InitFecEnc(int32_t nDataNum, int32_t nParityNum, int32_t nPackSize) {
    CCallScope call(this);
    // Called from the sink: the unit being sent leaves whole, with the configuration that
    // numbered it.
    if (!FinishPendingSend()) {
        return;
    }
    if (nDataNum == m_nDataNum && nParityNum == m_nParityNum && nPackSize == 0) {
        return;
    }
    if (IsRunning()) {
        // A working engine: the old configuration first sends what it holds, then the switch.
        // A sink that calls the encoder meanwhile has the rest done first, by its own call.
        m_nNewDataNum = nDataNum;
        m_nNewParityNum = nParityNum;
        m_nNewPackSize = nPackSize;
        StartTail(true);
        return;
    }
    // Nothing could have been sent: an open unit, if any, is dropped.
    ApplyConfig(nDataNum, nParityNum, nPackSize);
}

void CFecEncoder::ApplyConfig(int nDataNum, int nParityNum, int nPackSize) {
    CloseFecEnc();
    // Nothing of the old stream rides with the new one: its parity count or shape would make an
    // original decoder take the new stream for the old one.
    m_bEscortDue = false;
    m_nLateRun = 0;
    // Block numbers start again at 0: a stream of its own.
    StartStreamIdentity();
    m_nDataNum = nDataNum;
    m_nParityNum = nParityNum;
    // The engine judges the shape itself; one it refuses still takes the place of the old one, so
    // a bad configuration leaves an encoder that sends nothing rather than the previous stream.
    // Computed in 64 bits: the sum of two arbitrary caller values must not overflow.
    const long long llN = static_cast<long long>(nDataNum) + nParityNum;
    const int nN = (llN > kMaxFecPackets || llN < 0) ? 0 : static_cast<int>(llN);
    m_pFecEnc = NewObject<CFecEnc>(nN, nDataNum, nPackSize, m_eKernel);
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
    if (m_nTailStep != kTailNone && m_bSwitchAfterTail) {
        // From the sink while InitFecEnc sends the old tail: the rest of it is dropped, the new
        // values are kept as InitFecEnc would have kept them, and the encoder stays closed.
        m_nDataNum = m_nNewDataNum;
        m_nParityNum = m_nNewParityNum;
    }
    // A flush under way just stops: what it still had to send goes with the engine.
    m_nTailStep = kTailNone;
    if (m_pFecEnc != nullptr) {
        delete m_pFecEnc;
        m_pFecEnc = nullptr;
    }
    // Called from the sink, what the unit being sent still had to send is dropped with the
    // engine that held it.
    m_pDataPacket = nullptr;
    m_ppParityPacket = nullptr;
    m_nParityCount = 0;
    m_nNextParity = 0;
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
    CCallScope call(this);
    // Called from the sink: the rest of the unit being sent goes before anything of this frame,
    // with its own header, and the engine is left alone until it has.
    if (!FinishPendingSend()) {
        return;
    }
    // The clock read for the deadline also stamps the frame's first piece: one reading, not two.
    std::uint32_t dwNow = 0;
    const std::uint32_t* pdwNow = nullptr;
    std::uint32_t dwDeadline = 0;
    if (GetDeadline(&dwDeadline)) {
        dwNow = ReadClock();
        pdwNow = &dwNow;
        if (static_cast<std::int32_t>(dwDeadline - dwNow) <= 0) {
            FlushDue(dwNow);
            if (m_bDestroyPending) {
                return;
            }
            pdwNow = nullptr; // the sink has had its time meanwhile
        }
    }
    const int bOuterFlag = m_bFrameFlag;
    SendFrame(pData, nLen, nFrameFlag, pdwNow);
    if (m_nCallDepth > 1) {
        // The call the sink interrupted goes on sending its own frame, with its own flag.
        m_bFrameFlag = bOuterFlag;
    }
}

void CFecEncoder::SendFrame(unsigned char* pData, int32_t nLen, int32_t nFrameFlag,
                            const std::uint32_t* pdwNow) {
    m_bFrameFlag = nFrameFlag;
    // Kept for this call: a sink that sends from inside the call advances the counter, and the
    // later pieces of this frame must still carry this frame's number.
    const std::uint8_t byFrameNo = ++m_byFrameNo;

    // The flag's flush belongs to the flag, not to the frame: it happens whether or not the
    // frame itself is taken, so the tail of the frame before never waits on a refused one.
    if (nFrameFlag != 0 && m_nPackPos > 0) {
        if (IsRunning()) {
            ++m_Stats.qwFlushes;
        }
        SendUnit();
        if (m_bDestroyPending) {
            return;
        }
        pdwNow = nullptr;
    }
    // Taken per frame, so that a sink changing the option meanwhile never splits one.
    const std::uint16_t wMarks =
        m_bFrameMarks && (nFrameFlag & 1) != 0 ? wire::kPieceMarkFrameFlag : 0;
    // SubNo has 7 bits: a 129th piece would read as the start of another frame, and the receiver
    // would hand out a frame made of two. Such a frame is refused before anything of it is
    // written or sent, unless it may go as a run of chunks. Counted from the unit that is open
    // now: a sink that sent from inside the flush may have opened another one.
    if (nLen > 0 && CountPieces(nLen, m_nPackPos) > wire::kMaxPieces) {
        if (!m_bLargeFrames || nLen > WYVELLE_LARGE_FRAME_MAX || pData == nullptr || !IsRunning()) {
            ++m_Stats.qwFramesRefused;
            return;
        }
        ++m_Stats.qwFramesTaken;
        ++m_Stats.qwLargeFrames;
        PackChunks(pData, nLen, byFrameNo, wMarks, pdwNow);
        return;
    }
    // Without a running configuration a frame is still cut and packed, as it always was, but
    // nothing of it can leave.
    if (IsRunning() && (pData != nullptr || nLen <= 0)) {
        ++m_Stats.qwFramesTaken;
    } else {
        ++m_Stats.qwFramesRefused;
    }
    if (pData == nullptr) {
        return;
    }
    PackFrame(pData, nLen, byFrameNo, wMarks, pdwNow);
}

void CFecEncoder::PackChunks(unsigned char* pData, int nLen, std::uint8_t byFrameNo,
                             std::uint16_t wMarks, const std::uint32_t* pdwNow) {
    // Each chunk's first piece header goes over the last bytes of the chunk before, which its
    // pieces have already copied into their units, as within one frame.
    std::uint8_t byChunkNo = byFrameNo;
    for (int nDone = 0; nDone < nLen;) {
        const int nChunk = nLen - nDone < wire::kChunkMax ? nLen - nDone : wire::kChunkMax;
        std::uint16_t wChunkMarks = wMarks;
        if (nDone > 0) {
            wChunkMarks |= wire::kPieceMarkContinues;
        }
        if (nDone + nChunk < nLen) {
            wChunkMarks |= wire::kPieceMarkMore;
        }
        PackFrame(pData + nDone, nChunk, byChunkNo, wChunkMarks, nDone == 0 ? pdwNow : nullptr);
        if (m_bDestroyPending) {
            return;
        }
        nDone += nChunk;
        if (nDone < nLen) {
            byChunkNo = ++m_byFrameNo;
        }
    }
}

void CFecEncoder::PackFrame(unsigned char* pData, int nLen, std::uint8_t byFrameNo,
                            std::uint16_t wMarks, const std::uint32_t* pdwNow) {
    std::uint8_t* pPos = pData;
    int nRemain = nLen;
    std::uint8_t bySubNo = 0;
    while (nRemain > 0) {
        std::uint8_t* pHeader = pPos - wire::kPieceHeader;
        pHeader[0] = byFrameNo;
        pHeader[1] = static_cast<std::uint8_t>(bySubNo & wire::kSubNoMask);
        wire::WriteLe32(pHeader + 2, pdwNow != nullptr ? *pdwNow : ReadClock());
        pdwNow = nullptr; // every further piece reads the clock again
        ++bySubNo;
        const int nTaken = AddPiece(pHeader, nRemain + wire::kPieceHeader, wMarks);
        if (m_bDestroyPending) {
            return; // the sink destroyed the encoder: nothing more of the frame is packed
        }
        pPos += nTaken - wire::kPieceHeader;
        nRemain -= nTaken - wire::kPieceHeader;
    }
}

int CFecEncoder::AddPiece(std::uint8_t* pPiece, int nLen, std::uint16_t wMarks) {
    if (m_nPackPos == 0) {
        std::memset(m_PackBuf, 0, sizeof m_PackBuf);
        m_nPackPos = wire::kUnitHeader;
        m_dwUnitStartMs = wire::ReadLe32(pPiece + 2); // the piece's timestamp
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
                                                      (nTaken & wire::kPieceSizeMask) | wMarks));

    if (nCount == wire::kUnitPieces || m_nPackPos >= wire::kUnitFull) {
        SendUnit();
    }
    return nTaken;
}

void CFecEncoder::SendUnit() {
    // The unit counts as sent before the sink sees it: a sink that sends again from inside the
    // call then starts a fresh unit instead of adding to a full one, which would take no bytes
    // and never end. The unit's bytes are staged before the sink is called.
    const int nLen = m_nPackPos;
    m_nPackPos = 0;
    SendPackUnit(m_PackBuf, nLen, m_dwUnitStartMs);
}

void CFecEncoder::Emit(const std::uint8_t* pDatagram, int nLen, int nDataPackets,
                       int nParityPackets) {
    if (m_pFecSink == nullptr && m_pfnSink == nullptr) {
        return;
    }
    // Counted before the sink sees it, like the rest of the sending.
    ++m_Stats.qwDatagrams;
    m_Stats.qwBytes += static_cast<std::uint64_t>(nLen);
    m_Stats.qwDataPackets += static_cast<std::uint64_t>(nDataPackets);
    m_Stats.qwParityPackets += static_cast<std::uint64_t>(nParityPackets);
    m_Stats.qwTrailerBytes += static_cast<std::uint64_t>(m_Trailer.Size());
    m_Stats.qwPaddingLeftOut += static_cast<std::uint64_t>(m_nLeftOut);
    if (m_bStreamHeader) {
        m_Stats.qwStreamHeaderBytes += static_cast<std::uint64_t>(wire::kStreamHeader);
    }
    if (m_pFecSink != nullptr) {
        m_pFecSink->OnSendFecData(pDatagram, nLen);
    } else {
        m_pfnSink(m_pSinkContext, pDatagram, nLen);
    }
}

bool CFecEncoder::SendPackUnit(const std::uint8_t* pUnit, int nLen, std::uint32_t dwTimeMs) {
    // Nothing is still due here, since every call that sends finishes before it returns; kept so
    // that the engine is never asked for a unit while it still holds one being sent.
    FinishSending();
    if (!EncodeUnit(pUnit, nLen, dwTimeMs)) {
        return false;
    }
    FinishSending();
    return true;
}

bool CFecEncoder::EncodeUnit(const std::uint8_t* pUnit, int nLen, std::uint32_t dwTimeMs) {
    if (m_pFecEnc == nullptr || m_nDataNum == 0 || m_nParityNum == 0 || m_InPacket.IsInert()) {
        return false;
    }
    const int nPackSize = m_InPacket.m_nLen;
    const int nCopy = nLen < nPackSize ? nLen : nPackSize;
    if (nCopy > 0) {
        std::memcpy(m_InPacket.GetPayload(), pUnit, static_cast<std::size_t>(nCopy));
    }
    if (nCopy < nPackSize) {
        const int nFrom = nCopy > 0 ? nCopy : 0;
        std::memset(m_InPacket.GetPayload() + nFrom, 0,
                    static_cast<std::size_t>(nPackSize - nFrom));
    }
    // What follows the unit's last piece is zeros: for peers that pad again, it need not travel.
    m_InPacket.m_nUsedLen = nCopy > 0 ? nCopy : 0;

    CPacketBuf* pData = nullptr;
    CPacketBuf** ppParity = nullptr;
    int nParityCount = 0;
    if (!m_pFecEnc->EncodePacket(&m_InPacket, &pData, &ppParity, &nParityCount, dwTimeMs) ||
        pData == nullptr) {
        return false;
    }
    m_pDataPacket = pData;
    m_nParityCount = PlanUnitParity(ppParity, ppParity != nullptr ? nParityCount : 0, pData);
    m_ppParityPacket = m_apUnitParity;
    // Entry 0 rides with the data packet; when there are more (m > k), each further one goes
    // first in a datagram of its own, so no datagram grows beyond header, one parity packet and
    // one data packet.
    m_nNextParity = 1;
    TakeUnitHeader();
    return true;
}

// The parity that goes with a data packet. Without the option for original decoders, all of it,
// as the engine hands it out: the oldest block's packet rides with the data packet, the others
// go alone before it. With it (the default):
// - The newest block's packet rides with the data packet, so that the datagram that carries a
//   block's first data packet also carries a packet of the block before it: under reordering,
//   an original decoder then always has that block open before the next one (it delivers the
//   oldest block it has open, whatever its number, so a block that opens first leaves first).
// - Of several (m > k), the newest blocks' packets go, kMaxLonePerData of them alone: the others
//   stay home (an original encoder sends none of them), so that runs of late parity stay short.
// - The first data packet after a flush whose parity all went alone carries the flushed block's
//   last parity packet once more (the escort), for the same reason as the first point; not when
//   both are cut so short that an original decoder drops their datagram whole, unread.
int CFecEncoder::PlanUnitParity(CPacketBuf** ppParity, int nCount, const CPacketBuf* pData) {
    const bool bEscort = m_bEscortDue;
    m_bEscortDue = false;
    if (!m_bOriginalDecoders) {
        for (int i = 0; i < nCount; ++i) {
            m_apUnitParity[i] = ppParity[i];
        }
        return nCount;
    }
    if (nCount == 0) {
        if (bEscort && pData->GetPackNo() == 0 && IsReadByOriginal(&m_Escort, pData)) {
            m_apUnitParity[0] = &m_Escort;
            return 1;
        }
        return 0;
    }
    const int nSent = nCount < 1 + kMaxLonePerData ? nCount : 1 + kMaxLonePerData;
    for (int i = 0; i < nSent; ++i) {
        m_apUnitParity[i] = ppParity[nCount - 1 - i];
    }
    return nSent;
}

// A parity packet of a tail's drain, which hands out the oldest block's first. This is where the
// parity of a block closed short is decided, for every decoder:
// - Its size: rows from ShortBlockParity on stay home, whatever the other rules say.
// - With the option for original decoders, the first k - v rows of such a block with v data
//   packets (as far as they go at all) cannot be late anywhere, since an original decoder needs
//   them to complete the block, and they go; so does every packet whose datagram such a decoder
//   drops whole, cut short, since it never sees it. Every other packet may be late there and
//   goes only while the run of such packets since the last data packet it read stays within
//   kMaxDrainLateRun. The last packet drained that is not beyond the block's size, of the
//   newest block, is kept for the escort, sent or not.
bool CFecEncoder::PlanDrainedParity(const CPacketBuf* pParity) {
    const int nRow = pParity->GetPackNo() - pParity->GetK();
    const bool bShort = m_nShortData != 0 && pParity->GetBlockNo() == m_wShortBlockNo;
    if (bShort && nRow >= ShortBlockParity(m_nShortData)) {
        ++m_Stats.qwParityLeftHome;
        return false;
    }
    if (!m_bOriginalDecoders) {
        return true;
    }
    if (m_Escort.CopyFrom(*pParity)) {
        m_bEscortDue = !m_bSwitchAfterTail;
    }
    if (!IsReadByOriginal(pParity, nullptr)) {
        return true;
    }
    if (bShort && nRow < pParity->GetK() - m_nShortData) {
        m_nLateRun = 0;
        return true;
    }
    if (m_nLateRun >= kMaxDrainLateRun) {
        return false;
    }
    ++m_nLateRun;
    return true;
}

// As many parity packets per data packet as the configuration gives a full block, so that a
// block cut short by the bound costs no more per byte it protects: m * v / k rounded up, at
// least 1. All m with WYVELLE_ENC_ALL_PARITY. Only blocks whose filler units stay home are
// sized: with them sent, the block is full on the wire and its fillers are packets to repair too.
int CFecEncoder::ShortBlockParity(int nData) const {
    const int nK = m_pFecEnc != nullptr ? m_pFecEnc->m_nK : 0;
    const int nM = m_pFecEnc != nullptr ? m_pFecEnc->m_nM : 0;
    if (m_bAllParity || nK <= 0 || nData >= nK) {
        return nM;
    }
    const int nSized = (nM * nData + nK - 1) / nK;
    return nSized > 1 ? nSized : 1;
}

int CFecEncoder::PlanCut(const CPacketBuf* pParity, const CPacketBuf* pData, int* pnWire) const {
    int anUsed[CCutLayout::kMaxPackets] = {};
    int nCount = 0;
    for (const CPacketBuf* p : {pParity, pData}) {
        if (p != nullptr) {
            anUsed[nCount] = p->m_nUsedLen < p->m_nLen ? p->m_nUsedLen : p->m_nLen;
            pnWire[nCount] = p->m_nLen;
            ++nCount;
        }
    }
    // The stream header's flags say that packets are cut; without it nothing is.
    if (!m_bTrimPackets || !m_bStreamHeader || nCount == 0 ||
        (pParity != nullptr ? pParity->m_nLen : pData->m_nLen) != wire::kPacketSize) {
        return 0;
    }
    return CCutLayout::Plan(anUsed, nCount, wire::kStreamHeader + m_Trailer.Size(), pnWire);
}

bool CFecEncoder::IsReadByOriginal(const CPacketBuf* pParity, const CPacketBuf* pData) const {
    int anWire[CCutLayout::kMaxPackets] = {};
    const int nCount = (pParity != nullptr ? 1 : 0) + (pData != nullptr ? 1 : 0);
    return PlanCut(pParity, pData, anWire) == 0 || CCutLayout::WholePackets(anWire, nCount) > 0;
}

// Each parity packet alone that an original decoder reads may be late there, and one it drops
// whole, cut short, cannot be. A data packet ends the run, also one cut out of its view: its
// block then lacks that packet there, so the block's next parity packet it reads is not late and
// ends the run instead (the drain's limit leaves room for the few late ones before it).
void CFecEncoder::CountLateRun(bool bData, bool bRead) {
    if (bData) {
        m_nLateRun = 0;
    } else if (bRead) {
        ++m_nLateRun;
    }
}

// With the stream header, a decoder believes a count at once. A short tail closes the block right
// after the open unit, so the datagram of that unit, when it carries the data packet alone, says
// how many data packets the block has, as the block's parity will: should all of that parity be
// lost, the receiver still knows the zero units and need not wait for them until its bound. Not
// in a datagram with parity in it, whose count would be read for the parity's block; and never
// without the stream header, whose bytes stay an original encoder's.
void CFecEncoder::NameLastDataPacket() {
    const int nStored = m_pFecEnc->m_nPackNo;
    if (!m_bShortTail || !m_bStreamHeader || m_nParityCount != 0 || nStored <= 0 ||
        nStored >= m_pFecEnc->m_nK) {
        return;
    }
    m_byUnitFlags = static_cast<std::uint8_t>(
        m_byUnitFlags | ((nStored << wire::kShortDataShift) & wire::kShortDataMask));
}

void CFecEncoder::TakeUnitHeader() {
    m_byUnitFlags = static_cast<std::uint8_t>(wire::kFlagsAlwaysSet +
                                              ((m_bFrameFlag & 1) ? wire::kFlagsFrameFlag : 0));
    m_byUnitParity = static_cast<std::uint8_t>(m_nParityNum & wire::kParityCountMask);
}

void CFecEncoder::TailStep() {
    if (m_pFecEnc == nullptr) {
        m_nTailStep = kTailDrain; // nothing left to send: the end
    }
    if (m_nTailStep == kTailUnits) {
        const int nDataNum = m_pFecEnc->m_nK;
        const int nStored = m_pFecEnc->m_nPackNo;
        if (m_nPackPos > 0 && m_eTailScope == TAIL_ALL) {
            // The tail of the last frame, as a flag would have sent it.
            const int nLen = m_nPackPos;
            m_nPackPos = 0;
            if (EncodeUnit(m_PackBuf, nLen, m_dwUnitStartMs)) {
                NameLastDataPacket();
            }
        } else if (nStored != 0 && !m_bShortTail) {
            // Fillers up to the end of the block, units of zeros that hold no piece: ordinary data
            // packets to every decoder, which rebuilds them like any other and skips them.
            if (EncodeUnit(nullptr, 0, m_dwUnitStartMs)) {
                ++m_Stats.qwFillerUnits;
            } else {
                m_nTailStep = kTailDrain;
            }
        } else {
            // The block's parity goes now, not at a next packet that never comes. A short tail
            // closes the block where it stands: its missing packets count as zeros that stay
            // home, and its parity names how many data packets it really has.
            const std::uint16_t wBlockNo = static_cast<std::uint16_t>(m_pFecEnc->m_nBlockNo);
            if (m_pFecEnc->CloseBlock() && nStored != 0) {
                m_wShortBlockNo = wBlockNo;
                m_nShortData = nStored;
                m_Stats.qwFillerUnits += static_cast<std::uint64_t>(nDataNum - nStored);
                ++m_Stats.qwShortBlocks;
            }
            m_nTailStep = kTailDrain;
        }
        return;
    }
    std::uint32_t dwStart = 0;
    const bool bStop = m_eTailScope == TAIL_PARITY_DUE && m_pFecEnc != nullptr &&
                       (!m_pFecEnc->GetQueuedStart(&dwStart) ||
                        static_cast<std::int32_t>(dwStart - m_dwTailDueMs) > 0);
    const CPacketBuf* pParity = m_pFecEnc != nullptr && !bStop ? m_pFecEnc->DrainParity() : nullptr;
    if (pParity == nullptr) {
        m_nTailStep = kTailNone;
        if (m_bSwitchAfterTail) {
            ApplyConfig(m_nNewDataNum, m_nNewParityNum, m_nNewPackSize);
        }
        return;
    }
    if (!PlanDrainedParity(pParity)) {
        return;
    }
    // All at once, each alone: 5 + 4 + P bytes with the configuration's m in byte 4. Copied out
    // and counted as sent before the sink sees it, like the datagrams of a unit.
    std::uint8_t datagram[kDatagramCapacity];
    TakeUnitHeader();
    if (m_nShortData != 0 && pParity->GetBlockNo() == m_wShortBlockNo) {
        m_byUnitFlags = static_cast<std::uint8_t>(
            m_byUnitFlags | ((m_nShortData << wire::kShortDataShift) & wire::kShortDataMask));
    }
    const int nLen = BuildDatagram(datagram, pParity, nullptr);
    if (nLen > 0) {
        Emit(datagram, nLen, 0, 1);
    }
}

bool CFecEncoder::FinishPendingSend() {
    if (m_bDestroyPending) {
        return false;
    }
    FinishSending();
    return !m_bDestroyPending;
}

void CFecEncoder::FinishSending() {
    // CloseFecEnc, and so a Destroy, clears the unit and ends a reconfiguration: what they still
    // had to send is dropped.
    for (;;) {
        if (m_pDataPacket == nullptr) {
            if (m_nTailStep == kTailNone || m_bDestroyPending) {
                return;
            }
            TailStep();
            continue;
        }
        // On the stack, not in the object: the sink may be handed another datagram from inside
        // its call, and the one it is holding must stay as it was.
        std::uint8_t datagram[kDatagramCapacity];
        int nLen = 0;
        int nData = 0;
        int nParity = 1;
        int nRead = 0;
        if (m_nNextParity < m_nParityCount) {
            nLen = BuildDatagram(datagram, m_ppParityPacket[m_nNextParity], nullptr, &nRead);
            ++m_nNextParity;
        } else {
            const CPacketBuf* pParity = m_nParityCount >= 1 ? m_ppParityPacket[0] : nullptr;
            nData = 1;
            nParity = pParity != nullptr ? 1 : 0;
            nLen = BuildDatagram(datagram, pParity, m_pDataPacket, &nRead);
            if (nLen == 0) {
                nParity = 0;
                nLen = BuildDatagram(datagram, nullptr, m_pDataPacket, &nRead);
            }
            m_pDataPacket = nullptr;
            m_ppParityPacket = nullptr;
            m_nParityCount = 0;
            m_nNextParity = 0;
        }
        CountLateRun(nData != 0, nRead > 0);
        if (nLen > 0) {
            Emit(datagram, nLen, nData, nParity);
        }
    }
}

int CFecEncoder::BuildDatagram(std::uint8_t* pOut, const CPacketBuf* pParity,
                               const CPacketBuf* pData, int* pnRead) {
    int anWire[CCutLayout::kMaxPackets] = {};
    const int nLengths = PlanCut(pParity, pData, anWire);
    const int nCount = (pParity != nullptr ? 1 : 0) + (pData != nullptr ? 1 : 0);
    int nPos = wire::kDatagramHeader;
    const int nHeaderLen = m_bStreamHeader ? wire::kStreamHeader : 0;
    int nPackets = 0;
    for (int i = 0; i < nCount; ++i) {
        nPackets += wire::kFecHeader + anWire[i];
    }
    if (nPos + nPackets + nLengths + nHeaderLen + m_Trailer.Size() > kDatagramCapacity) {
        return 0;
    }
    pOut[0] = wire::kDatagramVersion;
    wire::WriteLe16(pOut + 1, m_wStreamTag);
    pOut[3] = m_byUnitFlags;
    pOut[4] = m_byUnitParity;
    int nPacket = 0;
    m_nLeftOut = 0;
    for (const CPacketBuf* p : {pParity, pData}) {
        if (p == nullptr) {
            continue;
        }
        const int nWire = wire::kFecHeader + anWire[nPacket];
        std::memcpy(pOut + nPos, p->m_pBuf, static_cast<std::size_t>(nWire));
        nPos += nWire;
        m_nLeftOut += p->m_nLen - anWire[nPacket];
        ++nPacket;
    }
    if (nLengths > 0) {
        nPos += CCutLayout::WriteLengths(pOut + nPos, anWire, nCount);
    }
    if (m_bStreamHeader) {
        m_StreamHeader.m_wSendTime = static_cast<std::uint16_t>(ReadClock());
        m_StreamHeader.m_wBoundMs =
            static_cast<std::uint16_t>(m_dwLatencyMs < 0xFFFF ? m_dwLatencyMs : 0xFFFF);
        m_StreamHeader.m_byFlags = nLengths > 0 ? wire::kStreamFlagLengths : 0;
        m_StreamHeader.Write(pOut + nPos);
        m_StreamHeader.m_qwSeq = (m_StreamHeader.m_qwSeq + 1) & wire::kStreamSeqMask;
        nPos += wire::kStreamHeader;
    }
    m_Trailer.Append(pOut, nPos);
    if (pnRead != nullptr) {
        *pnRead = nLengths > 0 ? CCutLayout::WholePackets(anWire, nCount) : nCount;
    }
    return nPos + m_Trailer.Size();
}
