/*
 * Checks CalcParity against a reference calculation, against fixed bytes and against input it must
 * refuse. Each test builds a Block of patterned data packets and marked parity buffers, lends raw
 * pointers to it and then looks at the parity memory. The codec has to be built for the same m as
 * the call, except where a mismatch is the point. Because the parity buffers start out full of a
 * marker, the tests can also tell what was left unwritten.
 */
#include "Reference.h"

#include "fec/CalcParity.h"
#include "fec/PacketBuf.h"
#include "rs/RsCodec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// One block of k data packets (indices 0..k-1 of block 7) and m parity buffers pre-filled with
// a marker, so that any write shows.
struct Block {
    Block(int k, int m, int len, int parityCapacity) : k(k), m(m) {
        for (int i = 0; i < k; ++i) {
            data.push_back(std::make_unique<CPacketBuf>(len));
            data.back()->SetFecHeader(k + m, k, 7, static_cast<std::uint16_t>(i));
            // Varies with packet and position, so swapped packets or shifted bytes change the
            // parity: packet 1, byte 2 holds 37 + 22 + 3 = 62.
            for (int j = 0; j < len; ++j) {
                data.back()->GetPayload()[j] = static_cast<std::uint8_t>(i * 37 + j * 11 + 3);
            }
        }
        for (int t = 0; t < m; ++t) {
            parity.push_back(std::make_unique<CPacketBuf>(parityCapacity));
            // Fills the whole buffer, header included, so a stray write outside the payload shows
            // too.
            std::memset(parity.back()->m_pBuf, 0xA5,
                        static_cast<std::size_t>(parity.back()->m_nBufSize));
        }
    }
    // The pointers stay owned by the Block. Calling data() on the returned temporary is fine only
    // within the same full expression, as the tests do.
    std::vector<CPacketBuf*> DataPtrs() const {
        std::vector<CPacketBuf*> v;
        for (const auto& p : data) {
            v.push_back(p.get());
        }
        return v;
    }
    std::vector<CPacketBuf*> ParityPtrs() const {
        std::vector<CPacketBuf*> v;
        for (const auto& p : parity) {
            v.push_back(p.get());
        }
        return v;
    }
    // Looks at every byte of each buffer, though a write that happens to store 0xA5 goes unseen.
    bool ParityUntouched() const {
        for (const auto& p : parity) {
            for (int j = 0; j < p->m_nBufSize; ++j) {
                if (p->m_pBuf[j] != 0xA5) {
                    return false;
                }
            }
        }
        return true;
    }
    int k, m;
    std::vector<std::unique_ptr<CPacketBuf>> data;
    std::vector<std::unique_ptr<CPacketBuf>> parity;
};

TEST(CalcParity, ComputesEveryColumnAndOnlyPayloads) {
    // Includes both extremes of k and m, up to 32 + 32 = 64 packets in a block.
    const int shapes[][2] = {{1, 1}, {2, 2}, {3, 4}, {32, 32}, {1, 32}, {32, 1}, {17, 9}};
    for (const auto& shape : shapes) {
        const int k = shape[0];
        const int m = shape[1];
        SCOPED_TRACE(testing::Message() << "k=" << k << " m=" << m);
        const int len = 13;
        Block b(k, m, len, len + 3);
        for (auto& p : b.parity) {
            p->m_nLen = 41; // not the buffers' business
        }
        CRsCodec codec(m);
        ASSERT_TRUE(CalcParity(&codec, b.DataPtrs().data(), k, b.ParityPtrs().data(), m));
        for (int j = 0; j < len; ++j) {
            // Parity is worked out per byte position: byte j of the k data packets yields byte j
            // of the m parity packets.
            Bytes column;
            for (int i = 0; i < k; ++i) {
                column.push_back(b.data[static_cast<std::size_t>(i)]->GetPayload()[j]);
            }
            const Bytes expected = ref::Parity(column, m);
            for (int t = 0; t < m; ++t) {
                ASSERT_EQ(b.parity[static_cast<std::size_t>(t)]->GetPayload()[j],
                          expected[static_cast<std::size_t>(t)])
                    << "row " << t << " byte " << j;
            }
        }
        for (const auto& p : b.parity) {
            // Four marker bytes, the same in either byte order: the header is left for the caller
            // to fill.
            EXPECT_EQ(p->GetHeaderWord(), 0xA5A5A5A5u);
            EXPECT_EQ(p->m_nLen, 41);
            // The parity buffers have three bytes more than the data length, and these must keep
            // the marker.
            for (int j = len; j < len + 3; ++j) {
                EXPECT_EQ(p->GetPayload()[j], 0xA5) << j;
            }
        }
    }
}

TEST(CalcParity, KnownColumn) {
    Block b(3, 4, 1, 1);
    const std::uint8_t column[] = {0x01, 0x02, 0x03};
    for (int i = 0; i < 3; ++i) {
        b.data[static_cast<std::size_t>(i)]->GetPayload()[0] = column[i];
    }
    CRsCodec codec(4);
    ASSERT_TRUE(CalcParity(&codec, b.DataPtrs().data(), 3, b.ParityPtrs().data(), 4));
    // Fixed results, so an error shared by the codec and the reference would still be caught.
    const std::uint8_t expected[] = {0xC7, 0x1C, 0x15, 0x1C};
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(b.parity[static_cast<std::size_t>(t)]->GetPayload()[0], expected[t]);
    }
}

// One way to break a valid block. spoil runs after the Block is built, and codecM is separate from
// m so that the two can disagree.
struct Refusal {
    const char* name;
    int k, m, codecM;
    std::function<void(Block&)> spoil;
};

TEST(CalcParity, RefusesWhatIsNotOneCompleteBlockAndWritesNothing) {
    // Changes only the block number and index, leaving the counts valid, so a refusal can be put
    // down to those two fields.
    auto setHeader = [](Block& b, int i, unsigned block, int index) {
        b.data[static_cast<std::size_t>(i)]->SetFecHeader(
            b.k + b.m, b.k, static_cast<std::uint16_t>(block), static_cast<std::uint16_t>(index));
    };
    const Refusal cases[] = {
        {"first packet is not index 0", 3, 2, 2, [&](Block& b) { setHeader(b, 0, 7, 1); }},
        {"a later packet from another block", 3, 2, 2, [&](Block& b) { setHeader(b, 2, 8, 2); }},
        {"block numbers differing above 8 bits", 3, 2, 2,
         [&](Block& b) { setHeader(b, 1, 7 + 256, 1); }},
        {"a later packet with the wrong index", 3, 2, 2, [&](Block& b) { setHeader(b, 1, 7, 2); }},
        {"codec built for another m", 3, 4, 3, [](Block&) {}},
        {"k + m above 64", 33, 32, 32, [](Block&) {}},
        {"a data buffer too small for the length", 3, 2, 2,
         [](Block& b) {
             auto small = std::make_unique<CPacketBuf>(4);
             // Keeps the old header, so that the size is the only thing wrong with this packet.
             std::memcpy(small->m_pBuf, b.data[1]->m_pBuf, 4);
             b.data[1] = std::move(small);
         }},
        {"a parity buffer too small for the length", 3, 2, 2,
         [](Block& b) {
             b.parity[1] = std::make_unique<CPacketBuf>(4);
             // The new buffer needs the marker again, or ParityUntouched would fail without any
             // write.
             std::memset(b.parity[1]->m_pBuf, 0xA5, 8);
         }},
    };
    for (const Refusal& rc : cases) {
        SCOPED_TRACE(rc.name);
        Block b(rc.k, rc.m, 9, 9);
        rc.spoil(b);
        CRsCodec codec(rc.codecM);
        EXPECT_FALSE(CalcParity(&codec, b.DataPtrs().data(), rc.k, b.ParityPtrs().data(), rc.m));
        EXPECT_TRUE(b.ParityUntouched());
    }

    Block b(2, 2, 4, 4);
    CRsCodec codec(2);
    EXPECT_FALSE(CalcParity(nullptr, b.DataPtrs().data(), 2, b.ParityPtrs().data(), 2));
    EXPECT_FALSE(CalcParity(&codec, b.DataPtrs().data(), 0, b.ParityPtrs().data(), 2));
    EXPECT_FALSE(CalcParity(&codec, b.DataPtrs().data(), 2, b.ParityPtrs().data(), 0));
    EXPECT_TRUE(b.ParityUntouched());
    // The same block and codec now succeed, so the refusals above came from the null and zero
    // arguments. The last check also shows that ParityUntouched does notice a write.
    EXPECT_TRUE(CalcParity(&codec, b.DataPtrs().data(), 2, b.ParityPtrs().data(), 2));
    EXPECT_FALSE(b.ParityUntouched());
}

TEST(CalcParity, LengthComesFromTheFirstPacketOnly) {
    Block b(2, 1, 6, 6);
    // The second packet is longer, yet only three bytes of parity may be written; the rest must
    // keep the marker.
    b.data[0]->m_nLen = 3;
    b.data[1]->m_nLen = 6;
    CRsCodec codec(1);
    ASSERT_TRUE(CalcParity(&codec, b.DataPtrs().data(), 2, b.ParityPtrs().data(), 1));
    for (int j = 0; j < 3; ++j) {
        const Bytes expected =
            ref::Parity({b.data[0]->GetPayload()[j], b.data[1]->GetPayload()[j]}, 1);
        EXPECT_EQ(b.parity[0]->GetPayload()[j], expected[0]) << j;
    }
    for (int j = 3; j < 6; ++j) {
        EXPECT_EQ(b.parity[0]->GetPayload()[j], 0xA5) << j;
    }
}

} // namespace
