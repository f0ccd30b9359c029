// The decoder's latency bound: a missing packet is given up once a packet behind it has waited the
// bound since its block's first packet arrived, by the decoder's clock; Poll reports when that
// is due. Without a bound nothing changes and the clock is never read.

#include "ExtDecoder.h"
#include "MarkSender.h"
#include "StreamHarness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <ostream>
#include <set>

using namespace wyt;
using namespace wyt::ext;

namespace {

// Longer than the short streams below take to arrive.
constexpr std::uint32_t kBound = 500;
constexpr std::uint32_t kStep = 10; // ms between datagrams

struct GapRow {
    const char* name;
    int k, m;
    std::function<bool(int block, int index)> lost;
    int deadlineBlock; // the block whose first packet to arrive starts the wait
};

void PrintTo(const GapRow& row, std::ostream* os) {
    *os << row.name;
}

const GapRow kGapRows[] = {
    // Block 1 keeps data packet 3 and its two parity packets: 3 of 4, no rebuild. Packet 3 is
    // behind the gap in the gap's own block.
    {"DataBehindInTheSameBlock", 4, 2, [](int b, int i) { return b == 1 && i < 3; }, 1},
    // Block 1 keeps only data 0 and 1: nothing behind the gap until block 2 comes.
    {"TrailingGapWaitsForTheNextBlock", 4, 2, [](int b, int i) { return b == 1 && i >= 2; }, 2},
    // Nothing of block 1 arrives at all.
    {"WholeBlockMissing", 4, 2, [](int b, int) { return b == 1; }, 2},
    {"FiveOfEightLostK8M4", 8, 4, [](int b, int i) { return b == 1 && i >= 1 && i <= 5; }, 1},
    {"WholeBlockMissingK1M1", 1, 1, [](int b, int) { return b == 1; }, 2},
};

class LatencyGap : public testing::TestWithParam<std::tuple<GapRow, bool>> {};

TEST_P(LatencyGap, FramesBehindAnUnrepairableGapComeOutOnceTheBoundPasses) {
    const GapRow& row = std::get<0>(GetParam());
    const bool viaPoll = std::get<1>(GetParam());
    MarkSender s(row.k, row.m);
    const int blocks = 4; // too few for the stream's progress to give the gap up
    for (int f = 0; f < blocks * row.k; ++f) {
        s.Send(UnitFrame(static_cast<std::uint32_t>(f)));
    }
    s.Flush();

    FakeClock clock;
    const std::uint32_t start = clock.now;
    DecoderPtr dec = MakeDecoder(&clock, kBound);
    std::map<int, std::uint32_t> firstArrival; // per block
    std::set<std::uint32_t> lostFrames;
    int lostData = 0;
    std::vector<OutFrame> got;
    for (std::size_t i = 0; i < s.datagrams().size(); ++i) {
        clock.now = start + kStep * static_cast<std::uint32_t>(i);
        const DatagramInfo& d = s.datagrams()[i];
        for (const auto& [b, idx] : d.packets) {
            if (row.lost(b, idx)) {
                if (idx < row.k) {
                    lostFrames.insert(static_cast<std::uint32_t>(b * row.k + idx));
                    ++lostData;
                }
            } else if (firstArrival.count(b) == 0) {
                firstArrival[b] = clock.now;
            }
        }
        const Bytes kept = Without(d, row.lost);
        if (!kept.empty()) {
            Feed(dec.get(), kept);
        }
        for (OutFrame& f : TakeAll(dec.get())) {
            got.push_back(std::move(f));
        }
    }
    ASSERT_FALSE(lostFrames.empty());
    const std::uint32_t firstLost = *lostFrames.begin();
    // Up to the gap, everything is out; nothing behind it.
    ASSERT_EQ(got.size(), firstLost);
    for (std::uint32_t f = 0; f < firstLost; ++f) {
        EXPECT_EQ(got[f].data, UnitFrame(f));
    }

    const std::uint32_t deadline = firstArrival.at(row.deadlineBlock) + kBound;
    ASSERT_GT(deadline, clock.now) << "the row's stream ends after its deadline";
    EXPECT_EQ(dec->Poll(deadline - 7), 7);
    clock.now = deadline - 1;
    EXPECT_TRUE(TakeAll(dec.get()).empty());
    EXPECT_EQ(dec->Poll(deadline - 1), 1);
    EXPECT_TRUE(TakeAll(dec.get()).empty());
    EXPECT_EQ(Stats(dec.get()).qwGapsTimedOut, 0u);

    if (viaPoll) {
        // The clock stays before the deadline: only the poll's time counts.
        EXPECT_EQ(dec->Poll(deadline), -1) << "nothing may wait once the gap is given up";
    } else {
        clock.now = deadline;
    }
    const std::vector<OutFrame> rest = TakeAll(dec.get());
    std::vector<std::uint32_t> want;
    for (std::uint32_t f = firstLost; f < static_cast<std::uint32_t>(blocks * row.k); ++f) {
        if (lostFrames.count(f) == 0) {
            want.push_back(f);
        }
    }
    ASSERT_EQ(rest.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        EXPECT_EQ(rest[i].data, UnitFrame(want[i]));
        EXPECT_EQ(rest[i].info.dwFrameNo, want[i] + 1);
        EXPECT_EQ(rest[i].info.dwLostBefore,
                  i == 0 ? want[0] - firstLost : want[i] - want[i - 1] - 1);
    }
    const FecDecoderStats st = Stats(dec.get());
    EXPECT_EQ(st.qwGapsTimedOut, 1u);
    EXPECT_EQ(st.qwPacketsGivenUp, static_cast<std::uint64_t>(lostData));
    EXPECT_EQ(st.qwPacketsRebuilt, 0u);
    EXPECT_EQ(st.qwFramesDropped, lostFrames.size());
}

INSTANTIATE_TEST_SUITE_P(Rows, LatencyGap,
                         testing::Combine(testing::ValuesIn(kGapRows), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<GapRow, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "ViaPoll" : "ViaGetFrame");
                         });

// The same stream and loss as the first row, once with a clock but no bound and once with
// neither, however far the clock runs: the same frames after every datagram, and the clock never
// read.
TEST(Latency, WithoutABoundNothingChangesAndTheClockIsNotRead) {
    MarkSender s(4, 2);
    for (int f = 0; f < 60; ++f) {
        s.Send(UnitFrame(static_cast<std::uint32_t>(f)));
    }
    s.Flush();
    const auto lost = [](int b, int i) { return b == 1 && i < 3; };
    FakeClock clock;
    DecoderPtr timed = MakeDecoder(&clock);
    DecoderPtr plain = MakeDecoder();
    std::size_t out = 0;
    for (const DatagramInfo& d : s.datagrams()) {
        const Bytes kept = Without(d, lost);
        if (kept.empty()) {
            continue;
        }
        clock.now += 3600 * 1000;
        Feed(timed.get(), kept);
        Feed(plain.get(), kept);
        EXPECT_EQ(timed->Poll(clock.now), -1);
        const std::vector<OutFrame> a = TakeAll(timed.get());
        const std::vector<OutFrame> b = TakeAll(plain.get());
        ASSERT_EQ(a.size(), b.size());
        for (std::size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].data, b[i].data);
        }
        out += a.size();
    }
    EXPECT_EQ(clock.reads, 0);
    EXPECT_EQ(out, 57u) << "all but the three lost frames, once the stream moved on";
    EXPECT_EQ(Stats(timed.get()).qwGapsTimedOut, 0u);
}

TEST(Latency, PollWithoutAnythingWaiting) {
    FakeClock clock;
    DecoderPtr dec = MakeDecoder(&clock, kBound);
    EXPECT_EQ(dec->Poll(clock.now), -1) << "no engine yet";
    MarkSender s(4, 2);
    for (int f = 0; f < 10; ++f) {
        s.Send(UnitFrame(static_cast<std::uint32_t>(f)));
    }
    s.Flush();
    for (const DatagramInfo& d : s.datagrams()) {
        Feed(dec.get(), d.bytes);
        // A block still filling up has no packet behind its next index: nothing is due.
        EXPECT_EQ(dec->Poll(clock.now), -1);
        clock.now += 1000;
    }
    EXPECT_EQ(TakeAll(dec.get()).size(), 10u);
    DecoderPtr noBound = MakeDecoder(&clock);
    Feed(noBound.get(), s.datagrams()[0].bytes);
    EXPECT_EQ(noBound->Poll(clock.now), -1);
}

// A bound switched on while blocks are open counts their wait from that moment; switched off,
// gaps wait for the stream again.
TEST(Latency, SetWhileBlocksAreOpenCountsFromThen) {
    MarkSender s(4, 2);
    for (int f = 0; f < 16; ++f) {
        s.Send(UnitFrame(static_cast<std::uint32_t>(f)));
    }
    s.Flush();
    const auto lost = [](int b, int i) { return b == 1 && i < 3; };
    FakeClock clock;
    DecoderPtr dec = MakeDecoder(&clock);
    for (const DatagramInfo& d : s.datagrams()) {
        const Bytes kept = Without(d, lost);
        if (!kept.empty()) {
            Feed(dec.get(), kept);
        }
    }
    EXPECT_EQ(TakeAll(dec.get()).size(), 4u);
    clock.now += 100000;
    const std::uint32_t t0 = clock.now;
    dec->SetLatency(kBound);
    EXPECT_EQ(dec->Poll(t0), static_cast<std::int32_t>(kBound));
    EXPECT_EQ(dec->Poll(t0 + kBound - 1), 1);
    EXPECT_TRUE(TakeAll(dec.get()).empty());
    dec->SetLatency(0);
    EXPECT_EQ(dec->Poll(t0 + kBound), -1);
    EXPECT_TRUE(TakeAll(dec.get()).empty());
    clock.now = t0 + 20;
    dec->SetLatency(kBound);
    EXPECT_EQ(dec->Poll(t0 + kBound), 20) << "the wait counts from when it was set again";
    EXPECT_TRUE(TakeAll(dec.get()).empty());
    clock.now = t0 + 20 + kBound;
    EXPECT_EQ(TakeAll(dec.get()).size(), 9u) << "frames 7 to 15";
}

// A live stream with bursts of loss (some beyond repair) and pauses of the sender, driven as an
// event loop would: frames taken after each datagram, the poll called when it says. Every frame
// whose data packets all arrived comes out no later than the bound after the last of them, and
// every frame out is one sent, once, in order, byte for byte.
struct LiveRow {
    const char* name;
    int k, m;
    std::uint32_t bound;
};

void PrintTo(const LiveRow& row, std::ostream* os) {
    *os << row.name;
}

const LiveRow kLiveRows[] = {
    {"K8M4", 8, 4, 40}, {"K4M2", 4, 2, 25},   {"K1M1", 1, 1, 4},
    {"K2M4", 2, 4, 30}, {"K16M8", 16, 8, 60},
};

class LatencyLive : public testing::TestWithParam<LiveRow> {};

TEST_P(LatencyLive, NoCompleteFrameWaitsLongerThanTheBound) {
    const LiveRow& row = GetParam();
    const std::uint32_t seed = TestSeed(777) ^ static_cast<std::uint32_t>(row.k * 131 + row.m);
    std::mt19937 rng(seed);
    MarkSender s(row.k, row.m);
    // When each datagram leaves: mostly a few ms apart, now and then a pause.
    std::vector<std::uint32_t> sentAt;
    std::uint32_t t = 5000;
    s.onDatagram = [&](const Bytes&) {
        t += rng() % 4;
        sentAt.push_back(t);
    };
    for (int f = 0; f < 600; ++f) {
        s.Send(stream::FrameBytes(static_cast<std::uint32_t>(f), 8 + rng() % 1500));
        if (rng() % 40 == 0) {
            t += 50 + rng() % 400;
        }
        if (rng() % 90 == 0) {
            s.Flush();
        }
    }
    s.Flush();
    // Bursts of 1 to 2m datagrams lost.
    std::set<std::size_t> drops;
    for (std::size_t i = 0; i < s.datagrams().size(); ++i) {
        if (rng() % 25 == 0) {
            const std::size_t len = 1 + rng() % (2 * row.m);
            for (std::size_t j = i; j < i + len; ++j) {
                drops.insert(j);
            }
            i += len;
        }
    }
    // When each frame's last data packet arrived; frames missing a data packet are not owed.
    std::map<std::size_t, std::uint32_t> complete;
    std::map<std::size_t, bool> missing;
    for (std::size_t i = 0; i < s.datagrams().size(); ++i) {
        for (std::size_t f : s.datagrams()[i].frames) {
            if (drops.count(i) != 0) {
                missing[f] = true;
            }
            complete[f] = sentAt[i];
        }
    }

    FakeClock clock;
    DecoderPtr dec = MakeDecoder(&clock, row.bound);
    std::vector<std::pair<OutFrame, std::uint32_t>> got;
    auto take = [&] {
        for (OutFrame& f : TakeAll(dec.get())) {
            got.push_back({std::move(f), clock.now});
        }
    };
    std::int32_t wait = -1;
    for (std::size_t i = 0; i < s.datagrams().size(); ++i) {
        // Polls due before this datagram arrives. A poll that gives up what was due leaves
        // nothing due at once.
        for (int polls = 0; wait >= 0 && clock.now + static_cast<std::uint32_t>(wait) < sentAt[i];
             ++polls) {
            ASSERT_LT(polls, 100) << "the poll keeps asking to be called again";
            clock.now += static_cast<std::uint32_t>(wait);
            wait = dec->Poll(clock.now);
            take();
        }
        clock.now = sentAt[i];
        if (drops.count(i) == 0) {
            Feed(dec.get(), s.datagrams()[i].bytes);
        }
        take();
        wait = dec->Poll(clock.now);
        take();
    }
    for (int guard = 0; wait >= 0 && guard < 1000; ++guard) {
        clock.now += static_cast<std::uint32_t>(wait);
        wait = dec->Poll(clock.now);
        take();
    }
    EXPECT_EQ(wait, -1);

    std::size_t owed = 0;
    std::vector<bool> seen(s.frames().size(), false);
    long last = -1;
    for (const auto& [f, at] : got) {
        ASSERT_GE(f.data.size(), 4u);
        const std::uint32_t serial = Le32(&f.data[0]);
        ASSERT_LT(serial, s.frames().size());
        EXPECT_EQ(f.data, s.frames()[serial].data) << "frame " << serial;
        EXPECT_EQ(f.info.dwTimestamp, s.frames()[serial].stamp) << "frame " << serial;
        EXPECT_FALSE(seen[serial]) << "frame " << serial << " twice";
        EXPECT_GT(static_cast<long>(serial), last) << "frame " << serial << " out of order";
        seen[serial] = true;
        last = serial;
        if (!missing[serial]) {
            EXPECT_LE(at - complete[serial], row.bound)
                << "frame " << serial << " waited " << at - complete[serial] << " ms";
        }
    }
    for (std::size_t f = 0; f < s.frames().size(); ++f) {
        if (!missing[f]) {
            ++owed;
            EXPECT_TRUE(seen[f]) << "frame " << f << " arrived whole and never came out";
        }
    }
    const FecDecoderStats st = Stats(dec.get());
    std::printf("%s: %zu frames, %zu arrived whole, %zu delivered, %llu gaps timed out, %llu "
                "rebuilt\n",
                row.name, s.frames().size(), owed, got.size(),
                static_cast<unsigned long long>(st.qwGapsTimedOut),
                static_cast<unsigned long long>(st.qwPacketsRebuilt));
    EXPECT_GT(st.qwGapsTimedOut, 0u) << "the bound never had to give anything up";
    EXPECT_GT(st.qwPacketsRebuilt, 0u) << "nothing was repaired within the bound";
}

INSTANTIATE_TEST_SUITE_P(Rows, LatencyLive, testing::ValuesIn(kLiveRows),
                         [](const testing::TestParamInfo<LiveRow>& info) {
                             return std::string(info.param.name);
                         });

// Whole streams through the channel events of a real link, with the bound set and the clock
// moving 1 ms per datagram that arrives. With a tight bound (a few datagrams' time) gaps are
// given up long before the stream would give them up, and packets arrive after their gap went:
// whatever comes out must still be a frame sent, once, in order, byte for byte, and the tail
// (sent cleanly after everything else) must come out. With a generous bound every recoverable
// frame comes out too, as without one.
struct TimedSegment {
    stream::Start start;
    int k, m, frames;
};

struct TimedRow {
    const char* name;
    std::vector<TimedSegment> segments;
    stream::ChannelPlan channel;
    int patience = 0;
};

void PrintTo(const TimedRow& row, std::ostream* os) {
    *os << row.name;
}

const TimedRow kTimedRows[] = {
    {"RestartNewEncoder",
     {{stream::Start::Fresh, 8, 4, 300}, {stream::Start::NewEncoder, 8, 4, 300}},
     {.loss = 0.05}},
    {"RestartReinit",
     {{stream::Start::Fresh, 8, 4, 300}, {stream::Start::Reinit, 8, 4, 300}},
     {.loss = 0.05}},
    {"RestartThenOldStreamReplayed",
     {{stream::Start::Fresh, 8, 4, 300}, {stream::Start::Reinit, 8, 4, 300}},
     {.loss = 0.05, .replays = {{0.3, 20, 400}, {0.45, 9, 200}}}},
    {"ChangeOfShape",
     {{stream::Start::Fresh, 8, 4, 200}, {stream::Start::Reinit, 4, 2, 200}},
     {.loss = 0.05}},
    {"Replays",
     {{stream::Start::Fresh, 4, 2, 400}},
     {.loss = 0.05, .replays = {{0.0, 9, 50}, {0.1, 20, 60}, {0.5, 20, 333}}}},
    {"ReorderedLossyK8M4", {{stream::Start::Fresh, 8, 4, 300}}, {.loss = 0.2, .displace = 24}, 24},
    {"ReorderedLossyK1M1", {{stream::Start::Fresh, 1, 1, 200}}, {.loss = 0.2, .displace = 4}, 4},
    {"LateBurstK4M2",
     {{stream::Start::Fresh, 4, 2, 300}},
     {.moves = {{40, 8, 1, 4, true}, {400, 9, 3, 10}}},
     12},
    {"StraysLossyK4M2", {{stream::Start::Fresh, 4, 2, 300}}, {.loss = 0.15, .strays = 1.0 / 5}},
};

class LatencyStream : public testing::TestWithParam<std::tuple<TimedRow, bool>> {};

TEST_P(LatencyStream, EveryFrameOutIsASentOneOnceInOrder) {
    const TimedRow& row = std::get<0>(GetParam());
    const bool tight = std::get<1>(GetParam());
    const std::uint32_t seed =
        TestSeed(4242) ^ static_cast<std::uint32_t>(row.segments.size() * 7919u + row.patience);
    std::mt19937 rng(seed);
    stream::Sender s;
    for (std::size_t i = 0; i < row.segments.size(); ++i) {
        const TimedSegment& seg = row.segments[i];
        s.Begin(i == 0 ? stream::Start::Fresh : seg.start, seg.k, seg.m);
        for (int f = 0; f < seg.frames; ++f) {
            s.Send(stream::DrawSize(stream::Sizes::Mixed, rng));
        }
        s.Flush();
    }
    const std::size_t cleanFrom = s.datagrams().size();
    s.StartTail();
    for (int i = 0; i < 16 * s.k() + s.m() + row.patience + 16; ++i) {
        s.Send(499);
    }
    const stream::Model model(s);
    const std::vector<stream::Arrival> arrivals =
        stream::BuildArrivals(s, model, row.channel, cleanFrom, rng);

    const std::uint32_t bound = tight ? 2 : 1000;
    FakeClock clock;
    DecoderPtr dec = MakeDecoder(&clock, bound);
    std::vector<stream::Delivery> got;
    long fed = -1;
    auto take = [&] {
        for (Frame& f : DrainFrames(dec.get())) {
            got.push_back(stream::Delivery{std::move(f.data), f.timestamp, fed});
        }
    };
    for (const stream::Arrival& a : arrivals) {
        clock.now += 1;
        const Bytes& d =
            a.origin >= 0 ? s.datagrams()[static_cast<std::size_t>(a.origin)].bytes : a.stray;
        Feed(dec.get(), d);
        fed = std::max(fed, a.origin);
        take();
        dec->Poll(clock.now);
        take();
    }
    for (std::int32_t wait = dec->Poll(clock.now); wait >= 0; wait = dec->Poll(clock.now)) {
        clock.now += static_cast<std::uint32_t>(wait) + 1;
        take();
    }
    take();
    const FecDecoderStats st = Stats(dec.get());
    std::printf("%s: %zu frames out, %llu gaps timed out, %llu stream restarts\n", row.name,
                got.size(), static_cast<unsigned long long>(st.qwGapsTimedOut),
                static_cast<unsigned long long>(st.qwStreamRestarts));
    if (!tight) {
        stream::Judge(s, model, arrivals, got, row.patience, true);
        return;
    }
    EXPECT_GT(st.qwGapsTimedOut, 0u) << "the bound gave nothing up: the row tests nothing";
    std::vector<bool> seen(s.frames().size(), false);
    long last = -1;
    for (const stream::Delivery& d : got) {
        // Frames too short for their serial: the first one sent after the last one out.
        std::size_t serial = s.frames().size();
        if (d.data.size() >= 4) {
            serial = Le32(&d.data[0]) & ~stream::kTailBit;
        } else {
            for (std::size_t i = static_cast<std::size_t>(last + 1); i < s.frames().size(); ++i) {
                if (s.frames()[i].data == d.data) {
                    serial = i;
                    break;
                }
            }
        }
        ASSERT_LT(serial, s.frames().size()) << stream::DescribeBytes(d.data);
        EXPECT_EQ(d.data, s.frames()[serial].data) << "frame " << serial;
        EXPECT_EQ(d.stamp, model.frames[serial].lastStamp) << "frame " << serial;
        EXPECT_FALSE(seen[serial]) << "frame " << serial << " twice";
        EXPECT_GT(static_cast<long>(serial), last) << "frame " << serial << " out of order";
        seen[serial] = true;
        last = std::max(last, static_cast<long>(serial));
    }
    std::size_t tailMissing = 0;
    for (std::size_t i = 0; i < s.frames().size(); ++i) {
        const bool owed =
            s.frames()[i].tail && model.frames[i].whole && !model.frames[i].interleaved;
        if (owed && !seen[i] && tailMissing++ < 5) {
            ADD_FAILURE() << "tail frame " << i << " never came out";
        }
    }
    EXPECT_EQ(tailMissing, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, LatencyStream,
                         testing::Combine(testing::ValuesIn(kTimedRows), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<TimedRow, bool>>& info) {
                             return std::string(std::get<0>(info.param).name) +
                                    (std::get<1>(info.param) ? "Tight" : "Generous");
                         });

} // namespace
