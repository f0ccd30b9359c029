// The encoder and decoder objects when memory runs out: this program replaces the global
// allocator so that one chosen non-throwing allocation fails. Every such failure must end in a
// refusal (null object, lost data), never in a crash, a leak or a frame with wrong bytes.

#include "Harness.h"

#include "FailingAllocator.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

using failing_alloc::Armed;

namespace {

using namespace wyt;

std::vector<Bytes> Frames() {
    std::vector<Bytes> frames;
    for (int i = 0; i < 24; ++i) {
        frames.push_back(PatternFrame(static_cast<std::size_t>(50 + 211 * i), 500 + i));
    }
    return frames;
}

// Sends the frames through a new encoder; false when the encoder could not be created.
bool Encode(const std::vector<Bytes>& frames, RecordingSink& sink) {
    IFecEncoder* enc = CreateFecEncoder();
    if (enc == nullptr) {
        return false;
    }
    enc->SetFecSink(&sink);
    enc->InitFecEnc(4, 2, 512);
    for (const Bytes& f : frames) {
        FrameBuffer buf(f);
        enc->SendFrameData(buf.data(), static_cast<int32_t>(f.size()), 0);
    }
    unsigned char headroom[6];
    enc->SendFrameData(headroom + 6, 0, 1);
    DestroyFecEncoder(enc);
    return true;
}

TEST(ObjectAlloc, EncoderRefusesCleanlyAtEveryFailedAllocation) {
    const std::vector<Bytes> frames = Frames();
    RecordingSink reference;
    ASSERT_TRUE(Encode(frames, reference));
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
            RecordingSink sink;
            {
                Armed armed(failAt);
                created = Encode(frames, sink);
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

TEST(ObjectAlloc, DecoderRefusesCleanlyAtEveryFailedAllocation) {
    const std::vector<Bytes> frames = Frames();
    RecordingSink stream;
    ASSERT_TRUE(Encode(frames, stream));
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

} // namespace
