#include "fec/SeqTracker.h"

namespace {
constexpr int kMaxLateRun = 8;
}

CSeqTracker::CSeqTracker() noexcept : m_wLastBlockNo(0), m_bFirst(1), m_nLateCount(0) {}

CSeqTracker::~CSeqTracker() = default;

bool CSeqTracker::IsLatePacket(std::uint16_t wBlockNo) {
    if (m_bFirst) {
        m_bFirst = 0;
        m_wLastBlockNo = static_cast<std::uint16_t>(wBlockNo - 1);
    }
    if (IsBlockAhead(wBlockNo, m_wLastBlockNo)) {
        m_nLateCount = 0;
        return false;
    }
    if (++m_nLateCount > kMaxLateRun) {
        m_nLateCount = 0;
        return false;
    }
    return true;
}
