#include "receiver/DatagramIntake.h"

#include "api/WireFormat.h"
#include "fec/CutLayout.h"
#include "fec/FecDec.h"
#include "fec/SeqTracker.h"
#include "fec/StreamHeader.h"
#include "log/LogLimiter.h"
#include "platform/Alloc.h"
#include "receiver/DecoderLog.h"

#include <wyvelle/wyvelle.h>

#include <cstdarg>
#include <cstring>

namespace {
constexpr int kQueueLimit = 128;
constexpr std::uint32_t kSlice = wire::kFecHeader + wire::kPacketSize;
// With the stream header: how far beyond the highest sequence number it had, a datagram of the
// stream that was replaced shows that stream going on after all (a restart that was not one);
// anything nearer is its late datagrams. And how many times the path's jitter is added to the
// sender's bound, with a millisecond for the clocks' resolution.
constexpr std::uint64_t kReviveDistance = CReplayWindow::kBits;
constexpr std::uint32_t kJitterFactor = 4;
constexpr std::uint32_t kBoundMarginMs = 1;

// Packets in a datagram, or 1 for a datagram that holds none: what a datagram dropped whole
// costs in refused packets.
std::uint64_t PacketsOf(std::uint32_t dwLen) {
    const std::uint32_t dwPackets =
        dwLen > static_cast<std::uint32_t>(wire::kDatagramHeader)
            ? (dwLen - static_cast<std::uint32_t>(wire::kDatagramHeader)) / kSlice
            : 0;
    return dwPackets > 0 ? dwPackets : 1;
}

static_assert(
    static_cast<int>(CSeqTracker::PRINT_UNKNOWN) == static_cast<int>(CRecvGate::PRINT_UNKNOWN) &&
        static_cast<int>(CSeqTracker::PRINT_SAME) == static_cast<int>(CRecvGate::PRINT_SAME) &&
        static_cast<int>(CSeqTracker::PRINT_OTHER) == static_cast<int>(CRecvGate::PRINT_OTHER) &&
        static_cast<int>(CSeqTracker::PRINT_SKIPPED) == static_cast<int>(CRecvGate::PRINT_SKIPPED),
    "the tracker's print verdicts are the gate's");
} // namespace

CDatagramIntake::CDatagramIntake(EGfKernel eKernel, CLogLimiter* pLog) noexcept
    : m_pFecDec(nullptr), m_InPacket(wire::kPacketSize), m_nParityNum(0), m_eKernel(eKernel),
      m_pLog(pLog), m_dwDatagram(0), m_dwLatencyMs(0), m_bShortBlocks(1), m_bEngineStarted(0),
      m_bStreamHeader(0), m_bTrimPackets(0), m_bStreamKnown(0), m_bRetiredKnown(0),
      m_bTransitKnown(0), m_dwStreamId(0), m_dwRetiredId(0), m_qwRetiredHighest(0),
      m_nLastTransit(0), m_dwJitterQ4(0), m_dwAnnouncedMs(0), m_qwDatagrams(0), m_qwBytes(0),
      m_qwRefused(0), m_qwEngineRestarts(0), m_qwStreamRestarts(0), m_qwTrailerMissing(0),
      m_qwTrailerBad(0), m_qwStreamDatagrams(0), m_qwStreamReplays(0), m_qwStreamStrays(0),
      m_qwPacketsPadded(0) {}

CDatagramIntake::~CDatagramIntake() {
    // Normally gone already: the owner closes first. Deleting them here as well keeps an object
    // destroyed any other way from leaking them.
    delete m_pFecDec;
}

bool CDatagramIntake::IsUsable() const {
    return !m_InPacket.IsInert() && m_Held.m_pHead != nullptr;
}

void CDatagramIntake::Log(int nLevel, const char* pFormat, ...) {
    std::va_list args;
    va_start(args, pFormat);
    WriteDecoderLogV(m_pLog, nLevel, pFormat, args);
    va_end(args);
}

void CDatagramIntake::KeepCounters(const CFecDec* pEngine) {
    if (pEngine != nullptr) {
        pEngine->AddCounters(&m_EngineCounts);
    }
}

bool CDatagramIntake::Start() {
    const bool bRestart = m_bEngineStarted && (m_pFecDec == nullptr || m_pFecDec->IsStarted());
    Close();
    StartEngine(bRestart);
    return m_pFecDec != nullptr;
}

void CDatagramIntake::Close() {
    if (m_pFecDec != nullptr) {
        // Counted as they stand: what closing drains and throws away was neither lost on the
        // way nor skipped.
        KeepCounters(m_pFecDec);
        delete m_pFecDec;
        m_pFecDec = nullptr;
    }
    DropHeld();
    m_Gate.Reset();
    Log(3, "CFecDecoder::CloseFecDec\r\n");
}

void CDatagramIntake::StartEngine(bool bRestart) {
    m_pFecDec = NewObject<CFecDec>(kQueueLimit, m_eKernel);
    if (bRestart) {
        ++m_qwEngineRestarts;
    }
    m_bEngineStarted = 1;
    m_Gate.Reset();
    Log(3, "CFecDecoder::InitFecDec\r\n");
}

void CDatagramIntake::Replace(CFecDec* pNew, bool bNewStream) {
    CFecDec* pOld = m_pFecDec;
    if (pOld != nullptr) {
        // Everything the replaced stream still holds leaves first, gaps skipped, since nothing
        // more of it will come; it waits in front of the new stream's packets.
        pOld->FinishNow();
        pNew->TakeReadyFrom(pOld);
        KeepCounters(pOld);
        delete pOld;
    }
    if (bNewStream) {
        pNew->MarkNextStart();
    }
    m_pFecDec = pNew;
}

void CDatagramIntake::SwitchStream(int nParity) {
    const bool bRestart = m_bEngineStarted && (m_pFecDec == nullptr || m_pFecDec->IsStarted());
    CFecDec* pOld = m_pFecDec;
    m_pFecDec = nullptr;
    DropHeld();
    Log(3, "CFecDecoder::CloseFecDec\r\n");
    StartEngine(bRestart);
    if (pOld != nullptr && pOld->IsStarted() && m_pFecDec != nullptr) {
        CFecDec* pNew = m_pFecDec;
        m_pFecDec = pOld;
        Replace(pNew, true);
    } else {
        KeepCounters(pOld);
        delete pOld;
    }
    Log(2, "CFecDecoder::OnRecvFecData InitFecDec\r\n");
    m_nParityNum = nParity;
}

void CDatagramIntake::DropHeld() {
    m_qwRefused += static_cast<std::uint64_t>(m_Held.m_nCount);
    m_Held.Reset();
}

std::uint32_t CDatagramIntake::BoundInForce() const {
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

SRecvTime CDatagramIntake::TimeAt(std::uint32_t dwNow) const {
    SRecvTime time;
    time.m_dwNow = dwNow;
    time.m_dwBound = BoundInForce();
    return time;
}

void CDatagramIntake::SetLatency(std::uint32_t dwMs, std::uint32_t dwNow) {
    const bool bWasBound = BoundInForce() != 0;
    m_dwLatencyMs = dwMs;
    if (!bWasBound && BoundInForce() != 0) {
        // Blocks already open count from now.
        if (m_pFecDec != nullptr) {
            m_pFecDec->RestartClock(dwNow);
        }
    }
}

void CDatagramIntake::SetStreamHeader(bool bOn, std::uint32_t dwNow) {
    const bool bWasBound = BoundInForce() != 0;
    m_bStreamHeader = bOn ? 1 : 0;
    m_Trailer.SetHeaderTag(bOn);
    if (!bWasBound && BoundInForce() != 0 && m_pFecDec != nullptr) {
        m_pFecDec->RestartClock(dwNow);
    }
}

void CDatagramIntake::SetKey(const std::uint8_t* pKey) {
    m_Trailer.SetKey(pKey, true);
}

void CDatagramIntake::Receive(const unsigned char* pData, std::uint32_t dwLen,
                              std::uint32_t dwNow) {
    ++m_qwDatagrams;
    if (pData == nullptr || dwLen < static_cast<std::uint32_t>(wire::kDatagramHeader)) {
        m_qwBytes += pData != nullptr ? dwLen : 0;
        ++m_qwRefused;
        Log(3, "ERROR********************CFecDecoder::OnRecvFecData 1\n");
        return;
    }
    m_qwBytes += dwLen;
    ++m_dwDatagram;
    // Before anything of the datagram is read: what fails the check never reached the sender's
    // encoder, or was damaged on the way, and is a loss like any other.
    const std::uint32_t dwHeaderLen = m_bStreamHeader ? wire::kStreamHeader : 0;
    // Packets cut short leave datagrams of any length. Their stream header says so; its flag is
    // only peeked at here, to pick the shape the trailer's check holds the datagram to, and read
    // for what it is once the trailer has passed.
    const std::uint32_t dwTail = dwHeaderLen + static_cast<std::uint32_t>(m_Trailer.Size());
    const bool bAnyLength =
        m_bStreamHeader && m_bTrimPackets && dwLen >= wire::kDatagramHeader + dwTail &&
        (pData[dwLen - dwTail + wire::kStreamFlagsAt] & wire::kStreamFlagLengths) != 0;
    switch (m_Trailer.Check(pData, dwLen, wire::kDatagramHeader, bAnyLength ? 1 : kSlice,
                            dwHeaderLen)) {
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
    if (m_bStreamHeader) {
        ReceiveWithHeader(pData, dwLen - dwHeaderLen, TimeAt(dwNow));
    } else {
        ReceiveOriginal(pData, dwLen, TimeAt(dwNow));
    }
}

int CDatagramIntake::CountPackets(std::uint32_t dwLen) {
    if (dwLen - wire::kDatagramHeader < kSlice) {
        ++m_qwRefused;
        Log(2, "ERROR      CFecDecoder::OnRecvFecData iDataLen < m_dwFecPackSize+4\r\n");
        return 0;
    }
    if (m_pFecDec == nullptr) {
        m_qwRefused += PacketsOf(dwLen);
        Log(2, "ERROR      CFecDecoder::OnRecvFecData m_pFecDec == NULL\r\n");
        return 0;
    }
    const int nPackets = static_cast<int>((dwLen - wire::kDatagramHeader) / kSlice);
    // No encoder puts more than two packets in a datagram (a data packet with a parity packet of
    // an earlier block in front of it): one with more is nobody's stream, and would let one
    // datagram bring a whole window of forged packets.
    if (nPackets > SRecvParams::kMaxDatagramPackets) {
        m_qwRefused += static_cast<std::uint64_t>(nPackets);
        Log(2, "ERROR      CFecDecoder::OnRecvFecData datagram of more than two packets\r\n");
        return 0;
    }
    return nPackets;
}

bool CDatagramIntake::FindCutPackets(const unsigned char* pData, std::uint32_t dwLen,
                                     SLayout* pLayout) {
    int nWhole = 0;
    int anCut[SRecvParams::kMaxDatagramPackets] = {};
    const int nCut = CCutLayout::Read(pData + wire::kDatagramHeader, dwLen - wire::kDatagramHeader,
                                      wire::kStreamHeader + m_Trailer.Size(), &nWhole, anCut,
                                      SRecvParams::kMaxDatagramPackets);
    if (nCut < 0 || nWhole + nCut > SRecvParams::kMaxDatagramPackets) {
        ++m_qwRefused;
        Log(3, "CFecDecoder::OnRecvFecData datagram with wrong packet lengths dropped\r\n");
        return false;
    }
    std::uint32_t dwAt = wire::kDatagramHeader;
    for (int i = 0; i < nWhole + nCut; ++i) {
        const int nLen = i < nWhole ? wire::kPacketSize : anCut[i - nWhole];
        pLayout->m_adwAt[i] = dwAt;
        pLayout->m_anLen[i] = nLen;
        dwAt += static_cast<std::uint32_t>(wire::kFecHeader + nLen);
    }
    pLayout->m_nCount = nWhole + nCut;
    return true;
}

int CDatagramIntake::CountCutPackets(const SLayout& layout) {
    if (m_pFecDec == nullptr) {
        m_qwRefused += static_cast<std::uint64_t>(layout.m_nCount);
        Log(2, "ERROR      CFecDecoder::OnRecvFecData m_pFecDec == NULL\r\n");
        return 0;
    }
    return layout.m_nCount;
}

int CDatagramIntake::ShortDataOf(const unsigned char* pData, int nPackets) const {
    // Only a datagram with just one packet, a parity packet of a block closed early, names the
    // data packets that block really has.
    return m_bShortBlocks && nPackets == 1
               ? (pData[3] & wire::kShortDataMask) >> wire::kShortDataShift
               : 0;
}

bool CDatagramIntake::Slice(const unsigned char* pData, int i) {
    return SliceAt(pData + wire::kDatagramHeader + static_cast<std::uint32_t>(i) * kSlice,
                   wire::kPacketSize);
}

bool CDatagramIntake::SliceAt(const unsigned char* pPacket, int nLen) {
    // The sender left out only zeros: the packet is the whole one again, and its block's column
    // code is the one computed over whole packets.
    const std::size_t nBytes = static_cast<std::size_t>(wire::kFecHeader + nLen);
    std::memcpy(m_InPacket.m_pBuf, pPacket, nBytes);
    if (nLen < wire::kPacketSize) {
        std::memset(m_InPacket.m_pBuf + nBytes, 0, kSlice - nBytes);
        ++m_qwPacketsPadded;
    }
    m_InPacket.m_nLen = wire::kPacketSize;
    if (!m_InPacket.IsValidFecPacket() || !IsValidFecParam(m_InPacket.GetN(), m_InPacket.GetK())) {
        ++m_qwRefused;
        return false;
    }
    return true;
}

CRecvGate::SStream CDatagramIntake::StreamOf() const {
    CRecvGate::SStream stream;
    if (m_pFecDec == nullptr || !m_pFecDec->IsStarted()) {
        return stream;
    }
    stream.m_bStarted = true;
    stream.m_nN = m_pFecDec->m_nN;
    stream.m_nK = m_pFecDec->m_nK;
    stream.m_wLastBlockNo = m_pFecDec->LastBlockNo();
    stream.m_wFirstBlockNo = m_pFecDec->FirstBlockNo();
    stream.m_bHigh = m_pFecDec->GetHigh(&stream.m_wHighBlockNo, &stream.m_nHighIndex);
    return stream;
}

void CDatagramIntake::ReceiveOriginal(const unsigned char* pData, std::uint32_t dwLen,
                                      const SRecvTime& time) {
    const int nParity = pData[4] & wire::kParityCountMask;
    // The original decoder's rule: another parity count starts a fresh engine; here only when
    // nothing would be lost (no engine, or one that has taken no packet). Otherwise the gate
    // decides.
    if (nParity != m_nParityNum && (m_pFecDec == nullptr || !m_pFecDec->IsStarted())) {
        SwitchStream(nParity);
    }
    const int nPackets = CountPackets(dwLen);
    if (nPackets == 0 || m_InPacket.IsInert()) {
        return;
    }
    const int nShortData = ShortDataOf(pData, nPackets);
    // A datagram is one stream's: a parity packet riding in front of a data packet goes where
    // that data packet goes, so the data packet is decided first.
    const bool bRiding = nPackets == 2 && IsParityWithData(pData);
    bool bWithData = false;
    CRecvGate::EVerdict eWith = CRecvGate::GATE_REFUSE;
    for (int n = 0; n < nPackets && m_pFecDec != nullptr; ++n) {
        const int i = bRiding ? 1 - n : n;
        if (!Slice(pData, i)) {
            bWithData = bRiding;
            continue;
        }
        CRecvGate::SPacket packet;
        packet.m_wBlockNo = m_InPacket.GetBlockNo();
        packet.m_nIndex = m_InPacket.GetPackNo();
        packet.m_nN = m_InPacket.GetN();
        packet.m_nK = m_InPacket.GetK();
        packet.m_nParity = nParity;
        packet.m_dwDatagram = m_dwDatagram;
        packet.m_bWithData = bWithData;
        packet.m_eWith = eWith;
        const CRecvGate::SStream stream = StreamOf();
        if (m_Gate.NeedsPrint(stream, packet)) {
            int nThis = 0;
            int nRetired = 0;
            m_pFecDec->Compare(m_InPacket, &nThis, &nRetired, &packet.m_bOtherData);
            packet.m_eThis = static_cast<CRecvGate::EPrint>(nThis);
            packet.m_eRetired = static_cast<CRecvGate::EPrint>(nRetired);
        }
        const CRecvGate::SVerdict verdict = m_Gate.Admit(stream, packet, time);
        if (bRiding) {
            bWithData = true;
            eWith = verdict.m_eVerdict;
        }
        Carry(verdict, nShortData, time, false);
    }
    if (m_pFecDec != nullptr) {
        m_pFecDec->Deliver(time);
    }
}

bool CDatagramIntake::IsParityWithData(const unsigned char* pData) {
    const std::uint32_t dwFirst = wire::ReadLe32(pData + wire::kDatagramHeader);
    const std::uint32_t dwSecond = wire::ReadLe32(pData + wire::kDatagramHeader + kSlice);
    return CPacketBuf::PackNoOf(dwFirst) >= CPacketBuf::KOf(dwFirst) &&
           CPacketBuf::PackNoOf(dwSecond) < CPacketBuf::KOf(dwSecond);
}

void CDatagramIntake::Carry(const CRecvGate::SVerdict& verdict, int nShortData,
                            const SRecvTime& time, bool bTrusted) {
    if (verdict.m_bDropHeld) {
        DropHeld();
    }
    switch (verdict.m_eVerdict) {
    case CRecvGate::GATE_FILE:
        m_pFecDec->FilePacket(&m_InPacket, nShortData, time, bTrusted);
        return;
    case CRecvGate::GATE_STRAGGLER:
        m_pFecDec->DropStraggler(&m_InPacket);
        return;
    case CRecvGate::GATE_REFUSE:
        ++m_qwRefused;
        return;
    case CRecvGate::GATE_HOLD:
    case CRecvGate::GATE_TAKE_OVER:
        if (!bTrusted && !m_Held.Hold(m_InPacket, nShortData)) {
            ++m_qwRefused;
        }
        if (verdict.m_eVerdict == CRecvGate::GATE_TAKE_OVER) {
            TakeOver(verdict, time, bTrusted);
            if (bTrusted && m_pFecDec != nullptr) {
                m_pFecDec->FilePacket(&m_InPacket, nShortData, time, true);
            }
        }
        return;
    }
}

void CDatagramIntake::TakeOver(const CRecvGate::SVerdict& verdict, const SRecvTime& time,
                               bool bTrusted) {
    CFecDec* pOld = m_pFecDec;
    const bool bSameShape = pOld->m_nN == verdict.m_nN && pOld->m_nK == verdict.m_nK;
    CFecDec* pNew = NewObject<CFecDec>(kQueueLimit, m_eKernel);
    if (pNew == nullptr) {
        // No engine for the new stream: what was held for it is lost; the old one goes on.
        DropHeld();
        m_Gate.Reset();
        return;
    }
    pOld->FinishNow();
    SOut oldOut;
    oldOut.m_bKnown = pOld->GetLastOut(&oldOut.m_wBlockNo, &oldOut.m_nIndex);
    oldOut.m_nK = pOld->m_nK;
    if (!bTrusted) {
        pNew->AdoptPrints(pOld);
    }
    bool bNewStream = true;
    switch (verdict.m_eKind) {
    case CRecvGate::KIND_RESTART:
        // A restarted sender: its stream begins at block 0, whatever came of it first.
        pNew->StartAfter(0xFFFF);
        ++m_qwStreamRestarts;
        break;
    case CRecvGate::KIND_SHAPE:
        pNew->StartAfter(verdict.m_wFirstBlockNo < SRecvParams::kSeedBlocks
                             ? 0xFFFF
                             : static_cast<std::uint16_t>(verdict.m_wFirstBlockNo - 1));
        break;
    case CRecvGate::KIND_JUMP:
    case CRecvGate::KIND_REVIVE: {
        // The same sender going on: its frames continue, from where the held packets begin, but
        // never back over what has left of that stream (a window held up by a full output queue
        // may already have reached those blocks; the stream replaced last left off where it
        // stood), unless the stream header has said the packets are new.
        const SOut& left = verdict.m_eKind == CRecvGate::KIND_JUMP ? oldOut : m_RetiredOut;
        std::uint16_t wBlockNo = verdict.m_wFirstBlockNo;
        int nNextOut = 0;
        if (!bTrusted && left.m_bKnown && left.m_nK == verdict.m_nK &&
            !IsBlockAhead(wBlockNo, left.m_wBlockNo)) {
            wBlockNo = left.m_wBlockNo;
            nNextOut = left.m_nIndex + 1;
            if (nNextOut >= verdict.m_nK) {
                wBlockNo = static_cast<std::uint16_t>(wBlockNo + 1);
                nNextOut = 0;
            }
        }
        pNew->StartAt(wBlockNo, nNextOut);
        bNewStream = false;
        break;
    }
    case CRecvGate::KIND_NONE:
        break;
    }
    if (!bSameShape) {
        ++m_qwEngineRestarts;
        Log(3, "CFecDecoder::CloseFecDec\r\n");
        Log(3, "CFecDecoder::InitFecDec\r\n");
        Log(2, "CFecDecoder::OnRecvFecData InitFecDec\r\n");
    }
    m_nParityNum = verdict.m_nParity != 0 ? verdict.m_nParity : m_nParityNum;
    m_RetiredOut = oldOut;
    Replace(pNew, bNewStream);
    int nShortData = 0;
    while (CPacketBuf* pPacket = m_Held.TakeFirst(&nShortData)) {
        pNew->FilePacket(pPacket, nShortData, time, bTrusted);
        delete pPacket;
    }
}

int CDatagramIntake::Poll(std::uint32_t dwNow) {
    const SRecvTime time = TimeAt(dwNow);
    if (time.m_dwBound == 0 || m_pFecDec == nullptr) {
        return -1;
    }
    const int nJumpLeft = m_Gate.TimedTakeOverLeft(time);
    if (nJumpLeft == 0) {
        TakeOver(m_Gate.TakeOverTimed(StreamOf()), time, false);
    }
    if (m_pFecDec == nullptr) {
        return -1;
    }
    const int nLeft = m_pFecDec->Poll(time);
    const int nJumpNext = m_Gate.TimedTakeOverLeft(time);
    if (nJumpNext >= 0 && (nLeft < 0 || nJumpNext < nLeft)) {
        return nJumpNext;
    }
    return nLeft;
}

bool CDatagramIntake::TakeDataPacket(CPacketBuf* pDest, bool* pbStreamStart,
                                     const SRecvTime& time) {
    if (m_pFecDec == nullptr) {
        return false;
    }
    if (m_Gate.TimedTakeOverLeft(time) == 0) {
        TakeOver(m_Gate.TakeOverTimed(StreamOf()), time, false);
    }
    if (m_pFecDec->GetDataPacket(pDest, time) <= 0) {
        return false;
    }
    *pbStreamStart = m_pFecDec->m_bStreamStart != 0;
    return true;
}

bool CDatagramIntake::AdmitByHeader(const CStreamHeader& header, bool* pbNewest,
                                    std::uint32_t dwNow) {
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
            ++m_qwStreamRestarts;
        }
        m_Replay.Reset();
        m_bStreamKnown = 1;
        m_dwStreamId = header.m_dwStreamId;
        m_bTransitKnown = 0;
        m_dwJitterQ4 = 0;
        if (m_pFecDec == nullptr || m_pFecDec->IsStarted()) {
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
        static_cast<std::int16_t>(static_cast<std::uint16_t>(dwNow - header.m_wSendTime));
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

void CDatagramIntake::ReceiveWithHeader(const unsigned char* pData, std::uint32_t dwLen,
                                        const SRecvTime& arrival) {
    CStreamHeader header;
    const bool bKnown = header.Read(pData + dwLen, m_bTrimPackets ? wire::kStreamFlagLengths : 0);
    const bool bCut = bKnown && (header.m_byFlags & wire::kStreamFlagLengths) != 0;
    if (!bKnown) {
        ++m_qwStreamStrays;
        Log(3, "CFecDecoder::OnRecvFecData datagram without a stream header dropped\r\n");
        return;
    }
    SLayout layout;
    if (bCut && !FindCutPackets(pData, dwLen, &layout)) {
        return;
    }
    bool bNewest = false;
    if (!AdmitByHeader(header, &bNewest, arrival.m_dwNow)) {
        return;
    }
    // The header may have brought the sender's bound.
    const SRecvTime time = TimeAt(arrival.m_dwNow);
    // The identity has said which stream this is: no shape or number is read as a sign of
    // another stream.
    const int nPackets = bCut ? CountCutPackets(layout) : CountPackets(dwLen);
    if (nPackets == 0 || m_InPacket.IsInert()) {
        return;
    }
    m_nParityNum = pData[4] & wire::kParityCountMask;
    const int nShortData = ShortDataOf(pData, nPackets);
    for (int i = 0; i < nPackets && m_pFecDec != nullptr; ++i) {
        if (!(bCut ? SliceAt(pData + layout.m_adwAt[i], layout.m_anLen[i]) : Slice(pData, i))) {
            continue;
        }
        const CRecvGate::SStream stream = StreamOf();
        const SRecvParams params =
            stream.m_bStarted ? SRecvParams::ForShape(stream.m_nN, stream.m_nK) : SRecvParams{};
        Carry(CRecvGate::DecideTrusted(params, stream, m_InPacket.GetBlockNo(), bNewest),
              nShortData, time, true);
    }
    if (m_pFecDec != nullptr) {
        m_pFecDec->Deliver(time);
    }
}

void CDatagramIntake::AddStats(FecDecoderStats* pStats) const {
    CRecvCounters engines = m_EngineCounts;
    if (m_pFecDec != nullptr) {
        m_pFecDec->AddCounters(&engines);
    }
    pStats->qwDatagrams = m_qwDatagrams;
    pStats->qwBytes = m_qwBytes;
    pStats->qwPacketsAccepted = engines.m_qwAccepted;
    pStats->qwPacketsLate = engines.m_qwLate;
    pStats->qwPacketsDuplicated = engines.m_qwDuplicated;
    pStats->qwPacketsRefused = engines.m_qwRefused + m_qwRefused;
    pStats->qwPacketsRebuilt = engines.m_qwRebuilt;
    pStats->qwPacketsGivenUp = engines.m_qwGivenUp;
    pStats->qwQueueOverflows = engines.m_qwOverflows;
    pStats->qwEngineRestarts = m_qwEngineRestarts;
    pStats->qwStreamRestarts = m_qwStreamRestarts;
    pStats->qwGapsTimedOut = engines.m_qwGapsTimedOut;
    pStats->qwTrailerMissing = m_qwTrailerMissing;
    pStats->qwTrailerBad = m_qwTrailerBad;
    pStats->qwStreamDatagrams = m_qwStreamDatagrams;
    pStats->qwStreamLost = m_Replay.m_qwLost;
    pStats->qwStreamReplays = m_qwStreamReplays;
    pStats->qwStreamStrays = m_qwStreamStrays;
    std::uint64_t* const pBursts[CReplayWindow::kBurstClasses] = {
        &pStats->qwBursts1,      &pStats->qwBursts2,     &pStats->qwBursts3To4,
        &pStats->qwBursts5To8,   &pStats->qwBursts9To16, &pStats->qwBursts17To32,
        &pStats->qwBursts33To64, &pStats->qwBursts65Up};
    for (int i = 0; i < CReplayWindow::kBurstClasses; ++i) {
        *pBursts[i] = m_Replay.m_qwBursts[i];
    }
    pStats->qwBlocksNearFailure = engines.m_qwNearFailure;
    pStats->qwPacketsPadded = m_qwPacketsPadded;
}
