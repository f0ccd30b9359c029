// The field tables are built lazily by the first codec of the process. Each CTest case runs in a
// process of its own, so here several threads race to construct that first codec, and every one
// of them must see complete tables.
#include "rs/RsCodec.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

// Parity of one column by polynomial long division with a bitwise field multiply: owes nothing
// to the library's tables.
std::uint8_t Mul(std::uint8_t a, std::uint8_t b) {
    // Shift-and-add multiply in GF(256). Whenever x passes 8 bits, XOR with 0x11D clears bit 8, so
    // x stays below 256. Mul(0x80, 2) turns x into 0x100 ^ 0x11D = 0x1D and returns that.
    unsigned r = 0, x = a;
    while (b) {
        if (b & 1) {
            r ^= x;
        }
        x = (x << 1) ^ ((x & 0x80) ? 0x11D : 0);
        b >>= 1;
    }
    return static_cast<std::uint8_t>(r);
}

// Returns the remainder of data(x) * x^m divided by g(x), which has the m roots alpha^1 to alpha^m
// with alpha = 2. For data {1} and m = 1, g is {1, 2} and the parity is {2}.
std::vector<std::uint8_t> ReferenceParity(const std::vector<std::uint8_t>& data, int m) {
    std::vector<std::uint8_t> g{1}; // g(x) = prod (x + alpha^i), highest degree first
    std::uint8_t root = 1;
    for (int i = 1; i <= m; ++i) {
        root = Mul(root, 2);
        std::vector<std::uint8_t> next(g.size() + 1, 0);
        for (std::size_t j = 0; j < g.size(); ++j) {
            // Multiplies g by (x + root): this line is the x part, the next the root part. {1, 2}
            // with root 4 becomes {1, 6, 8}.
            next[j] ^= g[j];
            next[j + 1] ^= Mul(g[j], root);
        }
        g = next;
    }
    std::vector<std::uint8_t> rem(data);
    rem.resize(data.size() + m, 0);
    for (std::size_t i = 0; i < data.size(); ++i) {
        // g starts with 1, so XORing g * f into rem clears rem[i] and leaves only lower terms to
        // reduce.
        const std::uint8_t f = rem[i];
        if (f != 0) {
            for (std::size_t j = 0; j < g.size(); ++j) {
                rem[i + j] ^= Mul(g[j], f);
            }
        }
    }
    return std::vector<std::uint8_t>(rem.end() - m, rem.end());
}

TEST(CodecThread, FirstCodecsRaceAndAllSeeCompleteTables) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::array<std::vector<std::uint8_t>, kThreads> parity;
    std::array<bool, kThreads> encoded{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // Spin barrier: the last thread to arrive releases all of them, so the constructors
            // below start as close together as possible.
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            const int m = 1 + t * 4; // 1, 5, ..., 29
            CRsCodec codec(m);
            std::vector<std::uint8_t> data(32);
            for (int i = 0; i < 32; ++i) {
                data[i] = static_cast<std::uint8_t>(i * 37 + t * 11 + 1);
            }
            parity[t].assign(m, 0);
            // Each thread writes only its own elements of `parity` and `encoded`, which the main
            // thread reads after the joins, so no lock is needed.
            encoded[t] = codec.Encode(data.data(), 32, parity[t].data(), m);
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    // Rebuilds each thread's data with the same formula as the worker; the two must change
    // together.
    for (int t = 0; t < kThreads; ++t) {
        const int m = 1 + t * 4;
        std::vector<std::uint8_t> data(32);
        for (int i = 0; i < 32; ++i) {
            data[i] = static_cast<std::uint8_t>(i * 37 + t * 11 + 1);
        }
        ASSERT_TRUE(encoded[t]) << "thread " << t;
        EXPECT_EQ(parity[t], ReferenceParity(data, m)) << "thread " << t;
    }
}

TEST(CodecThread, SharedCodecEncodesConcurrently) {
    const CRsCodec codec(16);
    constexpr int kThreads = 4;
    constexpr int kColumns = 2000;
    std::array<int, kThreads> mismatches{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            // The factor t + 1 gives each thread a nonzero start and a column sequence of its own.
            std::uint32_t seed = 0x9E3779B9u * (t + 1);
            for (int c = 0; c < kColumns; ++c) {
                std::vector<std::uint8_t> data(16);
                for (auto& b : data) {
                    seed = seed * 1664525u + 1013904223u;
                    // Takes the top byte because the low bits of such a generator repeat after
                    // short periods.
                    b = static_cast<std::uint8_t>(seed >> 24);
                }
                std::vector<std::uint8_t> p(16);
                if (!codec.Encode(data.data(), 16, p.data(), 16) ||
                    p != ReferenceParity(data, 16)) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    }
}

} // namespace
