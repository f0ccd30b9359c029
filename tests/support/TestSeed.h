#pragma once

#include <cstdint>
#include <cstdio>
#include <cstdlib>

// Seed of a randomized test: WYVELLE_SEED when set, else `fallback`, so that a run without the
// variable stays the same from one run to the next. Always printed, so that any run, a failing one
// above all, can be repeated by setting the variable to the printed value. Needs nothing of the
// library, so the tests of the public header alone can use it too.
inline std::uint64_t TestSeed(std::uint64_t fallback) {
    const char* env = std::getenv("WYVELLE_SEED");
    const std::uint64_t seed =
        env != nullptr && *env != '\0' ? std::strtoull(env, nullptr, 0) : fallback;
    std::printf("seed %llu (set WYVELLE_SEED to repeat)\n", static_cast<unsigned long long>(seed));
    std::fflush(stdout);
    return seed;
}
