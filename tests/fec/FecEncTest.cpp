/*
 * Exercises the packet encoder by submitting payloads one at a time and comparing the data and
 * parity packets it hands back with literal bytes, with the closed-form schedule and with parity
 * worked out separately in ref. The rule under test is that row t of block b, index k + t, leaves
 * with call (b + 1) * k + t, so parity trails its block and is spread over later calls. CloseBlock
 * and DrainParity cut that delay short: the first computes a block's parity early, the second
 * takes out queued rows. Most tests decode the four header bytes and treat what follows as
 * payload. Several also read the encoder's counters and queue directly, since a refused call must
 * leave them unchanged.
 */
#include "EncDriver.h"
#include "Reference.h"

#include "fec/FecEnc.h"
#include "fec/FecParityQueue.h"
#include "fec/PacketBuf.h"
#include "rs/RsCodec.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <map>
#include <random>
#include <utility>
#include <vector>

namespace {

using encdrv::Bytes;
using encdrv::Decode;
using encdrv::Submit;
using BlockIndex = std::pair<unsigned, int>;

// Each byte is (seed * 31 + i * 7 + 1) mod 256, so Pattern(3, 1) is 39 - 7 = 32, then 39, then 46.
// Neighbouring seeds give different payloads, which exposes packets that are swapped or stale;
// seeds 256 apart give the same one. The length must not be negative, because it is cast to an
// unsigned size; callers with a negative length pass 0 here.
Bytes Pattern(int len, int seed) {
    Bytes b(static_cast<std::size_t>(len));
    for (int i = 0; i < len; ++i) {
        b[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seed * 31 + i * 7 + 1);
    }
    return b;
}

// Keeps the order in which the rows were handed out, so comparing the result with a list also
// checks that the older block comes first.
std::vector<BlockIndex> ParityIds(const encdrv::Result& r) {
    std::vector<BlockIndex> ids;
    for (const Bytes& p : r.parity) {
        const encdrv::Header h = Decode(p);
        ids.emplace_back(h.block, h.index);
    }
    return ids;
}

TEST(FecEncReference, ModelReproducesKnownParity) {
    // Guards the reference used below against mistakes of its own.
    EXPECT_EQ(ref::Generator(4), (Bytes{0x01, 0x1E, 0xD8, 0xE7, 0x74}));
    // Division by the generator, high coefficient first, with XOR as addition. For two rows the
    // generator is x^2 + 6x + 8. Column 1, 2, 3 goes: 1 turns the next bytes into 2^6 = 4 and 3^8
    // = 0B; 4 gives 0B^18 = 13 and 20; 13 gives 20^6A = 4A and 98, the bytes expected two lines
    // below.
    EXPECT_EQ(ref::Parity({1, 2, 3}, 4), (Bytes{0xC7, 0x1C, 0x15, 0x1C}));
    // A single 1 followed by four zeros leaves the generator's own coefficients after the leading
    // 1 as the remainder.
    EXPECT_EQ(ref::Parity({1}, 4), (Bytes{0x1E, 0xD8, 0xE7, 0x74}));
    EXPECT_EQ(ref::Parity({1, 2, 3}, 2), (Bytes{0x4A, 0x98}));
    EXPECT_EQ(ref::Parity({1, 2, 3}, 1), (Bytes{0x06}));
    EXPECT_EQ(ref::Parity({0, 0, 0}, 4), (Bytes{0, 0, 0, 0}));
    using Due = std::vector<std::pair<long, int>>;
    // Call 4 with k = 2 and m = 3 is (0 + 1) * 2 + 2, row 2 of block 0 and so index 4, and also (1
    // + 1) * 2 + 0, row 0 of block 1 and so index 2.
    EXPECT_EQ(ref::ScheduledParity(4, 2, 3), (Due{{0, 4}, {1, 2}}));
    EXPECT_EQ(ref::ScheduledParity(3, 4, 2), Due{});
}

// One expected outcome: after calls 0 to call on a new encoder, the last call returns the packet
// data and the rows in parity, each named as block and index.
struct ScheduleRow {
    int k, m, call;
    BlockIndex data;
    std::vector<BlockIndex> parity;
};

// The rows are written by hand, so this check does not lean on ref::ScheduledParity. Rows with m >
// k, such as k = 1 and m = 3, show several blocks sending parity in one call: call 3 carries row 2
// of block 0, row 1 of block 1 and row 0 of block 2.
TEST(FecEnc, ScheduleTableRows) {
    const ScheduleRow rows[] = {
        {4, 2, 0, {0, 0}, {}},
        {4, 2, 1, {0, 1}, {}},
        {4, 2, 2, {0, 2}, {}},
        {4, 2, 3, {0, 3}, {}},
        {4, 2, 4, {1, 0}, {{0, 4}}},
        {4, 2, 5, {1, 1}, {{0, 5}}},
        {4, 2, 6, {1, 2}, {}},
        {4, 2, 7, {1, 3}, {}},
        {4, 2, 8, {2, 0}, {{1, 4}}},
        {2, 3, 2, {1, 0}, {{0, 2}}},
        {2, 3, 3, {1, 1}, {{0, 3}}},
        {2, 3, 4, {2, 0}, {{0, 4}, {1, 2}}},
        {2, 3, 5, {2, 1}, {{1, 3}}},
        {2, 3, 6, {3, 0}, {{1, 4}, {2, 2}}},
        {1, 3, 3, {3, 0}, {{0, 3}, {1, 2}, {2, 1}}},
    };
    for (const ScheduleRow& row : rows) {
        SCOPED_TRACE(testing::Message() << "k=" << row.k << " m=" << row.m << " call=" << row.call);
        CFecEnc enc(row.k + row.m, row.k, 16);
        encdrv::Result r;
        // The encoder has no way to jump to a call number, so each table row replays the stream
        // from its start and r keeps the last result.
        for (int c = 0; c <= row.call; ++c) {
            r = Submit(enc, Pattern(16, c));
            ASSERT_TRUE(r.ok);
        }
        const encdrv::Header h = Decode(r.data);
        EXPECT_EQ(BlockIndex(h.block, h.index), row.data);
        EXPECT_EQ(ParityIds(r), row.parity);
        EXPECT_TRUE(r.arrayHandedOut);
    }
}

// Every data and parity packet of many shapes, against the closed form of the schedule, with
// the shape in every header.
TEST(FecEnc, EveryCallFollowsTheScheduleAndCarriesTheShape) {
    // The shapes cover m below, equal to and above k, both limits of 32, and pairs where m is not
    // a multiple of k, so that blocks overlap unevenly.
    const std::pair<int, int> shapes[] = {{4, 2},  {2, 3}, {1, 3}, {1, 1},  {1, 32}, {32, 32},
                                          {32, 1}, {4, 8}, {3, 4}, {5, 13}, {7, 7}};
    for (const auto& [k, m] : shapes) {
        SCOPED_TRACE(testing::Message() << "k=" << k << " m=" << m);
        CFecEnc enc(k + m, k, 3);
        ASSERT_EQ(enc.m_nK, k);
        // The last row of block 3 leaves at call 4k + m - 1, so this count sees the parity of at
        // least four blocks to the end. For k = 4 and m = 2 that is call 17 of 23.
        const long calls = 4L * k + 2L * m + 3;
        for (long c = 0; c < calls; ++c) {
            const encdrv::Result r = Submit(enc, Pattern(3, static_cast<int>(c)));
            ASSERT_TRUE(r.ok) << c;
            const encdrv::Header h = Decode(r.data);
            EXPECT_EQ(h.block, static_cast<unsigned>(c / k)) << c;
            EXPECT_EQ(h.index, static_cast<int>(c % k)) << c;
            EXPECT_EQ(h.k, k);
            EXPECT_EQ(h.m, m);
            const auto due = ref::ScheduledParity(c, k, m);
            ASSERT_EQ(r.parity.size(), due.size()) << c;
            for (std::size_t i = 0; i < due.size(); ++i) {
                const encdrv::Header p = Decode(r.parity[i]);
                EXPECT_EQ(p.block, static_cast<unsigned>(due[i].first)) << c;
                EXPECT_EQ(p.index, due[i].second) << c;
                EXPECT_EQ(p.k, k);
                EXPECT_EQ(p.m, m);
            }
            // With one packet per block, each of the previous 32 blocks owes one row per call.
            // Call 5 carries 5 rows, and from call 32 on the number stays at 32.
            if (k == 1 && m == 32) {
                EXPECT_EQ(r.parity.size(), static_cast<std::size_t>(c < 32 ? c : 32)) << c;
            }
            if (c < k) {
                EXPECT_TRUE(r.parity.empty()) << c;
            }
        }
    }
}

// Here k = 2 and m = 2. The first payload column is 01 04; dividing by x^2 + 6x + 8, the 1 turns 4
// into 4^6 = 2 and leaves 8, then the 2 gives 8^0C = 04 and 2*8 = 10. Those are the first payload
// bytes of the two parity packets. In the header, the block number comes first with its low byte
// leading, and the third byte goes from 40 to 43 as the index goes from 0 to 3.
TEST(FecEnc, WorkedExampleByteForByte) {
    CFecEnc enc(4, 2, 3);
    const encdrv::Result r0 = Submit(enc, {0x01, 0x02, 0x03});
    const encdrv::Result r1 = Submit(enc, {0x04, 0x05, 0x06});
    const encdrv::Result r2 = Submit(enc, {0x07, 0x08, 0x09});
    const encdrv::Result r3 = Submit(enc, {0x0A, 0x0B, 0x0C});
    ASSERT_TRUE(r0.ok && r1.ok && r2.ok && r3.ok);
    EXPECT_EQ(r0.data, (Bytes{0x00, 0x00, 0x40, 0x08, 0x01, 0x02, 0x03}));
    EXPECT_EQ(r1.data, (Bytes{0x00, 0x00, 0x41, 0x08, 0x04, 0x05, 0x06}));
    EXPECT_TRUE(r0.parity.empty());
    EXPECT_TRUE(r1.parity.empty());
    // The third call stores the first packet of block 1 and returns row 0 of block 0 beside it;
    // row 1 waits for the fourth call.
    ASSERT_EQ(r2.parity.size(), 1u);
    ASSERT_EQ(r3.parity.size(), 1u);
    EXPECT_EQ(r2.parity[0], (Bytes{0x00, 0x00, 0x42, 0x08, 0x04, 0x26, 0x30}));
    EXPECT_EQ(r3.parity[0], (Bytes{0x00, 0x00, 0x43, 0x08, 0x10, 0x48, 0x60}));
    EXPECT_EQ(r2.data, (Bytes{0x01, 0x00, 0x40, 0x08, 0x07, 0x08, 0x09}));
}

TEST(FecEnc, ColumnOfThreeGivesFourParityRows) {
    // k = 3, m = 4: byte 1 of the payloads forms the column 01 02 03; byte 0 is all zero.
    CFecEnc enc(7, 3, 2);
    for (std::uint8_t d : {0x01, 0x02, 0x03}) {
        ASSERT_TRUE(Submit(enc, {0x00, d}).ok);
    }
    const std::uint8_t expected[] = {0xC7, 0x1C, 0x15, 0x1C};
    int row = 0;
    // Calls 3 to 6 bring the four rows of block 0. Call 6 also starts block 2 and therefore
    // carries row 0 of block 1, but the older block comes first, so parity[0] is still the row
    // wanted.
    for (int c = 3; c < 7; ++c) {
        const encdrv::Result r = Submit(enc, {0x55, 0x66});
        ASSERT_TRUE(r.ok);
        ASSERT_FALSE(r.parity.empty());
        const Bytes& p = r.parity[0];
        EXPECT_EQ(Decode(p).block, 0u);
        EXPECT_EQ(Decode(p).index, 3 + row);
        // The header bytes are taken from the packet itself, which leaves this comparison to the
        // payload; block and index were checked just above.
        EXPECT_EQ(p, (Bytes{p[0], p[1], p[2], p[3], 0x00, expected[row]})) << row;
        ++row;
    }
}

// A stream given as a list of submitted lengths, each with whether the encoder should take it. The
// encoder is kept for the whole list, so a later step depends on which earlier ones were accepted.
struct LengthCase {
    const char* name;
    int k, m, packSize;
    std::vector<std::pair<int, bool>> steps; // submitted length, accepted?
};

// The first accepted packet may have any length from 0 to packSize, and from then on that exact
// length is required. A refused first packet fixes nothing: after 513 is turned down, 300 becomes
// the stream's length and 512 is refused although it would fit.
TEST(FecEnc, FirstPacketFixesTheLengthOfTheStream) {
    const LengthCase cases[] = {
        {"shorter first packet", 4, 2, 512, {{100, true}, {512, false}, {100, true}}},
        {"too long first packet is refused and the next is first again",
         4,
         2,
         512,
         {{513, false}, {300, true}, {300, true}, {512, false}, {299, false}, {300, true}}},
        {"later packets must match exactly", 4, 2, 512, {{512, true}, {511, false}, {0, false}}},
        {"empty packets make an empty stream",
         2,
         1,
         8,
         {{0, true}, {0, true}, {1, false}, {0, true}}},
        {"negative length", 2, 1, 8, {{-1, false}, {8, true}, {-1, false}, {8, true}}},
        {"wrong length at a block boundary builds no parity",
         2,
         2,
         8,
         {{5, true}, {5, true}, {6, false}, {4, false}, {5, true}, {5, true}}},
    };
    for (const LengthCase& lc : cases) {
        SCOPED_TRACE(lc.name);
        CFecEnc enc(lc.k + lc.m, lc.k, lc.packSize);
        int accepted = 0;
        int firstLen = -1;
        for (std::size_t s = 0; s < lc.steps.size(); ++s) {
            const auto [len, ok] = lc.steps[s];
            SCOPED_TRACE(testing::Message() << "step " << s << " length " << len);
            // These values are taken before the call so that a refusal can be shown to change
            // nothing. This matters most at a block boundary, where an accepted packet would also
            // queue the finished block's parity.
            const std::uint32_t block = enc.m_nBlockNo;
            const int pack = enc.m_nPackNo;
            const int queued = enc.m_pParityQueue->GetCount();
            // The payload cannot have a negative size, so the length under test is passed
            // separately. The seed is the number of accepted packets, which ties each expected
            // payload to its place in the stream rather than to the step.
            const encdrv::Result r = Submit(enc, Pattern(len > 0 ? len : 0, accepted), len);
            ASSERT_EQ(r.ok, ok);
            if (!ok) {
                EXPECT_TRUE(r.outputsCleared);
                EXPECT_EQ(enc.m_nBlockNo, block);
                EXPECT_EQ(enc.m_nPackNo, pack);
                EXPECT_EQ(enc.m_pParityQueue->GetCount(), queued);
                continue;
            }
            if (firstLen < 0) {
                firstLen = len;
            }
            const encdrv::Header h = Decode(r.data);
            // Refused steps do not count towards the position. With k = 2, accepted packets 0 to 3
            // are 0/0, 0/1, 1/0 and 1/1 however many refusals lie between them.
            EXPECT_EQ(h.block, static_cast<unsigned>(accepted / lc.k));
            EXPECT_EQ(h.index, accepted % lc.k);
            EXPECT_EQ(r.data.size(), static_cast<std::size_t>(len) + 4);
            EXPECT_EQ(Bytes(r.data.begin() + 4, r.data.end()), Pattern(len, accepted));
            EXPECT_EQ(r.parity.size(), ref::ScheduledParity(accepted, lc.k, lc.m).size());
            for (const Bytes& p : r.parity) {
                // Parity always carries P bytes; past the stream's length they are zero.
                ASSERT_EQ(p.size(), static_cast<std::size_t>(lc.packSize) + 4);
                for (std::size_t j = 4 + static_cast<std::size_t>(firstLen); j < p.size(); ++j) {
                    ASSERT_EQ(p[j], 0) << j;
                }
            }
            ++accepted;
        }
    }
}

struct ShapeCase {
    const char* name;
    int n, k, packSize;
};

// The limits are 1 to 32 for k, 1 to 32 for m = n - k, and 1 to 512 for the packet size. Cases
// such as 65 and 32 break one limit by one while the rest hold. A bad shape leaves zero sizes and
// null pointers, and later submits fail without moving the counters.
TEST(FecEnc, InvalidShapeOrSizeGivesInertEngine) {
    const ShapeCase cases[] = {
        {"k = 0", 2, 0, 512},     {"m = 33", 34, 1, 512},
        {"m = 0", 4, 4, 512},     {"k = 33", 34, 33, 512},
        {"P = 0", 3, 2, 0},       {"P = 513", 3, 2, 513},
        {"P negative", 3, 2, -1}, {"all zero", 0, 0, 0},
        {"n below k", 2, 3, 512}, {"m = 33, k = 32", 65, 32, 512},
    };
    for (const ShapeCase& sc : cases) {
        SCOPED_TRACE(sc.name);
        CFecEnc enc(sc.n, sc.k, sc.packSize);
        EXPECT_EQ(enc.m_nN, 0);
        EXPECT_EQ(enc.m_nK, 0);
        EXPECT_EQ(enc.m_nM, 0);
        EXPECT_EQ(enc.m_pCodec, nullptr);
        EXPECT_EQ(enc.m_ppPacket, nullptr);
        EXPECT_EQ(enc.m_pParityQueue, nullptr);
        for (int c = 0; c < 3; ++c) {
            const encdrv::Result r = Submit(enc, Pattern(8, c));
            EXPECT_FALSE(r.ok);
            EXPECT_TRUE(r.outputsCleared);
        }
        EXPECT_EQ(enc.m_nBlockNo, 0u);
        EXPECT_EQ(enc.m_nPackNo, 0);
    }
}

// Block 0 fills during calls 0 to 31 and its 32 rows leave one per call during calls 32 to 63.
// Block 1 would send its first row at call 64, so each parity packet seen here belongs to block 0.
TEST(FecEnc, LargestShapeAndPacketSizeWork) {
    CFecEnc enc(64, 32, 512);
    ASSERT_EQ(enc.m_nN, 64);
    ASSERT_EQ(enc.m_nK, 32);
    ASSERT_EQ(enc.m_nM, 32);
    std::vector<Bytes> inputs;
    for (int c = 0; c < 64; ++c) {
        inputs.push_back(Pattern(512, c));
        const encdrv::Result r = Submit(enc, inputs.back());
        ASSERT_TRUE(r.ok);
        ASSERT_EQ(r.parity.size(), c >= 32 ? 1u : 0u);
        if (c < 32) {
            continue;
        }
        const int row = c - 32;
        EXPECT_EQ(Decode(r.parity[0]).index, 32 + row);
        // Check a few columns against the reference.
        for (int j : {0, 1, 255, 511}) {
            Bytes column;
            for (int i = 0; i < 32; ++i) {
                column.push_back(inputs[static_cast<std::size_t>(i)][static_cast<std::size_t>(j)]);
            }
            EXPECT_EQ(r.parity[0][4 + static_cast<std::size_t>(j)],
                      ref::Parity(column, 32)[static_cast<std::size_t>(row)])
                << "row " << row << " byte " << j;
        }
    }
}

// Init replaces whatever state there was, and a failed Init does not fall back to the old stream:
// after the size of 600 is refused, even a packet that fitted before is turned down. A later valid
// Init brings the same object back into use.
TEST(FecEnc, InitStartsOverOrMakesInert) {
    CFecEnc enc(4, 2, 8);
    for (int c = 0; c < 3; ++c) {
        ASSERT_TRUE(Submit(enc, Pattern(8, c)).ok);
    }
    EXPECT_FALSE(enc.Init(4, 2, 600));
    EXPECT_EQ(enc.m_nN, 0);
    EXPECT_EQ(enc.m_nK, 0);
    EXPECT_FALSE(Submit(enc, Pattern(8, 0)).ok);

    ASSERT_TRUE(enc.Init(5, 3, 4));
    EXPECT_EQ(enc.m_nN, 5);
    EXPECT_EQ(enc.m_nK, 3);
    EXPECT_EQ(enc.m_nM, 2);
    // A fresh stream: block 0, and its first packet may be shorter than P.
    const encdrv::Result r = Submit(enc, Pattern(2, 9));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Decode(r.data).block, 0u);
    EXPECT_EQ(Decode(r.data).index, 0);
    EXPECT_EQ(Decode(r.data).k, 3);
    EXPECT_TRUE(r.parity.empty());

    // The stream being dropped had fixed its length at 2, so accepting 8 bytes here shows that the
    // length rule starts again as well.
    ASSERT_TRUE(enc.Init(4, 2, 8));
    ASSERT_TRUE(Submit(enc, Pattern(8, 1)).ok);
    EXPECT_EQ(enc.m_nPackNo, 1);
    EXPECT_EQ(enc.m_pParityQueue->GetCount(), 0);
}

// Value copies of every packet DrainParity still has, in the order it hands them out.
std::vector<Bytes> DrainAll(CFecEnc& enc) {
    std::vector<Bytes> out;
    // The bound turns an endless drain into a test failure. By the schedule the fullest queue
    // comes with k = 1 and m = 32, where a close leaves 32 + 31 + ... + 1 = 528 rows, well below
    // 4096.
    for (int guard = 0; guard < 64 * 64; ++guard) {
        const CPacketBuf* p = enc.DrainParity();
        if (p == nullptr) {
            return out;
        }
        out.push_back(encdrv::Wire(p));
    }
    ADD_FAILURE() << "DrainParity never ran dry";
    return out;
}

// The m parity rows of one block of payloads (missing payloads are zeros), by long division.
std::vector<Bytes> ReferenceRows(const std::vector<Bytes>& block, int k, int m, int len) {
    // The result is indexed by row and then by byte, while the division works on one byte position
    // across the k packets, so each column's remainder is spread over the m rows. A block holding
    // one payload with k = 3 gives columns of the form b, 0, 0. Stored payloads need at least len
    // bytes.
    std::vector<Bytes> rows(static_cast<std::size_t>(m), Bytes(static_cast<std::size_t>(len)));
    for (int j = 0; j < len; ++j) {
        Bytes column;
        for (int d = 0; d < k; ++d) {
            const std::size_t i = static_cast<std::size_t>(d);
            column.push_back(i < block.size() ? block[i][static_cast<std::size_t>(j)] : 0);
        }
        const Bytes col = ref::Parity(column, m);
        for (int t = 0; t < m; ++t) {
            rows[static_cast<std::size_t>(t)][static_cast<std::size_t>(j)] =
                col[static_cast<std::size_t>(t)];
        }
    }
    return rows;
}

// A full block has already moved the block number on to 1, so closing it computes its parity
// without advancing again. The second close finds nothing waiting and returns false.
TEST(FecEnc, CloseBlockOfAFullBlockQueuesItsParityAtOnce) {
    CFecEnc enc(6, 4, 8);
    std::vector<Bytes> block;
    for (int c = 0; c < 4; ++c) {
        block.push_back(Pattern(8, c));
        ASSERT_TRUE(Submit(enc, block.back()).ok);
    }
    EXPECT_EQ(enc.m_pParityQueue->GetCount(), 0); // still waits for the next block's first packet
    ASSERT_TRUE(enc.CloseBlock());
    EXPECT_FALSE(enc.CloseBlock()) << "closed twice";
    EXPECT_EQ(enc.m_nBlockNo, 1u);
    EXPECT_EQ(enc.m_nPackNo, 0);
    const std::vector<Bytes> drained = DrainAll(enc);
    const std::vector<Bytes> rows = ReferenceRows(block, 4, 2, 8);
    ASSERT_EQ(drained.size(), 2u);
    for (int t = 0; t < 2; ++t) {
        const encdrv::Header h = Decode(drained[static_cast<std::size_t>(t)]);
        EXPECT_EQ(h.block, 0u);
        EXPECT_EQ(h.index, 4 + t);
        EXPECT_EQ(h.k, 4);
        EXPECT_EQ(h.m, 2);
        EXPECT_EQ(Bytes(drained[static_cast<std::size_t>(t)].begin() + 4,
                        drained[static_cast<std::size_t>(t)].end()),
                  rows[static_cast<std::size_t>(t)]);
    }
    // Block 1 goes on as usual; block 0's parity is not computed a second time.
    const encdrv::Result first = Submit(enc, Pattern(8, 10));
    ASSERT_TRUE(first.ok);
    EXPECT_EQ(Decode(first.data).block, 1u);
    EXPECT_EQ(Decode(first.data).index, 0);
    EXPECT_TRUE(first.parity.empty());
    EXPECT_EQ(enc.m_pParityQueue->GetCount(), 0);
    for (int c = 1; c < 4; ++c) {
        ASSERT_TRUE(Submit(enc, Pattern(8, 10 + c)).ok);
    }
    // The first packet of block 2 triggers the parity of block 1 in the normal way, showing that
    // the early close affected block 0 alone.
    const encdrv::Result next = Submit(enc, Pattern(8, 20));
    ASSERT_EQ(next.parity.size(), 1u);
    EXPECT_EQ(Decode(next.parity[0]).block, 1u);
    EXPECT_EQ(Decode(next.parity[0]).index, 4);
}

// A block closed part way gives the parity that zero filler packets would give, and the stream
// goes on at index 0 of the next block.
TEST(FecEnc, CloseBlockPartWayCountsTheMissingPacketsAsZeros) {
    // In each shape k is above 1, since a block with k = 1 is never part filled; the inner loop
    // tries each fill level from 1 to k - 1.
    const std::pair<int, int> shapes[] = {{4, 2}, {3, 7}, {8, 4}, {32, 32}, {2, 1}};
    for (const auto& [k, m] : shapes) {
        for (int filled = 1; filled < k; ++filled) {
            SCOPED_TRACE(testing::Message() << "k=" << k << " m=" << m << " filled " << filled);
            // Two blocks first, so the buffers that become zeros hold older packets.
            CFecEnc closed(k + m, k, 16);
            CFecEnc padded(k + m, k, 16);
            for (int c = 0; c < 2 * k; ++c) {
                ASSERT_TRUE(Submit(closed, Pattern(16, 100 + c)).ok);
                ASSERT_TRUE(Submit(padded, Pattern(16, 100 + c)).ok);
            }
            // This empties the queue of block 0's rows. Block 1 is full but its parity is not
            // queued yet, which is why the later drains must still be filtered by block number.
            DrainAll(closed);
            DrainAll(padded);
            std::vector<Bytes> block;
            for (int c = 0; c < filled; ++c) {
                block.push_back(Pattern(16, c));
                ASSERT_TRUE(Submit(closed, block.back()).ok);
                ASSERT_TRUE(Submit(padded, block.back()).ok);
            }
            ASSERT_TRUE(closed.CloseBlock());
            EXPECT_EQ(closed.m_nBlockNo, 3u);
            EXPECT_EQ(closed.m_nPackNo, 0);
            // The second encoder receives the zeros as real packets and is then closed as a full
            // block. If the first encoder left old payloads in its unused buffers, its rows would
            // differ from these.
            for (int c = filled; c < k; ++c) {
                ASSERT_TRUE(Submit(padded, Bytes(16, 0)).ok);
            }
            ASSERT_TRUE(padded.CloseBlock());
            // Block 1's parity, queued at block 2's first packet, comes first; then block 2's.
            std::vector<Bytes> a;
            std::vector<Bytes> b;
            for (const Bytes& p : DrainAll(closed)) {
                if (Decode(p).block == 2u) {
                    a.push_back(p);
                }
            }
            for (const Bytes& p : DrainAll(padded)) {
                if (Decode(p).block == 2u) {
                    b.push_back(p);
                }
            }
            ASSERT_EQ(a.size(), static_cast<std::size_t>(m));
            EXPECT_EQ(a, b);
            const std::vector<Bytes> rows = ReferenceRows(block, k, m, 16);
            for (int t = 0; t < m; ++t) {
                const Bytes& p = a[static_cast<std::size_t>(t)];
                EXPECT_EQ(Decode(p).block, 2u);
                EXPECT_EQ(Decode(p).index, k + t);
                EXPECT_EQ(Bytes(p.begin() + 4, p.end()), rows[static_cast<std::size_t>(t)]);
            }
            EXPECT_FALSE(closed.CloseBlock());
            const encdrv::Result r = Submit(closed, Pattern(16, 50));
            ASSERT_TRUE(r.ok);
            EXPECT_EQ(Decode(r.data).block, 3u);
            EXPECT_EQ(Decode(r.data).index, 0);
            // The earlier drain took out the rows of blocks 1 and 2, and the close has already
            // done block 2's parity, so nothing is due with the first packet of block 3.
            EXPECT_TRUE(r.parity.empty());
        }
    }
}

// A refused close must not count as the start of a stream, or the 5-byte packet after it would
// break the length rule of an 8-byte encoder.
TEST(FecEnc, CloseBlockWithNothingToCloseOrOnAnInertEngine) {
    CFecEnc fresh(6, 4, 8);
    EXPECT_FALSE(fresh.CloseBlock());
    EXPECT_EQ(fresh.DrainParity(), nullptr);
    EXPECT_EQ(fresh.m_nBlockNo, 0u);
    // Still the very first packet: it may be shorter than P.
    ASSERT_TRUE(Submit(fresh, Pattern(5, 1)).ok);

    CFecEnc inert(6, 0, 8);
    EXPECT_FALSE(inert.CloseBlock());
    EXPECT_EQ(inert.DrainParity(), nullptr);

    // A block closed part way at the very start: the length of the stream is the first packet's.
    CFecEnc shortStream(5, 3, 8);
    ASSERT_TRUE(Submit(shortStream, Pattern(5, 2)).ok);
    ASSERT_TRUE(shortStream.CloseBlock());
    const std::vector<Bytes> rows = DrainAll(shortStream);
    ASSERT_EQ(rows.size(), 2u);
    const std::vector<Bytes> want = ReferenceRows({Pattern(5, 2)}, 3, 2, 5);
    for (int t = 0; t < 2; ++t) {
        // Parity packets carry 8 payload bytes here but the stream's length is 5, so bytes 4 to 8
        // of the packet are compared and the tail is left out.
        EXPECT_EQ(Bytes(rows[static_cast<std::size_t>(t)].begin() + 4,
                        rows[static_cast<std::size_t>(t)].begin() + 9),
                  want[static_cast<std::size_t>(t)]);
    }
    EXPECT_FALSE(Submit(shortStream, Pattern(8, 3)).ok); // the length rule still holds
    ASSERT_TRUE(Submit(shortStream, Pattern(5, 3)).ok);
}

// With m > k several blocks' parity is in flight: the drain hands out what each still has,
// oldest block first, and then the just-closed block whole.
TEST(FecEnc, DrainHandsOutEveryRowStillQueuedOldestFirst) {
    CFecEnc enc(4, 1, 6); // k 1, m 3
    std::vector<Bytes> payloads;
    for (int c = 0; c < 3; ++c) {
        payloads.push_back(Pattern(6, 40 + c));
        ASSERT_TRUE(Submit(enc, payloads.back()).ok);
    }
    ASSERT_TRUE(enc.CloseBlock());
    const std::vector<Bytes> drained = DrainAll(enc);
    // During the three submits block 0 sent indices 1 and 2, and block 1 sent index 1. Block 2 had
    // sent nothing, because its parity is queued only by the close.
    const std::pair<unsigned, int> want[] = {{0, 3}, {1, 2}, {1, 3}, {2, 1}, {2, 2}, {2, 3}};
    ASSERT_EQ(drained.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        const encdrv::Header h = Decode(drained[i]);
        EXPECT_EQ(h.block, want[i].first) << i;
        EXPECT_EQ(h.index, want[i].second) << i;
        // With k = 1 the first parity index is 1, so index - 1 is the row number.
        const Bytes row =
            ReferenceRows({payloads[h.block]}, 1, 3, 6)[static_cast<std::size_t>(h.index - 1)];
        EXPECT_EQ(Bytes(drained[i].begin() + 4, drained[i].end()), row) << i;
    }
    EXPECT_EQ(enc.m_pParityQueue->GetCount(), 0);
}

// The header holds the low 16 bits of a running 32-bit number. Closing block 65535 moves the
// counter to 65536, and the next packet must then be labelled block 0 while the drained row still
// says 65535.
TEST(FecEnc, CloseBlockAcrossTheBlockNumberWrap) {
    CFecEnc enc(3, 2, 2); // k 2, m 1
    for (long c = 0; c < 65535L * 2; ++c) {
        ASSERT_TRUE(Submit(enc, Pattern(2, static_cast<int>(c))).ok);
    }
    ASSERT_EQ(enc.m_nBlockNo, 65535u);
    ASSERT_TRUE(Submit(enc, Pattern(2, 1)).ok); // block 65535, index 0
    ASSERT_TRUE(enc.CloseBlock());
    EXPECT_EQ(enc.m_nBlockNo, 65536u);
    const std::vector<Bytes> rows = DrainAll(enc);
    // With m = 1, the row of block 65534 already left with the first packet of block 65535, so one
    // row remains.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(Decode(rows[0]).block, 65535u);
    EXPECT_EQ(Decode(rows[0]).index, 2);
    EXPECT_EQ(Bytes(rows[0].begin() + 4, rows[0].end()),
              ReferenceRows({Pattern(2, 1)}, 2, 1, 2)[0]);
    const encdrv::Result r = Submit(enc, Pattern(2, 3));
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(Decode(r.data).block, 0u);
    EXPECT_EQ(Decode(r.data).index, 0);
    EXPECT_TRUE(r.parity.empty());
}

// Random streams closed and drained at random points: every block's rows leave exactly once,
// through the schedule or the drain, and each is the parity of that block with zeros for the
// packets it never reached.
TEST(FecEnc, RandomClosesAndDrainsMatchReferenceParity) {
    // The seed is part of each failure message, so the random choices behind a failure can be
    // identified.
    const std::uint64_t seed = ref::Seed();
    SCOPED_TRACE(testing::Message() << "WYVELLE_SEED=" << seed);
    std::mt19937_64 rng(seed);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
    for (int round = 0; round < 60; ++round) {
        const int k = pick(1, 32);
        const int m = pick(1, 32);
        const int len = pick(1, 20);
        SCOPED_TRACE(testing::Message() << "round " << round << " k=" << k << " m=" << m);
        CFecEnc enc(k + m, k, len);
        // Both maps are keyed by the header's block number. A round makes at most 8 * 32 + 3 * 32
        // = 352 calls, so that number cannot wrap and merge two blocks.
        std::map<unsigned, std::vector<Bytes>> data;      // block -> payloads stored
        std::map<std::pair<unsigned, int>, Bytes> parity; // (block, index) -> payload
        // emplace does not overwrite an existing key, and its second result is then false, which
        // is how a row handed out twice is caught.
        auto take = [&](const Bytes& p) {
            const encdrv::Header h = Decode(p);
            EXPECT_EQ(h.k, k);
            EXPECT_EQ(h.m, m);
            EXPECT_TRUE(
                parity.emplace(std::make_pair(h.block, h.index), Bytes(p.begin() + 4, p.end()))
                    .second)
                << "row " << h.block << "/" << h.index << " twice";
        };
        unsigned block = 0;
        int index = 0;
        const int calls = pick(1, 8) * k + pick(0, 3 * k);
        for (int c = 0; c < calls; ++c) {
            if (pick(0, 5) == 0) {
                // A close succeeds for a part-filled block and for a full one whose parity is
                // still waiting. In the full case the block number moved on when the last packet
                // arrived, so the test's own position changes only if index is not 0.
                if (enc.CloseBlock()) {
                    if (index != 0) {
                        ++block;
                        index = 0;
                    }
                }
                for (const Bytes& p : DrainAll(enc)) {
                    take(p);
                }
            }
            Bytes payload(static_cast<std::size_t>(len));
            for (auto& byte : payload) {
                byte = static_cast<std::uint8_t>(pick(0, 255));
            }
            const encdrv::Result r = Submit(enc, payload);
            ASSERT_TRUE(r.ok);
            const encdrv::Header h = Decode(r.data);
            ASSERT_EQ(h.block, block);
            ASSERT_EQ(h.index, index);
            data[block].push_back(payload);
            for (const Bytes& p : r.parity) {
                take(p);
            }
            if (++index == k) {
                index = 0;
                ++block;
            }
        }
        // The loop ends with a submit, so the last block, part filled or full, still needs its
        // parity computed before the final drain can return it.
        enc.CloseBlock();
        for (const Bytes& p : DrainAll(enc)) {
            take(p);
        }
        for (const auto& [b, payloads] : data) {
            const std::vector<Bytes> rows = ReferenceRows(payloads, k, m, len);
            for (int t = 0; t < m; ++t) {
                const auto it = parity.find({b, k + t});
                ASSERT_NE(it, parity.end()) << "row " << b << "/" << k + t << " never left";
                EXPECT_EQ(it->second, rows[static_cast<std::size_t>(t)]);
            }
        }
        // The loop above finds missing rows; this count finds extra ones, such as rows for a block
        // that never received a packet.
        EXPECT_EQ(parity.size(), data.size() * static_cast<std::size_t>(m));
    }
}

// Here k = 1 and m = 1, so each packet is a block and carries the row of the one before it. Packet
// 65536 is labelled block 0 and its parity 65535: the previous number has to be reduced to 16 bits
// after the subtraction, not before.
TEST(FecEnc, BlockNumberWrapsAt65536) {
    CFecEnc enc(2, 1, 2);
    Bytes last;
    for (long c = 0; c <= 65537; ++c) {
        const Bytes payload = Pattern(2, static_cast<int>(c));
        const encdrv::Result r = Submit(enc, payload);
        ASSERT_TRUE(r.ok) << c;
        const encdrv::Header h = Decode(r.data);
        ASSERT_EQ(h.block, static_cast<unsigned>(c % 65536)) << c;
        if (c == 0) {
            ASSERT_TRUE(r.parity.empty());
        } else {
            ASSERT_EQ(r.parity.size(), 1u) << c;
            const encdrv::Header p = Decode(r.parity[0]);
            ASSERT_EQ(p.block, static_cast<unsigned>((c - 1) % 65536)) << c;
            ASSERT_EQ(p.index, 1);
        }
        if (c == 65536) {
            EXPECT_EQ(h.block, 0u);
            EXPECT_EQ(Decode(r.parity[0]).block, 65535u);
            EXPECT_EQ(r.parity[0][4], ref::Parity({last[0]}, 1)[0]);
            EXPECT_EQ(r.parity[0][5], ref::Parity({last[1]}, 1)[0]);
        }
        last = payload;
    }
    // The loop submits packets 0 to 65537, which is 65538 blocks, and the counter itself does not
    // wrap at 16 bits.
    EXPECT_EQ(enc.m_nBlockNo, 65538u);
}

// The running 32-bit number wraps too, after 2^32 blocks; the stream must go on as before,
// with the parity of the block before the wrap and the length rule of a running stream.
TEST(FecEnc, RunningBlockNumberWrapKeepsParityAndLengthRule) {
    CFecEnc enc(3, 2, 2);
    ASSERT_TRUE(Submit(enc, {1, 2}).ok);
    ASSERT_TRUE(Submit(enc, {3, 4}).ok);
    // Both packets of a block with k = 2 are in, so the encoder stands at a block boundary with
    // that block's parity pending. Setting the number here relabels the pending block as the one
    // before the new value, and its row is therefore expected as 65534.
    enc.m_nBlockNo = 0xFFFFFFFFu;
    const encdrv::Result a = Submit(enc, {5, 6});
    const encdrv::Result b = Submit(enc, {7, 8});
    ASSERT_TRUE(a.ok && b.ok);
    EXPECT_EQ(Decode(a.data).block, 65535u);
    ASSERT_EQ(ParityIds(a), (std::vector<BlockIndex>{{65534, 2}}));
    EXPECT_EQ(Decode(b.data).block, 65535u);

    // The counter has just wrapped to 0 with no packet in the block, which looks the same as a new
    // encoder. Whether a stream is running must not be inferred from those two values, or this
    // 1-byte packet would be accepted as a first packet.
    const encdrv::Result shorter = Submit(enc, {9});
    EXPECT_FALSE(shorter.ok);
    const encdrv::Result c = Submit(enc, {9, 10});
    ASSERT_TRUE(c.ok);
    EXPECT_EQ(Decode(c.data).block, 0u);
    ASSERT_EQ(ParityIds(c), (std::vector<BlockIndex>{{65535, 2}}));
    EXPECT_EQ(c.parity[0][4], ref::Parity({5, 7}, 1)[0]);
    EXPECT_EQ(c.parity[0][5], ref::Parity({6, 8}, 1)[0]);
    EXPECT_EQ(Decode(Submit(enc, {11, 12}).data).block, 0u);
    EXPECT_EQ(Decode(Submit(enc, {13, 14}).data).block, 1u);
}

// The parity of a full block is computed during the submit that opens the next one. When that
// computation fails the whole call is refused, with nothing queued and the counters unmoved, so
// the same packet can be submitted again once the block is consistent.
TEST(FecEnc, RefusedParityComputationChangesNothing) {
    CFecEnc enc(5, 3, 4);
    for (int c = 0; c < 3; ++c) {
        ASSERT_TRUE(Submit(enc, Pattern(4, c)).ok);
    }
    // Make the stored block inconsistent: packet 1 claims index 2.
    std::uint8_t& indexByte = enc.m_ppPacket[1]->m_pBuf[2];
    const std::uint8_t saved = indexByte;
    // The low six bits of the third header byte hold the index. The mask keeps the upper two bits,
    // so the packet's index is the one thing that becomes wrong.
    indexByte = static_cast<std::uint8_t>((saved & 0xC0) | 2);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const encdrv::Result r = Submit(enc, Pattern(4, 3));
        EXPECT_FALSE(r.ok);
        EXPECT_TRUE(r.outputsCleared);
        EXPECT_EQ(enc.m_nBlockNo, 1u);
        EXPECT_EQ(enc.m_nPackNo, 0);
        EXPECT_EQ(enc.m_pParityQueue->GetCount(), 0);
    }
    indexByte = saved;
    const encdrv::Result r3 = Submit(enc, Pattern(4, 3));
    const encdrv::Result r4 = Submit(enc, Pattern(4, 4));
    const encdrv::Result r5 = Submit(enc, Pattern(4, 5));
    ASSERT_TRUE(r3.ok && r4.ok && r5.ok);
    EXPECT_EQ(ParityIds(r3), (std::vector<BlockIndex>{{0, 3}}));
    EXPECT_EQ(ParityIds(r4), (std::vector<BlockIndex>{{0, 4}}));
    EXPECT_TRUE(r5.parity.empty());
    // The expected rows come from payloads 0 to 2. Payload 3 belongs in the buffer of index 0, so
    // if a refused attempt had stored it before computing parity, these bytes would not match.
    for (int j = 0; j < 4; ++j) {
        Bytes column;
        for (int i = 0; i < 3; ++i) {
            column.push_back(Pattern(4, i)[static_cast<std::size_t>(j)]);
        }
        const Bytes expected = ref::Parity(column, 2);
        EXPECT_EQ(r3.parity[0][4 + static_cast<std::size_t>(j)], expected[0]);
        EXPECT_EQ(r4.parity[0][4 + static_cast<std::size_t>(j)], expected[1]);
    }
}

TEST(FecEnc, MissingArgumentsAreRefused) {
    CFecEnc enc(3, 2, 4);
    CPacketBuf in(4);
    CPacketBuf* pData = &in;
    // The outputs start as non-null pointers and a count of 5 so that clearing them can be seen. A
    // null input clears the three outputs, and a null output pointer makes the call fail as well.
    CPacketBuf** ppParity = &pData;
    int count = 5;
    EXPECT_FALSE(enc.EncodePacket(nullptr, &pData, &ppParity, &count));
    EXPECT_EQ(pData, nullptr);
    EXPECT_EQ(ppParity, nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_FALSE(enc.EncodePacket(&in, nullptr, &ppParity, &count));
    EXPECT_FALSE(enc.EncodePacket(&in, &pData, nullptr, &count));
    EXPECT_FALSE(enc.EncodePacket(&in, &pData, &ppParity, nullptr));
    EXPECT_EQ(enc.m_nPackNo, 0);
    EXPECT_TRUE(enc.EncodePacket(&in, &pData, &ppParity, &count));
    // The data packet handed out is the encoder's own buffer for that index, not a copy, so its
    // contents last only until the buffer is used again.
    EXPECT_EQ(pData, enc.m_ppPacket[0]);
    EXPECT_EQ(enc.m_nPackNo, 1);
}

// Random shapes, packet sizes, stream lengths and refused packets: every packet handed out is
// checked against the test's own record of what was submitted, the closed-form schedule and
// parity computed by long division.
TEST(FecEnc, RandomStreamsMatchReferenceParity) {
    const std::uint64_t seed = ref::Seed();
    SCOPED_TRACE(testing::Message() << "WYVELLE_SEED=" << seed);
    std::mt19937_64 rng(seed);
    auto pick = [&rng](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };

    for (int round = 0; round < 120; ++round) {
        const int k = pick(1, 32);
        const int m = pick(1, 32);
        const int packSize = pick(0, 9) == 0 ? 512 : pick(1, 24);
        // About a quarter of the rounds use a stream length drawn from 0 to packSize, so short and
        // empty streams with zero-filled parity tails come up as well.
        const int len = pick(0, 3) == 0 ? pick(0, packSize) : packSize;
        SCOPED_TRACE(testing::Message() << "round " << round << " k=" << k << " m=" << m
                                        << " P=" << packSize << " L=" << len);
        CFecEnc enc(k + m, k, packSize);
        ASSERT_EQ(enc.m_nK, k);
        // The generator depends on m alone, so it is built once per round and reused for each
        // column.
        const std::vector<std::uint8_t> g = ref::Generator(m);
        std::vector<Bytes> inputs;
        std::map<long, std::vector<Bytes>> parityOf; // block -> rows, filled on first use
        const long calls = static_cast<long>(pick(1, 4)) * k + pick(0, m + k);
        long c = 0;
        while (c < calls) {
            // Before the first accepted packet any length up to packSize would be taken, so a bad
            // one has to exceed it. Later, one byte less than the stream's length is enough, or 1
            // for an empty stream. The continue skips the increment of c, because a refused packet
            // takes no place in the schedule.
            if (pick(0, 7) == 0) {
                // A packet of another length never enters the stream.
                const int bad = c == 0 ? packSize + pick(1, 5) : (len == 0 ? 1 : len - 1);
                const encdrv::Result r = Submit(enc, Bytes(static_cast<std::size_t>(bad), 0xEE));
                ASSERT_FALSE(r.ok) << c;
                ASSERT_TRUE(r.outputsCleared);
                continue;
            }
            Bytes payload(static_cast<std::size_t>(len));
            for (auto& byte : payload) {
                byte = static_cast<std::uint8_t>(pick(0, 255));
            }
            inputs.push_back(payload);
            const encdrv::Result r = Submit(enc, payload);
            ASSERT_TRUE(r.ok) << c;
            ASSERT_EQ(r.data.size(), static_cast<std::size_t>(len) + 4);
            const encdrv::Header h = Decode(r.data);
            ASSERT_EQ(h.block, static_cast<unsigned>(c / k));
            ASSERT_EQ(h.index, static_cast<int>(c % k));
            ASSERT_EQ(h.k, k);
            ASSERT_EQ(h.m, m);
            ASSERT_EQ(Bytes(r.data.begin() + 4, r.data.end()), payload);

            const auto due = ref::ScheduledParity(c, k, m);
            ASSERT_EQ(r.parity.size(), due.size()) << c;
            for (std::size_t i = 0; i < due.size(); ++i) {
                const Bytes& p = r.parity[i];
                const auto [block, index] = due[i];
                const encdrv::Header ph = Decode(p);
                ASSERT_EQ(ph.block, static_cast<unsigned>(block));
                ASSERT_EQ(ph.index, index);
                ASSERT_EQ(ph.k, k);
                ASSERT_EQ(ph.m, m);
                ASSERT_EQ(p.size(), static_cast<std::size_t>(packSize) + 4);
                auto& rows = parityOf[block];
                // An empty entry means the block has not been worked out yet, as m is at least 1
                // and a filled entry holds m rows even when len is 0. With m > 1 the later rows of
                // the block reuse the result.
                if (rows.empty()) {
                    rows.assign(static_cast<std::size_t>(m), Bytes(static_cast<std::size_t>(len)));
                    for (int j = 0; j < len; ++j) {
                        Bytes column;
                        for (int d = 0; d < k; ++d) {
                            // Packet d of a block is input block * k + d. These inputs are all
                            // present, because a block's first row is due at call (block + 1) * k,
                            // after its last packet.
                            column.push_back(inputs[static_cast<std::size_t>(block * k + d)]
                                                   [static_cast<std::size_t>(j)]);
                        }
                        const Bytes col = ref::Parity(column, g);
                        for (int t = 0; t < m; ++t) {
                            rows[static_cast<std::size_t>(t)][static_cast<std::size_t>(j)] =
                                col[static_cast<std::size_t>(t)];
                        }
                    }
                }
                const Bytes& expected = rows[static_cast<std::size_t>(index - k)];
                ASSERT_EQ(Bytes(p.begin() + 4, p.begin() + 4 + len), expected) << c;
                // Parity packets keep the full packet size whatever the stream's length is. With
                // packSize 24 and len 10, bytes 14 to 27 of the packet must be zero.
                for (std::size_t j = 4 + static_cast<std::size_t>(len); j < p.size(); ++j) {
                    ASSERT_EQ(p[j], 0) << j;
                }
            }
            ++c;
        }
    }
}

} // namespace
