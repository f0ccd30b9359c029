/*
 * Runs one receive window: a packet is checked against the stream's shape, copied into a pool
 * buffer and filed, and a delivery step then moves what can leave into the output queue that
 * GetDataPacket pops. The shape stays 0, 0 until a first packet has passed the checks and a codec
 * was found. After FilePacket, data leave only once a delivery step runs: Deliver, Poll, or
 * GetDataPacket on an empty queue. The window pointer may be null, so methods test it before use.
 */
#include "fec/FecDec.h"

#include "fec/FecRecvWindow.h"
#include "fec/PacketBuf.h"
#include "fec/PacketQueue.h"
#include "fec/RecvCounters.h"
#include "fec/SeqTracker.h"
#include "platform/Alloc.h"
#include "rs/RsCodecCache.h"

CFecDec::CFecDec(int nQueueLimit) noexcept : CFecDec(nQueueLimit, GfProcessKernel()) {}

CFecDec::CFecDec(int nQueueLimit, EGfKernel eKernel) noexcept
    : m_pWindow(NewObject<CFecRecvWindow>(nQueueLimit)), m_nN(0), m_nK(0), m_bStreamStart(0),
      m_qwRefused(0), m_bPopped(0), m_eKernel(eKernel) {
    // A window that came up unusable is dropped at once, which leaves null as the single failure
    // state for the other methods to test.
    if (m_pWindow != nullptr && !m_pWindow->IsUsable()) {
        delete m_pWindow;
        m_pWindow = nullptr;
    }
}

CFecDec::~CFecDec() {
    Flush();
    delete m_pWindow;
}

bool CFecDec::AddFecPacket(const CPacketBuf* pPacket, int nShortData, const SRecvTime& time,
                           bool bTrusted) {
    if (!FilePacket(pPacket, nShortData, time, bTrusted)) {
        return false;
    }
    // No null test is needed: FilePacket returns true only after TakeCopy has found a window.
    m_pWindow->OutputPackets(time);
    return true;
}

bool CFecDec::FilePacket(const CPacketBuf* pPacket, int nShortData, const SRecvTime& time,
                         bool bTrusted) {
    CPacketBuf* pCopy = TakeCopy(pPacket);
    return pCopy != nullptr && m_pWindow->AddPacket(pCopy, nShortData, bTrusted, time);
}

void CFecDec::Deliver(const SRecvTime& time) {
    if (m_pWindow != nullptr) {
        m_pWindow->OutputPackets(time);
    }
}

void CFecDec::DropStraggler(const CPacketBuf* pPacket) {
    if (m_pWindow != nullptr && pPacket != nullptr) {
        m_pWindow->CountStraggler(*pPacket);
    }
}

CPacketBuf* CFecDec::TakeCopy(const CPacketBuf* pPacket) {
    // The length comes from the caller's own bookkeeping; one that does not fit the storage would
    // make the copy below read past it.
    if (pPacket == nullptr || pPacket->m_pBuf == nullptr || pPacket->m_nLen < 0 ||
        pPacket->m_nLen > pPacket->m_nBufSize - wire::kFecHeader || !pPacket->IsValidFecPacket() ||
        m_pWindow == nullptr) {
        ++m_qwRefused;
        return nullptr;
    }
    const int nN = pPacket->GetN();
    const int nK = pPacket->GetK();
    // Zero means no shape is fixed yet. Both members are assigned last, so a failed SetParam or
    // codec lookup leaves this branch open to the next packet, whatever its shape.
    if (m_nN == 0 || m_nK == 0) {
        if (!m_pWindow->SetParam(nN, nK)) {
            ++m_qwRefused;
            return nullptr;
        }
        if (m_pWindow->m_pCodec == nullptr) {
            // The cache is asked by parity count alone: n = 12 and k = 8 ask for the codec of 4.
            const CRsCodec* pCodec = CRsCodecCache::Get(nN - nK, m_eKernel);
            if (pCodec == nullptr) {
                // Stay unconfigured so that the next packet tries again; configured without a
                // codec, every block would refuse every packet for the rest of the stream.
                ++m_qwRefused;
                return nullptr;
            }
            m_pWindow->m_pCodec = pCodec;
        }
        m_nN = nN;
        m_nK = nK;
    }
    if (nN != m_nN || nK != m_nK) {
        ++m_qwRefused;
        return nullptr;
    }
    // The shape is fixed by now even if this copy fails, so IsStarted can be true while nothing
    // has been filed.
    CPacketBuf* pCopy = m_pWindow->m_Pool.Get(pPacket->m_nLen);
    if (pCopy == nullptr || !pCopy->CopyFrom(*pPacket)) {
        // pCopy is null here when Get itself failed; otherwise the buffer goes back to the pool.
        m_pWindow->m_Pool.Put(pCopy);
        ++m_qwRefused;
        return nullptr;
    }
    return pCopy;
}

int CFecDec::GetDataPacket(CPacketBuf* pDest, const SRecvTime& time) {
    if (m_pWindow == nullptr) {
        return 0;
    }
    CPacketQueue& queue = *m_pWindow->m_pOutQueue;
    // Packets still held in the window move up only when the queue has run dry; otherwise the call
    // just pops.
    if (queue.m_nCount == 0) {
        m_pWindow->OutputPackets(time);
    }
    const int nReady = queue.PopPacket(pDest);
    if (nReady > 0) {
        // The first packet popped gives 1 even without a mark; the second gives 1 only if its own
        // mark is set. When nothing is popped the old value stays.
        m_bStreamStart = !m_bPopped || queue.m_bPoppedStreamStart ? 1 : 0;
        m_bPopped = 1;
    }
    return nReady;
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

void CFecDec::FinishNow() {
    if (m_pWindow != nullptr) {
        m_pWindow->FinishNow();
    }
}

bool CFecDec::IsDrained() const {
    // The window's block list is circular around its head, so a head that points to itself means
    // no open block. Both the list and the queue must be empty.
    return m_pWindow == nullptr || (m_pWindow->m_pOutQueue->m_nCount == 0 &&
                                    m_pWindow->m_pHead->m_pNext == m_pWindow->m_pHead);
}

void CFecDec::TakeReadyFrom(CFecDec* pFrom) {
    if (m_pWindow == nullptr || pFrom == nullptr || pFrom->m_pWindow == nullptr) {
        return;
    }
    CPacketQueue& from = *pFrom->m_pWindow->m_pOutQueue;
    CPacketQueue& to = *m_pWindow->m_pOutQueue;
    CPacketBuf packet(wire::kPacketSize);
    bool bFirst = true;
    // A pop that returns 0 ends the loop with the packet still queued in pFrom, so the count alone
    // cannot be the condition.
    while (from.m_nCount > 0 && from.PopPacket(&packet) > 0) {
        // An engine's first packet may carry no mark, since GetDataPacket infers its start from
        // m_bPopped. These pops bypass GetDataPacket, so that implied start becomes a real mark,
        // set before the push it applies to. With three unmarked packets in a pFrom never read,
        // only the first gets one.
        if (from.m_bPoppedStreamStart || (bFirst && !pFrom->m_bPopped)) {
            to.m_bMarkNext = 1;
        }
        to.PushPacket(&packet, from.m_byPoppedShortData);
        bFirst = false;
    }
    // Moved packets are not this engine's first: its own start is marked where it is one.
    m_bPopped = 1;
}

void CFecDec::MarkNextStart() {
    if (m_pWindow != nullptr) {
        m_pWindow->m_pOutQueue->m_bMarkNext = 1;
    }
}

int CFecDec::QueuedCount() const {
    return m_pWindow != nullptr ? m_pWindow->m_pOutQueue->m_nCount : 0;
}

void CFecDec::RestartClock(std::uint32_t dwNow) {
    if (m_pWindow != nullptr) {
        m_pWindow->RestartClock(dwNow);
    }
}

int CFecDec::Poll(const SRecvTime& time) {
    if (m_pWindow == nullptr) {
        return -1;
    }
    // Delivery comes first so that the deadline is computed from what is still waiting afterwards.
    m_pWindow->OutputPackets(time);
    return m_pWindow->NextDeadline(time);
}

void CFecDec::Compare(const CPacketBuf& packet, int* pnThis, int* pnBefore,
                      bool* pbOtherData) const {
    *pnThis = CSeqTracker::PRINT_UNKNOWN;
    *pnBefore = CSeqTracker::PRINT_UNKNOWN;
    *pbOtherData = false;
    // Without a window the caller still gets defined results: unknown, unknown and false.
    if (m_pWindow == nullptr) {
        return;
    }
    CSeqTracker::EPrint eThis = CSeqTracker::PRINT_UNKNOWN;
    CSeqTracker::EPrint eBefore = CSeqTracker::PRINT_UNKNOWN;
    m_pWindow->m_pSeqTracker->Compare(packet.GetBlockNo(), packet.GetPackNo(), packet.GetPayload(),
                                      packet.m_nLen, &eThis, &eBefore);
    *pnThis = eThis;
    *pnBefore = eBefore;
    *pbOtherData = m_pWindow->HoldsOtherData(packet);
}

void CFecDec::StartAfter(std::uint16_t wLastBlockNo) {
    if (m_pWindow != nullptr) {
        m_pWindow->StartAfter(wLastBlockNo);
    }
}

void CFecDec::StartAt(std::uint16_t wBlockNo, int nNextOut) {
    if (m_pWindow != nullptr) {
        m_pWindow->StartAt(wBlockNo, nNextOut);
    }
}

bool CFecDec::GetLastOut(std::uint16_t* pwBlockNo, int* pnIndex) const {
    return m_pWindow != nullptr && m_pWindow->GetLastOut(pwBlockNo, pnIndex);
}

void CFecDec::AdoptPrints(CFecDec* pFrom) {
    if (m_pWindow != nullptr && pFrom != nullptr && pFrom->m_pWindow != nullptr) {
        m_pWindow->m_pSeqTracker->AdoptPrints(pFrom->m_pWindow->m_pSeqTracker);
    }
}

void CFecDec::AddCounters(CRecvCounters* pTotal) const {
    // Added outside the window test because TakeCopy also counts packets refused for want of a
    // window. The counts are added, not assigned, so one total can sum several engines.
    pTotal->m_qwRefused += m_qwRefused;
    if (m_pWindow != nullptr) {
        pTotal->Add(m_pWindow->m_Counters);
        if (m_pWindow->m_pOutQueue != nullptr) {
            pTotal->m_qwOverflows += m_pWindow->m_pOutQueue->m_qwPushedOut;
        }
    }
}
