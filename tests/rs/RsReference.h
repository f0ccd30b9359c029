#pragma once

// An independent model of the code for checking the codec: field products and codewords from the
// shared model (shift-and-add, no tables; long division); syndromes by plain polynomial
// evaluation.

#include "GfReference.h"
#include "TestSeed.h"

#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <random>
#include <string>
#include <vector>

namespace rsref {

using gfref::Mul;
using gfref::Pow;

// Mul for all pairs, built from Mul once, for tests that need many products.
inline std::uint8_t FastMul(std::uint8_t a, std::uint8_t b) {
    static const std::vector<std::uint8_t> table = [] {
        std::vector<std::uint8_t> t(65536);
        for (int x = 0; x < 256; ++x) {
            for (int y = 0; y < 256; ++y) {
                t[x * 256 + y] = Mul(std::uint8_t(x), std::uint8_t(y));
            }
        }
        return t;
    }();
    return table[a * 256 + b];
}

// Generator coefficients, x^0 first, m + 1 of them: product of (x + alpha^i), i = 1..m.
inline std::vector<std::uint8_t> Generator(int m) {
    const std::vector<std::uint8_t> g = gfref::Generator(m);
    return std::vector<std::uint8_t>(g.rbegin(), g.rend());
}

// Parity of a systematic codeword: the remainder of d(x) x^m divided by g(x), highest degree
// first, where the first data byte is the highest coefficient of d.
inline std::vector<std::uint8_t> Parity(const std::vector<std::uint8_t>& data, int m) {
    return gfref::Parity(data, m);
}

// c(alpha^i) for the column read with its first byte as the highest coefficient.
inline std::uint8_t EvalAtAlphaPow(const std::vector<std::uint8_t>& column, int i) {
    const std::uint8_t x = Pow(2, i);
    std::uint8_t acc = 0;
    for (std::uint8_t b : column) {
        acc = static_cast<std::uint8_t>(Mul(acc, x) ^ b);
    }
    return acc;
}

inline bool IsCodeword(const std::vector<std::uint8_t>& column, int m) {
    for (int i = 1; i <= m; ++i) {
        if (EvalAtAlphaPow(column, i) != 0) {
            return false;
        }
    }
    return true;
}

// Seed of a randomized test: WYVELLE_SEED when set, otherwise fresh, so that these tests keep
// trying new inputs; printed by TestSeed so that a failure can be replayed.
inline std::uint64_t FreshSeed() {
    const std::uint64_t high = std::random_device{}();
    return ::TestSeed((high << 32) ^ std::random_device{}());
}

} // namespace rsref
