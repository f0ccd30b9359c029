/*
 * Follows how far delivery of a stream has got and keeps 16-bit hashes of its first blocks' data
 * packets, to compare later packets with. Seeding sets the last delivered block, which the late
 * test counts from, and the first block, which the rows count from. Delivered and skipped packets
 * pass through Record into rows obtained on first use, until a block outside the early range ends
 * recording. Compare hashes a payload once and looks it up in this stream's rows and in those of
 * the stream before, which NewStream or AdoptPrints hands over.
 */
#include "fec/SeqTracker.h"

#include "platform/Alloc.h"

#include <cstring>

namespace {
constexpr std::uint16_t kUnknown = 0;
constexpr std::uint16_t kSkipped = 1;
} // namespace

CSeqTracker::CSeqTracker() noexcept
    : m_wLastBlockNo(0), m_bFirst(1), m_wFirstBlockNo(0), m_bOld(0), m_nPrintK(kMaxFecData) {}

CSeqTracker::~CSeqTracker() {
    delete[] m_This.m_pRows;
    delete[] m_Before.m_pRows;
}

// Ignored once rows exist: m_nPrintK bounds the index in Record while m_nK is the row stride, and
// the two must stay equal.
void CSeqTracker::SetDataCount(int nK) {
    if (m_This.m_pRows == nullptr && nK > 0 && nK <= kMaxFecData) {
        m_nPrintK = nK;
    }
}

void CSeqTracker::Seed(std::uint16_t wBlockNo) {
    if (!m_bFirst) {
        return;
    }
    // First seen at block 3, the last block becomes 65535 and the first 0, so block 0 is still
    // ahead; first seen at block 10, they become 9 and 10, and block 9 is late.
    SeedAfter(wBlockNo < SRecvParams::kSeedBlocks ? 0xFFFF
                                                  : static_cast<std::uint16_t>(wBlockNo - 1));
}

void CSeqTracker::SeedAfter(std::uint16_t wLastBlockNo) {
    m_bFirst = 0;
    m_wLastBlockNo = wLastBlockNo;
    SetFirstBlock(static_cast<std::uint16_t>(wLastBlockNo + 1));
}

void CSeqTracker::SetFirstBlock(std::uint16_t wBlockNo) {
    m_wFirstBlockNo = wBlockNo;
    m_bOld = 0;
    // Rows already obtained keep the base they were written under, since moving it would assign
    // their prints to other blocks; a stream taking over this tracker therefore needs NewStream
    // first.
    if (m_This.m_pRows == nullptr) {
        m_This.m_wFirstBlockNo = wBlockNo;
    }
}

bool CSeqTracker::IsYoung() const {
    const int nFromFirst = BlockDistance(m_wLastBlockNo, m_wFirstBlockNo);
    // The distance is signed: 32768 blocks on it turns negative and would pass as young again but
    // for m_bOld.
    return !m_bOld && nFromFirst < kStartBlocks;
}

bool CSeqTracker::IsLatePacket(std::uint16_t wBlockNo) const {
    return !m_bFirst && !IsBlockAhead(wBlockNo, m_wLastBlockNo);
}

bool CSeqTracker::IsEarlyBlock(std::uint16_t wBlockNo) const {
    const int nFromFirst = BlockDistance(wBlockNo, m_wFirstBlockNo);
    return nFromFirst >= 0 && nFromFirst < kStartBlocks;
}

std::uint16_t CSeqTracker::Print(const std::uint8_t* pPayload, int nLen) {
    // FNV-1a over whole words: replays are byte-identical, while a new stream's units differ at
    // least in their piece timestamps. Not a defence against forgery, only a recogniser.
    std::uint64_t qwHash = 0xCBF29CE484222325ull;
    int i = 0;
    for (; i + 8 <= nLen; i += 8) {
        std::uint64_t qwWord;
        std::memcpy(&qwWord, pPayload + i, sizeof qwWord);
        qwHash = (qwHash ^ qwWord) * 0x100000001B3ull;
    }
    for (; i < nLen; ++i) {
        qwHash = (qwHash ^ pPayload[i]) * 0x100000001B3ull;
    }
    const std::uint32_t dwFold = static_cast<std::uint32_t>(qwHash ^ (qwHash >> 32));
    std::uint16_t wPrint = static_cast<std::uint16_t>(dwFold ^ (dwFold >> 16));
    // 0 and 1 are the markers, so those hashes move to 2 and 3.
    if (wPrint <= kSkipped) {
        wPrint = static_cast<std::uint16_t>(wPrint + 2);
    }
    return wPrint;
}

// The rows change owner by pointer, so m_This is cleared to leave them a single owner. If m_bOld
// is set it stays so until SetFirstBlock clears it, and Record stores nothing meanwhile.
void CSeqTracker::NewStream() {
    delete[] m_Before.m_pRows;
    m_Before = m_This;
    m_This = SPrints{};
    m_This.m_wFirstBlockNo = m_wFirstBlockNo;
}

void CSeqTracker::AdoptPrints(CSeqTracker* pFrom) {
    if (pFrom == nullptr || pFrom == this) {
        return;
    }
    delete[] m_Before.m_pRows;
    m_Before = pFrom->m_This;
    pFrom->m_This = SPrints{};
}

// Null when the rows cannot be obtained or the block is out of their range; Record then drops the
// print.
std::uint16_t* CSeqTracker::Row(std::uint16_t wBlockNo) {
    if (m_This.m_pRows == nullptr) {
        m_This.m_pRows = NewZeroArray<std::uint16_t>(static_cast<std::size_t>(kStartBlocks) *
                                                     static_cast<std::size_t>(m_nPrintK));
        if (m_This.m_pRows == nullptr) {
            return nullptr;
        }
        m_This.m_nK = m_nPrintK;
        m_This.m_wFirstBlockNo = m_wFirstBlockNo;
    }
    const int nFromFirst = BlockDistance(wBlockNo, m_This.m_wFirstBlockNo);
    if (nFromFirst < 0 || nFromFirst >= kStartBlocks) {
        return nullptr;
    }
    return m_This.m_pRows +
           static_cast<std::size_t>(nFromFirst) * static_cast<std::size_t>(m_This.m_nK);
}

void CSeqTracker::Record(std::uint16_t wBlockNo, int nIndex, std::uint16_t wPrint) {
    if (!IsEarlyBlock(wBlockNo)) {
        // Delivery has gone past the first blocks: what they left stays as it was.
        m_bOld = 1;
        return;
    }
    if (m_bOld || nIndex < 0 || nIndex >= m_nPrintK) {
        return;
    }
    if (std::uint16_t* pRow = Row(wBlockNo)) {
        pRow[nIndex] = wPrint;
    }
}

void CSeqTracker::RecordDelivered(std::uint16_t wBlockNo, int nIndex, const std::uint8_t* pPayload,
                                  int nLen) {
    // Tested here as well as in Record, so that a null payload still ends the recording and
    // nothing is hashed once it has ended.
    if (!IsEarlyBlock(wBlockNo)) {
        m_bOld = 1;
        return;
    }
    if (!m_bOld && pPayload != nullptr) {
        Record(wBlockNo, nIndex, Print(pPayload, nLen));
    }
}

void CSeqTracker::RecordSkipped(std::uint16_t wBlockNo, int nIndex) {
    Record(wBlockNo, nIndex, kSkipped);
}

CSeqTracker::EPrint CSeqTracker::Lookup(const SPrints& prints, std::uint16_t wBlockNo, int nIndex,
                                        std::uint16_t wPrint) {
    const int nFromFirst = BlockDistance(wBlockNo, prints.m_wFirstBlockNo);
    if (prints.m_pRows == nullptr || nFromFirst < 0 || nFromFirst >= kStartBlocks || nIndex < 0 ||
        nIndex >= prints.m_nK) {
        return PRINT_UNKNOWN;
    }
    const std::uint16_t wKept =
        prints
            .m_pRows[static_cast<std::size_t>(nFromFirst) * static_cast<std::size_t>(prints.m_nK) +
                     static_cast<std::size_t>(nIndex)];
    if (wKept == kUnknown) {
        return PRINT_UNKNOWN;
    }
    if (wKept == kSkipped) {
        return PRINT_SKIPPED;
    }
    return wKept == wPrint ? PRINT_SAME : PRINT_OTHER;
}

void CSeqTracker::Compare(std::uint16_t wBlockNo, int nIndex, const std::uint8_t* pPayload,
                          int nLen, EPrint* peThis, EPrint* peBefore) const {
    *peThis = PRINT_UNKNOWN;
    *peBefore = PRINT_UNKNOWN;
    if (pPayload == nullptr || (m_This.m_pRows == nullptr && m_Before.m_pRows == nullptr)) {
        return;
    }
    const std::uint16_t wPrint = Print(pPayload, nLen);
    *peThis = Lookup(m_This, wBlockNo, nIndex, wPrint);
    *peBefore = Lookup(m_Before, wBlockNo, nIndex, wPrint);
}

CSeqTracker::EPrint CSeqTracker::Compare(std::uint16_t wBlockNo, int nIndex,
                                         const std::uint8_t* pPayload, int nLen) const {
    EPrint eThis = PRINT_UNKNOWN;
    EPrint eBefore = PRINT_UNKNOWN;
    Compare(wBlockNo, nIndex, pPayload, nLen, &eThis, &eBefore);
    if (eThis == PRINT_SAME || eBefore == PRINT_SAME) {
        return PRINT_SAME;
    }
    // A packet given up in either stream may come late: nothing tells whose it is.
    if (eThis == PRINT_SKIPPED || eBefore == PRINT_SKIPPED) {
        return PRINT_SKIPPED;
    }
    // Bytes that differ only from the stream before say nothing about this one, so the answer
    // stays unknown.
    return eThis == PRINT_UNKNOWN ? PRINT_UNKNOWN : PRINT_OTHER;
}
