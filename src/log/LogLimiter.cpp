#include "log/LogLimiter.h"

#include <climits>

CLogLimiter::CLogLimiter(int nMaxPerSecond, TickSource pfnTick) noexcept
    : m_nMaxPerSecond(nMaxPerSecond < 1 ? 1 : nMaxPerSecond), m_pfnTick(pfnTick), m_bStarted(false),
      m_dwWindowStart(0), m_nPassed(0), m_nHeldBack(0) {}

CLogLimiter::~CLogLimiter() {}

bool CLogLimiter::Admit(int* pnHeldBack) {
    if (pnHeldBack != nullptr) {
        *pnHeldBack = 0;
    }
    const std::uint32_t dwNow = m_pfnTick != nullptr ? m_pfnTick() : 0;
    if (!m_bStarted || dwNow - m_dwWindowStart >= kWindowMs) {
        // A new window; the first message of a window always passes, so the count is that of the
        // window just ended.
        if (pnHeldBack != nullptr) {
            *pnHeldBack = m_nHeldBack;
        }
        m_bStarted = true;
        m_dwWindowStart = dwNow;
        m_nPassed = 1;
        m_nHeldBack = 0;
        return true;
    }
    if (m_nPassed < m_nMaxPerSecond) {
        ++m_nPassed;
        return true;
    }
    // A clock that stands still keeps one window open for ever.
    if (m_nHeldBack < INT_MAX) {
        ++m_nHeldBack;
    }
    return false;
}
