/*
 * Encodes random data, damages it with known erasures and errors, decodes it and checks the
 * outcome against what was done to the column. RoundTrip does this for shapes supplied by a
 * callback, and two tests call it with short blocks and with columns up to 255 bytes. The last
 * test skips the encoder and feeds random bytes and erasure lists straight to Decode. Each test
 * draws everything from one generator, so its seed is enough to repeat a run.
 */
#include "rs/RsCodec.h"

#include "RsReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <numeric>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Ints = std::vector<int>;

// RoundTrip needs k of at least 1, m from 1 to 32 and k + m of at most 255; m also indexes its
// codec cache.
struct Shape {
    int k;
    int m;
};

// Runs random columns of the given shapes through encode, damage and decode. Within the code's
// power the codeword must come back with the exact count and positions; beyond it any answer
// must be self-consistent and a refusal must leave everything as passed in. The shortened root
// search must always agree with the full one.
void RoundTrip(std::mt19937_64& rng, const std::function<Shape()>& shape, int trials) {
    // Codecs are built on first use and kept for the remaining trials. There are 33 slots so that
    // m up to 32 can be the index directly.
    std::vector<std::unique_ptr<CRsCodec>> codecs(33);
    int corrected = 0, refused = 0, miscorrected = 0;
    for (int trial = 0; trial < trials; ++trial) {
        const Shape s = shape();
        const int k = s.k, m = s.m, n = k + m;
        if (!codecs[m]) {
            codecs[m] = std::make_unique<CRsCodec>(m);
        }
        const CRsCodec& codec = *codecs[m];
        SCOPED_TRACE(testing::Message() << "trial " << trial << " k=" << k << " m=" << m);

        Bytes column(n);
        for (int i = 0; i < k; ++i) {
            column[i] = std::uint8_t(rng());
        }
        ASSERT_TRUE(codec.Encode(column.data(), k, column.data() + k, m));
        const Bytes data(column.begin(), column.begin() + k);
        ASSERT_EQ(Bytes(column.begin() + k, column.end()), rsref::Parity(data, m));
        const Bytes codeword = column;

        const bool beyond = rng() % 4 == 0;
        const int f = int(rng() % (m + 1));
        int e;
        if (!beyond) {
            // Keeps 2e + f within m: with m = 8 and f = 3, e is at most 5 / 2 = 2, for a cost of
            // 7.
            e = int(rng() % ((m - f) / 2 + 1));
        } else {
            // One error more than the code can correct, up to every position that is not erased.
            // With m = 8 and f = 3 this starts at 3, for a cost of 9.
            const int lo = (m - f) / 2 + 1, hi = n - f;
            if (lo > hi) {
                continue;
            }
            e = lo + int(rng() % (hi - lo + 1));
        }
        // Taking erasures and errors from consecutive stretches of one shuffled list keeps them
        // distinct and disjoint, so f + e is the exact number of affected positions.
        Ints order(n);
        std::iota(order.begin(), order.end(), 0);
        std::shuffle(order.begin(), order.end(), rng);
        const Ints erasures(order.begin(), order.begin() + f);
        const Ints errors(order.begin() + f, order.begin() + f + e);
        const bool zeroFill = rng() % 2 == 0;
        for (int t : erasures) {
            // Either fill may happen to equal the true byte, so an erasure does not always damage
            // the column.
            column[t] = zeroFill ? 0 : std::uint8_t(rng());
        }
        for (int t : errors) {
            // The mask is 1 to 255, never 0, so each error really changes its byte.
            column[t] ^= std::uint8_t(1 + rng() % 255);
        }
        const Bytes received = column;

        Ints positions(m + 1, -7);
        const int r = codec.Decode(column.data(), n, m, erasures.data(), f, positions.data());

        // The full search starts from its own copy of the received column, since the first call
        // may have repaired the other one in place.
        Bytes columnFull = received;
        Ints positionsFull(m + 1, -7);
        const int rFull = codec.DecodeDetail(columnFull.data(), n, m, erasures.data(), f,
                                             positionsFull.data(), nullptr, true);
        ASSERT_EQ(rFull, r);
        ASSERT_EQ(columnFull, column);
        ASSERT_EQ(positionsFull, positions);

        if (!beyond) {
            // Happens when there are no errors and every erased byte was filled with its true
            // value. The decoder then reports 0 and does not list the erasures.
            if (received == codeword) {
                ASSERT_EQ(r, 0);
                ASSERT_EQ(column, received);
                ASSERT_EQ(positions, Ints(m + 1, -7));
                continue;
            }
            // Once anything is wrong, all erasures are reported, including those whose fill was
            // right, so the count is f + e and not the number of changed bytes.
            Ints want(erasures);
            want.insert(want.end(), errors.begin(), errors.end());
            std::sort(want.begin(), want.end(), std::greater<int>());
            want.resize(m + 1, -7);
            ASSERT_EQ(r, f + e);
            ASSERT_EQ(column, codeword);
            ASSERT_EQ(positions, want);
            ++corrected;
            continue;
        }

        ASSERT_GE(r, -1);
        ASSERT_LE(r, m);
        if (r == -1) {
            ASSERT_EQ(column, received);
            ASSERT_EQ(positions, Ints(m + 1, -7));
            ++refused;
        } else if (r == 0) {
            // At least one error was made here, so a result of 0 means the damage turned the
            // column into another valid codeword.
            ASSERT_TRUE(rsref::IsCodeword(received, m));
            ASSERT_EQ(column, received);
            ASSERT_EQ(positions, Ints(m + 1, -7));
        } else {
            // Reported as corrected beyond the code's power: a different codeword, reached by
            // changing only the reported positions, which include every erasure.
            ++miscorrected;
            ASSERT_TRUE(rsref::IsCodeword(column, m));
            // r can be as large as m, which is why the array has m + 1 entries.
            ASSERT_EQ(positions[r], -7);
            for (int i = 0; i < r; ++i) {
                ASSERT_GE(positions[i], 0);
                ASSERT_LT(positions[i], n);
                if (i > 0) {
                    ASSERT_LT(positions[i], positions[i - 1]);
                }
            }
            const Ints reported(positions.begin(), positions.begin() + r);
            for (int t : erasures) {
                ASSERT_NE(std::find(reported.begin(), reported.end(), t), reported.end()) << t;
            }
            // Only this direction is required: a changed byte must be reported, but a reported
            // erasure may have kept its value.
            for (int t = 0; t < n; ++t) {
                if (column[t] != received[t]) {
                    ASSERT_NE(std::find(reported.begin(), reported.end(), t), reported.end()) << t;
                }
            }
        }
    }
    std::cout << "corrected " << corrected << ", refused " << refused << ", miscorrected "
              << miscorrected << std::endl;
    // About three trials in four stay within the code's power, and only those that needed repair
    // are counted. The bound catches a run that passes without having corrected much.
    EXPECT_GT(corrected, trials / 2);
}

TEST(RsRoundTrip, BlockShapes) {
    std::mt19937_64 rng(rsref::FreshSeed());
    RoundTrip(
        rng,
        [&] {
            // Braced initializers are evaluated left to right, so k is drawn before m and a seed
            // gives the same shapes again.
            return Shape{1 + int(rng() % 32), 1 + int(rng() % 32)};
        },
        20000);
}

TEST(RsRoundTrip, LongColumns) {
    std::mt19937_64 rng(rsref::FreshSeed());
    RoundTrip(
        rng,
        [&] {
            // m comes first because it limits k: with m = 32, k is at most 223.
            const int m = 1 + int(rng() % 32);
            return Shape{1 + int(rng() % (255 - m)), m};
        },
        3000);
}

// Random columns, random erasure lists including repeated, negative and out-of-range indices and
// counts: never a crash, and a refusal never writes.
TEST(RsRoundTrip, GarbageInput) {
    std::mt19937_64 rng(rsref::FreshSeed());
    CRsCodec codec(8);
    for (int trial = 0; trial < 20000; ++trial) {
        const int n = 1 + int(rng() % 255);
        Bytes column(n);
        for (auto& b : column) {
            b = std::uint8_t(rng());
        }
        // Gives -1 to 10, where only 0 to 8 can be valid for m = 8. The list has 12 entries, so
        // even a count of 10 stays inside it.
        const int count = int(rng() % 12) - 1;
        Ints erasures(12);
        for (auto& t : erasures) {
            // Gives -2 to n + 1, two indices beyond each end of the column.
            t = int(rng() % (n + 4)) - 2;
        }
        const Bytes received = column;
        Ints positions(9, -7);
        const int r = codec.Decode(column.data(), n, 8, erasures.data(), count, positions.data());
        ASSERT_GE(r, -1) << trial;
        ASSERT_LE(r, 8) << trial;
        if (r <= 0) {
            ASSERT_EQ(column, received) << trial;
            ASSERT_EQ(positions, Ints(9, -7)) << trial;
        } else {
            // The original data is unknown here, so a reported repair can only be checked for
            // ending on a codeword and for changing nothing outside the reported positions.
            ASSERT_TRUE(rsref::IsCodeword(column, 8)) << trial;
            ASSERT_EQ(positions[r], -7) << trial;
            for (int t = 0; t < n; ++t) {
                if (column[t] != received[t]) {
                    ASSERT_NE(std::find(positions.begin(), positions.begin() + r, t),
                              positions.begin() + r)
                        << trial;
                }
            }
        }
    }
}

} // namespace
