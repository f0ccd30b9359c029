#pragma once

#include <cstdint>

// Bounds how many messages one writer sends to the diagnostic log per second, so that a stream of
// damaged or crafted datagrams cannot flood the debugger channel: a datagram of 126 packets can
// provoke hundreds of messages, each formatted and sent while the writer's lock is held.
//
// A second is a window of 1000 ms of a 32-bit millisecond clock that opens with the first message
// after the previous window has ended. Up to the bound, messages in a window pass; the rest are
// held back, that is dropped and counted, and the first message of the next window that passes
// carries that count, for its writer to report ahead of it. With no further message the count is
// never reported. The clock is only compared by unsigned differences, so its wrap at 2^32 ms is
// seamless. A clock that goes backwards ends the window at once (the difference reads as a huge
// one), so that a limiter is never left holding messages back until the clock catches up.
//
// Not locked: the owner's own lock keeps calls apart.
class CLogLimiter {
public:
    using TickSource = std::uint32_t (*)();

    // nMaxPerSecond below 1 is taken as 1; pfnTick is read once per message.
    CLogLimiter(int nMaxPerSecond, TickSource pfnTick) noexcept;
    virtual ~CLogLimiter();
    CLogLimiter(const CLogLimiter&) = delete;
    CLogLimiter& operator=(const CLogLimiter&) = delete;

    // Decides about one message. True when it may go out; then *pnHeldBack (may be null) is the
    // number of messages held back in the window before, to be reported ahead of this one, or 0.
    // False when it is held back.
    bool Admit(int* pnHeldBack);

    static constexpr std::uint32_t kWindowMs = 1000;

private:
    int m_nMaxPerSecond;
    TickSource m_pfnTick;
    bool m_bStarted;
    std::uint32_t m_dwWindowStart;
    int m_nPassed;   // in the current window
    int m_nHeldBack; // in the current window, not yet reported
};
