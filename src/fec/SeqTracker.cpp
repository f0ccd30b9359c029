#include "fec/SeqTracker.h"

#include <cstring>

namespace {
constexpr std::uint32_t kUnknown = 0;
constexpr std::uint32_t kSkipped = 1;
} // namespace

CSeqTracker::CSeqTracker() noexcept
    : m_wLastBlockNo(0), m_bFirst(1), m_wFirstBlockNo(0), m_bOld(0),
      m_wPass(0), m_wPrintPass{}, m_dwPrint{}, m_dwOldPrint{} {}

CSeqTracker::~CSeqTracker() = default;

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

void CSeqTracker::NewStream() {
    ++m_wPass;
}

std::uint32_t* CSeqTracker::PrintsOf(std::uint16_t wBlockNo) {
    // The first print of a block in a new stream keeps the last stream's, whose late copies
    // may still come.
    if (m_wPrintPass[wBlockNo] != m_wPass) {
        std::memcpy(m_dwOldPrint[wBlockNo], m_dwPrint[wBlockNo], sizeof m_dwPrint[wBlockNo]);
        std::memset(m_dwPrint[wBlockNo], 0, sizeof m_dwPrint[wBlockNo]);
        m_wPrintPass[wBlockNo] = m_wPass;
    }
    return m_dwPrint[wBlockNo];
}

void CSeqTracker::RecordDelivered(std::uint16_t wBlockNo, int nIndex, const std::uint8_t* pPayload,
                                  int nLen) {
    if (BlockDistance(wBlockNo, m_wFirstBlockNo) >= kPrintBlocks) {
        m_bOld = 1;
    }
    if (!m_bOld && IsPrintedBlock(wBlockNo) && nIndex >= 0 && nIndex < kMaxFecData &&
        pPayload != nullptr) {
        PrintsOf(wBlockNo)[nIndex] = Print(pPayload, nLen);
    }
}

void CSeqTracker::RecordSkipped(std::uint16_t wBlockNo, int nIndex) {
    if (BlockDistance(wBlockNo, m_wFirstBlockNo) >= kPrintBlocks) {
        m_bOld = 1;
    }
    if (!m_bOld && IsPrintedBlock(wBlockNo) && nIndex >= 0 && nIndex < kMaxFecData) {
        PrintsOf(wBlockNo)[nIndex] = kSkipped;
    }
}

CSeqTracker::EPrint CSeqTracker::Compare(std::uint16_t wBlockNo, int nIndex,
                                         const std::uint8_t* pPayload, int nLen) const {
    if (!IsPrintedBlock(wBlockNo) || nIndex < 0 || nIndex >= kMaxFecData || pPayload == nullptr) {
        return PRINT_UNKNOWN;
    }
    const std::uint32_t dwPrint = m_dwPrint[wBlockNo][nIndex];
    const std::uint32_t dwNew = Print(pPayload, nLen);
    if (dwNew == dwPrint || dwNew == m_dwOldPrint[wBlockNo][nIndex]) {
        return PRINT_SAME;
    }
    // A packet given up in either stream may come late: nothing tells whose it is.
    if (dwPrint == kSkipped || m_dwOldPrint[wBlockNo][nIndex] == kSkipped) {
        return PRINT_SKIPPED;
    }
    return dwPrint == kUnknown ? PRINT_UNKNOWN : PRINT_OTHER;
}
