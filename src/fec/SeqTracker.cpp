#include "fec/SeqTracker.h"

#include "platform/Alloc.h"

#include <cstring>

namespace {
constexpr std::uint16_t kUnknown = 0;
constexpr std::uint16_t kSkipped = 1;
} // namespace

CSeqTracker::CSeqTracker() noexcept
    : m_wLastBlockNo(0), m_bFirst(1), m_wFirstBlockNo(0), m_bOld(0), m_wPass(0), m_wPrintPass{},
      m_nPrintK(kMaxFecData), m_pPrints(nullptr) {}

CSeqTracker::~CSeqTracker() {
    delete[] m_pPrints;
}

void CSeqTracker::SetDataCount(int nK) {
    if (m_pPrints == nullptr && nK > 0 && nK <= kMaxFecData) {
        m_nPrintK = nK;
    }
}

void CSeqTracker::Seed(std::uint16_t wBlockNo) {
    if (!m_bFirst) {
        return;
    }
    m_bFirst = 0;
    m_wLastBlockNo = IsStartBlock(wBlockNo) ? 0xFFFF : static_cast<std::uint16_t>(wBlockNo - 1);
    SetFirstBlock(static_cast<std::uint16_t>(m_wLastBlockNo + 1));
}

void CSeqTracker::SetFirstBlock(std::uint16_t wBlockNo) {
    m_wFirstBlockNo = wBlockNo;
    m_bOld = 0;
}

bool CSeqTracker::IsYoung() const {
    const int nFromFirst = BlockDistance(m_wLastBlockNo, m_wFirstBlockNo);
    return !m_bOld && nFromFirst < kPrintBlocks;
}

bool CSeqTracker::IsLatePacket(std::uint16_t wBlockNo) const {
    return !m_bFirst && !IsBlockAhead(wBlockNo, m_wLastBlockNo);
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
    if (wPrint <= kSkipped) {
        wPrint = static_cast<std::uint16_t>(wPrint + 2);
    }
    return wPrint;
}

void CSeqTracker::NewStream() {
    ++m_wPass;
}

std::uint16_t* CSeqTracker::PrintsOf(std::uint16_t wBlockNo) {
    if (m_pPrints == nullptr) {
        m_pPrints =
            NewZeroArray<std::uint16_t>(2 * kPrintBlocks * static_cast<std::size_t>(m_nPrintK));
        if (m_pPrints == nullptr) {
            return nullptr;
        }
    }
    // The first print of a block in a new stream keeps the last stream's, whose late copies
    // may still come.
    const std::size_t nRow = static_cast<std::size_t>(m_nPrintK) * sizeof(std::uint16_t);
    if (m_wPrintPass[wBlockNo] != m_wPass) {
        std::memcpy(PrintRow(wBlockNo, true), PrintRow(wBlockNo, false), nRow);
        std::memset(PrintRow(wBlockNo, false), 0, nRow);
        m_wPrintPass[wBlockNo] = m_wPass;
    }
    return PrintRow(wBlockNo, false);
}

void CSeqTracker::RecordDelivered(std::uint16_t wBlockNo, int nIndex, const std::uint8_t* pPayload,
                                  int nLen) {
    if (BlockDistance(wBlockNo, m_wFirstBlockNo) >= kPrintBlocks) {
        m_bOld = 1;
    }
    if (!m_bOld && IsPrintedBlock(wBlockNo) && nIndex >= 0 && nIndex < m_nPrintK &&
        pPayload != nullptr) {
        if (std::uint16_t* pRow = PrintsOf(wBlockNo)) {
            pRow[nIndex] = Print(pPayload, nLen);
        }
    }
}

void CSeqTracker::RecordSkipped(std::uint16_t wBlockNo, int nIndex) {
    if (BlockDistance(wBlockNo, m_wFirstBlockNo) >= kPrintBlocks) {
        m_bOld = 1;
    }
    if (!m_bOld && IsPrintedBlock(wBlockNo) && nIndex >= 0 && nIndex < m_nPrintK) {
        if (std::uint16_t* pRow = PrintsOf(wBlockNo)) {
            pRow[nIndex] = kSkipped;
        }
    }
}

CSeqTracker::EPrint CSeqTracker::Compare(std::uint16_t wBlockNo, int nIndex,
                                         const std::uint8_t* pPayload, int nLen) const {
    if (!IsPrintedBlock(wBlockNo) || nIndex < 0 || nIndex >= m_nPrintK || pPayload == nullptr ||
        m_pPrints == nullptr) {
        return PRINT_UNKNOWN;
    }
    const std::uint16_t wPrint = PrintRow(wBlockNo, false)[nIndex];
    const std::uint16_t wOld = PrintRow(wBlockNo, true)[nIndex];
    const std::uint16_t wNew = Print(pPayload, nLen);
    if (wNew == wPrint || wNew == wOld) {
        return PRINT_SAME;
    }
    // A packet given up in either stream may come late: nothing tells whose it is.
    if (wPrint == kSkipped || wOld == kSkipped) {
        return PRINT_SKIPPED;
    }
    return wPrint == kUnknown ? PRINT_UNKNOWN : PRINT_OTHER;
}
