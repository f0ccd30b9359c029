#include "fec/FecRecvWindow.h"

#include "fec/FecRecvBlock.h"
#include "fec/PacketBuf.h"
#include "fec/PacketQueue.h"
#include "fec/SeqTracker.h"
#include "platform/Alloc.h"
#include "rs/RsCodec.h"

namespace {
// With this many blocks open the oldest is given up on whatever it still lacks.
constexpr int kMaxOpenBlocks = 8;
// How far ahead of the last delivered block a packet's block may lie, and how many packets
// from further ahead in a row are dropped before the next one is let in.
constexpr int kMaxBlocksAhead = 16;
constexpr int kMaxFarRun = 8;
} // namespace

CFecRecvWindow::CFecRecvWindow(int nQueueLimit) noexcept
    : m_nN(0), m_nK(0), m_pSeqTracker(NewObject<CSeqTracker>()), m_pCodec(nullptr),
      m_pOutQueue(NewObject<CPacketQueue>(nQueueLimit)), m_nFarCount(0) {}

CFecRecvWindow::~CFecRecvWindow() {
    delete m_pSeqTracker;
    delete m_pOutQueue;
}

bool CFecRecvWindow::IsUsable() const {
    return m_pHead != nullptr && m_pSeqTracker != nullptr && m_pOutQueue != nullptr &&
           m_pOutQueue->m_pHead != nullptr;
}

bool CFecRecvWindow::SetParam(int nN, int nK) {
    if (!IsValidFecParam(nN, nK)) {
        return false;
    }
    m_nN = nN;
    m_nK = nK;
    return true;
}

bool CFecRecvWindow::IsLatePacket(std::uint16_t wBlockNo) {
    return m_pSeqTracker != nullptr && m_pSeqTracker->IsLatePacket(wBlockNo);
}

bool CFecRecvWindow::AddPacket(CPacketBuf* pPacket) {
    if (pPacket == nullptr) {
        return false;
    }
    if (!IsUsable() || pPacket->m_pBuf == nullptr) {
        delete pPacket;
        return false;
    }
    const std::uint16_t wBlockNo = pPacket->GetBlockNo();
    const bool bBehind =
        !m_pSeqTracker->m_bFirst && !IsBlockAhead(wBlockNo, m_pSeqTracker->m_wLastBlockNo);
    // Parity of a block that has been delivered arrives late in the normal course of a stream
    // (with m > k several parity packets travel between two data packets). It is dropped without
    // counting towards the run of late packets that lets a restarted sender back in: counted, a
    // long run of stale parity would reopen an old block, rebuild it and deliver it again.
    if (bBehind && pPacket->GetPackNo() >= m_nK) {
        delete pPacket;
        return true;
    }
    if (IsLatePacket(wBlockNo)) {
        delete pPacket;
        return true;
    }
    // A block far ahead of the last delivered one is no part of an ongoing stream: one stray or
    // damaged header word would open a block that stays until the stream reaches its number,
    // holding the force rule on (every block then leaves at its first gap) or, once it has
    // begun to deliver, making every real block count as late. A sender that really jumped
    // (after a long outage, or restarted) keeps sending such packets; a run of them is let in,
    // as a run of late packets is.
    const int nAhead = static_cast<std::uint16_t>(wBlockNo - m_pSeqTracker->m_wLastBlockNo);
    if (!bBehind && nAhead > kMaxBlocksAhead) {
        if (++m_nFarCount <= kMaxFarRun) {
            delete pPacket;
            return true;
        }
    }
    m_nFarCount = 0;
    // Packets mostly belong to the newest block, so the search starts there.
    CListNode* pPos = m_pHead->m_pPrev;
    while (pPos != m_pHead &&
           IsBlockAhead(static_cast<CFecRecvBlock*>(pPos)->m_wBlockNo, wBlockNo)) {
        pPos = pPos->m_pPrev;
    }
    CFecRecvBlock* pBlock = nullptr;
    if (pPos != m_pHead && static_cast<CFecRecvBlock*>(pPos)->m_wBlockNo == wBlockNo) {
        pBlock = static_cast<CFecRecvBlock*>(pPos);
    } else {
        // A new block older than every open one would go to the front. If the oldest block has
        // already released packets, that would put this block's packets after later ones in the
        // output: it can no longer be delivered in order and counts as late. (A packet let in by
        // the late run is exempt: it is how a restarted stream takes over the window.)
        if (pPos == m_pHead && !bBehind && m_pHead->m_pNext != m_pHead &&
            static_cast<CFecRecvBlock*>(m_pHead->m_pNext)->m_nNextOut > 0) {
            delete pPacket;
            return true;
        }
        pBlock = NewObject<CFecRecvBlock>(wBlockNo, m_nN, m_nK, m_pCodec);
        // A block without slots would refuse its every packet for as long as it stays open;
        // left out, it is tried again with the block's next packet.
        if (pBlock == nullptr || (m_nN > 0 && pBlock->m_ppPacket == nullptr)) {
            delete pBlock;
            delete pPacket;
            return false;
        }
        // Kept even if it refuses this packet.
        InsertAfter(pPos, pBlock);
    }
    const bool bResult = pBlock->AddPacket(pPacket);
    if (!bResult) {
        delete pPacket;
    }
    return bResult;
}

bool CFecRecvWindow::NeedFlush() {
    if (m_pHead == nullptr || m_pHead->m_pNext == m_pHead) {
        return false;
    }
    const CFecRecvBlock* pOldest = static_cast<const CFecRecvBlock*>(m_pHead->m_pNext);
    if (pOldest->m_bComplete) {
        return true;
    }
    const int nCount = GetCount();
    if (nCount <= 2) {
        return false;
    }
    if (nCount > kMaxOpenBlocks) {
        return true;
    }
    const CFecRecvBlock* pNewest = static_cast<const CFecRecvBlock*>(m_pHead->m_pPrev);
    int nDelta = static_cast<int>(pNewest->m_wBlockNo) - static_cast<int>(pOldest->m_wBlockNo);
    if (nDelta < -32768) {
        nDelta += 65536;
    } else if (nDelta > 32768) {
        nDelta -= 65536;
    }
    // How far, counted in data packets, the stream has moved past the oldest block's start.
    int nAhead = m_nK * nDelta + static_cast<int>(pNewest->m_wMaxIndex);
    if (nAhead < 0) {
        nAhead = -nAhead;
    }
    return nAhead > m_nN;
}

int CFecRecvWindow::OutputPackets() {
    if (!IsUsable() || m_pHead->m_pNext == m_pHead) {
        return -1;
    }
    CFecRecvBlock* pBlock = static_cast<CFecRecvBlock*>(m_pHead->m_pNext);
    const bool bForce = NeedFlush();
    const int nK = pBlock->m_nK;
    const std::uint64_t qwData = nK >= 64 ? ~std::uint64_t{0} : (std::uint64_t{1} << nK) - 1;
    const std::uint64_t qwPresent = pBlock->m_bComplete ? qwData : (pBlock->m_qwRecvMask & qwData);
    int nCount = 0;
    while (pBlock->m_nNextOut < nK) {
        if (qwPresent & (std::uint64_t{1} << pBlock->m_nNextOut)) {
            if (m_pOutQueue->PushPacket(pBlock->m_ppPacket[pBlock->m_nNextOut])) {
                ++nCount;
            }
        } else if (!bForce) {
            break;
        }
        ++pBlock->m_nNextOut;
    }
    if (pBlock->m_nNextOut < nK) {
        return nCount;
    }
    m_pSeqTracker->m_wLastBlockNo = pBlock->m_wBlockNo;
    Remove(pBlock);
    return nCount;
}
