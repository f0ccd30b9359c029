#include "fec/ReplayWindow.h"

#include "api/WireFormat.h"

#include <bit>

CReplayWindow::CReplayWindow() noexcept
    : m_qwLost(0), m_qwBursts{}, m_bAny(false), m_qwFirst(0), m_qwHighest(0),
      m_qwRun(0), m_qwBits{} {}

void CReplayWindow::Reset() {
    EndRun();
    m_bAny = false;
    m_qwHighest = 0;
    for (std::uint64_t& qwWord : m_qwBits) {
        qwWord = 0;
    }
}

std::uint64_t CReplayWindow::Extend(std::uint64_t qwWireSeq) const {
    const std::uint64_t qwWire = qwWireSeq & wire::kStreamSeqMask;
    if (!m_bAny) {
        return qwWire;
    }
    // The 48-bit difference read as signed: half the number space either way.
    const std::uint64_t qwSpan = wire::kStreamSeqMask + 1;
    const std::uint64_t qwDiff = (qwWire - m_qwHighest) & wire::kStreamSeqMask;
    if (qwDiff < qwSpan / 2) {
        return m_qwHighest + qwDiff;
    }
    const std::uint64_t qwBack = qwSpan - qwDiff;
    return qwBack > m_qwHighest ? 0 : m_qwHighest - qwBack;
}

bool CReplayWindow::IsMarked(std::uint64_t qwSeq) const {
    return ((m_qwBits[(qwSeq / 64) % (kBits / 64)] >> (qwSeq % 64)) & 1) != 0;
}

void CReplayWindow::SetMark(std::uint64_t qwSeq, bool bOn) {
    std::uint64_t& qwWord = m_qwBits[(qwSeq / 64) % (kBits / 64)];
    const std::uint64_t qwBit = std::uint64_t{1} << (qwSeq % 64);
    qwWord = bOn ? (qwWord | qwBit) : (qwWord & ~qwBit);
}

CReplayWindow::EVerdict CReplayWindow::Check(std::uint64_t qwSeq) const {
    if (!m_bAny || qwSeq > m_qwHighest) {
        return SEQ_NEW;
    }
    if (m_qwHighest - qwSeq >= static_cast<std::uint64_t>(kBits)) {
        return SEQ_TOO_OLD;
    }
    return IsMarked(qwSeq) ? SEQ_SEEN : SEQ_NEW;
}

bool CReplayWindow::Accept(std::uint64_t qwSeq) {
    if (!m_bAny) {
        m_bAny = true;
        m_qwFirst = qwSeq;
        m_qwHighest = qwSeq;
        for (std::uint64_t& qwWord : m_qwBits) {
            qwWord = 0;
        }
        SetMark(qwSeq, true);
        return true;
    }
    if (qwSeq <= m_qwHighest) {
        SetMark(qwSeq, true);
        if (qwSeq < m_qwFirst) {
            m_qwFirst = qwSeq;
        }
        return false;
    }
    // The numbers the bitmap moves past leave it, oldest first; what lies between the old highest
    // and the new one enters unmarked. A jump longer than the bitmap loses every number that
    // never entered it.
    const std::uint64_t qwStep = qwSeq - m_qwHighest;
    const std::uint64_t qwBits = static_cast<std::uint64_t>(kBits);
    const std::uint64_t qwLeaving = qwStep < qwBits ? qwStep : qwBits;
    const std::uint64_t qwOldest = m_qwHighest + 1 - qwBits; // wraps when young: see Leave
    for (std::uint64_t i = 0; i < qwLeaving; ++i) {
        Leave(qwOldest + i);
    }
    if (qwStep > qwBits) {
        LoseRun(qwStep - qwBits);
    }
    for (std::uint64_t i = 0; i < qwLeaving; ++i) {
        SetMark(m_qwHighest + 1 + i + (qwStep > qwBits ? qwStep - qwBits : 0), false);
    }
    m_qwHighest = qwSeq;
    SetMark(qwSeq, true);
    return true;
}

void CReplayWindow::Leave(std::uint64_t qwSeq) {
    // Numbers before the first one seen were never this receiver's to lose (a number "below 0"
    // wraps far above the highest).
    if (qwSeq > m_qwHighest || qwSeq < m_qwFirst) {
        return;
    }
    if (IsMarked(qwSeq)) {
        EndRun();
    } else {
        LoseRun(1);
    }
}

void CReplayWindow::LoseRun(std::uint64_t qwCount) {
    m_qwLost += qwCount;
    m_qwRun += qwCount;
}

void CReplayWindow::EndRun() {
    if (m_qwRun == 0) {
        return;
    }
    const int nClass =
        m_qwRun >= 65 ? kBurstClasses - 1 : static_cast<int>(std::bit_width(m_qwRun - 1));
    ++m_qwBursts[nClass];
    m_qwRun = 0;
}

void CReplayWindow::Finish() {
    if (!m_bAny) {
        return;
    }
    const std::uint64_t qwBits = static_cast<std::uint64_t>(kBits);
    std::uint64_t qwFrom = m_qwHighest + 1 >= qwBits ? m_qwHighest + 1 - qwBits : 0;
    qwFrom = qwFrom > m_qwFirst ? qwFrom : m_qwFirst;
    for (std::uint64_t qwSeq = qwFrom; qwSeq < m_qwHighest; ++qwSeq) {
        Leave(qwSeq);
    }
    EndRun();
    m_bAny = false;
}
