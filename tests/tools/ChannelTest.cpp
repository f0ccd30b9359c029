// The simulated channel against what its models promise, measured over long runs.
#include "channel.h"
#include "frames.h"
#include "wire.h"

#include "TestSeed.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

using namespace wyv;

namespace {

// Without WYVELLE_SEED the tests here run with seed 77, and the draws repeat from run to run.
std::uint64_t Seed() {
    return TestSeed(77);
}

// A datagram shaped like the encoder's, numbered in its first payload bytes.
std::vector<std::uint8_t> Datagram(std::uint64_t n, bool parity) {
    // A parity datagram carries two FEC packets behind one datagram header, any other carries one.
    std::vector<std::uint8_t> d(kDatagramHeader + (parity ? 2 : 1) * kFecPacket);
    for (std::size_t i = 0; i < d.size(); ++i) {
        d[i] = static_cast<std::uint8_t>(i * 31 + n);
    }
    // The byte pattern alone repeats once n grows by 256; the full 64-bit number keeps datagrams
    // distinct.
    WriteLe64(d.data() + kDatagramHeader + kFecHeader, n);
    return d;
}

struct LossCase {
    const char* name;
    ChannelConfig config;
};

// Takes the parameters of all models at once; callers pass 0 for those their model has no use for.
ChannelConfig Make(LossModel model, double loss, double p, double r, double bad, double good,
                   int period) {
    ChannelConfig c;
    c.model = model;
    c.loss = loss;
    c.ge_p = p;
    c.ge_r = r;
    c.ge_bad_loss = bad;
    c.ge_good_loss = good;
    c.period = period;
    return c;
}

TEST(Channel, LongRunLossMatchesTheModel) {
    const std::uint64_t seed = Seed();
    const std::vector<LossCase> cases = {
        {"none", Make(LossModel::none, 0.5, 0, 0, 0, 0, 0)},
        {"uniform 5%", Make(LossModel::uniform, 0.05, 0, 0, 0, 0, 0)},
        {"uniform 30%", Make(LossModel::uniform, 0.3, 0, 0, 0, 0, 0)},
        {"bursts, all lost in bad", Make(LossModel::gilbert, 0, 0.01, 0.25, 1.0, 0.0, 0)},
        {"bursts, partial", Make(LossModel::gilbert, 0, 0.05, 0.5, 0.5, 0.01, 0)},
        {"one in 7", Make(LossModel::periodic, 0, 0, 0, 0, 0, 7)},
    };
    const int n = 400000;
    // By value, since the seed is written into the case's config.
    for (auto c : cases) {
        SCOPED_TRACE(c.name);
        c.config.seed = seed;
        Channel ch(c.config);
        const auto d = Datagram(0, false);
        // Every datagram counts as lost until its delivery clears the entry. This relies on seq
        // counting from 0 in the order of the Send calls.
        std::vector<bool> lost(n, true);
        for (int i = 0; i < n; ++i) {
            ch.Send(d, [&](const Delivery& x) { lost[x.seq] = false; });
        }
        long count = 0, bursts = 0;
        for (int i = 0; i < n; ++i) {
            count += lost[i];
            // A burst starts at a loss whose predecessor arrived: losses at 0, 1 and 4 give count
            // 3 and bursts 2.
            bursts += lost[i] && (i == 0 || !lost[i - 1]);
        }
        EXPECT_EQ(ch.Stats().lost, static_cast<std::uint64_t>(count));
        const double expect = c.config.MeanLoss();
        // Bursts make neighbouring losses depend on each other, which widens the spread.
        const double spread = c.config.model == LossModel::gilbert ? 1.0 / c.config.ge_r : 1.0;
        // Allows six standard deviations of a mean over n draws: for uniform 5% that is 6 *
        // sqrt(0.05 * 0.95 / 400000), about 0.002. With ge_r 0.25 the spread makes it four times
        // wider. The 1e-9 covers rounding when the expected loss is 0 and the root vanishes.
        EXPECT_NEAR(static_cast<double>(count) / n, expect,
                    6 * spread * std::sqrt(expect * (1 - expect) / n) + 1e-9);
        // Only with these two settings does a run of losses match one stay in the bad state;
        // partial loss would break runs apart. With ge_r 0.25 the mean run is 4.
        if (c.config.model == LossModel::gilbert && c.config.ge_bad_loss == 1.0 &&
            c.config.ge_good_loss == 0.0) {
            // Every bad state loses all it carries: runs last 1 / r datagrams on average.
            EXPECT_NEAR(static_cast<double>(count) / static_cast<double>(bursts),
                        1.0 / c.config.ge_r, 0.15);
        }
        if (c.config.model == LossModel::periodic) {
            for (int i = 0; i < n; ++i) {
                // The last datagram of each period is the lost one: with period 7, seq 6, 13, 20
                // and so on.
                ASSERT_EQ(lost[i], (i + 1) % c.config.period == 0) << i;
            }
        }
    }
}

TEST(Channel, MeanLossCanBeSetForEveryModel) {
    for (LossModel model : {LossModel::uniform, LossModel::gilbert, LossModel::periodic}) {
        for (double target : {0.0, 0.01, 0.1, 0.25, 0.5}) {
            ChannelConfig c = Make(model, 0.3, 0.01, 0.25, 1.0, 0.0, 3);
            // With bad loss 1 and good loss 0 the long-run loss of the two-state model is p / (p +
            // r). Keeping r at 0.25, a target of 0.5 therefore needs p = 0.25. A target of 0 has
            // no bursts whose length could be compared, so the check of ge_r below leaves it out.
            const ChannelConfig set = WithMeanLoss(c, target);
            SCOPED_TRACE(std::to_string(static_cast<int>(model)) + " " + std::to_string(target));
            // Periodic loss moves in steps of 1 / period.
            const double tolerance = model == LossModel::periodic ? 0.02 : 1e-9;
            EXPECT_NEAR(set.MeanLoss(), target, tolerance);
            if (model == LossModel::gilbert && target > 0) {
                EXPECT_DOUBLE_EQ(set.ge_r, c.ge_r) << "burst length must stay";
            }
        }
    }
}

TEST(Channel, ReorderDuplicateAndCorruptionKeepTheirPromises) {
    const std::uint64_t seed = Seed();
    struct Case {
        // Greatest number of later sends a datagram may be held back for; 0 means delivery within
        // its own Send call.
        int reorder;
        double dup;
        double corrupt;
    };
    for (const Case& c :
         {Case{0, 0, 0}, Case{1, 0, 0}, Case{6, 0.1, 0}, Case{0, 0.3, 0.2}, Case{3, 0.05, 0.5}}) {
        SCOPED_TRACE("reorder " + std::to_string(c.reorder) + " dup " + std::to_string(c.dup) +
                     " corrupt " + std::to_string(c.corrupt));
        // No loss model, so every datagram has to come out at least once and any gap is an error.
        ChannelConfig config = Make(LossModel::none, 0, 0, 0, 0, 0, 0);
        config.reorder = c.reorder;
        config.duplicate = c.dup;
        config.corrupt = c.corrupt;
        config.seed = seed;
        Channel ch(config);
        const int n = 20000;
        std::map<std::uint64_t, int> copies;
        long late = 0, damaged = 0;
        // Number of the datagram being sent. The loop sets it before each Send, and `out` reads it
        // by reference to measure the delay.
        std::uint64_t slot = 0;
        std::uint64_t highest = 0;
        auto out = [&](const Delivery& d) {
            ++copies[d.seq];
            // Has to come before the next check: a seq above slot would wrap the unsigned
            // subtraction.
            ASSERT_LE(d.seq, slot);
            ASSERT_LE(slot - d.seq, static_cast<std::uint64_t>(c.reorder)) << "held back too long";
            // Compared before `highest` is raised. A second copy right after the first has an
            // equal seq and is not late.
            late += d.seq < highest;
            highest = std::max(highest, d.seq);
            // Rebuilds what was sent from seq alone, so the even-means-parity rule must match the
            // Send loop below.
            const auto orig = Datagram(d.seq, d.seq % 2 == 0);
            ASSERT_EQ(d.bytes.size(), orig.size());
            std::vector<std::size_t> diff;
            for (std::size_t i = 0; i < orig.size(); ++i) {
                if (orig[i] != d.bytes[i]) {
                    diff.push_back(i);
                }
            }
            if (d.corrupted) {
                ++damaged;
                // Corruption changes exactly one byte, and the two checks after it keep that byte
                // within a payload.
                ASSERT_EQ(diff.size(), 1u);
                const std::size_t at = diff[0];
                // Also keeps the subtraction on the next line from wrapping. The modulo there
                // covers the second FEC packet of a parity datagram as well.
                ASSERT_GE(at, kDatagramHeader + kFecHeader) << "header damaged";
                ASSERT_GE((at - kDatagramHeader) % kFecPacket, kFecHeader) << "FEC header damaged";
            } else {
                ASSERT_TRUE(diff.empty());
            }
        };
        for (int i = 0; i < n; ++i) {
            slot = static_cast<std::uint64_t>(i);
            ch.Send(Datagram(slot, slot % 2 == 0), out);
        }
        // Releases what is still held back after the last Send; without it those datagrams would
        // be absent from `copies`.
        ch.Drain([&](const Delivery& d) {
            ++copies[d.seq];
            late += d.seq < highest;
        });
        ASSERT_EQ(copies.size(), static_cast<std::size_t>(n)) << "a datagram went missing";
        long dups = 0;
        for (const auto& [seq, k] : copies) {
            ASSERT_TRUE(k == 1 || k == 2) << seq;
            // A datagram delivered twice adds 1, one delivered once adds 0.
            dups += k - 1;
        }
        EXPECT_EQ(static_cast<std::uint64_t>(dups), ch.Stats().duplicated);
        EXPECT_NEAR(static_cast<double>(dups) / n, c.dup, 0.02);
        // Divides by all delivered copies, since corruption is measured per copy and not per
        // datagram sent.
        EXPECT_NEAR(static_cast<double>(damaged) / (n + dups), c.corrupt, 0.02);
        if (c.reorder > 0) {
            EXPECT_GT(late, 0);
        } else if (c.dup == 0) {
            // Order is strict only with neither reordering nor duplicates; duplicates without
            // reordering get no check of `late`.
            EXPECT_EQ(late, 0);
        }
    }
}

TEST(FrameShape, SizesFollowTheStreamShape) {
    struct Case {
        double fps, kbps;
        int gop;
        double ratio, jitter;
    };
    for (const Case& c : {Case{30, 2000, 60, 6, 0.2}, Case{25, 500, 25, 3, 0},
                          Case{60, 8000, 1, 1, 0.5}, Case{10, 100, 10, 8, 0.1}}) {
        SCOPED_TRACE(std::to_string(c.fps) + " fps " + std::to_string(c.kbps) + " kbit/s");
        VideoShape s;
        s.fps = c.fps;
        s.bitrate_kbps = c.kbps;
        s.gop = c.gop;
        s.keyframe_ratio = c.ratio;
        s.jitter = c.jitter;
        // 200 whole groups, so that keyframes make up exactly one frame in every gop.
        const std::size_t n = static_cast<std::size_t>(c.gop) * 200;
        const auto sizes = ShapeFrames(s, n);
        ASSERT_EQ(sizes.size(), n);
        double total = 0, key = 0, other = 0;
        for (std::size_t i = 0; i < n; ++i) {
            total += sizes[i];
            (i % c.gop == 0 ? key : other) += sizes[i];
            ASSERT_GE(sizes[i], kMinSimFrame);
            ASSERT_LE(sizes[i], kMaxFrame);
        }
        // Mean frame size in bytes: 2000 kbit/s at 30 fps gives 2000 * 1000 / 8 / 30, about 8333,
        // with 2% and one byte of tolerance.
        EXPECT_NEAR(total / n, c.kbps * 1000 / 8 / c.fps, 0.02 * c.kbps * 1000 / 8 / c.fps + 1);
        // With gop 1 every frame is a keyframe, and the mean of the others would divide by zero.
        if (c.gop > 1) {
            const double key_mean = key / (n / c.gop);
            const double other_mean = other / (n - n / c.gop);
            EXPECT_NEAR(key_mean / other_mean, c.ratio, 0.05 * c.ratio);
        }
    }
}

} // namespace
