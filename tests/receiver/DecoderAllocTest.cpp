// The decoder object when memory runs out: this program replaces the global allocator so that
// one chosen non-throwing allocation fails. Every such failure must end in a refusal (null
// object, lost frames), never in a crash, a leak or a frame with wrong bytes.

#include "Harness.h"

#include "ExtDecoder.h"
#include "FailingAllocator.h"
#include "MarkSender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

using failing_alloc::Armed;

namespace {

using namespace wyt;

TEST(ObjectAlloc, DecoderRefusesCleanlyAtEveryFailedAllocation) {
    const std::vector<Bytes> frames = AssortedFrames();
    CollectingSink stream;
    ASSERT_TRUE(EncodeAll(frames, stream));
    int injected = 0;
    for (long failAt = 0;; ++failAt) {
        const long before = failing_alloc::Live();
        bool created = true;
        bool inOrder = true;
        std::size_t count = 0;
        {
            std::vector<Bytes> got;
            got.reserve(frames.size() + 4);
            {
                Armed armed(failAt);
                IFecDecoder* dec = CreateFecDecoder();
                if (dec == nullptr) {
                    created = false;
                } else {
                    for (const Bytes& d : stream.datagrams) {
                        dec->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
                        int32_t len = 0;
                        uint32_t ts = 0;
                        while (const unsigned char* p = dec->GetFrameData(&len, &ts)) {
                            got.emplace_back(p, p + len);
                        }
                    }
                    DestroyFecDecoder(dec);
                }
            }
            // The frames that came out are some of the frames sent, whole and in order.
            std::size_t next = 0;
            for (const Bytes& f : got) {
                while (next < frames.size() && frames[next] != f) {
                    ++next;
                }
                inOrder = inOrder && next < frames.size();
                ++next;
            }
            count = got.size();
        }
        const bool injectedHere = failing_alloc::Injected();
        EXPECT_EQ(failing_alloc::Live(), before) << "leak after failing allocation " << failAt;
        EXPECT_TRUE(inOrder) << "a frame with wrong bytes, failing allocation " << failAt;
        if (!created) {
            EXPECT_EQ(count, 0u);
        }
        if (!injectedHere) {
            EXPECT_EQ(count, frames.size());
            break;
        }
        ++injected;
    }
    EXPECT_GT(injected, 10);
}

// A large frame's memory is the decoder's only while it joins the frame or hands it out: a
// frame handed out goes with the next frame call, a run that never finishes goes once its next
// chunk is later than the latency bound, and a run that would grow past the limit is dropped.
// A running stream files, rebuilds, gives up and delivers its packets in buffers and blocks kept
// from earlier ones: the decoder goes to the heap only when a burst of loss holds more open than
// any burst before, never per datagram. 5% of the datagrams lost at random, with and without the
// latency bound, with blocks of the shape and with every frame a block of its own, closed early;
// the frames still come out whole and in order.
TEST(ObjectAlloc, SteadyStreamAllocatesNothingPerDatagram) {
    struct Case {
        const char* name;
        bool flushEachFrame;
        std::uint32_t latencyMs;
    };
    const Case cases[] = {
        {"full blocks", false, 0},
        {"full blocks, bound", false, 20},
        {"short blocks", true, 0},
        {"short blocks, bound", true, 20},
    };
    constexpr int kFrames = 3000;
    std::vector<Bytes> frames;
    for (int i = 0; i < kFrames; ++i) {
        frames.push_back(PatternFrame(1200, static_cast<std::uint32_t>(i)));
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CollectingSink sink;
        IFecEncoder* enc = CreateFecEncoder();
        ASSERT_NE(enc, nullptr);
        enc->SetFecSink(&sink);
        enc->InitFecEnc(8, 4, 512);
        for (const Bytes& f : frames) {
            FrameBuffer buf(f);
            enc->SendFrameData(buf.data(), static_cast<int32_t>(f.size()), 0);
            if (c.flushEachFrame) {
                FecEncoderFlush(enc);
            }
        }
        FecEncoderFlush(enc);
        DestroyFecEncoder(enc);
        std::mt19937 rng(7);
        std::vector<char> lost(sink.datagrams.size());
        for (char& l : lost) {
            l = rng() % 100 < 5 ? 1 : 0;
        }

        ext::FakeClock clock;
        ext::DecoderPtr dec = ext::MakeDecoder(&clock, c.latencyMs);
        std::size_t next = 0; // frames[next] is the earliest that may still come
        std::size_t delivered = 0;
        bool inOrder = true;
        long allocations = 0; // from the decoder's first datagram on
        for (std::size_t i = 0; i < sink.datagrams.size(); ++i) {
            // Compared in place: nothing the test itself does allocates while the count runs.
            const Armed armed(-1);
            ++clock.now;
            const Bytes& d = sink.datagrams[i];
            if (!lost[i]) {
                dec->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
            }
            if (c.latencyMs != 0) {
                dec->Poll(clock.now);
            }
            int32_t len = 0;
            uint32_t ts = 0;
            while (const unsigned char* p = dec->GetFrameData(&len, &ts)) {
                while (next < frames.size() &&
                       !(frames[next].size() == static_cast<std::size_t>(len) &&
                         std::equal(frames[next].begin(), frames[next].end(), p))) {
                    ++next;
                }
                inOrder = inOrder && next < frames.size();
                ++next;
                ++delivered;
            }
            allocations += failing_alloc::Allocations();
        }
        // Obtaining a packet's copy from the heap costs at least one allocation per datagram;
        // what the bursts of this stream make the decoder obtain is a small fraction of that.
        EXPECT_LT(allocations * 10, static_cast<long>(sink.datagrams.size()));
        EXPECT_TRUE(inOrder);
        // The code repairs nearly all of it; what it gives up is a few frames at most.
        EXPECT_GE(delivered, frames.size() - frames.size() / 50);
    }
}

TEST(ObjectAlloc, LargeFramesHoldNoMemoryOnceDone) {
    ext::FakeClock clock;
    ext::DecoderPtr dec = ext::MakeDecoder(&clock, 10);
    ASSERT_EQ(dec->SetOption(WYVELLE_DEC_LARGE_FRAMES, 1), 1);
    ASSERT_EQ(dec->SetOption(WYVELLE_DEC_LARGE_FRAME_LIMIT, 0), 0);
    ASSERT_EQ(dec->SetOption(WYVELLE_DEC_LARGE_FRAME_LIMIT, WYVELLE_LARGE_FRAME_MAX + 1), 0);
    ext::MarkSender s(8, 4);
    s.keep = false;
    std::size_t feed = static_cast<std::size_t>(-1); // datagrams still fed; -1: all
    std::vector<int32_t> lengths;
    long heldOut = 0; // bytes live while the large frame was the caller's
    long afterOut = 0;
    constexpr int32_t kFrame = 300000;
    auto take = [&] {
        int32_t len = 0;
        uint32_t ts = 0;
        bool large = false;
        while (dec->GetFrameData(&len, &ts) != nullptr) {
            lengths.push_back(len);
            if (len == kFrame) {
                heldOut = failing_alloc::LiveBytes();
                large = true;
            }
        }
        if (large) {
            afterOut = failing_alloc::LiveBytes();
        }
    };
    s.onDatagram = [&](const Bytes& d) {
        if (feed != 0) {
            --feed;
            dec->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
            take();
        }
    };

    // Delivered whole: held while it is the caller's, gone with the next frame call.
    s.SendLarge(PatternFrame(kFrame, 1));
    s.Flush();
    ASSERT_EQ(lengths, std::vector<int32_t>{kFrame});
    EXPECT_GT(heldOut - afterOut, kFrame) << "a frame handed out is kept";

    // Its last chunk never comes: gone once the bound has passed since the chunk before.
    feed = 300; // about 150 KB of it
    s.SendLarge(PatternFrame(kFrame, 2));
    s.Flush();
    const long joining = failing_alloc::LiveBytes();
    clock.now += 21;
    dec->Poll(clock.now);
    EXPECT_GT(joining - failing_alloc::LiveBytes(), kFrame / 2) << "an unfinished run is kept";

    // Past the limit: dropped and counted; the frames after it come out.
    feed = static_cast<std::size_t>(-1);
    ASSERT_EQ(dec->SetOption(WYVELLE_DEC_LARGE_FRAME_LIMIT, 100000), 1);
    s.SendLarge(PatternFrame(200000, 3));
    s.Send(stream::FrameBytes(2, 100));
    s.Flush();
    clock.now += 11;
    dec->Poll(clock.now);
    take();
    FecDecoderStats st{};
    st.dwSize = sizeof st;
    ASSERT_EQ(dec->GetStats(&st), 1);
    EXPECT_EQ(st.qwLargeFramesDropped, 2u);
    EXPECT_EQ(lengths, (std::vector<int32_t>{kFrame, 100}));
}

} // namespace
