// The loss model's figures against exact binomial sums (uniform loss is the model's special
// case) and against a Monte Carlo run of the channel and the block layout, written here apart
// from the model's own recursion; and the fit against reports of known shape.

#include "TestSeed.h"

#include <wyvelle/wyvelle.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <vector>

namespace {

FecLinkModel Model(double p, double r, double bad = 1.0, double good = 0.0) {
    FecLinkModel m{};
    m.dwSize = sizeof m;
    m.dP = p;
    m.dR = r;
    m.dBadLoss = bad;
    m.dGoodLoss = good;
    return m;
}

FecLossPrediction Predict(const FecLinkModel& m, int k, int parity, int depth, double units = 1.0) {
    FecLossPrediction p{};
    p.dwSize = sizeof p;
    EXPECT_EQ(FecPredictLoss(&m, k, parity, depth, units, &p), 1);
    return p;
}

double Choose(int n, int j) {
    double c = 1;
    for (int i = 1; i <= j; ++i) {
        c = c * (n - j + i) / i;
    }
    return c;
}

// Uniform loss q is the model with p = q and r = 1 - q; its packets are independent at any depth,
// so a block fails with the binomial tail, and a data packet is lost when it and more than m - 1
// of the other n - 1 packets are.
TEST(LinkModel, UniformLossIsTheBinomialAtEveryDepth) {
    const struct {
        int k, m;
        double q;
    } cases[] = {{8, 4, 0.03}, {4, 1, 0.2}, {32, 32, 0.5}, {1, 1, 0.1}, {16, 3, 0.001}};
    for (const auto& c : cases) {
        const int n = c.k + c.m;
        double fail = 0, others = 0;
        for (int j = c.m + 1; j <= n; ++j) {
            fail += Choose(n, j) * std::pow(c.q, j) * std::pow(1 - c.q, n - j);
        }
        for (int j = c.m; j <= n - 1; ++j) {
            others += Choose(n - 1, j) * std::pow(c.q, j) * std::pow(1 - c.q, n - 1 - j);
        }
        for (int depth : {1, 3, 8}) {
            const FecLossPrediction p = Predict(Model(c.q, 1 - c.q), c.k, c.m, depth);
            SCOPED_TRACE(testing::Message() << c.k << ":" << c.m << " q " << c.q << " D " << depth);
            EXPECT_NEAR(p.dLinkLoss, c.q, 1e-12);
            EXPECT_NEAR(p.dBlockFailure, fail, 1e-12 + 1e-9 * fail);
            EXPECT_NEAR(p.dPacketLoss, c.q * others, 1e-12 + 1e-9 * c.q * others);
        }
    }
}

// The channel and the encoder's layout, simulated: groups of D blocks, data packet j of a group
// going to block j mod D, and the group's parity riding in the same order with the next group's
// first D * m datagrams (so that every block's packets lie D datagrams apart, as the model has
// it). Frames of s units run through the data packets in order.
struct Simulated {
    double block_failure = 0, packet_loss = 0, frame_loss = 0;
};

Simulated Simulate(const FecLinkModel& model, int k, int m, int depth, int units, int groups,
                   std::uint64_t seed) {
    std::mt19937_64 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    bool bad = u(rng) < model.dP / (model.dP + model.dR);
    auto lose = [&] {
        const bool lost = u(rng) < (bad ? model.dBadLoss : model.dGoodLoss);
        bad = bad ? !(u(rng) < model.dR) : u(rng) < model.dP;
        return lost;
    };
    const int n = k + m;
    std::vector<char> lost(static_cast<std::size_t>(groups + 1) * depth * n);
    auto at = [&](int g, int b, int i) -> char& {
        return lost[(static_cast<std::size_t>(g) * depth + b) * n + i];
    };
    for (int g = 0; g <= groups; ++g) {
        for (int j = 0; j < depth * k; ++j) {
            const bool l = lose();
            at(g, j % depth, j / depth) = l;
            if (g > 0 && j < depth * m) {
                at(g - 1, j % depth, k + j / depth) = l; // the same datagram
            }
        }
        // With m > k the parity the next group's data cannot carry travels alone after it.
        for (int j = depth * k; j < depth * m; ++j) {
            const bool l = lose();
            if (g > 0) {
                at(g - 1, j % depth, k + j / depth) = l;
            }
        }
    }
    std::vector<char> gone; // data packets in the order sent
    std::uint64_t failed = 0, lost_data = 0;
    for (int g = 0; g < groups; ++g) {
        std::vector<int> count(depth);
        for (int b = 0; b < depth; ++b) {
            for (int i = 0; i < n; ++i) {
                count[b] += at(g, b, i);
            }
            failed += count[b] > m;
        }
        for (int j = 0; j < depth * k; ++j) {
            const int b = j % depth;
            const bool g_lost = at(g, b, j / depth) && count[b] > m;
            gone.push_back(g_lost);
            lost_data += g_lost;
        }
    }
    std::uint64_t frames = 0, frames_lost = 0;
    for (std::size_t f = 0; f + units <= gone.size(); f += units) {
        bool any = false;
        for (int i = 0; i < units; ++i) {
            any = any || gone[f + i];
        }
        ++frames;
        frames_lost += any;
    }
    Simulated s;
    s.block_failure = static_cast<double>(failed) / (static_cast<double>(groups) * depth);
    s.packet_loss = static_cast<double>(lost_data) / static_cast<double>(gone.size());
    s.frame_loss = static_cast<double>(frames_lost) / static_cast<double>(frames);
    return s;
}

// Bursts at depth 1 and spread over up to 8 blocks, the model's exact figures against a run of
// the channel; and the frame figure, a bound, is above the frames the run lost, and within four
// times them here (a burst that breaks one block of a frame often breaks its neighbours too, and
// the bound counts each).
TEST(LinkModel, BurstsAtDepthMatchASimulatedChannel) {
    const std::uint64_t seed = TestSeed(25);
    const struct {
        FecLinkModel model;
        int k, m, depth, units;
    } cases[] = {
        {Model(0.01, 0.3), 8, 2, 1, 17}, {Model(0.01, 0.3), 8, 4, 1, 17},
        {Model(0.01, 0.3), 8, 4, 4, 3},  {Model(0.01, 0.3), 4, 2, 8, 17},
        {Model(0.05, 0.5), 16, 8, 2, 1}, {Model(0.02, 0.2, 0.6, 0.01), 6, 3, 3, 5},
        {Model(0.03, 0.4), 2, 3, 5, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.k << ":" << c.m << " D " << c.depth << " p "
                                        << c.model.dP << " r " << c.model.dR);
        const int groups = 400000 / (c.depth * (c.k + c.m));
        const Simulated s = Simulate(c.model, c.k, c.m, c.depth, c.units, groups, seed);
        const FecLossPrediction p = Predict(c.model, c.k, c.m, c.depth, c.units);
        // Six standard deviations of a count of independent blocks; packets within a failed
        // block come in lumps of up to k, so their spread is k times wider at most.
        const double blocks = static_cast<double>(groups) * c.depth;
        const double sd_fail = std::sqrt(p.dBlockFailure / blocks);
        EXPECT_NEAR(s.block_failure, p.dBlockFailure, 6 * sd_fail + 1e-6);
        EXPECT_NEAR(s.packet_loss, p.dPacketLoss, 6 * sd_fail + 1e-6);
        EXPECT_GE(p.dFrameLoss, s.frame_loss - 6 * std::sqrt(s.frame_loss / blocks) - 1e-6);
        EXPECT_LE(p.dFrameLoss, 4 * s.frame_loss + 1e-4);
    }
}

TEST(LinkModel, SpreadingABurstOverBlocksIsWhatHelps) {
    // The figures the link-sizing work started from: 3% lost in bursts of 3.3 datagrams.
    const FecLinkModel ge = Model(0.01, 0.3);
    EXPECT_NEAR(Predict(ge, 8, 2, 8).dPacketLoss, 0.002, 0.0002);
    EXPECT_NEAR(Predict(ge, 8, 4, 8).dPacketLoss, 0.00005, 0.00001);
    for (int m = 1; m <= 8; ++m) {
        EXPECT_GT(Predict(ge, 8, m, 1).dPacketLoss, 0.001) << m;
    }
    // More depth, more parity: never more loss.
    for (int depth = 1; depth < 8; ++depth) {
        EXPECT_LE(Predict(ge, 8, 2, depth + 1).dBlockFailure,
                  Predict(ge, 8, 2, depth).dBlockFailure);
        EXPECT_LE(Predict(ge, 8, depth + 1, 1).dBlockFailure,
                  Predict(ge, 8, depth, 1).dBlockFailure);
    }
}

TEST(LinkModel, RefusesWhatIsOutOfRange) {
    const FecLinkModel ok = Model(0.01, 0.3);
    FecLossPrediction p{};
    p.dwSize = sizeof p;
    EXPECT_EQ(FecPredictLoss(&ok, 0, 1, 1, 1.0, &p), 0);
    EXPECT_EQ(FecPredictLoss(&ok, 33, 1, 1, 1.0, &p), 0);
    EXPECT_EQ(FecPredictLoss(&ok, 8, 0, 1, 1.0, &p), 0);
    EXPECT_EQ(FecPredictLoss(&ok, 8, 4, 0, 1.0, &p), 0);
    EXPECT_EQ(FecPredictLoss(&ok, 8, 4, 9, 1.0, &p), 0);
    EXPECT_EQ(FecPredictLoss(&ok, 8, 4, 1, 0.0, &p), 0);
    EXPECT_EQ(FecPredictLoss(&ok, 8, 4, 1, std::nan(""), &p), 0);
    for (const FecLinkModel& bad :
         {Model(-0.1, 0.3), Model(0.1, 1.5), Model(0.1, 0.3, 2.0), Model(std::nan(""), 0.3)}) {
        EXPECT_EQ(FecPredictLoss(&bad, 8, 4, 1, 1.0, &p), 0);
    }
    FecLinkModel shorter = ok;
    shorter.dwSize = offsetof(FecLinkModel, dR); // without dR
    EXPECT_EQ(FecPredictLoss(&shorter, 8, 4, 1, 1.0, &p), 0);
    // A model that stops before the state losses takes their defaults (1 and 0).
    shorter.dwSize = offsetof(FecLinkModel, dBadLoss);
    shorter.dBadLoss = 0.5;
    EXPECT_EQ(FecPredictLoss(&shorter, 8, 4, 1, 1.0, &p), 1);
    EXPECT_DOUBLE_EQ(p.dLinkLoss, 0.01 / 0.31);
    // A prediction struct of an older caller gets only what it has room for.
    FecLossPrediction older{};
    older.dwSize = offsetof(FecLossPrediction, dPacketLoss);
    older.dPacketLoss = -1;
    EXPECT_EQ(FecPredictLoss(&ok, 8, 4, 1, 1.0, &older), 1);
    EXPECT_GT(older.dBlockFailure, 0);
    EXPECT_EQ(older.dPacketLoss, -1);
}

FecLinkReport Report(std::uint64_t received, std::uint64_t lost, std::vector<std::uint64_t> runs) {
    FecLinkReport r{};
    r.dwSize = sizeof r;
    r.dwIntervalMs = 1000;
    r.qwDatagrams = received;
    r.qwLost = lost;
    std::uint64_t* classes[] = {&r.qwBursts1,      &r.qwBursts2,     &r.qwBursts3To4,
                                &r.qwBursts5To8,   &r.qwBursts9To16, &r.qwBursts17To32,
                                &r.qwBursts33To64, &r.qwBursts65Up};
    for (std::size_t i = 0; i < runs.size(); ++i) {
        *classes[i] = runs[i];
    }
    return r;
}

// The fit counts transitions: runs over losses for r, runs over datagrams received for p.
TEST(LinkModelFit, CountsTheTransitionsOfTheLossPattern) {
    const struct {
        FecLinkReport report;
        double p, r;
    } cases[] = {
        {Report(970, 30, {4, 2, 2, 1}), 9.0 / 970, 0.3},
        {Report(1000, 0, {}), 0.0, 1.0},
        {Report(990, 10, {10}), 10.0 / 990, 1.0},
        {Report(900, 100, {}), 1.0 / 900, 0.01},       // one run not ended yet
        {Report(1000, 2, {1, 0, 1}), 2.0 / 1000, 1.0}, // a run's losses settled before
    };
    for (const auto& c : cases) {
        FecLinkModel m{};
        m.dwSize = sizeof m;
        ASSERT_EQ(FecFitLinkModel(&c.report, &m), 1);
        EXPECT_DOUBLE_EQ(m.dP, c.p);
        EXPECT_DOUBLE_EQ(m.dR, c.r);
        EXPECT_EQ(m.dBadLoss, 1.0);
        EXPECT_EQ(m.dGoodLoss, 0.0);
    }
    const FecLinkReport empty = Report(0, 5, {1});
    FecLinkModel m = Model(0.5, 0.5);
    EXPECT_EQ(FecFitLinkModel(&empty, &m), 0);
    EXPECT_EQ(m.dP, 0.5);
}

} // namespace
