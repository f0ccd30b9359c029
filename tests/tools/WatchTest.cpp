// The warnings of long-running commands, on a clock the test sets: a link whose every datagram is
// refused is said within kRefusedLinkAfter, and a peer that refuses at once.
#include "watches.h"

#include <gtest/gtest.h>

namespace {

using wyv::AuthenticityWatch;
using wyv::RefusalWatch;
using wyv::Warning;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

struct Step {
    int at_ms;
    std::uint64_t datagrams;
    std::uint64_t refused;
    Warning expected;
};

void Replay(const char* name, const std::vector<Step>& steps) {
    SCOPED_TRACE(name);
    AuthenticityWatch watch;
    const auto t0 = Clock::now();
    for (const Step& s : steps) {
        SCOPED_TRACE(s.at_ms);
        EXPECT_EQ(watch.Update(t0 + milliseconds(s.at_ms), s.datagrams, s.refused), s.expected);
    }
}

constexpr int kAfter = static_cast<int>(milliseconds(wyv::kRefusedLinkAfter).count());
constexpr int kAgain = static_cast<int>(milliseconds(wyv::kWarnAgainAfter).count());

TEST(AuthenticityWatch, EveryDatagramRefusedIsSaidOnceItLasts) {
    // A wrong key: every datagram refused from the first.
    Replay("a wrong key", {{0, 0, 0, Warning::none},
                           {100, 50, 50, Warning::none},
                           {kAfter, 1000, 1000, Warning::none},
                           {kAfter + 100, 1050, 1050, Warning::started},
                           {kAfter + 1000, 1500, 1500, Warning::none},
                           {kAfter + 100 + kAgain, 9000, 9000, Warning::lasting},
                           // The right key at last: datagrams pass again.
                           {kAfter + 200 + kAgain, 9100, 9050, Warning::ended},
                           {kAfter + 300 + kAgain, 9200, 9050, Warning::none}});
    // A good stream with some stray traffic refused among it never warns.
    Replay("strays among a good stream", {{0, 10, 1, Warning::none},
                                          {kAfter, 500, 3, Warning::none},
                                          {2 * kAfter, 1000, 7, Warning::none},
                                          {3 * kAfter, 1500, 9, Warning::none}});
    // A burst of refused traffic that stops is not a refused link.
    Replay("a burst that stops", {{0, 100, 0, Warning::none},
                                  {100, 150, 50, Warning::none},
                                  {100 + kAfter, 150, 50, Warning::none},
                                  {200 + kAfter, 150, 50, Warning::none},
                                  // New refusals after the quiet spell start a fresh count.
                                  {300 + kAfter, 160, 60, Warning::none},
                                  {300 + 2 * kAfter, 170, 70, Warning::started}});
    // No datagrams at all is silence, not refusal.
    Replay("silence", {{0, 0, 0, Warning::none}, {10 * kAfter, 0, 0, Warning::none}});
}

TEST(AuthenticityWatch, CountsWhatWasRefusedInARow) {
    AuthenticityWatch watch;
    const auto t0 = Clock::now();
    watch.Update(t0, 100, 0);
    watch.Update(t0 + milliseconds(10), 130, 30);
    EXPECT_EQ(watch.Update(t0 + milliseconds(10 + kAfter), 170, 70), Warning::started);
    EXPECT_EQ(watch.RefusedInARow(), 70u);
    EXPECT_EQ(watch.RefusedFor(t0 + milliseconds(10 + kAfter)), wyv::kRefusedLinkAfter);
}

TEST(RefusalWatch, APortThatRefusesIsSaidAtOnceAndWhenItTakesAgain) {
    RefusalWatch watch;
    const auto t0 = Clock::now();
    EXPECT_EQ(watch.Update(t0, 0), Warning::none);
    EXPECT_EQ(watch.Update(t0 + milliseconds(10), 1), Warning::started);
    EXPECT_EQ(watch.Update(t0 + milliseconds(500), 40), Warning::none);
    EXPECT_EQ(watch.Update(t0 + milliseconds(10 + kAgain), 90), Warning::lasting);
    EXPECT_EQ(watch.Update(t0 + milliseconds(10 + kAgain + kAfter / 2), 90), Warning::none);
    EXPECT_EQ(watch.Update(t0 + milliseconds(10 + kAgain + kAfter), 90), Warning::ended);
    EXPECT_EQ(watch.Update(t0 + milliseconds(20 + kAgain + kAfter), 90), Warning::none);
    EXPECT_EQ(watch.Update(t0 + milliseconds(30 + kAgain + kAfter), 91), Warning::started);
}

} // namespace
