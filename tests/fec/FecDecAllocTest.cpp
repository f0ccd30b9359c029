// Allocation behaviour of the decoder engine: this program replaces the global allocator so that
// it can count live blocks and make one chosen non-throwing allocation fail. Whatever fails, the
// engine must not crash or leak, and what it delivers must be an in-order, byte-exact part of
// what it delivers when nothing fails.

#include "fec/FecDec.h"
#include "fec/FecEnc.h"
#include "fec/FecRecvWindow.h"
#include "fec/PacketBuf.h"
#include "rs/RsCodec.h"
#include "rs/RsCodecCache.h"

#include "TestPackets.h"

#include "FailingAllocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

using failing_alloc::Armed;

namespace {

using Bytes = std::vector<std::uint8_t>;

// Sender order for k = 4, m = 2 over 10 blocks, with data packet (b % 4) of each of the first 6
// blocks lost so that each of them is rebuilt; the stream is made before anything is armed.
std::vector<Bytes> Stream() {
    CFecEnc enc(6, 4, 48);
    CPacketBuf in(48);
    std::vector<Bytes> out;
    for (int c = 0; c < 10 * 4; ++c) {
        for (int j = 0; j < 48; ++j) {
            in.GetPayload()[j] = static_cast<std::uint8_t>(c * 31 + j * 7);
        }
        CPacketBuf* data = nullptr;
        CPacketBuf** parity = nullptr;
        int count = 0;
        EXPECT_TRUE(enc.EncodePacket(&in, &data, &parity, &count));
        for (int i = 0; i < count; ++i) {
            out.emplace_back(parity[i]->m_pBuf, parity[i]->m_pBuf + parity[i]->m_nLen + 4);
        }
        const int block = c / 4;
        if (c % 4 != block % 4 || block >= 6) {
            out.emplace_back(data->m_pBuf, data->m_pBuf + data->m_nLen + 4);
        }
    }
    return out;
}

// The caller's buffers come from the same allocator, so they are made before anything is armed.
CPacketBuf g_in(2048);
CPacketBuf g_dest(2048);

std::vector<Bytes> Feed(CFecDec& dec, const std::vector<Bytes>& stream) {
    std::vector<Bytes> got;
    CPacketBuf& in = g_in;
    CPacketBuf& dest = g_dest;
    for (const Bytes& p : stream) {
        std::memcpy(in.m_pBuf, p.data(), p.size());
        in.m_nLen = static_cast<int>(p.size()) - 4;
        dec.AddFecPacket(&in);
        while (dec.GetDataPacket(&dest) > 0) {
            got.emplace_back(dest.m_pBuf, dest.m_pBuf + dest.m_nLen + 4);
        }
    }
    return got;
}

bool IsOrderedPart(const std::vector<Bytes>& part, const std::vector<Bytes>& whole) {
    std::size_t j = 0;
    for (const Bytes& b : part) {
        while (j < whole.size() && whole[j] != b) {
            ++j;
        }
        if (j == whole.size()) {
            return false;
        }
        ++j;
    }
    return true;
}

// The stream's codec here is already in the cache (its encoder built it), so the test below no
// longer sees the first build of a codec fail. A stream of a parity count nothing else in this
// program uses does: its first packet builds the shared codec. When that build runs out of
// memory the packet is refused, nothing of the codec is kept and the engine stays unconfigured;
// the next packet builds it, and the stream loses nothing its parity cannot make up for. One
// parity count per allocation of the build, each still unbuilt when its stream starts.
TEST(FecDecAlloc, FailedFirstBuildOfTheSharedCodecIsRetriedByTheNextPacket) {
    constexpr int kK = 4, kBlocks = 6, kLen = 48, kFirstM = 5;
    CRsCodec warmUp(1); // the field tables, outside the count
    long codecBlocks = 0;
    {
        Armed armed(-1);
        delete new (std::nothrow) CRsCodec(kFirstM); // what the cache's build obtains
        codecBlocks = failing_alloc::Allocations();
    }
    ASSERT_GT(codecBlocks, 1);
    for (long failAt = 0; failAt < codecBlocks; ++failAt) {
        const int m = kFirstM + static_cast<int>(failAt);
        const int n = kK + m;
        SCOPED_TRACE(testing::Message() << "m=" << m << ", allocation " << failAt << " fails");
        std::vector<Bytes> stream;
        std::vector<Bytes> reference; // every data packet, in order
        for (int b = 0; b < kBlocks; ++b) {
            const std::vector<Bytes> rows = fectest::BlockRows(n, kK, b, kLen);
            ASSERT_EQ(rows.size(), static_cast<std::size_t>(n));
            for (int i = 0; i < n; ++i) {
                CPacketBuf p(kLen);
                fectest::WriteHeader(p, n, kK, b, i);
                std::memcpy(p.GetPayload(), rows[i].data(), kLen);
                const Bytes wire = fectest::WireBytes(p);
                if (i < kK) {
                    reference.push_back(wire);
                }
                if (i != 1 + b % (kK - 1)) { // a data packet of every block is lost, never 0
                    stream.push_back(wire);
                }
            }
        }
        const long before = failing_alloc::Live();
        auto* dec = new CFecDec(128);
        const long withEngine = failing_alloc::Live();
        std::vector<Bytes> got;
        bool firstRefused = false;
        bool unconfigured = false;
        long afterFirst = 0;
        {
            Armed armed(failAt); // allocation 0 of the stream is the first of the codec's build
            std::memcpy(g_in.m_pBuf, stream[0].data(), stream[0].size());
            g_in.m_nLen = static_cast<int>(stream[0].size()) - 4;
            firstRefused = !dec->AddFecPacket(&g_in);
            unconfigured = dec->m_nN == 0 && dec->m_pWindow->m_pCodec == nullptr;
            afterFirst = failing_alloc::Live();
            got = Feed(*dec, std::vector<Bytes>(stream.begin() + 1, stream.end()));
        }
        ASSERT_TRUE(failing_alloc::Injected());
        const CRsCodec* pBorrowed = dec->m_pWindow->m_pCodec;
        delete dec;
        EXPECT_TRUE(firstRefused);
        EXPECT_TRUE(unconfigured);
        EXPECT_EQ(afterFirst, withEngine) << "a failed build keeps nothing";
        // Block 0 lost its first packet as well, and its parity makes up for both.
        EXPECT_EQ(got, reference);
        const long held = (got.capacity() > 0 ? 1 : 0) + static_cast<long>(got.size());
        EXPECT_EQ(failing_alloc::Live() - held - before, codecBlocks)
            << "the second packet's build is kept in the cache, and nothing else";
        EXPECT_EQ(pBorrowed, CRsCodecCache::Get(m));
    }
}

TEST(FecDecAlloc, EveryFailedAllocationIsARefusalWithoutLeak) {
    CRsCodec warmUp(1); // the field tables are built once per process, outside the count
    const std::vector<Bytes> stream = Stream();
    std::vector<Bytes> reference;
    {
        CFecDec dec(128);
        reference = Feed(dec, stream);
    }
    ASSERT_EQ(reference.size(), 40u) << "every data packet, rebuilt or received";

    // Failures while constructing, then failures anywhere while the stream is fed.
    for (bool duringConstruction : {true, false}) {
        long failAt = 0;
        for (;; ++failAt) {
            SCOPED_TRACE(testing::Message() << (duringConstruction ? "construction" : "stream")
                                            << " allocation " << failAt);
            const long before = failing_alloc::Live();
            bool injected = false;
            std::vector<Bytes> got;
            {
                CFecDec* dec = nullptr;
                {
                    Armed armed(duringConstruction ? failAt : -1);
                    dec = new (std::nothrow) CFecDec(128);
                    injected = failing_alloc::Injected();
                }
                if (dec == nullptr) {
                    ASSERT_TRUE(injected);
                } else {
                    {
                        Armed armed(duringConstruction ? -1 : failAt);
                        got = Feed(*dec, stream);
                        injected = injected || failing_alloc::Injected();
                    }
                    delete dec;
                }
            }
            // What the test itself still holds: the result vector and one block per packet.
            const long held = (got.capacity() > 0 ? 1 : 0) + static_cast<long>(got.size());
            EXPECT_EQ(failing_alloc::Live() - held, before) << "leak";
            EXPECT_TRUE(IsOrderedPart(got, reference));
            if (!duringConstruction) {
                // One failure costs at most the one packet it hit: a refused packet is made up
                // for by the block's spare one, a failed rebuild is retried by the next packet,
                // and a failed codec leaves the engine to be configured by the next packet.
                // The last blocks have no spare packets, so only the first six are counted.
                const auto firstSix =
                    std::count_if(got.begin(), got.end(), [](const Bytes& b) { return b[0] < 6; });
                EXPECT_GE(firstSix + 1, 24);
            }
            if (!injected) {
                EXPECT_EQ(got, reference);
                break;
            }
        }
        // The stream's own: a copy for each packet held at once, each packet rebuilt, each
        // block open at once (the engine reuses them once they have left).
        EXPECT_GT(failAt, duringConstruction ? 3 : 20);
    }
}

} // namespace
