// One encoder shared by several threads: its lock must make every call whole, so that the sink
// (called with that lock held) sees datagrams one at a time and every frame of every thread comes
// out of a decoder whole. Run under ThreadSanitizer by the sanitizer stage.
#include <wyvelle/wyvelle.h>

#include "CollectingSink.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <set>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Frame `seq` of thread `t`: its first bytes say whose it is, the rest follows from that.
Bytes Frame(int t, int seq) {
    const int len = 8 + (seq * 37 + t * 101) % 1500;
    Bytes f(len);
    f[0] = static_cast<std::uint8_t>(t);
    f[1] = static_cast<std::uint8_t>(seq);
    f[2] = static_cast<std::uint8_t>(seq >> 8);
    for (int i = 3; i < len; ++i) {
        f[i] = static_cast<std::uint8_t>(t * 7 + seq * 13 + i);
    }
    return f;
}

TEST(EncoderThread, SeveralThreadsShareOneEncoder) {
    constexpr int kThreads = 4;
    constexpr int kFrames = 300;
    CollectingSink sink;
    IFecEncoder* enc = CreateFecEncoder();
    ASSERT_NE(enc, nullptr);
    enc->SetFecSink(&sink);
    enc->InitFecEnc(6, 3, 512);
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            for (int s = 0; s < kFrames; ++s) {
                Bytes buf(6);
                const Bytes f = Frame(t, s);
                buf.insert(buf.end(), f.begin(), f.end());
                enc->SendFrameData(buf.data() + 6, static_cast<int32_t>(f.size()), s % 50 == 0);
                if (s % 64 == 0) {
                    enc->SetStreamTag(static_cast<std::uint16_t>(t * 1000 + s));
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    Bytes tail(6);
    enc->SendFrameData(tail.data() + 6, 0, 1);
    DestroyFecEncoder(enc);

    // Frames of different threads never share a pack unit's pieces out of order: each one must
    // come out whole, exactly once.
    IFecDecoder* dec = CreateFecDecoder();
    std::set<std::pair<int, int>> seen;
    int32_t len = 0;
    std::uint32_t stamp = 0;
    for (const Bytes& d : sink.datagrams) {
        ASSERT_TRUE(d.size() == 521 || d.size() == 1037) << d.size();
        dec->OnRecvFecData(d.data(), static_cast<std::uint32_t>(d.size()));
        while (const unsigned char* f = dec->GetFrameData(&len, &stamp)) {
            ASSERT_GE(len, 3);
            const int t = f[0], s = f[1] | (f[2] << 8);
            ASSERT_LT(t, kThreads);
            ASSERT_EQ(Bytes(f, f + len), Frame(t, s)) << "thread " << t << " frame " << s;
            EXPECT_TRUE(seen.insert({t, s}).second) << "thread " << t << " frame " << s;
        }
    }
    DestroyFecDecoder(dec);
    EXPECT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kFrames));
}

} // namespace
