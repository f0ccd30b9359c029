// Faults the fuzzers found in the column decoder, kept as ordinary tests.
#include "fuzz_check.h"
#include "rs/RsCodec.h"

#include "TestSeed.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

std::uint64_t Seed() {
    return TestSeed(20261222);
}

// k = 1, m = 4: the zero codeword with indices 0 and 1 erased and two wrong bytes at 2 and 3,
// six units of damage against a power of four. The locator ends up as the erasure locator alone,
// of degree 2 with both its roots in the column, but the values for the two erasures cannot
// cancel the syndromes of the two errors: such a column must be refused, not "repaired".
TEST(DecodeFindings, LocatorShorterThanItsLengthIsRefused) {
    const CRsCodec codec(4);
    std::vector<std::uint8_t> column{0x00, 0x00, 0x32, 0x01, 0x00};
    const std::vector<std::uint8_t> received = column;
    const int erasures[2] = {0, 1};
    int positions[4] = {-7, -7, -7, -7};
    const int r = codec.Decode(column.data(), 5, 4, erasures, 2, positions);
    EXPECT_EQ(r, -1);
    EXPECT_EQ(column, received);
    for (int p : positions) {
        EXPECT_EQ(p, -7);
    }
}

// Damage beyond the code's power, in the block shapes the receive block uses: whatever the
// decoder reports as corrected must be a codeword, judged by an independent syndrome check.
TEST(DecodeFindings, EveryPositiveResultIsACodeword) {
    std::mt19937_64 rng(Seed());
    int positive = 0;
    for (int trial = 0; trial < 40000; ++trial) {
        const int m = 1 + int(rng() % 32);
        const int k = 1 + int(rng() % 32);
        const int n = k + m;
        const CRsCodec codec(m);
        std::vector<std::uint8_t> column(n);
        for (int i = 0; i < k; ++i) {
            column[i] = std::uint8_t(rng());
        }
        ASSERT_TRUE(codec.Encode(column.data(), k, column.data() + k, m));
        std::vector<int> order(n);
        for (int i = 0; i < n; ++i) {
            order[i] = i;
        }
        std::shuffle(order.begin(), order.end(), rng);
        const int erased = int(rng() % (m + 1));
        const int errors = 1 + int(rng() % std::max(1, std::min(m, n - erased)));
        std::vector<int> erasures(order.begin(), order.begin() + erased);
        for (int t : erasures) {
            column[t] = 0;
        }
        for (int i = 0; i < errors && erased + i < n; ++i) {
            column[order[erased + i]] ^= std::uint8_t(1 + rng() % 255);
        }
        const std::vector<std::uint8_t> received = column;
        const int r = codec.Decode(column.data(), n, m, erasures.data(), erased, nullptr);
        ASSERT_GE(r, -1);
        if (r <= 0) {
            ASSERT_EQ(column, received) << "trial " << trial;
        } else {
            ++positive;
            ASSERT_TRUE(fuzz::IsCodewordRef(column.data(), n, m))
                << "trial " << trial << ": m " << m << ", k " << k << ", " << erased
                << " erasures, " << errors << " errors, result " << r;
        }
    }
    EXPECT_GT(positive, 1000);
}

} // namespace
