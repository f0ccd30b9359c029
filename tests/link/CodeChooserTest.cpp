// The choice of code: its rule case by case, and as a property over many reports, checked against
// the predictions of every code the limits admit.

#include "TestSeed.h"

#include <wyvelle/wyvelle.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <random>

namespace {

// A report of a Gilbert channel's expected counts over `received` datagrams.
FecLinkReport ChannelReport(double loss, double mean_run, std::uint64_t received = 100000) {
    FecLinkReport r{};
    r.dwSize = sizeof r;
    r.dwIntervalMs = 1000;
    r.qwDatagrams = received;
    r.qwLost = static_cast<std::uint64_t>(std::llround(received * loss / (1 - loss)));
    r.qwBursts1 = static_cast<std::uint64_t>(std::llround(r.qwLost / mean_run));
    return r;
}

FecCodeLimits Limits(double target, double max_overhead, int max_depth = 1) {
    FecCodeLimits l{};
    l.dwSize = sizeof l;
    l.dTarget = target;
    l.dMaxOverhead = max_overhead;
    l.nMaxDepth = max_depth;
    l.dUnitsPerFrame = 1;
    return l;
}

FecCodeChoice Choice(const FecLinkReport& report, const FecCodeLimits& limits) {
    FecCodeChoice c{};
    c.dwSize = sizeof c;
    EXPECT_EQ(FecChooseCode(&report, &limits, &c), 1);
    return c;
}

FecLossPrediction Predicted(const FecCodeChoice& c, const FecCodeLimits& l, int k, int m, int d) {
    FecLinkModel model{};
    model.dwSize = sizeof model;
    model.dP = c.dP;
    model.dR = c.dR;
    model.dBadLoss = 1;
    FecLossPrediction p{};
    p.dwSize = sizeof p;
    EXPECT_EQ(FecPredictLoss(&model, k, m, d, l.dUnitsPerFrame, &p), 1);
    return p;
}

TEST(CodeChooser, FollowsTheRuleCaseByCase) {
    struct Case {
        const char* what;
        FecLinkReport report;
        FecCodeLimits limits;
        int k, m, depth, meets;
    };
    FecCodeLimits tight_bound = Limits(0.01, 1.0);
    tight_bound.dwLatencyMs = 50;
    tight_bound.dPacketsPerSecond = 100; // 5 packets within the bound
    FecCodeLimits costly = Limits(0.01, 1.0);
    costly.dBaseOverhead = 0.2;
    costly.dMaxOverhead = 0.2 + 0.01; // below any parity
    const Case cases[] = {
        // Nothing lost: the cheapest codes tie within half a point; of those, the shortest.
        {"no loss", ChannelReport(0, 1), Limits(0.01, 1.0), 28, 1, 1, 1},
        // The latency bound leaves room for 5 packets: a block's data and the next block's
        // first m data packets, which carry its parity.
        {"bound", ChannelReport(0.02, 1), tight_bound, 4, 1, 1, 1},
        // A target no code within the overhead meets: the one that loses least.
        {"out of reach", ChannelReport(0.3, 1), Limits(1e-6, 0.25), 4, 1, 1, 0},
        // An overhead limit below any parity: the cheapest code there is, whatever it meets.
        {"overhead", ChannelReport(0.05, 2), costly, 32, 1, 1, 0},
        {"overhead, lossless", ChannelReport(0, 1), costly, 32, 1, 1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FecCodeChoice got = Choice(c.report, c.limits);
        EXPECT_EQ(got.nDataNum, c.k);
        EXPECT_EQ(got.nParityNum, c.m);
        EXPECT_EQ(got.nDepth, c.depth);
        EXPECT_EQ(got.nMeetsTarget, c.meets);
    }
}

// Bursts want depth: on 3% lost in runs of 3.3 datagrams, with depth allowed, the choice meets a
// target no code at depth 1 meets within the same overhead.
TEST(CodeChooser, DepthBuysWhatParityCannot) {
    const FecLinkReport bursts = ChannelReport(0.0313, 1 / 0.3);
    const FecCodeChoice flat = Choice(bursts, Limits(0.0005, 0.5, 1));
    const FecCodeChoice deep = Choice(bursts, Limits(0.0005, 0.5, 8));
    EXPECT_EQ(flat.nMeetsTarget, 0);
    EXPECT_EQ(deep.nMeetsTarget, 1);
    EXPECT_GT(deep.nDepth, 1);
    EXPECT_LE(deep.dOverhead, 0.5);
    EXPECT_NEAR(deep.dR, 0.3, 0.01);
}

// Over random reports and limits: the choice is a candidate; it meets the target exactly when
// some candidate does; then no candidate that meets it is cheaper by more than the tie, and none
// within the tie loses less.
TEST(CodeChooser, NoAdmittedCodeBeatsTheChoice) {
    std::mt19937_64 rng(TestSeed(2501));
    std::uniform_real_distribution<double> u(0.0, 1.0);
    for (int round = 0; round < 30; ++round) {
        const FecLinkReport report = ChannelReport(0.2 * u(rng) * u(rng), 1 + 6 * u(rng), 5000);
        FecCodeLimits limits = Limits(std::pow(10.0, -1 - 3 * u(rng)), 0.1 + u(rng), 1 + round % 4);
        limits.dBaseOverhead = 0.1 * u(rng);
        limits.dUnitsPerFrame = 1 + 10 * u(rng);
        limits.nMaxDataNum = 4 + static_cast<int>(28 * u(rng));
        limits.dwLatencyMs = round % 3 == 0 ? 0 : 20 + static_cast<std::uint32_t>(80 * u(rng));
        limits.dPacketsPerSecond = 200 + 800 * u(rng);
        SCOPED_TRACE(testing::Message() << "round " << round);
        const FecCodeChoice c = Choice(report, limits);
        const double fillable = limits.dPacketsPerSecond * limits.dwLatencyMs / 1000.0;
        const auto overhead = [&](int k, int m) {
            return (1 + limits.dBaseOverhead) * (1 + static_cast<double>(m) / k) - 1;
        };
        ASSERT_LE(c.nDataNum, limits.nMaxDataNum);
        ASSERT_LE(c.nParityNum, c.nDataNum);
        ASSERT_LE(c.nDepth, limits.nMaxDepth);
        EXPECT_NEAR(c.dOverhead, overhead(c.nDataNum, c.nParityNum), 1e-12);
        const FecLossPrediction own = Predicted(c, limits, c.nDataNum, c.nParityNum, c.nDepth);
        EXPECT_DOUBLE_EQ(own.dFrameLoss, c.dFrameLoss);
        EXPECT_EQ(c.nMeetsTarget, c.dFrameLoss <= limits.dTarget ? 1 : 0);
        bool any_meets = false, any = false;
        for (int d = 1; d <= limits.nMaxDepth; ++d) {
            for (int k = 1; k <= limits.nMaxDataNum; ++k) {
                // A block's first packet waits for its data and the next blocks' first m data
                // packets, which carry its parity.
                const auto fits = [&](int m) {
                    return limits.dwLatencyMs == 0 || (k + m) * d <= fillable ||
                           (k == 1 && m == 1 && d == 1);
                };
                for (int m = 1; m <= k && fits(m) && overhead(k, m) <= limits.dMaxOverhead; ++m) {
                    const FecLossPrediction p = Predicted(c, limits, k, m, d);
                    const bool meets = p.dFrameLoss <= limits.dTarget;
                    any_meets = any_meets || meets;
                    any = true;
                    if (c.nMeetsTarget && meets) {
                        EXPECT_GE(overhead(k, m), c.dOverhead - 0.005 - 1e-12)
                            << k << ":" << m << " D " << d;
                        if (overhead(k, m) <= c.dOverhead + 1e-12) {
                            EXPECT_GE(p.dFrameLoss, c.dFrameLoss) << k << ":" << m << " D " << d;
                        }
                    }
                    if (!c.nMeetsTarget) {
                        EXPECT_GE(p.dFrameLoss, c.dFrameLoss) << k << ":" << m << " D " << d;
                    }
                }
            }
        }
        if (any) {
            EXPECT_EQ(any_meets, c.nMeetsTarget == 1);
            EXPECT_LE(c.dOverhead, limits.dMaxOverhead);
        } else {
            // No code keeps within the overhead: the cheapest the bound admits.
            EXPECT_EQ(c.nParityNum, 1);
            EXPECT_EQ(c.nDepth, 1);
            EXPECT_TRUE(c.nDataNum == limits.nMaxDataNum || c.nDataNum + 2 > fillable);
        }
    }
}

TEST(CodeChooser, RefusesLimitsOutOfRangeAndWritesOnlyWhatFits) {
    const FecLinkReport report = ChannelReport(0.03, 2);
    FecCodeChoice c{};
    c.dwSize = sizeof c;
    const FecCodeLimits bad[] = {Limits(-0.1, 1), Limits(1.5, 1), Limits(0.01, -1),
                                 Limits(0.01, 1, 9), Limits(0.01, 1, -1)};
    for (const FecCodeLimits& l : bad) {
        EXPECT_EQ(FecChooseCode(&report, &l, &c), 0);
    }
    FecCodeLimits nan_units = Limits(0.01, 1);
    nan_units.dUnitsPerFrame = std::nan("");
    EXPECT_EQ(FecChooseCode(&report, &nan_units, &c), 0);
    FecLinkReport empty = report;
    empty.qwDatagrams = 0;
    EXPECT_EQ(FecChooseCode(&empty, nullptr, &c), 0);
    EXPECT_EQ(c.nDataNum, 0);

    // Limits that end before nMaxDepth leave it at its default, depth 1; a choice that ends
    // before dP gets the code and nothing after.
    FecCodeLimits older = Limits(0.001, 0.5, 8);
    older.dwSize = offsetof(FecCodeLimits, nMaxDepth);
    FecCodeChoice shorter{};
    shorter.dwSize = offsetof(FecCodeChoice, dP);
    shorter.dP = -1;
    const FecLinkReport bursts = ChannelReport(0.0313, 1 / 0.3);
    EXPECT_EQ(FecChooseCode(&bursts, &older, &shorter), 1);
    EXPECT_EQ(shorter.nDepth, 1);
    EXPECT_GT(shorter.nDataNum, 0);
    EXPECT_EQ(shorter.dP, -1);

    // A size that ends inside a double takes none of it: a target no check would pass stays
    // unread, and half of dP stays unwritten.
    FecCodeLimits cut = Limits(-5, 1);
    cut.dwSize = offsetof(FecCodeLimits, dTarget) + 4;
    FecCodeChoice half{};
    half.dwSize = offsetof(FecCodeChoice, dP) + 4;
    half.dP = -1;
    EXPECT_EQ(FecChooseCode(&bursts, &cut, &half), 1);
    EXPECT_GT(half.nDataNum, 0);
    EXPECT_EQ(half.dP, -1);
}

} // namespace
