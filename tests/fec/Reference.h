#pragma once

// Independent models for checking the block encoder: parity from the shared field model (long
// division, products bit by bit, no lookup tables), and the parity schedule written from its
// closed form rather than from the queue's bookkeeping.

#include "GfReference.h"
#include "TestSeed.h"

#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <utility>
#include <vector>

namespace ref {

// The field and the parity come from the one model the tests share.
using gfref::Generator;
using gfref::Mul;
using gfref::Parity;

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
