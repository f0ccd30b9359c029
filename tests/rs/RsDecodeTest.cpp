/*
 * Pins the decoder to seven-byte examples with known answers, then to the longest column. Columns
 * are read with the first byte as the highest coefficient, so index t has degree n - 1 - t, and
 * corrected positions are expected in descending index order. The trace tests compare intermediate
 * values through DecodeDetail, while the others judge Decode by its return value, the repaired
 * column and the positions. Where a position array is filled with -7 beforehand, an entry that no
 * longer holds it was written by the decoder.
 */
#include "rs/RsCodec.h"

#include "RsReference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Ints = std::vector<int>;

const Bytes kCodeword = {0x01, 0x02, 0x03, 0xC7, 0x1C, 0x15, 0x1C};

Ints Head(const int* p, int n) {
    return Ints(p, p + n);
}

// One unknown error at index 2 (0x03 became 0x56) and erasures at 0 and 4 use up the whole power
// of the code: 2 * 1 + 2 = m.
TEST(RsDecode, WorkedExampleStepByStep) {
    CRsCodec codec(4);
    Bytes column = {0x00, 0x02, 0x56, 0xC7, 0x00, 0x15, 0x1C};
    const int erasures[] = {0, 4};
    int positions[4] = {-7, -7, -7, -7};
    CRsCodec::SDecodeTrace tr;
    const int r = codec.DecodeDetail(column.data(), 7, 4, erasures, 2, positions, &tr, false);
    EXPECT_EQ(Head(tr.m_nSyndrome, 4), (Ints{9, 167, 193, 225}));
    // Indices 0 and 4 have degrees 6 and 2, so the locator is (1 + 64x)(1 + 4x) = 1 + 68x + 29x^2,
    // stored lowest power first; 64 * 4 reduces to 29 in the field.
    EXPECT_EQ(Head(tr.m_nErasureLoc, 5), (Ints{1, 68, 29, 0, 0}));
    // Two erasures use two of the four syndromes, which leaves m - count = 2 steps, numbered 2 and
    // 3.
    ASSERT_EQ(tr.m_nSteps, 2);
    EXPECT_EQ(tr.m_nStepR[0], 2);
    // The discrepancy is the erasure locator applied to the syndromes: 193 ^ 68 * 167 ^ 29 * 9 =
    // 193 ^ 20 ^ 245 = 32, with field products.
    EXPECT_EQ(tr.m_nDelta[0], 32);
    EXPECT_TRUE(tr.m_bLengthChange[0]);
    EXPECT_EQ(tr.m_nStepL[0], 3);
    EXPECT_EQ(tr.m_nStepP[0], 0);
    EXPECT_EQ(Head(tr.m_nStepLocator[0], 5), (Ints{1, 100, 117, 135, 0}));
    // On a length change the correction becomes the previous locator divided by the discrepancy;
    // its last term is 29 / 32 = alpha^8 / alpha^5 = 8.
    EXPECT_EQ(Head(tr.m_nStepCorrection[0], 5), (Ints{108, 175, 8, 0, 0}));
    EXPECT_EQ(tr.m_nStepR[1], 3);
    EXPECT_EQ(tr.m_nDelta[1], 78);
    EXPECT_FALSE(tr.m_bLengthChange[1]);
    EXPECT_EQ(tr.m_nStepL[1], 3);
    // Without a length change the correction is only multiplied by x, so the same values move up
    // one place.
    EXPECT_EQ(Head(tr.m_nStepCorrection[1], 5), (Ints{0, 108, 175, 8, 0}));
    EXPECT_EQ(Head(tr.m_nStepLocator[1], 5), (Ints{1, 84, 41, 205, 0}));
    EXPECT_EQ(Head(tr.m_nLocator, 5), (Ints{1, 84, 41, 205, 0}));
    EXPECT_EQ(tr.m_nLocatorDegree, 3);
    // Product of syndromes and locator, cut off at x^4: the second term is 167 ^ 9 * 84 = 167 ^
    // 206 = 105.
    EXPECT_EQ(Head(tr.m_nEvaluator, 5), (Ints{9, 105, 11, 0, 0}));
    EXPECT_EQ(tr.m_nRootCount, 3);
    // Roots are kept as degrees, lowest first, so 2, 4, 6 mean indices 4, 2, 0. The error values
    // follow that order and are XORed in: 0x56 ^ 0x55 = 0x03 at index 2.
    EXPECT_EQ(Head(tr.m_nRoot, 3), (Ints{2, 4, 6}));
    EXPECT_EQ(Head(tr.m_nErrorValue, 3), (Ints{0x1C, 0x55, 0x01}));
    EXPECT_EQ(r, 3);
    EXPECT_EQ(Head(positions, 4), (Ints{4, 2, 0, -7}));
    EXPECT_EQ(column, kCodeword);
}

// A damaged index missing from the erasures is an error the decoder must locate; an erasure that
// is not damaged is one whose byte was right already.
struct DecodeCase {
    const char* name;
    Bytes codeword;
    Ints damaged;  // indices whose byte is changed
    Bytes flips;   // XOR applied to them
    Ints erasures; // passed as erasures
    int result;
    Ints positions; // expected positions, Chien order
    bool restored;  // column equals the codeword afterwards (else: unchanged)
};

TEST(RsDecode, Table) {
    // The first byte is zero, so an erasure there filled with zero needs no change, yet it still
    // counts in the result and is reported.
    const Bytes zeroFill = {0x00, 0x02, 0x03, 0x1D, 0x6C, 0x6B, 0xE3};
    const DecodeCase cases[] = {
        {"worked example through Decode",
         kCodeword,
         {0, 2, 4},
         {0x01, 0x55, 0x1C},
         {0, 4},
         3,
         {4, 2, 0},
         true},
        {"zero fill was right", zeroFill, {1}, {0x02}, {0, 1}, 2, {1, 0}, true},
        {"count = m",
         kCodeword,
         {0, 2, 5, 6},
         {0x01, 0x03, 0x15, 0x1C},
         {0, 2, 5, 6},
         4,
         {6, 5, 2, 0},
         true},
        {"count = m, given out of order",
         kCodeword,
         {0, 2, 5, 6},
         {0x01, 0x03, 0x15, 0x1C},
         {5, 0, 6, 2},
         4,
         {6, 5, 2, 0},
         true},
        {"one error", kCodeword, {3}, {0x5A}, {}, 1, {3}, true},
        {"two errors", kCodeword, {1, 6}, {0x80, 0x33}, {}, 2, {6, 1}, true},
        {"three errors", kCodeword, {0, 1, 2}, {0x01, 0x01, 0x01}, {}, -1, {}, false},
        {"one error and two erasures",
         kCodeword,
         {1, 3, 5},
         {0x11, 0x22, 0x33},
         {5, 3},
         3,
         {5, 3, 1},
         true},
        {"intact, no erasures", kCodeword, {}, {}, {}, 0, {}, false},
        {"intact, erasures given", kCodeword, {}, {}, {0, 3, 6}, 0, {}, false},
        {"erasure in a parity position", kCodeword, {6}, {0xFF}, {6}, 1, {6}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRsCodec codec(4);
        Bytes column = c.codeword;
        for (std::size_t i = 0; i < c.damaged.size(); ++i) {
            column[c.damaged[i]] ^= c.flips[i];
        }
        const Bytes received = column;
        int positions[5] = {-7, -7, -7, -7, -7};
        const int r = codec.Decode(column.data(), int(column.size()), 4, c.erasures.data(),
                                   int(c.erasures.size()), positions);
        EXPECT_EQ(r, c.result);
        Ints want = c.positions;
        // Five slots are one more than m, so the last must keep its -7 even when four positions
        // are reported.
        want.resize(5, -7);
        EXPECT_EQ(Head(positions, 5), want);
        EXPECT_EQ(column, c.restored ? c.codeword : received);
    }
}

// With all four syndromes spent on erasures, none is left to search for errors, so the erasure
// locator is already final. Passing null positions shows that reporting them is optional.
TEST(RsDecode, CountEqualToMRunsNoBerlekampMasseyStep) {
    CRsCodec codec(4);
    Bytes column = {0x00, 0x02, 0x00, 0xC7, 0x1C, 0x00, 0x00};
    const int erasures[] = {0, 2, 5, 6};
    CRsCodec::SDecodeTrace tr;
    ASSERT_EQ(codec.DecodeDetail(column.data(), 7, 4, erasures, 4, nullptr, &tr, false), 4);
    EXPECT_EQ(tr.m_nSteps, 0);
    EXPECT_EQ(Head(tr.m_nLocator, 5), Head(tr.m_nErasureLoc, 5));
    EXPECT_EQ(tr.m_nLocatorDegree, 4);
    EXPECT_EQ(column, kCodeword);
}

struct Refusal {
    const char* name;
    int n;
    int m;
    Ints erasures;
    int count;
    bool nullErasures;
};

// The rows with null erasures also carry a bad count, so the count must be rejected before the
// list is read. The 300-byte column keeps even n = 256 inside the buffer.
TEST(RsDecode, RefusalsLeaveEverythingUntouched) {
    const Refusal cases[] = {
        {"m = 0", 7, 0, {}, 0, false},
        {"m negative", 7, -4, {}, 0, false},
        {"m = 33", 7, 33, {}, 0, false},
        {"m not the codec's", 7, 3, {}, 0, false},
        {"m not the codec's, larger", 7, 5, {}, 0, false},
        {"n = 0", 0, 4, {}, 0, false},
        {"n negative", -7, 4, {}, 0, false},
        {"n = 256", 256, 4, {}, 0, false},
        {"count = m + 1", 7, 4, {0, 1, 2, 3, 4}, 5, false},
        {"count = m + 1, erasures not read", 7, 4, {}, 5, true},
        {"count negative", 7, 4, {}, -1, true},
        {"erasure index n", 7, 4, {0, 7}, 2, false},
        {"erasure index -1", 7, 4, {-1}, 1, false},
        {"erasure index far out", 7, 4, {3, 1000}, 2, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CRsCodec codec(4);
        // A damaged column that a valid call would repair, so a missed refusal shows.
        Bytes column(300, 0x3C);
        std::copy(kCodeword.begin(), kCodeword.end(), column.begin());
        column[2] ^= 0x40;
        const Bytes before = column;
        int positions[8] = {-7, -7, -7, -7, -7, -7, -7, -7};
        const int r =
            codec.Decode(column.data(), c.n, c.m, c.nullErasures ? nullptr : c.erasures.data(),
                         c.count, positions);
        EXPECT_EQ(r, -1);
        EXPECT_EQ(column, before);
        EXPECT_EQ(Head(positions, 8), Ints(8, -7));
    }
}

TEST(RsDecode, InertCodecRefuses) {
    CRsCodec codec(0);
    Bytes column = kCodeword;
    column[0] ^= 1;
    // An inert codec reports m as 0, so comparing the argument with the codec's own m would not be
    // enough to refuse this call.
    EXPECT_EQ(codec.Decode(column.data(), 7, 0, nullptr, 0, nullptr), -1);
    EXPECT_EQ(codec.Decode(column.data(), 7, 4, nullptr, 0, nullptr), -1);
}

// One error at index 0 and one erasure at the last index put roots at both ends of the search,
// degrees 254 and 0. They cost 2 * 1 + 1 = 3, within even the smaller m of 4.
TEST(RsDecode, LongestColumnWithinPower) {
    for (int m : {4, 32}) {
        SCOPED_TRACE(m);
        CRsCodec codec(m);
        const int n = 255, k = n - m;
        Bytes column(n);
        for (int i = 0; i < k; ++i) {
            column[i] = std::uint8_t(i * 11 + 3);
        }
        ASSERT_TRUE(codec.Encode(column.data(), k, column.data() + k, m));
        const Bytes good = column;
        column[0] ^= 0x9D; // degree 254, the last nonzero field element of the search
        column[n - 1] = static_cast<std::uint8_t>(column[n - 1] ^ 0x42);
        const int erasures[] = {n - 1};
        int positions[32];
        EXPECT_EQ(codec.Decode(column.data(), n, m, erasures, 1, positions), 2);
        EXPECT_EQ(column, good);
        EXPECT_EQ(Head(positions, 2), (Ints{n - 1, 0}));
    }
}

} // namespace
