/*
 * Exercises the packet buffer, its pool and the two free functions for bit length and block shape
 * by setting public fields and comparing raw bytes. A buffer is four header bytes followed by
 * payload, so every size appears twice here: the payload length, and that length plus 4 for the
 * storage. The pool tests follow ownership from Get to Put, and the header tests tie the bit
 * positions in the word to the shapes and packet indices it can express.
 */
#include "fec/PacketBuf.h"
#include "fec/PacketPool.h"

#include <gtest/gtest.h>

#include <array>
#include <cstring>

namespace {

// Returned as an array so that one EXPECT_EQ compares all four bytes and prints both sides on a
// mismatch.
std::array<unsigned char, 4> HeaderBytes(const CPacketBuf& p) {
    return {p.m_pBuf[0], p.m_pBuf[1], p.m_pBuf[2], p.m_pBuf[3]};
}

// The pool hands back what it was given, up to its capacity, and only buffers that fit any wire
// packet; whatever length is asked for, the buffer holds it.
TEST(PacketPool, ReusesWirePacketBuffersUpToItsCapacity) {
    CPacketPool pool;
    pool.SetCapacity(2);
    CPacketBuf* a = pool.Get(512);
    CPacketBuf* b = pool.Get(100);
    CPacketBuf* c = pool.Get(512);
    ASSERT_TRUE(a != nullptr && b != nullptr && c != nullptr);
    EXPECT_EQ(b->m_nLen, 100);
    EXPECT_EQ(b->m_nBufSize, 516) << "room for any wire packet, so that it can serve one later";
    pool.Put(a);
    pool.Put(b);
    pool.Put(c); // beyond the capacity: destroyed
    pool.Put(nullptr);
    // Which of the two kept buffers comes out first is left open. Both lengths must be reset,
    // since the buffer last served a request for 512 or 100 bytes.
    CPacketBuf* again = pool.Get(7);
    ASSERT_TRUE(again == a || again == b);
    EXPECT_EQ(again->m_nLen, 7);
    EXPECT_EQ(again->m_nUsedLen, 7) << "as a fresh buffer of that length";
    CPacketBuf* other = pool.Get(512);
    EXPECT_TRUE(other == a || other == b);
    EXPECT_NE(other, again);

    // Larger than a wire packet: from the heap, and not kept once back.
    CPacketBuf* big = pool.Get(2048);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(big->m_nLen, 2048);
    EXPECT_GE(big->m_nBufSize, 2052);
    // Both wire-sized buffers are checked out, so the pool has room here; only its size can keep
    // this buffer out.
    pool.Put(big);
    pool.Put(other);
    CPacketBuf* next = pool.Get(512);
    EXPECT_EQ(next, other) << "the oversized buffer was kept";
    EXPECT_EQ(pool.Get(-1), nullptr);
    pool.Put(next);
    pool.Put(again);

    // Without capacity nothing is kept (and nothing leaks, under the sanitizers).
    CPacketPool none;
    none.Put(none.Get(512));
    CPacketBuf* fresh = none.Get(512);
    ASSERT_NE(fresh, nullptr);
    none.Put(fresh);
}

TEST(PacketBuf, FreshBufferCountsAsFullWithZeroHeader) {
    CPacketBuf p(512);
    EXPECT_EQ(p.m_nLen, 512);
    EXPECT_EQ(p.m_nBufSize, 516);
    EXPECT_EQ(p.GetHeaderWord(), 0u);
}

TEST(PacketBuf, CopyFromRespectsDestinationSize) {
    CPacketBuf src(2048);
    // The step of 7 is odd, so values repeat only every 256 bytes and a copy shifted by a few
    // bytes would not match.
    for (int i = 0; i < 2052; ++i) {
        src.m_pBuf[i] = static_cast<unsigned char>(i * 7 + 1);
    }
    CPacketBuf dst(512);
    std::memset(dst.m_pBuf, 0xAB, 516);
    dst.m_nLen = 17;

    // One byte more than dst can hold. A refused copy must leave both the length and the old bytes
    // as they were.
    src.m_nLen = 513;
    EXPECT_FALSE(dst.CopyFrom(src));
    EXPECT_EQ(dst.m_nLen, 17);
    for (int i = 0; i < 516; ++i) {
        ASSERT_EQ(dst.m_pBuf[i], 0xAB) << i;
    }

    src.m_nLen = 512;
    EXPECT_TRUE(dst.CopyFrom(src));
    EXPECT_EQ(dst.m_nLen, 512);
    EXPECT_EQ(std::memcmp(dst.m_pBuf, src.m_pBuf, 516), 0);

    CPacketBuf big(2048);
    std::memset(big.m_pBuf, 0xCD, 2052);
    EXPECT_TRUE(big.CopyFrom(src));
    EXPECT_EQ(big.m_nLen, 512);
    EXPECT_EQ(std::memcmp(big.m_pBuf, src.m_pBuf, 516), 0);
    // Only the header and the used length are copied; the rest of a larger destination keeps its
    // contents.
    for (int i = 516; i < 2052; ++i) {
        ASSERT_EQ(big.m_pBuf[i], 0xCD) << i;
    }
}

struct HeaderCase {
    int n, k;
    unsigned block, index;
    std::array<unsigned char, 4> bytes;
};

TEST(PacketBuf, SetFecHeaderWritesTheWireLayout) {
    // First row: block 258 is 0x0102, stored low byte first as 02 01. Index 5 fills the low six
    // bits of the third byte and n - k - 1 = 3 sets its top two, giving 0xC5; k - 1 = 7 shifted
    // left by 3 gives 0x38.
    const HeaderCase cases[] = {
        {12, 8, 258, 5, {0x02, 0x01, 0xC5, 0x38}}, {64, 32, 65535, 63, {0xFF, 0xFF, 0xFF, 0xFF}},
        {2, 1, 0, 0, {0x00, 0x00, 0x00, 0x00}},    {4, 2, 0, 0, {0x00, 0x00, 0x40, 0x08}},
        {4, 2, 0, 3, {0x00, 0x00, 0x43, 0x08}},
    };
    for (const auto& c : cases) {
        CPacketBuf p(16);
        // Marks the payload, so that a header write running past byte 3 shows up in the last
        // check.
        std::memset(p.m_pBuf + 4, 0x5A, 16);
        p.SetFecHeader(c.n, c.k, static_cast<std::uint16_t>(c.block),
                       static_cast<std::uint16_t>(c.index));
        EXPECT_EQ(HeaderBytes(p), c.bytes) << c.n << "," << c.k;
        EXPECT_EQ(p.GetBlockNo(), c.block);
        EXPECT_EQ(p.GetPackNo(), static_cast<int>(c.index));
        EXPECT_EQ(p.GetN(), c.n);
        EXPECT_EQ(p.GetK(), c.k);
        EXPECT_EQ(p.m_nLen, 16);
        EXPECT_EQ(p.m_pBuf[4], 0x5A);
    }
}

TEST(PacketBuf, IndexLimitFollowsTheBitLengthOfN) {
    auto valid = [](int n, int k, int index) {
        CPacketBuf p(4);
        // Packed by hand, so the validity check is tested without relying on SetFecHeader.
        const std::uint32_t word = static_cast<std::uint32_t>(index) << 16 |
                                   static_cast<std::uint32_t>(n - k - 1) << 22 |
                                   static_cast<std::uint32_t>(k - 1) << 27;
        for (int i = 0; i < 4; ++i) {
            p.m_pBuf[i] = static_cast<unsigned char>(word >> (8 * i));
        }
        return p.IsValidFecPacket();
    };
    for (int index = 0; index < 64; ++index) {
        // 12 takes four bits, so indices up to 15 pass even though a block of 12 ends at index 11.
        // From n = 32 on, the limit covers the whole six-bit field.
        EXPECT_EQ(valid(12, 8, index), index <= 15) << index;
        EXPECT_EQ(valid(2, 1, index), index <= 3) << index;
        EXPECT_TRUE(valid(32, 16, index));
        EXPECT_TRUE(valid(64, 32, index));
    }
    // An all-zero word reads as k = 1, n = 2, index 0, which is a valid shape.
    CPacketBuf zero(4);
    EXPECT_TRUE(zero.IsValidFecPacket());
}

TEST(PacketBuf, BitLenAndBlockShapeRule) {
    const int expected[] = {0, 1, 2, 2, 3, 3, 3, 3, 4};
    for (int v = 0; v <= 8; ++v) {
        EXPECT_EQ(BitLen(v), expected[v]) << v;
    }
    EXPECT_EQ(BitLen(15), 4);
    EXPECT_EQ(BitLen(16), 5);
    EXPECT_EQ(BitLen(31), 5);
    EXPECT_EQ(BitLen(32), 6);
    EXPECT_EQ(BitLen(63), 6);
    EXPECT_EQ(BitLen(64), 7);

    // Both k and n - k must lie in 1 to 32: 33,1 has 32 parity packets and passes, 34,1 has 33 and
    // fails.
    EXPECT_TRUE(IsValidFecParam(2, 1));
    EXPECT_TRUE(IsValidFecParam(33, 1));
    EXPECT_TRUE(IsValidFecParam(33, 32));
    EXPECT_TRUE(IsValidFecParam(64, 32));
    EXPECT_FALSE(IsValidFecParam(1, 1));
    EXPECT_FALSE(IsValidFecParam(34, 1));
    EXPECT_FALSE(IsValidFecParam(65, 32));
    EXPECT_FALSE(IsValidFecParam(32, 32));
    EXPECT_FALSE(IsValidFecParam(0, 0));
    EXPECT_FALSE(IsValidFecParam(33, 0));
}

} // namespace
