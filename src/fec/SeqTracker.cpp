#include "fec/SeqTracker.h"

#include <cstring>

namespace {
constexpr std::uint32_t kUnknown = 0;
constexpr std::uint32_t kSkipped = 1;
} // namespace

CSeqTracker::CSeqTracker() noexcept : m_wLastBlockNo(0), m_bFirst(1), m_dwPrint{} {}

CSeqTracker::~CSeqTracker() = default;

void CSeqTracker::Seed(std::uint16_t wBlockNo) {
    if (!m_bFirst) {
        return;
    }
    m_bFirst = 0;
    m_wLastBlockNo = IsStartBlock(wBlockNo) ? 0xFFFF : static_cast<std::uint16_t>(wBlockNo - 1);
}

bool CSeqTracker::IsLatePacket(std::uint16_t wBlockNo) const {
    return !m_bFirst && !IsBlockAhead(wBlockNo, m_wLastBlockNo);
}

std::uint32_t CSeqTracker::Print(const std::uint8_t* pPayload, int nLen) {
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
    std::uint32_t dwPrint = static_cast<std::uint32_t>(qwHash ^ (qwHash >> 32));
    if (dwPrint <= kSkipped) {
        dwPrint += 2;
    }
    return dwPrint;
}

void CSeqTracker::RecordDelivered(std::uint16_t wBlockNo, int nIndex, const std::uint8_t* pPayload,
                                  int nLen) {
    if (IsStartBlock(wBlockNo) && nIndex >= 0 && nIndex < kMaxData && pPayload != nullptr) {
        m_dwPrint[wBlockNo][nIndex] = Print(pPayload, nLen);
    }
}

void CSeqTracker::RecordSkipped(std::uint16_t wBlockNo, int nIndex) {
    if (IsStartBlock(wBlockNo) && nIndex >= 0 && nIndex < kMaxData) {
        m_dwPrint[wBlockNo][nIndex] = kSkipped;
    }
}

CSeqTracker::EPrint CSeqTracker::Compare(std::uint16_t wBlockNo, int nIndex,
                                         const std::uint8_t* pPayload, int nLen) const {
    if (!IsStartBlock(wBlockNo) || nIndex < 0 || nIndex >= kMaxData || pPayload == nullptr) {
        return PRINT_UNKNOWN;
    }
    const std::uint32_t dwPrint = m_dwPrint[wBlockNo][nIndex];
    if (dwPrint == kUnknown) {
        return PRINT_UNKNOWN;
    }
    if (dwPrint == kSkipped) {
        return PRINT_SKIPPED;
    }
    return dwPrint == Print(pPayload, nLen) ? PRINT_SAME : PRINT_OTHER;
}
