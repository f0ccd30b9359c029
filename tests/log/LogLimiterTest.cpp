#include "log/LogLimiter.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

std::uint32_t g_now = 0;
std::uint32_t FakeTick() {
    return g_now;
}

constexpr int kHeld = -1;

struct Case {
    const char* name;
    int bound;
    std::vector<std::uint32_t> times; // clock reading of each message, in order
    // Per message: kHeld, or the held-back count that comes with a message that passes.
    std::vector<int> expected;
};

TEST(LogLimiter, MessagesPerWindowAndTheHeldBackCount) {
    const std::uint32_t kLate = 0xFFFFFE0Cu; // 500 ms before the clock wraps
    const Case cases[] = {
        {"under the bound", 3, {0, 10, 20}, {0, 0, 0}},
        {"at the bound, and the next one in the same second",
         3,
         {0, 1, 999, 999},
         {0, 0, 0, kHeld}},
        {"over: the count comes with the next second's first message",
         2,
         {7, 8, 9, 10, 1006, 1007, 1008},
         {0, 0, kHeld, kHeld, kHeld, 3, 0}},
        {"second rollover with nothing held", 2, {0, 1, 1000, 1001, 1002}, {0, 0, 0, 0, kHeld}},
        {"the window opens with its first message, not on a grid",
         1,
         {500, 1400, 1499, 1500, 2499, 2500},
         {0, kHeld, kHeld, 2, kHeld, 1}},
        {"a long silence: only the window before is reported",
         1,
         {0, 5, 100000, 100001, 100002},
         {0, kHeld, 1, kHeld, kHeld}},
        {"clock wrap at 2^32 ms",
         2,
         {kLate, kLate + 1, 0x00000000u, 0x000001F3u, 0x000001F4u, 0x000001F5u},
         {0, 0, kHeld, kHeld, 2, 0}},
        {"clock going backwards ends the window",
         1,
         {5000, 5001, 4000, 4001, 5000, 5001},
         {0, kHeld, 1, kHeld, 1, kHeld}},
        {"a bound below 1 is taken as 1", 0, {0, 1, 1000}, {0, kHeld, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(c.times.size(), c.expected.size());
        CLogLimiter limiter(c.bound, &FakeTick);
        std::vector<int> got;
        for (std::uint32_t t : c.times) {
            g_now = t;
            int held = -7;
            const bool admitted = limiter.Admit(&held);
            if (!admitted) {
                EXPECT_EQ(held, 0) << "a held message reports nothing";
            }
            got.push_back(admitted ? held : kHeld);
        }
        EXPECT_EQ(got, c.expected);
    }
}

// Every second of a long run with a steady flood passes exactly the bound and reports the rest of
// the second before; a null count pointer is allowed.
TEST(LogLimiter, SteadyFloodOverManySecondsIncludingTheWrap) {
    constexpr int kBound = 32;
    constexpr int kPerSecond = 378; // three per 126-packet datagram at one datagram per second
    CLogLimiter limiter(kBound, &FakeTick);
    const std::uint32_t start = 0xFFFFFFFFu - 2500; // the clock wraps in the third second
    for (int s = 0; s < 6; ++s) {
        SCOPED_TRACE(testing::Message() << "second " << s);
        int passed = 0;
        int reported = 0;
        for (int i = 0; i < kPerSecond; ++i) {
            g_now = start + static_cast<std::uint32_t>(s * 1000 + i * 1000 / kPerSecond);
            int held = 0;
            if (limiter.Admit(i % 2 == 0 ? &held : nullptr)) {
                ++passed;
                reported += held;
            }
        }
        EXPECT_EQ(passed, kBound);
        EXPECT_EQ(reported, s == 0 ? 0 : kPerSecond - kBound);
    }
}

} // namespace
