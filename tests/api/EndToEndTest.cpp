#include "Harness.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <thread>

using namespace wyt;

namespace {

struct Sent {
    Bytes data;
    std::uint32_t before = 0; // clock readings around the send: the timestamp lies between
    std::uint32_t after = 0;
};

// Runs frames through an encoder and keeps the datagrams.
struct Stream {
    CollectingSink sink;
    IFecEncoder* enc = nullptr;
    std::vector<Sent> frames;

    Stream(int k, int m) {
        enc = CreateFecEncoder();
        enc->SetFecSink(&sink);
        enc->InitFecEnc(k, m, 512);
    }
    ~Stream() { DestroyFecEncoder(enc); }
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;

    // Each frame starts with its sequence number, so a delivered frame says which one it claims
    // to be; the rest follows from that number.
    static Bytes Content(std::uint32_t seq, std::size_t len) {
        Bytes b = PatternFrame(len, seq * 2654435761u + 1);
        for (std::size_t i = 0; i < 4 && i < len; ++i) {
            b[i] = static_cast<std::uint8_t>(seq >> (8 * i));
        }
        return b;
    }
    void Send(std::size_t len, int flag = 0) {
        Sent s;
        s.data = Content(static_cast<std::uint32_t>(frames.size()), len);
        FrameBuffer buf(s.data);
        s.before = NowMs();
        enc->SendFrameData(buf.data(), static_cast<int32_t>(len), flag);
        s.after = NowMs();
        frames.push_back(s);
    }
    void Finish() {
        unsigned char headroom[6];
        enc->SendFrameData(headroom + 6, 0, 1);
    }
    // The decoder finishes one block per packet it takes, so blocks that wait behind a rebuilt
    // one leave only as more packets come: a stream that stops needs a tail to push it out.
    void Tail(int units) {
        for (int i = 0; i < units; ++i) {
            Send(499);
        }
    }
};

void Feed(IFecDecoder* dec, const Bytes& d) {
    dec->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
}

// The first frames sent all arrive, each once and in order; after them only frames that were
// sent later (the tail that pushes the stream out).
void ExpectFramesInOrder(const std::vector<Frame>& got, const std::vector<Sent>& sent,
                         std::size_t counted) {
    ASSERT_GE(got.size(), counted);
    ASSERT_LE(got.size(), sent.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        ASSERT_TRUE(got[i].data == sent[i].data) << "frame " << i;
        EXPECT_LE(got[i].timestamp - sent[i].before, sent[i].after - sent[i].before) << i;
    }
}

void ExpectAllFramesInOrder(const std::vector<Frame>& got, const std::vector<Sent>& sent) {
    ExpectFramesInOrder(got, sent, sent.size());
}

TEST(EndToEnd, LostDataPacketIsRebuiltFromParity) {
    // k = 4, m = 2, frames of about 1000 bytes; data packet 2 of block 0 (datagram 3) is lost.
    Stream s(4, 2);
    for (int i = 0; i < 8; ++i) {
        s.Send(1000);
    }
    s.Finish();
    ASSERT_GE(s.sink.datagrams.size(), 10u);
    const Datagram lost = ParseDatagram(s.sink.datagrams[2]);
    ASSERT_EQ(lost.packets.size(), 1u);
    EXPECT_EQ(lost.packets[0].block, 0);
    EXPECT_EQ(lost.packets[0].index, 2);
    EXPECT_EQ(ParseDatagram(s.sink.datagrams[4]).packets.size(), 2u); // parity of block 0
    IFecDecoder* dec = CreateFecDecoder();
    std::vector<Frame> got;
    for (std::size_t i = 0; i < s.sink.datagrams.size(); ++i) {
        if (i != 2) {
            Feed(dec, s.sink.datagrams[i]);
        }
        const std::vector<Frame> now = DrainFrames(dec);
        got.insert(got.end(), now.begin(), now.end());
        if (i == 3) {
            EXPECT_EQ(got.size(), 0u); // frame 1 waits for its piece in the lost packet
        }
    }
    ExpectAllFramesInOrder(got, s.frames);
    DestroyFecDecoder(dec);
}

// Drops datagrams so that no block loses more than m of its packets, lets neighbours change
// places and repeats some. Only datagrams whose data packets are of the same block trade places,
// so the stream never runs ahead of a block that still waits for its parity. Blocks at the end
// whose parity is not all out yet lose nothing.
// Datagrams from lossFrom on (the tail) are neither lost nor moved.
//
// With m > k the parity of a block leaves only after the data of the next block: a block that
// loses all its data packets is then first seen after a newer one, and the receive window has
// passed it by. So for m > k at least one data packet of every block gets through.
std::vector<Bytes> Impair(const std::vector<Bytes>& in, int k, int m, double loss,
                          std::mt19937& rng, bool boundedPerBlock, std::size_t lossFrom) {
    std::map<int, int> lostPerBlock;
    std::map<int, int> lostDataPerBlock;
    std::uniform_real_distribution<double> u(0, 1);
    std::vector<Bytes> out;
    std::vector<int> dataBlock;
    for (std::size_t i = 0; i < in.size(); ++i) {
        const Bytes& d = in[i];
        const Datagram g = ParseDatagram(d);
        const bool tail = i >= lossFrom;
        bool drop = !tail && u(rng) < loss;
        if (drop && boundedPerBlock) {
            for (const FecPacket& p : g.packets) {
                if (lostPerBlock[p.block] + 1 > m ||
                    (m > k && !p.IsParity() && lostDataPerBlock[p.block] + 1 >= k)) {
                    drop = false;
                }
            }
            if (drop) {
                for (const FecPacket& p : g.packets) {
                    ++lostPerBlock[p.block];
                    lostDataPerBlock[p.block] += p.IsParity() ? 0 : 1;
                }
            }
        }
        if (drop) {
            continue;
        }
        out.push_back(d);
        dataBlock.push_back(tail ? -1 : g.packets.back().block);
        if (!tail && u(rng) < 0.05) {
            out.push_back(d);
            dataBlock.push_back(g.packets.back().block);
        }
    }
    for (std::size_t i = 1; i < out.size(); ++i) {
        if (dataBlock[i] >= 0 && dataBlock[i] == dataBlock[i - 1] && u(rng) < 0.3) {
            std::swap(out[i], out[i - 1]);
            std::swap(dataBlock[i], dataBlock[i - 1]);
            ++i;
        }
    }
    return out;
}

std::size_t RandomFrameLength(std::mt19937& rng) {
    const int kind = static_cast<int>(rng() % 10);
    if (kind < 5) {
        return 4 + rng() % 300; // room for the sequence number
    }
    if (kind < 9) {
        return 300 + rng() % 3000;
    }
    return 10000 + rng() % 40000;
}

TEST(EndToEnd, BoundedLossReorderingAndDuplicatesLoseNothing) {
    struct Shape {
        int k, m;
    };
    const Shape shapes[] = {{1, 1}, {4, 2}, {8, 8}, {10, 3}, {32, 32}, {32, 1}, {2, 3},  {2, 4},
                            {1, 3}, {3, 7}, {5, 6}, {8, 29}, {1, 32},  {2, 16}, {4, 32}, {1, 9}};
    const std::uint32_t seed = TestSeed(20261222);
    for (const Shape& sh : shapes) {
        for (int round = 0; round < 2; ++round) {
            SCOPED_TRACE(testing::Message() << "k " << sh.k << " m " << sh.m << " round " << round
                                            << " seed " << seed);
            std::mt19937 rng(seed + 1000u * static_cast<std::uint32_t>(sh.k * 64 + sh.m) + round);
            Stream s(sh.k, sh.m);
            const int count = 60 + static_cast<int>(rng() % 60);
            for (int i = 0; i < count; ++i) {
                s.Send(RandomFrameLength(rng), rng() % 7 == 0 ? 1 : 0);
            }
            s.Finish();
            const std::size_t counted = s.frames.size();
            const std::size_t lossFrom = s.sink.datagrams.size();
            s.Tail(4 * (sh.k + sh.m));
            const std::vector<Bytes> wire =
                Impair(s.sink.datagrams, sh.k, sh.m, 0.25, rng, true, lossFrom);
            IFecDecoder* dec = CreateFecDecoder();
            std::vector<Frame> got;
            for (const Bytes& d : wire) {
                Feed(dec, d);
                const std::vector<Frame> now = DrainFrames(dec);
                got.insert(got.end(), now.begin(), now.end());
            }
            ExpectFramesInOrder(got, s.frames, counted);
            DestroyFecDecoder(dec);
        }
    }
}

TEST(EndToEnd, HeavyLossNeverDeliversWrongBytes) {
    const std::uint32_t seed = TestSeed(777);
    const double losses[] = {0.1, 0.3, 0.6};
    const int shapes[][2] = {{4, 2}, {8, 2}, {2, 4}, {16, 4}};
    for (double loss : losses) {
        for (const auto& sh : shapes) {
            SCOPED_TRACE(testing::Message() << "loss " << loss << " k " << sh[0] << " m " << sh[1]
                                            << " seed " << seed);
            std::mt19937 rng(seed + static_cast<std::uint32_t>(loss * 100) * 97u + sh[0] * 7u +
                             sh[1]);
            Stream s(sh[0], sh[1]);
            for (int i = 0; i < 150; ++i) {
                s.Send(RandomFrameLength(rng), rng() % 5 == 0 ? 1 : 0);
            }
            s.Finish();
            const std::vector<Bytes> wire =
                Impair(s.sink.datagrams, sh[0], sh[1], loss, rng, false, s.sink.datagrams.size());
            IFecDecoder* dec = CreateFecDecoder();
            std::vector<Frame> got;
            for (const Bytes& d : wire) {
                Feed(dec, d);
                const std::vector<Frame> now = DrainFrames(dec);
                got.insert(got.end(), now.begin(), now.end());
            }
            long previous = -1;
            for (const Frame& f : got) {
                ASSERT_GE(f.data.size(), 4u);
                const std::uint32_t seq = Le32(f.data.data());
                ASSERT_LT(seq, s.frames.size());
                ASSERT_TRUE(f.data == s.frames[seq].data) << "frame " << seq;
                EXPECT_GT(static_cast<long>(seq), previous) << "once and in order";
                previous = seq;
            }
            if (loss <= 0.1) {
                EXPECT_GT(got.size(), s.frames.size() / 4);
            }
            DestroyFecDecoder(dec);
        }
    }
}

TEST(EndToEnd, ChangeOfKResynchronises) {
    LogCapture log;
    IFecDecoder* dec = CreateFecDecoder();
    Stream s(4, 2);
    for (int i = 0; i < 20; ++i) {
        s.Send(700);
    }
    s.Finish();
    const std::size_t firstPart = s.sink.datagrams.size();
    s.enc->InitFecEnc(3, 2, 512); // the same m: the datagram header does not change
    const std::size_t framesBefore = s.frames.size();
    for (int i = 0; i < 20; ++i) {
        s.Send(700);
    }
    s.Finish();
    std::vector<Frame> got;
    for (const Bytes& d : s.sink.datagrams) {
        Feed(dec, d);
        const std::vector<Frame> now = DrainFrames(dec);
        got.insert(got.end(), now.begin(), now.end());
    }
    ExpectAllFramesInOrder(got, s.frames);
    EXPECT_EQ(s.frames.size(), 2 * framesBefore);
    EXPECT_GT(firstPart, 0u);
    std::vector<std::string> expected = {msg::kClose, msg::kInit, msg::kRestart,
                                         msg::kClose, msg::kInit, msg::kRestart};
    EXPECT_EQ(log.Messages(), expected);
    DestroyFecDecoder(dec);
}

TEST(EndToEnd, ChangeOfMRestartsTheDecoder) {
    IFecDecoder* dec = CreateFecDecoder();
    Stream s(4, 2);
    for (int i = 0; i < 10; ++i) {
        s.Send(600);
    }
    s.Finish();
    s.enc->InitFecEnc(4, 3, 512);
    for (int i = 0; i < 10; ++i) {
        s.Send(600);
    }
    s.Finish();
    std::vector<Frame> got;
    for (const Bytes& d : s.sink.datagrams) {
        Feed(dec, d);
        const std::vector<Frame> now = DrainFrames(dec);
        got.insert(got.end(), now.begin(), now.end());
    }
    ExpectAllFramesInOrder(got, s.frames);
    DestroyFecDecoder(dec);
}

TEST(EndToEndThread, OneThreadFeedsAnotherTakesFrames) {
    // Frames of 499 bytes fill one unit each, so one datagram carries one frame; the feeder keeps
    // at most 64 frames ahead of the taker, well inside the decoder's output queue.
    Stream s(4, 2);
    constexpr int kFrames = 3000;
    for (int i = 0; i < kFrames; ++i) {
        s.Send(499);
    }
    ASSERT_EQ(s.sink.datagrams.size(), static_cast<std::size_t>(kFrames));
    IFecDecoder* dec = CreateFecDecoder();
    std::atomic<int> taken{0};
    std::atomic<bool> fed{false};
    std::thread feeder([&] {
        for (int i = 0; i < kFrames; ++i) {
            while (i - taken.load() > 64) {
                std::this_thread::yield();
            }
            Feed(dec, s.sink.datagrams[i]);
        }
        fed = true;
    });
    std::vector<Frame> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (got.size() < static_cast<std::size_t>(kFrames) &&
           std::chrono::steady_clock::now() < deadline) {
        int32_t len = 0;
        uint32_t ts = 0;
        const unsigned char* p = dec->GetFrameData(&len, &ts);
        if (p == nullptr) {
            if (fed) {
                break;
            }
            std::this_thread::yield();
            continue;
        }
        Frame f;
        f.data.assign(p, p + len);
        f.timestamp = ts;
        got.push_back(std::move(f));
        ++taken;
    }
    feeder.join();
    const std::vector<Frame> rest = DrainFrames(dec);
    got.insert(got.end(), rest.begin(), rest.end());
    ExpectAllFramesInOrder(got, s.frames);
    DestroyFecDecoder(dec);
}

TEST(EndToEndThread, DecodersOnSeveralThreadsShareOnlyTheLog) {
    LogCapture log;
    constexpr int kThreads = 4;
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &failures] {
            Stream s(2 + t, 1 + t);
            for (int i = 0; i < 100; ++i) {
                s.Send(50 + 37 * ((i * 7 + t) % 40));
            }
            s.Finish();
            IFecDecoder* dec = CreateFecDecoder();
            std::vector<Frame> got;
            for (const Bytes& d : s.sink.datagrams) {
                Feed(dec, d);
                const std::vector<Frame> now = DrainFrames(dec);
                got.insert(got.end(), now.begin(), now.end());
            }
            bool ok = got.size() == s.frames.size();
            for (std::size_t i = 0; ok && i < got.size(); ++i) {
                ok = got[i].data == s.frames[i].data;
            }
            if (!ok) {
                ++failures;
            }
            DestroyFecDecoder(dec);
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    EXPECT_EQ(failures.load(), 0);
    // Every decoder logged its start and its close, each text whole.
    int inits = 0;
    int closes = 0;
    for (const std::string& m : log.Messages()) {
        inits += m == msg::kInit;
        closes += m == msg::kClose;
    }
    EXPECT_EQ(inits, kThreads);
    EXPECT_EQ(closes, 2 * kThreads);
}

} // namespace
