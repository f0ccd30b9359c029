// The decoder object when memory runs out: this program replaces the global allocator so that
// one chosen non-throwing allocation fails. Every such failure must end in a refusal (null
// object, lost frames), never in a crash, a leak or a frame with wrong bytes.

#include "Harness.h"

#include "FailingAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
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

} // namespace
