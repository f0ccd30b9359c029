/*
 * Checks the receiving side of one block: packets are offered one at a time, stored by index, and
 * missing data is rebuilt as soon as it can be. AddPacket's result decides ownership: true means
 * the block has taken the packet, false leaves it with the caller. A block completes either when
 * all k data packets are present, with no decoding, or when at least k packets are stored and the
 * codec recovers the rest. Decoding runs column by column across the packets, so the tests also
 * make it fail part way and check that no partial result remains. Expected packets come from a
 * full set of rows per block, compared byte for byte with the header included.
 */
#include "fec/FecRecvBlock.h"

#include "TestPackets.h"

#include "TestSeed.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

using namespace fectest;

namespace {

constexpr int kLen = 512;

// Snapshot of everything a refused or failed operation must leave alone.
struct BlockState {
    std::uint64_t mask;
    int count;
    bool complete;
    int packLen;
    std::uint16_t maxIndex;
    std::vector<std::vector<std::uint8_t>> slots; // empty vector for a null slot

    explicit BlockState(const CFecRecvBlock& b)
        : mask(b.m_qwRecvMask), count(b.m_nRecvCount), complete(b.m_bComplete != 0),
          packLen(b.m_nPackLen), maxIndex(b.m_wMaxIndex) {
        for (int i = 0; i < b.m_nN; ++i) {
            // Copies the bytes instead of keeping the pointer, so a change made inside a stored
            // packet is seen too.
            slots.push_back(b.m_ppPacket[i] ? WireBytes(*b.m_ppPacket[i])
                                            : std::vector<std::uint8_t>{});
        }
    }
    // The defaulted comparison covers every member, so a field added here is checked without
    // further work.
    bool operator==(const BlockState&) const = default;
};

// Offers the packet; on refusal the test owns it again and frees it.
bool Offer(CFecRecvBlock& block, CPacketBuf* p) {
    // A true result may mean that the packet was already discarded, so p must not be touched after
    // it.
    const bool taken = block.AddPacket(p);
    if (!taken) {
        delete p;
    }
    return taken;
}

TEST(RecvBlock, ConstructionClearsEverything) {
    CRsCodec codec(4);
    CFecRecvBlock b(258, 12, 8, &codec);
    EXPECT_EQ(b.m_wBlockNo, 258);
    EXPECT_EQ(b.m_nN, 12);
    EXPECT_EQ(b.m_nK, 8);
    EXPECT_EQ(b.m_qwRecvMask, 0u);
    EXPECT_EQ(b.m_nRecvCount, 0);
    EXPECT_FALSE(b.m_bComplete);
    EXPECT_EQ(b.m_nPackLen, 0);
    EXPECT_EQ(b.m_nNextOut, 0);
    EXPECT_EQ(b.m_wMaxIndex, 0);
    EXPECT_EQ(b.m_pCodec, &codec);
    EXPECT_TRUE(b.m_bOwned);
    ASSERT_NE(b.m_ppPacket, nullptr);
    for (int i = 0; i < 12; ++i) {
        EXPECT_EQ(b.m_ppPacket[i], nullptr);
    }
    // With n = 0 there is no slot array, so even a well-formed packet has to be refused.
    CFecRecvBlock empty(1, 0, 0, &codec);
    EXPECT_EQ(empty.m_ppPacket, nullptr);
    EXPECT_FALSE(Offer(empty, NewFilledPacket(2, 1, 1, 0, 8)));
}

TEST(RecvBlock, AllDataCompletesWithoutDecoderAndLaterPacketsAreSwallowed) {
    // A codec of the wrong m refuses every column, so completion here cannot come from decoding.
    CRsCodec wrong(3);
    // The block has 12 - 8 = 4 parity packets, while the codec is built for 3.
    CFecRecvBlock b(7, 12, 8, &wrong);
    for (int i = 0; i < 8; ++i) {
        ASSERT_TRUE(Offer(b, NewFilledPacket(12, 8, 7, i, kLen))) << i;
        // Completion must come with index 7, the eighth data packet, and not earlier.
        EXPECT_EQ(b.m_bComplete != 0, i == 7) << i;
    }
    EXPECT_EQ(b.m_qwRecvMask, 0xFFu);
    EXPECT_EQ(b.m_wMaxIndex, 7);
    for (int i = 0; i < 8; ++i) {
        std::unique_ptr<CPacketBuf> expected(NewFilledPacket(12, 8, 7, i, kLen));
        EXPECT_EQ(WireBytes(*b.m_ppPacket[i]), WireBytes(*expected)) << i;
    }
    // Accepted and discarded: parity 10, and a duplicate of 3.
    EXPECT_TRUE(Offer(b, NewFilledPacket(12, 8, 7, 10, kLen)));
    // The duplicate returns true here, while the same duplicate in an unfinished block is refused.
    // Neither late packet may change the count, the mask or the highest index.
    EXPECT_TRUE(Offer(b, NewFilledPacket(12, 8, 7, 3, kLen)));
    EXPECT_EQ(b.m_nRecvCount, 8);
    EXPECT_EQ(b.m_qwRecvMask, 0xFFu);
    EXPECT_EQ(b.m_ppPacket[10], nullptr);
    EXPECT_EQ(b.m_wMaxIndex, 7);
}

TEST(RecvBlock, RecoveryRebuildsMissingDataOnly) {
    const auto rows = BlockRows(12, 8, 300, kLen);
    CRsCodec codec(4);
    CFecRecvBlock b(300, 12, 8, &codec);
    for (int i : {0, 1, 2, 3, 4, 5, 6}) {
        ASSERT_TRUE(Offer(b, NewPacket(12, 8, 300, i, rows[i])));
        EXPECT_FALSE(b.m_bComplete);
    }
    // The 8th packet is parity 8: erasures 7, 9, 10, 11.
    ASSERT_TRUE(Offer(b, NewPacket(12, 8, 300, 8, rows[8])));
    ASSERT_TRUE(b.m_bComplete);
    EXPECT_EQ(b.m_nRecvCount, 8);
    // Bits 0 to 6 and bit 8 make 0x17F. The mask records what arrived, so bit 7 stays clear
    // although slot 7 is now filled.
    EXPECT_EQ(b.m_qwRecvMask, 0x17Fu) << "rebuilt packets set no mask bit";
    EXPECT_EQ(b.m_wMaxIndex, 8);
    ASSERT_NE(b.m_ppPacket[7], nullptr);
    EXPECT_EQ(b.m_ppPacket[7]->m_nLen, kLen);
    EXPECT_EQ(b.m_ppPacket[7]->m_nBufSize, kLen + 4);
    // Block 300 = 2C 01; index 7 with m - 1 = 3: 0xC7; k - 1 = 7: 0x38.
    const std::vector<std::uint8_t> header = {0x2C, 0x01, 0xC7, 0x38};
    EXPECT_EQ(std::vector<std::uint8_t>(b.m_ppPacket[7]->m_pBuf, b.m_ppPacket[7]->m_pBuf + 4),
              header);
    for (int i = 0; i < 9; ++i) {
        ASSERT_NE(b.m_ppPacket[i], nullptr) << i;
        CPacketBuf* expected = NewPacket(12, 8, 300, i, rows[i]);
        EXPECT_EQ(WireBytes(*b.m_ppPacket[i]), WireBytes(*expected)) << i;
        delete expected;
    }
    // Only data packets are rebuilt; parity slots that received nothing stay null.
    for (int i : {9, 10, 11}) {
        EXPECT_EQ(b.m_ppPacket[i], nullptr) << i;
    }
}

// Every way a packet can be refused, each from the same prepared block.
TEST(RecvBlock, RefusalsChangeNothing) {
    struct Case {
        std::string name;
        int n, k, block, index, len;
    };
    // Each case differs from an acceptable packet in one respect. Indexes 12 and 15 both fit the 4
    // bits that n = 12 needs, so it takes the check against n itself to stop them.
    const std::vector<Case> cases = {
        {"duplicate index", 12, 8, 9, 2, kLen},     {"other length", 12, 8, 9, 4, kLen - 1},
        {"longer", 12, 8, 9, 4, kLen + 1},          {"other block number", 12, 8, 10, 4, kLen},
        {"block number behind", 12, 8, 8, 4, kLen}, {"other n, same k", 13, 8, 9, 4, kLen},
        {"other k, same n", 12, 7, 9, 4, kLen},     {"index n", 12, 8, 9, 12, kLen},
        {"index 15", 12, 8, 9, 15, kLen},
    };
    for (const auto& c : cases) {
        CRsCodec codec(4);
        CFecRecvBlock b(9, 12, 8, &codec);
        ASSERT_TRUE(Offer(b, NewFilledPacket(12, 8, 9, 2, kLen)));
        // Two stored packets fix the length and leave the block unfinished, so a refusal cannot be
        // mistaken for the swallowing that a complete block does.
        ASSERT_TRUE(Offer(b, NewFilledPacket(12, 8, 9, 10, kLen)));
        const BlockState before(b);
        EXPECT_FALSE(Offer(b, NewFilledPacket(c.n, c.k, c.block, c.index, c.len))) << c.name;
        EXPECT_TRUE(BlockState(b) == before) << c.name;
    }
    CRsCodec codec(4);
    CFecRecvBlock b(9, 12, 8, &codec);
    EXPECT_FALSE(b.AddPacket(nullptr));
    // Without a codec even a data packet is refused, although data alone would never need
    // decoding.
    CFecRecvBlock noCodec(9, 12, 8, nullptr);
    EXPECT_FALSE(Offer(noCodec, NewFilledPacket(12, 8, 9, 0, kLen)));
    EXPECT_EQ(noCodec.m_nRecvCount, 0);
}

TEST(RecvBlock, ZeroLengthFirstPacketIsRefusedAndNextSetsLength) {
    CRsCodec codec(1);
    CFecRecvBlock b(0, 3, 2, &codec);
    // The first stored packet sets the block's length, and m_nPackLen is 0 until then. Accepting
    // an empty packet would leave the length looking unset.
    EXPECT_FALSE(Offer(b, NewFilledPacket(3, 2, 0, 0, 0)));
    EXPECT_EQ(b.m_nRecvCount, 0);
    EXPECT_EQ(b.m_qwRecvMask, 0u);
    ASSERT_TRUE(Offer(b, NewFilledPacket(3, 2, 0, 0, 40)));
    EXPECT_EQ(b.m_nPackLen, 40);
    // Now the length is 40, so an empty packet fails the length comparison as well.
    EXPECT_FALSE(Offer(b, NewFilledPacket(3, 2, 0, 1, 0)));
    EXPECT_TRUE(Offer(b, NewFilledPacket(3, 2, 0, 1, 40)));
    EXPECT_TRUE(b.m_bComplete);
}

TEST(RecvBlock, FailedRecoveryPartWayChangesNothingAndNextPacketRetries) {
    const auto rows = BlockRows(12, 8, 44, kLen);
    CRsCodec wrong(3); // refuses at byte position 0
    CRsCodec codec(4);
    CFecRecvBlock b(44, 12, 8, &wrong);
    for (int i : {0, 1, 2, 3, 4, 5, 6}) {
        ASSERT_TRUE(Offer(b, NewPacket(12, 8, 44, i, rows[i])));
    }
    ASSERT_TRUE(Offer(b, NewPacket(12, 8, 44, 8, rows[8])));
    // The eighth packet is kept even though decoding failed: AddPacket reports storage, not
    // recovery. The block simply stays unfinished until another packet triggers a new attempt.
    EXPECT_FALSE(b.m_bComplete) << "the attempt with a refusing codec must fail";
    EXPECT_EQ(b.m_nRecvCount, 8);
    EXPECT_EQ(b.m_ppPacket[7], nullptr);

    // With packet 9 stored the erasures are 7, 10, 11, which leaves no power to correct. A wrong
    // byte at position 100 of packet 3 makes that column undecodable; columns 0-99 decode.
    b.m_pCodec = &codec;
    // Looks for a wrong byte the real codec refuses, using a copy of column 100 with one byte per
    // packet. The erased entries are zeroed so that the true values cannot help. The column is
    // refilled for each x, so no earlier try carries over.
    std::vector<std::uint8_t> column(12);
    int bad = 0;
    for (int x = 1; x < 256 && bad == 0; ++x) {
        for (int i = 0; i < 12; ++i) {
            column[i] = rows[i][100];
        }
        column[3] ^= static_cast<std::uint8_t>(x);
        column[7] = column[10] = column[11] = 0;
        const int erasures[] = {7, 10, 11};
        if (codec.Decode(column.data(), 12, 4, erasures, 3, nullptr) < 0) {
            bad = x;
        }
    }
    ASSERT_NE(bad, 0) << "no corruption makes the column fail";
    // The block owns packet 3 by now, so the damage is done in its stored copy, after the checks
    // made on arrival.
    b.m_ppPacket[3]->GetPayload()[100] ^= static_cast<std::uint8_t>(bad);
    const BlockState before(b);
    ASSERT_TRUE(Offer(b, NewPacket(12, 8, 44, 9, rows[9])));
    EXPECT_FALSE(b.m_bComplete);
    BlockState after(b);
    // Exactly the new packet was stored; everything else is as it was.
    EXPECT_EQ(after.count, before.count + 1);
    // The mask goes from 0x17F to 0x37F.
    EXPECT_EQ(after.mask, before.mask | (1u << 9));
    // Undoes the expected changes in the snapshot, so that one comparison covers the rest. Slot 9
    // was null before, which the snapshot shows as an empty vector.
    after.slots[9].clear();
    after.count = before.count;
    after.mask = before.mask;
    after.maxIndex = before.maxIndex;
    // Slot 7 must still be null although 100 columns decoded, and packet 3 must still hold its
    // wrong byte. Publishing rows before the last column succeeds would break this.
    EXPECT_TRUE(after == before);

    // Packet 10 leaves erasures 7 and 11: one wrong byte per column can now be corrected, and
    // the correction replaces the received byte.
    ASSERT_TRUE(Offer(b, NewPacket(12, 8, 44, 10, rows[10])));
    // Four parity symbols allow erasures plus twice the errors to reach 4, and here 2 + 2 * 1 uses
    // exactly that.
    ASSERT_TRUE(b.m_bComplete);
    for (int i = 0; i < 11; ++i) {
        ASSERT_NE(b.m_ppPacket[i], nullptr) << i;
        CPacketBuf* expected = NewPacket(12, 8, 44, i, rows[i]);
        EXPECT_EQ(WireBytes(*b.m_ppPacket[i]), WireBytes(*expected)) << i;
        delete expected;
    }
    EXPECT_EQ(b.m_ppPacket[11], nullptr);
}

TEST(RecvBlock, CompleteWithAllPacketsRefusesCompleteWithFewerSwallows) {
    // Complete with n: the decoder never succeeds, so only the n-th packet sets all data bits.
    const auto rows = BlockRows(3, 2, 5, 16);
    // The block has one parity packet but the codec expects two, so the attempt after the second
    // packet fails.
    CRsCodec wrong(2);
    CFecRecvBlock full(5, 3, 2, &wrong);
    ASSERT_TRUE(Offer(full, NewPacket(3, 2, 5, 2, rows[2])));
    ASSERT_TRUE(Offer(full, NewPacket(3, 2, 5, 0, rows[0])));
    EXPECT_FALSE(full.m_bComplete);
    ASSERT_TRUE(Offer(full, NewPacket(3, 2, 5, 1, rows[1])));
    EXPECT_TRUE(full.m_bComplete);
    // All n packets are stored, so nothing can still be on its way: a further one is a duplicate
    // and goes back to the caller.
    EXPECT_FALSE(Offer(full, NewPacket(3, 2, 5, 1, rows[1])));
    EXPECT_FALSE(Offer(full, NewPacket(3, 2, 5, 0, rows[0])));
    EXPECT_EQ(full.m_nRecvCount, 3);

    // Complete with k of n: further packets, new or duplicate, are taken and dropped.
    CRsCodec codec(1);
    // Packets 2 and 0 are enough here, so data packet 1 is rebuilt before it arrives.
    CFecRecvBlock fewer(5, 3, 2, &codec);
    ASSERT_TRUE(Offer(fewer, NewPacket(3, 2, 5, 2, rows[2])));
    ASSERT_TRUE(Offer(fewer, NewPacket(3, 2, 5, 0, rows[0])));
    EXPECT_TRUE(fewer.m_bComplete);
    ASSERT_NE(fewer.m_ppPacket[1], nullptr);
    EXPECT_EQ(std::vector<std::uint8_t>(fewer.m_ppPacket[1]->GetPayload(),
                                        fewer.m_ppPacket[1]->GetPayload() + 16),
              rows[1]);
    EXPECT_TRUE(Offer(fewer, NewPacket(3, 2, 5, 1, rows[1])));
    EXPECT_TRUE(Offer(fewer, NewPacket(3, 2, 5, 0, rows[0])));
    EXPECT_EQ(fewer.m_nRecvCount, 2);
    // Bits 0 and 2 only: neither the rebuilt packet 1 nor its late arrival sets bit 1.
    EXPECT_EQ(fewer.m_qwRecvMask, 0x5u);
}

// Randomised: any k of n packets, in any order, rebuild the block byte for byte.
TEST(RecvBlock, AnyKOfNRebuildsTheBlock) {
    const unsigned seed = static_cast<unsigned>(TestSeed(12345));
    // Seeded once before the loop, so a single seed determines the whole sequence of trials.
    std::srand(seed);
    for (int trial = 0; trial < 200; ++trial) {
        // k and m each run from 1 to 32, which keeps every shape within what the header can carry.
        const int k = 1 + std::rand() % 32;
        const int m = 1 + std::rand() % 32;
        const int n = k + m;
        const int len = 1 + std::rand() % 64;
        const int block = std::rand() % 65536;
        const auto rows = BlockRows(n, k, block, len);
        std::vector<int> order(n);
        for (int i = 0; i < n; ++i) {
            order[i] = i;
        }
        // Fisher-Yates shuffle: each position swaps with one at or below it, so order stays a
        // permutation and no index is offered twice.
        for (int i = n - 1; i > 0; --i) {
            std::swap(order[i], order[std::rand() % (i + 1)]);
        }
        CRsCodec codec(m);
        CFecRecvBlock b(static_cast<std::uint16_t>(block), n, k, &codec);
        for (int s = 0; s < k; ++s) {
            ASSERT_TRUE(Offer(b, NewPacket(n, k, block, order[s], rows[order[s]])));
            // Completion has to fall exactly on the k-th packet, whatever the mix of data and
            // parity.
            ASSERT_EQ(b.m_bComplete != 0, s == k - 1) << "trial " << trial;
        }
        for (int i = 0; i < k; ++i) {
            ASSERT_NE(b.m_ppPacket[i], nullptr);
            CPacketBuf* expected = NewPacket(n, k, block, i, rows[i]);
            // The comparison includes the header, so rebuilt packets must carry the right block
            // number, index and shape as well as the payload.
            ASSERT_EQ(WireBytes(*b.m_ppPacket[i]), WireBytes(*expected))
                << "trial " << trial << " k " << k << " m " << m << " index " << i;
            delete expected;
        }
    }
}

} // namespace
