// The encoder object when memory runs out: this program replaces the global allocator so that
// one chosen non-throwing allocation fails. Every such failure must end in a refusal (null
// object, lost data), never in a crash, a leak or a datagram with wrong bytes.

#include "Harness.h"

#include "FailingAllocator.h"
#include "sender/FecEncoder.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>
#include <set>
#include <tuple>

using failing_alloc::Armed;

namespace {

using namespace wyt;

TEST(ObjectAlloc, EncoderRefusesCleanlyAtEveryFailedAllocation) {
    const std::vector<Bytes> frames = AssortedFrames();
    CollectingSink reference;
    ASSERT_TRUE(EncodeAll(frames, reference));
    int injected = 0;
    std::vector<std::pair<std::size_t, std::uint32_t>> expected;
    for (const Bytes& d : reference.datagrams) {
        expected.emplace_back(d.size(), Le32(&d[5]));
    }
    for (long failAt = 0;; ++failAt) {
        const long before = failing_alloc::Live();
        bool created = false;
        bool wellFormed = true;
        bool complete = false;
        {
            CollectingSink sink;
            {
                Armed armed(failAt);
                created = EncodeAll(frames, sink);
            }
            // Timestamps differ from run to run; sizes and FEC header words do not.
            std::vector<std::pair<std::size_t, std::uint32_t>> shape;
            for (const Bytes& d : sink.datagrams) {
                wellFormed = wellFormed && (d.size() == 521 || d.size() == 1037);
                shape.emplace_back(d.size(), Le32(&d[5]));
            }
            complete = shape == expected;
            if (!created) {
                wellFormed = wellFormed && sink.datagrams.empty();
            }
        }
        const bool injectedHere = failing_alloc::Injected();
        EXPECT_EQ(failing_alloc::Live(), before) << "leak after failing allocation " << failAt;
        EXPECT_TRUE(wellFormed) << failAt;
        if (!injectedHere) {
            EXPECT_TRUE(complete);
            break;
        }
        ++injected;
    }
    EXPECT_GT(injected, 2);
}

// A stream that changes its configuration twice while running, so that each switch sends the
// old tail: open unit, fillers, the last block's parity (a group the engine allocates), drain.
bool EncodeWithSwitches(const std::vector<Bytes>& frames, CollectingSink& sink) {
    IFecEncoder* enc = CreateFecEncoder();
    if (enc == nullptr) {
        return false;
    }
    enc->SetFecSink(&sink);
    enc->InitFecEnc(4, 2, 512);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (i == frames.size() / 3) {
            enc->InitFecEnc(8, 4, 512);
        }
        if (i == 2 * frames.size() / 3) {
            enc->InitFecEnc(8, 4, 512);
        }
        FrameBuffer buf(frames[i]);
        enc->SendFrameData(buf.data(), static_cast<int32_t>(frames[i].size()), 0);
    }
    unsigned char headroom[6];
    enc->SendFrameData(headroom + 6, 0, 1);
    DestroyFecEncoder(enc);
    return true;
}

// Whatever allocation fails, nothing leaks, every datagram is well formed, and within each
// configuration the data packets that were sent are numbered without a gap up to where they
// stop: a failure loses packets before they are numbered, never after.
TEST(ObjectAlloc, ReconfigurationRefusesCleanlyAtEveryFailedAllocation) {
    const std::vector<Bytes> frames = AssortedFrames();
    CollectingSink reference;
    ASSERT_TRUE(EncodeWithSwitches(frames, reference));
    // Timestamps differ from run to run; sizes and FEC header words do not.
    auto shapeOf = [](const std::vector<Bytes>& datagrams) {
        std::vector<std::tuple<std::size_t, std::uint32_t, std::uint32_t>> shape;
        for (const Bytes& d : datagrams) {
            shape.emplace_back(d.size(), Le32(&d[5]), Le32(&d[d.size() - 516]));
        }
        return shape;
    };
    const auto expected = shapeOf(reference.datagrams);
    int injected = 0;
    for (long failAt = 0;; ++failAt) {
        const long before = failing_alloc::Live();
        bool wellFormed = true;
        bool noGap = true;
        bool complete = false;
        {
            CollectingSink sink;
            {
                Armed armed(failAt);
                EncodeWithSwitches(frames, sink);
            }
            long next = 0;
            int lastM = -1;
            std::uint32_t lastShape = 0;
            for (const Bytes& d : sink.datagrams) {
                wellFormed = wellFormed && (d.size() == 521 || d.size() == 1037);
                const std::uint32_t w = Le32(&d[d.size() - 516]);
                const int k = static_cast<int>(w >> 27) + 1;
                const int index = static_cast<int>((w >> 16) & 0x3F);
                if (index >= k) {
                    continue; // parity alone
                }
                const long seq = static_cast<long>(w & 0xFFFF) * k + index;
                if (d[4] != lastM || (w >> 22) != lastShape || seq == 0) {
                    next = 0; // a new configuration starts at block 0 index 0
                }
                noGap = noGap && seq == next;
                next = seq + 1;
                lastM = d[4];
                lastShape = w >> 22;
            }
            complete = shapeOf(sink.datagrams) == expected;
        }
        const bool injectedHere = failing_alloc::Injected();
        EXPECT_EQ(failing_alloc::Live(), before) << "leak after failing allocation " << failAt;
        EXPECT_TRUE(wellFormed) << failAt;
        EXPECT_TRUE(noGap) << "a gap in the numbering, failing allocation " << failAt;
        if (!injectedHere) {
            EXPECT_TRUE(complete);
            break;
        }
        ++injected;
    }
    EXPECT_GT(injected, 10);
}

// Counts, without allocating, the datagrams and the data packets that open a block after the
// first; optionally sends a one-unit frame of its own from every lone parity datagram.
class CountingSink : public IFecSink {
public:
    int32_t OnSendFecData(const unsigned char* pData, int32_t nLen) override {
        ++datagrams;
        const unsigned char* last = pData + nLen - 516;
        const std::uint32_t w = Le32(last);
        const int index = static_cast<int>((w >> 16) & 0x3F);
        const int k = static_cast<int>(w >> 27) + 1;
        if (index == 0 && (w & 0xFFFF) != 0) {
            ++blockStarts;
        }
        if (index >= k && nLen == 521 && reenter > 0 && encoder != nullptr) {
            --reenter;
            encoder->SendFrameData(frame + 6, 499, 0);
        }
        return 0;
    }
    IFecEncoder* encoder = nullptr;
    int reenter = 0;
    long datagrams = 0;
    long blockStarts = 0;
    unsigned char frame[6 + 499] = {};
};

// Per datagram the encoder object obtains no memory, also when the sink calls back; only the
// engine does, once for every block whose parity it computes.
TEST(ObjectAlloc, SendingAllocatesOnlyAtBlockBoundaries) {
    const int shapes[][2] = {{4, 2}, {2, 4}, {1, 3}, {8, 8}};
    for (const auto& sh : shapes) {
        SCOPED_TRACE(testing::Message() << "k " << sh[0] << " m " << sh[1]);
        CountingSink sink;
        IFecEncoder* enc = CreateFecEncoder();
        ASSERT_NE(enc, nullptr);
        sink.encoder = enc;
        enc->SetFecSink(&sink);
        enc->InitFecEnc(sh[0], sh[1], 512);
        std::vector<unsigned char> buf(6 + 3000, 0x3C);
        for (int i = 0; i < 40 * sh[0]; ++i) {
            sink.reenter = i % 3 == 0 ? 2 : 0;
            const long startsBefore = sink.blockStarts;
            long allocations = 0;
            {
                Armed armed(-1);
                enc->SendFrameData(buf.data() + 6, 100 + (i * 397) % 2800, i % 5 == 0);
                allocations = failing_alloc::Allocations();
            }
            if (sink.blockStarts == startsBefore) {
                EXPECT_EQ(allocations, 0) << "frame " << i;
            }
        }
        EXPECT_GT(sink.datagrams, 40 * sh[0]);
        DestroyFecEncoder(enc);
    }
}

// Destroys its encoder from inside OnSendFecData and notes how much memory is held right then;
// allocates nothing itself.
class DestroyingSink : public IFecSink {
public:
    int32_t OnSendFecData(const unsigned char*, int32_t) override {
        ++datagrams;
        if (encoder != nullptr && datagrams == at) {
            IFecEncoder* enc = encoder;
            encoder = nullptr;
            DestroyFecEncoder(enc);
            liveInside = failing_alloc::Live();
        }
        return 0;
    }
    IFecEncoder* encoder = nullptr;
    long at = 0;
    long datagrams = 0;
    long liveInside = -1;
};

// A Destroy from inside the sink releases the object once the outermost call into it returns:
// not before (the call still runs on it), and not never.
TEST(ObjectAlloc, DestroyFromTheSinkReleasesWhenTheOutermostCallReturns) {
    const int shapes[][3] = {{4, 2, 3}, {2, 4, 7}, {1, 32, 40}};
    for (const auto& sh : shapes) {
        SCOPED_TRACE(testing::Message() << "k " << sh[0] << " m " << sh[1]);
        std::vector<unsigned char> buf(6 + 2000, 0x77);
        DestroyingSink sink;
        sink.at = sh[2];
        // The codec for this parity count is built once for the process and stays: build it
        // before counting.
        IFecEncoder* warm = CreateFecEncoder();
        warm->InitFecEnc(sh[0], sh[1], 512);
        DestroyFecEncoder(warm);
        const long before = failing_alloc::Live();
        IFecEncoder* enc = CreateFecEncoder();
        ASSERT_NE(enc, nullptr);
        sink.encoder = enc;
        enc->SetFecSink(&sink);
        enc->InitFecEnc(sh[0], sh[1], 512);
        for (int i = 0; i < 100 && sink.encoder != nullptr; ++i) {
            enc->SendFrameData(buf.data() + 6, 1500, 0);
        }
        ASSERT_EQ(sink.encoder, nullptr);
        EXPECT_GT(sink.liveInside, before) << "released while the call was still running on it";
        EXPECT_EQ(failing_alloc::Live(), before) << "not released, or not all of it";
        EXPECT_EQ(sink.datagrams, sink.at);
    }
}

// Frames with a flush after every few, by Flush and by the latency bound at Poll; false when the
// encoder could not be created.
bool EncodeWithFlushes(const std::vector<Bytes>& frames, CollectingSink& sink) {
    IFecEncoder* enc = CreateFecEncoder();
    if (enc == nullptr) {
        return false;
    }
    CFecEncoder* ext = static_cast<CFecEncoder*>(enc);
    enc->SetFecSink(&sink);
    // Every packet once (no escort copies), which the checks below count on.
    ext->SetOption(WYVELLE_ENC_ORIGINAL_DECODERS, 0);
    ext->SetLatency(10);
    enc->InitFecEnc(4, 2, 512);
    for (std::size_t i = 0; i < frames.size(); ++i) {
        FrameBuffer buf(frames[i]);
        enc->SendFrameData(buf.data(), static_cast<int32_t>(frames[i].size()), 0);
        if (i % 5 == 2) {
            ext->Flush();
        }
        if (i % 5 == 4) {
            ext->SetOption(WYVELLE_ENC_SHORT_BLOCKS, static_cast<int>(i % 2));
            ext->Poll(NowMs() + 1000);
        }
    }
    ext->Flush();
    DestroyFecEncoder(enc);
    return true;
}

// A flush whose block cannot be closed for want of memory leaves it open to fill up as usual:
// still every packet once, never a frame with wrong bytes.
TEST(ObjectAlloc, FlushRefusesCleanlyAtEveryFailedAllocation) {
    const std::vector<Bytes> frames = AssortedFrames();
    // The codec for this parity count is built once for the process and stays: build it before
    // counting.
    CollectingSink warm;
    ASSERT_TRUE(EncodeWithFlushes(frames, warm));
    int injected = 0;
    for (long failAt = 0;; ++failAt) {
        const long before = failing_alloc::Live();
        bool wellFormed = true;
        bool once = true;
        bool inOrder = true;
        std::size_t count = 0;
        {
            CollectingSink sink;
            {
                Armed armed(failAt);
                EncodeWithFlushes(frames, sink);
            }
            std::set<std::pair<long, int>> seen;
            for (const Bytes& d : sink.datagrams) {
                wellFormed = wellFormed && (d.size() == 521 || d.size() == 1037);
                for (std::size_t pos = 5; pos + 516 <= d.size(); pos += 516) {
                    const std::uint32_t w = Le32(&d[pos]);
                    once = once && seen.insert({w & 0xFFFF, (w >> 16) & 0x3F}).second;
                }
            }
            std::size_t next = 0;
            for (const Frame& f : DecodeAll(sink.datagrams)) {
                while (next < frames.size() && frames[next] != f.data) {
                    ++next;
                }
                inOrder = inOrder && next < frames.size();
                ++next;
                ++count;
            }
        }
        const bool injectedHere = failing_alloc::Injected();
        EXPECT_EQ(failing_alloc::Live(), before) << "leak after failing allocation " << failAt;
        EXPECT_TRUE(wellFormed) << failAt;
        EXPECT_TRUE(once) << "a packet sent twice, failing allocation " << failAt;
        EXPECT_TRUE(inOrder) << "a frame with wrong bytes, failing allocation " << failAt;
        if (!injectedHere) {
            // The last flush leaves no decoder waiting: every frame is out.
            EXPECT_EQ(count, frames.size());
            break;
        }
        ++injected;
    }
    EXPECT_GT(injected, 10);
}

// Poll, the statistics and the settings obtain no memory, and neither does a flush that holds
// nothing to close.
TEST(ObjectAlloc, PollStatsAndSettingsAllocateNothing) {
    CollectingSink sink;
    IFecEncoder* enc = CreateFecEncoder();
    ASSERT_NE(enc, nullptr);
    CFecEncoder* ext = static_cast<CFecEncoder*>(enc);
    enc->SetFecSink(&sink);
    enc->InitFecEnc(4, 2, 512);
    std::vector<unsigned char> buf(6 + 3000, 0x3C);
    enc->SendFrameData(buf.data() + 6, 1200, 0);
    {
        Armed armed(-1);
        ext->SetLatency(1000000);
        ext->SetOption(WYVELLE_ENC_FRAME_MARKS, 1);
        for (int i = 0; i < 10; ++i) {
            EXPECT_GT(ext->Poll(NowMs()), 0);
            FecEncoderStats s{};
            s.dwSize = sizeof s;
            EXPECT_EQ(ext->GetStats(&s), 1);
        }
        EXPECT_EQ(failing_alloc::Allocations(), 0);
    }
    ext->Flush();
    {
        Armed armed(-1);
        ext->Flush();
        EXPECT_EQ(ext->Poll(NowMs()), -1);
        EXPECT_EQ(failing_alloc::Allocations(), 0);
    }
    DestroyFecEncoder(enc);
}

} // namespace
