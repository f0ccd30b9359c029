#pragma once

#include <cstdint>

// The receiver's clock as its owner read it for one call, and the latency bound in force then (0:
// none). Handed down to where time acts, so that nothing below the owner keeps a clock or a bound
// of its own; without a bound the clock is never read and m_dwNow means nothing.
struct SRecvTime {
    std::uint32_t m_dwNow = 0;
    std::uint32_t m_dwBound = 0;
};
