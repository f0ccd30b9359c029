#pragma once

// Independent models for checking the block encoder: parity by polynomial long division with
// field products done bit by bit (no lookup tables), and the parity schedule written from its
// closed form rather than from the queue's bookkeeping.

#include "TestSeed.h"

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace ref {

// Product in GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1, shift and add.
inline std::uint8_t Mul(std::uint8_t a, std::uint8_t b) {
    unsigned product = 0;
    unsigned x = a;
    for (unsigned y = b; y != 0; y >>= 1) {
        if (y & 1) {
            product ^= x;
        }
        x <<= 1;
        if (x & 0x100) {
            x ^= 0x11D;
        }
    }
    return static_cast<std::uint8_t>(product);
}

// (x + 2^1)(x + 2^2)...(x + 2^m), highest degree first, leading 1 included.
inline std::vector<std::uint8_t> Generator(int m) {
    std::vector<std::uint8_t> g{1};
    std::uint8_t root = 1;
    for (int i = 1; i <= m; ++i) {
        root = Mul(root, 2);
        std::vector<std::uint8_t> next(g.size() + 1, 0);
        for (std::size_t j = 0; j < g.size(); ++j) {
            next[j] ^= g[j];
            next[j + 1] ^= Mul(root, g[j]);
        }
        g = std::move(next);
    }
    return g;
}

// Remainder of d(x) x^m by g(x), where data[0] is the highest coefficient of d; returned
// highest coefficient first, so entry t is parity row t.
inline std::vector<std::uint8_t> Parity(const std::vector<std::uint8_t>& data,
                                        const std::vector<std::uint8_t>& g) {
    const int m = static_cast<int>(g.size()) - 1;
    std::vector<std::uint8_t> work(data);
    work.resize(data.size() + static_cast<std::size_t>(m), 0);
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::uint8_t coef = work[i];
        if (coef == 0) {
            continue;
        }
        for (int j = 0; j <= m; ++j) {
            work[i + static_cast<std::size_t>(j)] ^= Mul(g[static_cast<std::size_t>(j)], coef);
        }
    }
    return std::vector<std::uint8_t>(work.begin() + static_cast<std::ptrdiff_t>(data.size()),
                                     work.end());
}

inline std::vector<std::uint8_t> Parity(const std::vector<std::uint8_t>& data, int m) {
    return Parity(data, Generator(m));
}

// Parity packets due at successful call c (counted from 0): one from every block b with
// (b + 1) k <= c <= (b + 1) k + m - 1, oldest block first, as (running block, index).
inline std::vector<std::pair<long, int>> ScheduledParity(long c, int k, int m) {
    std::vector<std::pair<long, int>> due;
    const long oldest = (c - m + 1) / k - 1;
    for (long b = oldest > 0 ? oldest : 0; (b + 1) * k <= c; ++b) {
        const long first = (b + 1) * k;
        if (c <= first + m - 1) {
            due.emplace_back(b, k + static_cast<int>(c - first));
        }
    }
    return due;
}

// Seed for randomized tests: WYVELLE_SEED when set, otherwise fresh; printed by TestSeed.
inline std::uint64_t Seed() {
    return ::TestSeed(std::random_device{}());
}

} // namespace ref
