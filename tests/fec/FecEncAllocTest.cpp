// Allocation behaviour of the block encoder: this program replaces the global allocator so that
// it can count allocations and make one chosen non-throwing allocation fail.

#include "fec/FecEnc.h"
#include "fec/FecParityQueue.h"
#include "fec/PacketBuf.h"
#include "rs/RsCodec.h"
#include "rs/RsCodecCache.h"

#include "FailingAllocator.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

using failing_alloc::Armed;

namespace {

struct Outputs {
    bool ok;
    bool cleared;
    int count;
};

// Any non-null address, so that a refusal can be seen to clear the outputs.
int g_notAPacket = 0;

Outputs Encode(CFecEnc& enc, const CPacketBuf& in, std::vector<CPacketBuf*>* parity = nullptr) {
    CPacketBuf* pData = reinterpret_cast<CPacketBuf*>(&g_notAPacket);
    CPacketBuf** ppParity = &pData;
    int count = -1;
    Outputs o{};
    o.ok = enc.EncodePacket(&in, &pData, &ppParity, &count);
    o.cleared = pData == nullptr && ppParity == nullptr && count == 0;
    o.count = count;
    if (o.ok && parity != nullptr) {
        parity->assign(ppParity, ppParity + count);
    }
    return o;
}

struct Shape {
    int n, k, packSize;
};

TEST(FecEncAlloc, EveryFailedConstructionAllocationGivesAnInertEngineAndNoLeak) {
    const Shape shapes[] = {{3, 2, 8}, {33, 1, 16}, {64, 32, 512}, {5, 4, 512}};
    CRsCodec warmUp(1); // the field tables are built once per process, outside the count
    for (const Shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << "n=" << s.n << " k=" << s.k << " P=" << s.packSize);
        // So is the shared codec, which the cache then keeps: the engine's own allocations are
        // counted here, and a failed first build of a codec has a test of its own below.
        ASSERT_NE(CRsCodecCache::Get(s.n - s.k), nullptr);
        CPacketBuf in(s.packSize);
        std::memset(in.GetPayload(), 0x3C, static_cast<std::size_t>(s.packSize));
        long failAt = 0;
        for (;; ++failAt) {
            const long before = failing_alloc::Live();
            bool injected = false;
            bool inert = false;
            bool refused = false;
            {
                CFecEnc* enc = nullptr;
                {
                    Armed armed(failAt);
                    enc = new (std::nothrow) CFecEnc(s.n, s.k, s.packSize);
                    injected = failing_alloc::Injected();
                }
                if (enc == nullptr) {
                    // The engine object itself was the refused allocation.
                    ASSERT_EQ(failAt, 0);
                    continue;
                }
                inert = enc->m_nN == 0 && enc->m_nK == 0 && enc->m_nM == 0 &&
                        enc->m_pCodec == nullptr && enc->m_ppPacket == nullptr &&
                        enc->m_pParityQueue == nullptr;
                const Outputs o = Encode(*enc, in);
                refused = !o.ok && o.cleared;
                delete enc;
            }
            EXPECT_EQ(failing_alloc::Live(), before) << "allocation " << failAt;
            if (!injected) {
                EXPECT_FALSE(inert);
                EXPECT_FALSE(refused);
                break;
            }
            EXPECT_TRUE(inert) << "allocation " << failAt;
            EXPECT_TRUE(refused) << "allocation " << failAt;
        }
        // Buffer array, k buffers, queue with its list and outputs.
        EXPECT_GE(failAt, 1 + 2 * s.k + 4);
    }
}

// The first engine of a parity count builds the shared codec. When that build runs out of memory
// the engine is inert and nothing of the codec is kept; the next engine tries the build again,
// and once it succeeds the cache keeps exactly that one codec, which every later engine borrows.
TEST(FecEncAlloc, FailedFirstBuildOfTheSharedCodecIsRetriedByTheNextEngine) {
    // Parity counts that no other test of this program uses, so the cache has none of them yet.
    const Shape shapes[] = {{11, 4, 64}, {45, 32, 512}};
    CRsCodec warmUp(1); // the field tables, outside the count
    for (const Shape& s : shapes) {
        const int m = s.n - s.k;
        SCOPED_TRACE(testing::Message() << "m=" << m);
        long codecBlocks = 0;
        {
            Armed armed(-1);
            delete new (std::nothrow) CRsCodec(m); // what the cache's build obtains
            codecBlocks = failing_alloc::Allocations();
        }
        ASSERT_GT(codecBlocks, 1);
        CPacketBuf in(s.packSize);
        std::memset(in.GetPayload(), 0x5A, static_cast<std::size_t>(s.packSize));
        long refusedBuilds = 0; // engines refused before the codec was kept
        long keptAt = -1;
        const CRsCodec* pKept = nullptr;
        for (long failAt = 1;; ++failAt) { // allocation 0 is the engine object itself
            const long before = failing_alloc::Live();
            CFecEnc* enc = nullptr;
            bool injected = false;
            {
                Armed armed(failAt);
                enc = new (std::nothrow) CFecEnc(s.n, s.k, s.packSize);
                injected = failing_alloc::Injected();
            }
            ASSERT_NE(enc, nullptr);
            const bool inert = enc->m_nN == 0 && enc->m_pCodec == nullptr;
            const Outputs o = Encode(*enc, in);
            const CRsCodec* pBorrowed = enc->m_pCodec;
            delete enc;
            const long kept = failing_alloc::Live() - before;
            if (!injected) {
                EXPECT_FALSE(inert);
                EXPECT_TRUE(o.ok);
                EXPECT_EQ(kept, 0) << "a later engine builds nothing";
                EXPECT_EQ(pBorrowed, pKept);
                break;
            }
            EXPECT_TRUE(inert) << failAt;
            EXPECT_TRUE(!o.ok && o.cleared) << failAt;
            if (keptAt < 0 && kept == 0) {
                ++refusedBuilds;
            } else if (keptAt < 0) {
                // The build completed and a later allocation of the engine failed.
                EXPECT_EQ(kept, codecBlocks) << "exactly the codec stays, in the cache";
                keptAt = failAt;
                pKept = CRsCodecCache::Get(m);
            } else {
                EXPECT_EQ(kept, 0) << "allocation " << failAt << ": the codec was built again";
            }
        }
        // Every allocation of the build failed once and was retried by the next engine.
        EXPECT_EQ(refusedBuilds, codecBlocks);
        EXPECT_GT(keptAt, 0);
        ASSERT_NE(pKept, nullptr);
        EXPECT_EQ(pKept->GetM(), m);
    }
}

TEST(FecEncAlloc, FailedParityGroupRefusesThePacketAndTheRetrySucceeds) {
    CFecEnc enc(4, 2, 3);
    ASSERT_EQ(enc.m_nK, 2);
    CPacketBuf in(3);
    const std::uint8_t payloads[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
    for (int c = 0; c < 2; ++c) {
        std::memcpy(in.GetPayload(), payloads[c], 3);
        ASSERT_TRUE(Encode(enc, in).ok);
    }
    std::memcpy(in.GetPayload(), payloads[2], 3);
    std::vector<CPacketBuf*> parity;
    long failAt = 0;
    for (;; ++failAt) {
        const long before = failing_alloc::Live();
        Outputs o{};
        bool injected = false;
        {
            Armed armed(failAt);
            o = Encode(enc, in, &parity);
            injected = failing_alloc::Injected();
        }
        if (!injected) {
            ASSERT_TRUE(o.ok);
            break;
        }
        EXPECT_FALSE(o.ok) << failAt;
        EXPECT_TRUE(o.cleared) << failAt;
        EXPECT_EQ(failing_alloc::Live(), before) << failAt;
        EXPECT_EQ(enc.m_nBlockNo, 1u);
        EXPECT_EQ(enc.m_nPackNo, 0);
        EXPECT_EQ(enc.m_pParityQueue->GetCount(), 0);
    }
    // The group, its array and two parity buffers with their storage.
    EXPECT_EQ(failAt, 6);
    ASSERT_EQ(parity.size(), 1u);
    const std::uint8_t expected[] = {0x00, 0x00, 0x42, 0x08, 0x04, 0x26, 0x30};
    EXPECT_EQ(std::memcmp(parity[0]->m_pBuf, expected, sizeof expected), 0);
}

// CloseBlock obtains the memory for one group; when it cannot, nothing changes and a later
// call closes the same block. The drain obtains nothing.
TEST(FecEncAlloc, FailedCloseBlockChangesNothingAndTheRetryCloses) {
    for (int filled : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "packets in the block being filled: " << filled);
        CFecEnc enc(4, 2, 3);
        CPacketBuf in(3);
        const std::uint8_t payloads[3][3] = {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}};
        for (int c = 0; c < 2 + filled; ++c) {
            std::memcpy(in.GetPayload(), payloads[c], 3);
            ASSERT_TRUE(Encode(enc, in).ok);
        }
        const std::uint32_t block = enc.m_nBlockNo;
        const int groups = enc.m_pParityQueue->GetCount();
        long failAt = 0;
        for (;; ++failAt) {
            const long before = failing_alloc::Live();
            bool closed = false;
            bool injected = false;
            {
                Armed armed(failAt);
                closed = enc.CloseBlock();
                injected = failing_alloc::Injected();
            }
            if (!injected) {
                ASSERT_TRUE(closed);
                break;
            }
            EXPECT_FALSE(closed) << failAt;
            EXPECT_EQ(failing_alloc::Live(), before) << failAt;
            EXPECT_EQ(enc.m_nBlockNo, block);
            EXPECT_EQ(enc.m_nPackNo, filled);
            EXPECT_EQ(enc.m_pParityQueue->GetCount(), groups);
        }
        EXPECT_EQ(failAt, 6); // the group, its array and two parity buffers with their storage
        long allocations = -1;
        int drained = 0;
        {
            Armed armed(-1);
            while (enc.DrainParity() != nullptr) {
                ++drained;
            }
            allocations = failing_alloc::Allocations();
        }
        EXPECT_EQ(allocations, 0);
        EXPECT_EQ(drained, filled == 0 ? 2 : 3); // with a packet of block 1, block 0 had one out
    }
}

TEST(FecEncAlloc, OnlyBlockBoundariesAllocateAndNothingAccumulates) {
    const Shape shapes[] = {{8, 3, 64}, {33, 1, 32}, {6, 4, 512}};
    for (const Shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << "n=" << s.n << " k=" << s.k);
        CFecEnc enc(s.n, s.k, s.packSize);
        CPacketBuf in(s.packSize);
        std::memset(in.GetPayload(), 0x11, static_cast<std::size_t>(s.packSize));
        const int m = s.n - s.k;
        const int calls = 6 * s.k + 3 * m;
        std::vector<long> liveAt;
        liveAt.reserve(static_cast<std::size_t>(calls));
        for (int c = 0; c < calls; ++c) {
            long allocations = 0;
            bool ok = false;
            {
                Armed armed(-1);
                ok = Encode(enc, in).ok;
                allocations = failing_alloc::Allocations();
            }
            ASSERT_TRUE(ok);
            if (c % s.k == 0 && c > 0) {
                EXPECT_GT(allocations, 0) << c;
            } else {
                EXPECT_EQ(allocations, 0) << c;
            }
            const long live = failing_alloc::Live();
            liveAt.push_back(live);
        }
        // Once as many groups are finished as are sent at one time, the same phase of the block
        // holds the same memory.
        for (int c = s.k * (m + 2); c + s.k < calls; ++c) {
            EXPECT_EQ(liveAt[static_cast<std::size_t>(c)],
                      liveAt[static_cast<std::size_t>(c + s.k)])
                << c;
        }
    }
}

} // namespace
