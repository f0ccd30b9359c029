// Small deterministic generators: the same seed gives the same run on every machine, which the
// standard distributions do not promise.
#pragma once

#include <cstdint>

namespace wyv {

inline std::uint64_t SplitMix64(std::uint64_t& state) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

class Rng {
public:
    explicit Rng(std::uint64_t seed) : state_(seed) {}
    std::uint64_t Next() { return SplitMix64(state_); }
    // Uniform in [0, 1).
    double Uniform() { return static_cast<double>(Next() >> 11) * 0x1.0p-53; }
    bool Chance(double p) { return p > 0 && Uniform() < p; }
    // Uniform in [0, n]; n >= 0.
    std::uint64_t UpTo(std::uint64_t n) { return n == 0 ? 0 : Next() % (n + 1); }

private:
    std::uint64_t state_;
};

// Independent streams drawn from one user seed, so that turning on one channel effect does not
// change the pattern of another.
inline std::uint64_t DeriveSeed(std::uint64_t seed, std::uint64_t stream) {
    std::uint64_t s = seed ^ (stream * 0xD1B54A32D192ED03ull);
    return SplitMix64(s);
}

} // namespace wyv
