// A live stream end to end through the plain functions: an encoder and a decoder on one simulated
// clock, driven by their polls as an event loop would, over a link that loses datagrams.
#include "Harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <set>

using namespace wyt;

namespace {

struct FakeClock {
    std::uint32_t now = 1000;
    static std::uint32_t WYVELLE_CALL Read(void* context) {
        return static_cast<FakeClock*>(context)->now;
    }
};

struct SentFrame {
    Bytes data;
    std::uint32_t submitted = 0;
    int flag = 0;
};

struct GotFrame {
    Bytes data;
    std::uint32_t at = 0;
    FecFrameInfo info{};
};

// Which sent frame a delivered one is: every frame starts with its index.
Bytes FrameContent(std::uint32_t index, std::size_t len) {
    Bytes b = PatternFrame(len, index * 2654435761u + 7);
    for (std::size_t i = 0; i < 4 && i < len; ++i) {
        b[i] = static_cast<std::uint8_t>(index >> (8 * i));
    }
    return b;
}

std::uint32_t IndexOf(const Bytes& frame) {
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4 && i < frame.size(); ++i) {
        v |= static_cast<std::uint32_t>(frame[i]) << (8 * i);
    }
    return v;
}

class LiveRig {
public:
    LiveRig(int k, int m, std::uint32_t latency, std::uint32_t decoderLatency)
        : k_(k), m_(m), enc_(CreateFecEncoder()), dec_(CreateFecDecoder()) {
        FecEncoderSetSinkFunction(enc_, &LiveRig::Sink, this);
        // Every parity packet once, as for decoders of this library: the checks below count
        // on each block's m packets (the default's shaping for original decoders is judged by
        // the compatibility suite).
        FecEncoderSetOption(enc_, WYVELLE_ENC_ORIGINAL_DECODERS, 0);
        FecEncoderSetClock(enc_, &FakeClock::Read, &clock_);
        FecDecoderSetClock(dec_, &FakeClock::Read, &clock_);
        FecEncoderSetLatency(enc_, latency);
        FecDecoderSetLatency(dec_, decoderLatency);
        FecEncoderInit(enc_, k, m, 512);
    }
    ~LiveRig() {
        DestroyFecEncoder(enc_);
        DestroyFecDecoder(dec_);
    }
    LiveRig(const LiveRig&) = delete;
    LiveRig& operator=(const LiveRig&) = delete;

    IFecEncoder* enc() { return enc_; }
    IFecDecoder* dec() { return dec_; }
    FakeClock& clock() { return clock_; }

    // Decides for every datagram whether it arrives; everything arrives by default. A shaper,
    // when set, instead turns each datagram into those that arrive now (for reordering).
    std::function<bool(const Bytes&)> link = [](const Bytes&) { return true; };
    std::function<std::vector<Bytes>(const Bytes&)> shaper;

    void Send(std::size_t len, int flag = 0) {
        SentFrame s;
        s.data = FrameContent(static_cast<std::uint32_t>(sent.size()), len);
        s.submitted = clock_.now;
        s.flag = flag;
        FrameBuffer buf(s.data);
        sent.push_back(s);
        FecEncoderSendFrame(enc_, buf.data(), static_cast<int32_t>(len), flag);
        Carry();
    }

    void Flush() {
        FecEncoderFlush(enc_);
        Carry();
    }

    // Runs the event loop up to time t: whichever poll's deadline comes first is served.
    void RunUntil(std::uint32_t t) {
        for (int guard = 0; guard < 100000; ++guard) {
            const std::int32_t encWait = FecEncoderPoll(enc_, clock_.now);
            Carry();
            const std::int32_t decWait = FecDecoderPoll(dec_, clock_.now);
            Take();
            std::uint32_t next = t;
            if (encWait >= 0) {
                next = std::min(next, clock_.now + static_cast<std::uint32_t>(encWait));
            }
            if (decWait >= 0) {
                next = std::min(next, clock_.now + static_cast<std::uint32_t>(decWait));
            }
            if (next == clock_.now && (encWait == 0 || decWait == 0)) {
                continue;
            }
            if (next >= t) {
                clock_.now = t;
                FecEncoderPoll(enc_, clock_.now);
                Carry();
                FecDecoderPoll(dec_, clock_.now);
                Take();
                return;
            }
            clock_.now = next;
        }
        FAIL() << "the polls never let the clock move on";
    }

    std::vector<SentFrame> sent;
    std::vector<GotFrame> got;
    std::vector<Bytes> wire;    // every datagram the encoder produced
    std::vector<Bytes> arrived; // those the link let through

private:
    static int32_t WYVELLE_CALL Sink(void* context, const unsigned char* p, int32_t n) {
        static_cast<LiveRig*>(context)->produced_.emplace_back(p, p + n);
        return n;
    }
    void Carry() {
        std::vector<Bytes> batch;
        batch.swap(produced_);
        for (const Bytes& d : batch) {
            wire.push_back(d);
            if (shaper) {
                for (const Bytes& out : shaper(d)) {
                    arrived.push_back(out);
                    FecDecoderReceive(dec_, out.data(), static_cast<uint32_t>(out.size()));
                    Take();
                }
            } else if (link(d)) {
                arrived.push_back(d);
                FecDecoderReceive(dec_, d.data(), static_cast<uint32_t>(d.size()));
                Take();
            }
        }
    }
    void Take() {
        for (;;) {
            GotFrame g;
            g.info.dwSize = sizeof g.info;
            const unsigned char* p = FecDecoderGetFrameInfo(dec_, &g.info);
            if (p == nullptr) {
                return;
            }
            g.data.assign(p, p + g.info.nFrameLen);
            g.at = clock_.now;
            got.push_back(std::move(g));
        }
    }

    int k_;
    int m_;
    FakeClock clock_;
    IFecEncoder* enc_;
    IFecDecoder* dec_;
    std::vector<Bytes> produced_;
};

// Drops datagrams at random, but never more packets of a block than it has parity packets:
// every block stays recoverable from what arrives, short blocks included (their filler units
// never travel, and their parity is sized to them: m * v / k rounded up for v data packets). A
// block's data count is known as far as its packets have shown it: at least one more than its
// highest data index, exactly what a lone parity packet's count says.
struct RecoverableLoss {
    RecoverableLoss(int k, int m, double p, bool dataOnly, std::uint32_t seed)
        : k(k), m(m), p(p), dataOnly(dataOnly), rng(seed) {}
    bool operator()(const Bytes& d) {
        const Datagram g = ParseDatagram(d);
        for (const FecPacket& fp : g.packets) {
            int& data = known[fp.block];
            const int count = g.packets.size() == 1 ? d[3] >> 2 : 0;
            data = !fp.IsParity() ? std::max(data, fp.index + 1) : count != 0 ? count : data;
        }
        if (std::uniform_real_distribution<double>(0, 1)(rng) >= p) {
            return true;
        }
        if (dataOnly && g.packets.back().IsParity()) {
            return true;
        }
        for (const FecPacket& fp : g.packets) {
            const int data = known[fp.block];
            if (lost[fp.block] >= (data >= k ? m : std::max(1, (m * data + k - 1) / k))) {
                return true;
            }
        }
        for (const FecPacket& fp : g.packets) {
            ++lost[fp.block];
            if (!fp.IsParity()) {
                ++dataLost;
            }
        }
        return false;
    }
    int k;
    int m;
    double p;
    bool dataOnly;
    std::mt19937 rng;
    std::map<std::uint16_t, int> lost;
    std::map<std::uint16_t, int> known; // data packets each block has at least
    std::uint64_t dataLost = 0;
};

struct WireCount {
    std::uint64_t datagrams = 0, bytes = 0, data = 0, parity = 0, shortBlocks = 0, fillers = 0;
};

WireCount CountWire(const std::vector<Bytes>& wire) {
    WireCount c;
    std::set<std::uint16_t> shortBlocks;
    for (const Bytes& d : wire) {
        const Datagram g = ParseDatagram(d);
        ++c.datagrams;
        c.bytes += d.size();
        for (const FecPacket& fp : g.packets) {
            if (fp.IsParity()) {
                ++c.parity;
                if ((g.flags >> 2) != 0 && g.packets.size() == 1) {
                    shortBlocks.insert(fp.block);
                }
            } else {
                ++c.data;
            }
        }
    }
    c.shortBlocks = shortBlocks.size();
    return c;
}

// Whatever came out was sent, byte for byte, each frame at most once and in the order sent.
void ExpectOnlySentFramesInOrder(const LiveRig& rig) {
    std::int64_t last = -1;
    for (const GotFrame& g : rig.got) {
        const std::uint32_t i = IndexOf(g.data);
        ASSERT_LT(i, rig.sent.size());
        ASSERT_GT(static_cast<std::int64_t>(i), last) << "repeated or out of order";
        ASSERT_TRUE(g.data == rig.sent[i].data) << "frame " << i;
        last = i;
    }
}

struct LiveCase {
    const char* name;
    int k, m;
    std::uint32_t latency;
    double fps;
    std::size_t minLen, maxLen;
    double loss;
};

void PrintTo(const LiveCase& c, std::ostream* os) {
    *os << c.name;
}

class LiveStreamTest : public ::testing::TestWithParam<std::tuple<LiveCase, bool>> {};

// Every frame arrives whole, in order, once, although the link loses datagrams (never beyond
// what a block can repair) and the stream pauses between frames; the counters agree with the
// wire and with the losses. A frame waits the sender's bound, and the receiver's on top in two
// cases: when all the parity of a block closed early is lost (only that parity tells the
// receiver the block has ended), and when such a block's parity must rebuild it from exactly k
// packets or without any of its data packets (the count it carries is believed that far only
// once nothing of the block's own can refute it any more).
TEST_P(LiveStreamTest, EveryFrameWithinTheBound) {
    const auto [c, dataOnly] = GetParam();
    SCOPED_TRACE(dataOnly ? "data packets lost" : "any packets lost");
    // The decoder's bound lies just above the encoder's, as the header asks: a repair the
    // encoder sends at its deadline still finds the gap open.
    LiveRig rig(c.k, c.m, c.latency, c.latency + 1);
    const std::uint32_t worst = 2 * c.latency + 1;
    RecoverableLoss loss(c.k, c.m, c.loss, dataOnly, TestSeed(11));
    rig.link = std::ref(loss);
    std::mt19937 rng(TestSeed(5));
    const int frames = 300;
    const double period = 1000.0 / c.fps;
    for (int f = 0; f < frames; ++f) {
        rig.RunUntil(1000 + static_cast<std::uint32_t>(f * period));
        rig.Send(std::uniform_int_distribution<std::size_t>(c.minLen, c.maxLen)(rng), f % 7 == 0);
    }
    rig.RunUntil(rig.clock().now + 10 * c.latency + 1000);

    ASSERT_EQ(rig.got.size(), rig.sent.size());
    for (std::size_t i = 0; i < rig.got.size(); ++i) {
        const GotFrame& g = rig.got[i];
        const SentFrame& s = rig.sent[i];
        ASSERT_EQ(IndexOf(g.data), i);
        ASSERT_TRUE(g.data == s.data) << "frame " << i;
        EXPECT_EQ(g.info.dwTimestamp, s.submitted) << i;
        EXPECT_LE(g.at - s.submitted, worst) << "frame " << i << " waited too long";
        EXPECT_EQ(g.info.dwFrameNo, i + 1);
        EXPECT_EQ(g.info.dwLostBefore, 0u);
    }

    const WireCount w = CountWire(rig.wire);
    FecEncoderStats es{};
    es.dwSize = sizeof es;
    ASSERT_EQ(FecEncoderGetStats(rig.enc(), &es), 1);
    EXPECT_EQ(es.qwFramesTaken, static_cast<std::uint64_t>(frames));
    EXPECT_EQ(es.qwFramesRefused, 0u);
    EXPECT_EQ(es.qwDatagrams, w.datagrams);
    EXPECT_EQ(es.qwBytes, w.bytes);
    EXPECT_EQ(es.qwDataPackets, w.data);
    EXPECT_EQ(es.qwParityPackets, w.parity);
    EXPECT_EQ(es.qwShortBlocks, w.shortBlocks);
    EXPECT_GT(es.qwFlushes, 0u);

    const WireCount a = CountWire(rig.arrived);
    FecDecoderStats ds{};
    ds.dwSize = sizeof ds;
    ASSERT_EQ(FecDecoderGetStats(rig.dec(), &ds), 1);
    EXPECT_EQ(ds.qwDatagrams, a.datagrams);
    EXPECT_EQ(ds.qwBytes, a.bytes);
    EXPECT_EQ(ds.qwPacketsAccepted + ds.qwPacketsLate + ds.qwPacketsDuplicated, a.data + a.parity);
    EXPECT_EQ(ds.qwPacketsDuplicated, 0u);
    EXPECT_EQ(ds.qwPacketsRefused, 0u);
    EXPECT_EQ(ds.qwPacketsRebuilt, loss.dataLost);
    EXPECT_EQ(ds.qwFramesDelivered, static_cast<std::uint64_t>(frames));
    EXPECT_EQ(ds.qwFramesDropped, 0u);
    EXPECT_EQ(ds.qwFramesDamaged, 0u);
    if (dataOnly) {
        EXPECT_EQ(ds.qwPacketsGivenUp, 0u);
        EXPECT_EQ(ds.qwGapsTimedOut, 0u);
    }
    EXPECT_EQ(ds.qwEngineRestarts, 0u);
    EXPECT_EQ(ds.qwStreamRestarts, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Links, LiveStreamTest,
    ::testing::Combine(
        ::testing::Values(LiveCase{"telemetry", 8, 2, 20, 10, 40, 400, 0.1},
                          LiveCase{"video", 8, 4, 5, 30, 2000, 12000, 0.05},
                          LiveCase{"small_blocks", 4, 1, 10, 50, 100, 1500, 0.05},
                          LiveCase{"one_data_packet_blocks", 1, 2, 15, 20, 10, 900, 0.2},
                          LiveCase{"more_parity_than_data", 3, 7, 8, 25, 300, 3000, 0.3}),
        ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<LiveCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_data_lost" : "_any_lost");
    });

// A decoder that does not read the short-block count (as an original one) gets blocks whose
// filler units never travel. It still hands out only frames that were sent, in order, each once;
// with nothing lost it rebuilds or passes over the missing fillers and every frame comes out.
TEST(LiveStreamCompatTest, DecoderWithoutTheCountNeverDeliversAnythingWrong) {
    for (const double p : {0.0, 0.1, 0.3}) {
        for (const std::uint32_t decoderBound : {0u, 30u}) {
            SCOPED_TRACE(testing::Message() << "loss " << p << ", decoder bound " << decoderBound);
            LiveRig rig(6, 2, 10, decoderBound);
            ASSERT_EQ(FecDecoderSetOption(rig.dec(), WYVELLE_DEC_SHORT_BLOCKS, 0), 1);
            std::mt19937 drop(TestSeed(3));
            rig.link = [&](const Bytes&) {
                return std::uniform_real_distribution<double>(0, 1)(drop) >= p;
            };
            std::mt19937 rng(TestSeed(9));
            const int frames = 200;
            for (int f = 0; f < frames; ++f) {
                rig.RunUntil(1000 + static_cast<std::uint32_t>(f * 40));
                rig.Send(std::uniform_int_distribution<std::size_t>(20, 1800)(rng));
            }
            // What the decoder holds at the end leaves once the stream goes on; with a bound
            // it leaves by itself.
            rig.RunUntil(rig.clock().now + 1000);
            ExpectOnlySentFramesInOrder(rig);
            if (p == 0.0 && decoderBound != 0) {
                EXPECT_EQ(rig.got.size(), rig.sent.size());
            }
        }
    }
}

// The frame's number, its flag and the frames lost before it, across a burst no block survives
// and past the wrap of the 8-bit wire number.
TEST(LiveStreamInfoTest, NumbersFlagsAndLossesSurviveBurstsAndTheWrap) {
    LiveRig rig(8, 2, 10, 40);
    ASSERT_EQ(FecEncoderSetOption(rig.enc(), WYVELLE_ENC_FRAME_MARKS, 1), 1);
    bool inBurst = false;
    rig.link = [&](const Bytes&) { return !inBurst; };
    std::mt19937 rng(TestSeed(21));
    const int frames = 700;
    for (int f = 0; f < frames; ++f) {
        rig.RunUntil(1000 + static_cast<std::uint32_t>(f * 20));
        // Bursts that swallow whole frames: everything sent meanwhile is lost.
        inBurst = (f >= 100 && f < 104) || (f >= 300 && f < 330) || (f >= 500 && f < 501);
        rig.Send(std::uniform_int_distribution<std::size_t>(30, 2500)(rng), (f % 5 == 0) ? 1 : 0);
    }
    inBurst = false;
    rig.RunUntil(rig.clock().now + 1000);

    ASSERT_FALSE(rig.got.empty());
    std::int64_t prev = -1;
    std::uint64_t missing = 0;
    for (const GotFrame& g : rig.got) {
        const std::uint32_t i = IndexOf(g.data);
        ASSERT_LT(i, rig.sent.size());
        ASSERT_TRUE(g.data == rig.sent[i].data) << "frame " << i;
        ASSERT_GT(static_cast<std::int64_t>(i), prev);
        EXPECT_EQ(g.info.dwFrameNo, i + 1) << i;
        EXPECT_EQ(g.info.dwLostBefore, static_cast<std::uint32_t>(i - prev - 1)) << i;
        EXPECT_EQ(g.info.nFrameFlag, rig.sent[i].flag) << i;
        // Even the frames right after an outage longer than the window reaches wait no longer
        // than the two bounds together.
        EXPECT_LE(g.at - rig.sent[i].submitted, 10u + 40u) << "frame " << i << " waited too long";
        EXPECT_EQ(g.info.dwFlags & WYVELLE_FRAME_NEW_STREAM,
                  prev < 0 ? WYVELLE_FRAME_NEW_STREAM : 0u);
        missing += static_cast<std::uint64_t>(i - prev - 1);
        prev = i;
    }
    // Frames sent outside the bursts all come through; those inside may not.
    std::set<std::uint32_t> delivered;
    for (const GotFrame& g : rig.got) {
        delivered.insert(IndexOf(g.data));
    }
    for (int f = 0; f < frames; ++f) {
        const bool nearBurst =
            (f >= 98 && f < 106) || (f >= 298 && f < 332) || (f >= 498 && f < 503);
        if (!nearBurst) {
            EXPECT_TRUE(delivered.count(static_cast<std::uint32_t>(f))) << "frame " << f;
        }
    }
    FecDecoderStats ds{};
    ds.dwSize = sizeof ds;
    ASSERT_EQ(FecDecoderGetStats(rig.dec(), &ds), 1);
    EXPECT_EQ(ds.qwFramesDelivered, rig.got.size());
    EXPECT_EQ(ds.qwFramesDropped, missing);
    EXPECT_LE(ds.qwFramesDamaged, ds.qwFramesDropped);
    EXPECT_GT(ds.qwPacketsGivenUp, 0u);
}

// A long stream (block numbers well past the first ones) over a link that loses, duplicates and
// reorders datagrams by up to a dozen positions, under bounds tight enough that displaced
// packets often come after their gap was given up: whatever comes out was sent, once, in order;
// with every block's parity whole or sized to the block.
TEST(LiveStreamInfoTest, ReorderingUnderATightBoundNeverRepeatsOrInvents) {
    for (const std::uint32_t bound : {3u, 12u, 60u}) {
        for (const int allParity : {1, 0}) {
            SCOPED_TRACE(testing::Message() << "bound " << bound << ", all parity " << allParity);
            LiveRig rig(8, 2, bound, bound + 1);
            ASSERT_EQ(FecEncoderSetOption(rig.enc(), WYVELLE_ENC_ALL_PARITY, allParity), 1);
            std::mt19937 net(TestSeed(41) + bound);
            std::vector<std::pair<int, Bytes>> held;
            rig.shaper = [&](const Bytes& d) {
                std::vector<Bytes> out;
                std::uniform_real_distribution<double> u(0, 1);
                if (u(net) < 0.05) {
                    return out; // lost
                }
                if (u(net) < 0.3) {
                    held.emplace_back(std::uniform_int_distribution<int>(1, 12)(net), d);
                } else {
                    out.push_back(d);
                    if (u(net) < 0.02) {
                        out.push_back(d);
                    }
                }
                for (auto it = held.begin(); it != held.end();) {
                    if (--it->first <= 0) {
                        out.push_back(it->second);
                        it = held.erase(it);
                    } else {
                        ++it;
                    }
                }
                return out;
            };
            std::mt19937 rng(TestSeed(43));
            for (int f = 0; f < 1500; ++f) {
                rig.RunUntil(rig.clock().now +
                             std::uniform_int_distribution<std::uint32_t>(1, 30)(rng));
                rig.Send(std::uniform_int_distribution<std::size_t>(30, 3000)(rng));
            }
            rig.RunUntil(rig.clock().now + 1000);
            ExpectOnlySentFramesInOrder(rig);
            // Most frames survive: the losses are few and repairable. Sized to the block, a block
            // closed with one to four of its eight data packets has one parity packet, which loses
            // more of them.
            EXPECT_GT(rig.got.size(), rig.sent.size() * (allParity != 0 ? 8 : 7) / 10);
        }
    }
}

// Stray datagrams of the stream's own shape, numbered far ahead, arrive while the sender is
// silent. Too few of them agree to be taken for the stream, so when the sender goes on every
// frame comes out and nothing else does, however long the silence lasted.
TEST(LiveStreamInfoTest, StraysDuringASilenceAreNotTakenForTheStream) {
    LiveRig rig(8, 2, 10, 20);
    std::mt19937 rng(TestSeed(33));
    int f = 0;
    auto sendFrames = [&](int count) {
        for (int i = 0; i < count; ++i, ++f) {
            rig.RunUntil(rig.clock().now + 20);
            rig.Send(std::uniform_int_distribution<std::size_t>(30, 2500)(rng));
        }
    };
    sendFrames(50);
    rig.RunUntil(rig.clock().now + 100);
    // Three copies of the stream's last datagram renumbered 500 blocks on, one after another.
    const Bytes model = rig.wire.back();
    for (int i = 0; i < 3; ++i) {
        Bytes stray = model;
        const std::uint32_t word = Le32(&stray[5]);
        PutLe32(&stray[5], (word & 0xFFFF0000u) | ((word + 500 + i) & 0xFFFFu));
        FecDecoderReceive(rig.dec(), stray.data(), static_cast<uint32_t>(stray.size()));
        rig.RunUntil(rig.clock().now + 300);
    }
    sendFrames(50);
    rig.RunUntil(rig.clock().now + 1000);
    ASSERT_EQ(rig.got.size(), rig.sent.size());
    for (std::size_t i = 0; i < rig.got.size(); ++i) {
        ASSERT_TRUE(rig.got[i].data == rig.sent[i].data) << "frame " << i;
        EXPECT_EQ(rig.got[i].info.dwLostBefore, 0u) << i;
    }
}

// Large frames: one encoder, a decoder that joins the chunks and one that does not.
TEST(LiveStreamLargeFrameTest, WholeOrNotAtAllAndHarmlessToOthers) {
    const std::vector<std::size_t> sizes = {1000,   63388,  63389,   200000, 5000,
                                            300000, 777777, 1 << 20, 17};
    struct Run {
        bool join;
        bool loseChunk;
    };
    for (const Run run : {Run{true, false}, Run{false, false}, Run{true, true}}) {
        SCOPED_TRACE(testing::Message() << "join " << run.join << ", lose " << run.loseChunk);
        LiveRig rig(8, 2, 0, 0);
        ASSERT_EQ(FecEncoderSetOption(rig.enc(), WYVELLE_ENC_LARGE_FRAMES, 1), 1);
        if (run.join) {
            ASSERT_EQ(FecDecoderSetOption(rig.dec(), WYVELLE_DEC_LARGE_FRAMES, 1), 1);
        }
        // Losing three datagrams in a row in the middle of the 300000-byte frame is more than a
        // block of k = 8, m = 2 repairs.
        std::size_t seen = 0;
        std::size_t dropFrom = 0;
        rig.link = [&](const Bytes&) {
            ++seen;
            return !(run.loseChunk && dropFrom != 0 && seen >= dropFrom && seen < dropFrom + 3);
        };
        for (std::size_t i = 0; i < sizes.size(); ++i) {
            if (sizes[i] == 300000) {
                dropFrom = seen + 300;
            }
            rig.Send(sizes[i]);
        }
        rig.Flush();
        for (int i = 0; i < 40; ++i) {
            rig.Send(499); // moves the window past the lost block
        }
        rig.Flush();
        std::vector<Bytes> sentAll;
        for (const SentFrame& s : rig.sent) {
            sentAll.push_back(s.data);
        }
        if (run.join && !run.loseChunk) {
            ASSERT_EQ(rig.got.size(), rig.sent.size());
            for (std::size_t i = 0; i < rig.got.size(); ++i) {
                ASSERT_TRUE(rig.got[i].data == sentAll[i]) << i;
                // Up to 63,388 bytes a frame always fits the wire; beyond 63,872 it never does.
                const std::size_t size = rig.sent[i].data.size();
                const bool large = (rig.got[i].info.dwFlags & WYVELLE_FRAME_LARGE) != 0;
                if (size <= 63388) {
                    EXPECT_FALSE(large) << i;
                } else if (size > 63872) {
                    EXPECT_TRUE(large) << i;
                }
            }
        } else if (!run.join) {
            // The chunks come out as ordinary frames which, joined, give back every byte sent.
            Bytes joinedGot, joinedSent;
            for (const GotFrame& g : rig.got) {
                EXPECT_LE(g.data.size(), 63872u);
                joinedGot.insert(joinedGot.end(), g.data.begin(), g.data.end());
            }
            for (const Bytes& s : sentAll) {
                joinedSent.insert(joinedSent.end(), s.begin(), s.end());
            }
            EXPECT_TRUE(joinedGot == joinedSent);
            EXPECT_GT(rig.got.size(), rig.sent.size());
        } else {
            // The damaged large frame is missing entirely; every other one is whole.
            std::vector<std::size_t> gotSizes;
            for (const GotFrame& g : rig.got) {
                const std::uint32_t i = IndexOf(g.data);
                ASSERT_LT(i, sentAll.size());
                ASSERT_TRUE(g.data == sentAll[i]) << i;
                gotSizes.push_back(g.data.size());
            }
            EXPECT_EQ(std::count(gotSizes.begin(), gotSizes.end(), 300000u), 0);
            EXPECT_EQ(rig.got.size(), rig.sent.size() - 1);
            FecDecoderStats ds{};
            ds.dwSize = sizeof ds;
            ASSERT_EQ(FecDecoderGetStats(rig.dec(), &ds), 1);
            EXPECT_EQ(ds.qwLargeFramesDropped, 1u);
        }
    }
}

// The limit: a frame of exactly the largest size goes through whole; one byte more is refused.
TEST(LiveStreamLargeFrameTest, TheLimitHolds) {
    LiveRig rig(16, 2, 0, 0);
    ASSERT_EQ(FecEncoderSetOption(rig.enc(), WYVELLE_ENC_LARGE_FRAMES, 1), 1);
    ASSERT_EQ(FecDecoderSetOption(rig.dec(), WYVELLE_DEC_LARGE_FRAMES, 1), 1);
    rig.Send(WYVELLE_LARGE_FRAME_MAX);
    rig.Send(WYVELLE_LARGE_FRAME_MAX + 1);
    rig.Flush();
    ASSERT_FALSE(rig.got.empty());
    EXPECT_EQ(rig.got[0].data.size(), static_cast<std::size_t>(WYVELLE_LARGE_FRAME_MAX));
    EXPECT_TRUE(rig.got[0].data == rig.sent[0].data);
    for (std::size_t i = 1; i < rig.got.size(); ++i) {
        EXPECT_NE(IndexOf(rig.got[i].data), 1u) << "the oversized frame came out";
    }
    FecEncoderStats es{};
    es.dwSize = sizeof es;
    ASSERT_EQ(FecEncoderGetStats(rig.enc(), &es), 1);
    EXPECT_EQ(es.qwFramesRefused, 1u);
    EXPECT_EQ(es.qwLargeFrames, 1u);
}

} // namespace
