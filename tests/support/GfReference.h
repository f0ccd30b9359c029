#pragma once

// An independent model of the field and the code, for checking the library against: products in
// GF(2^8) modulo x^8 + x^4 + x^3 + x^2 + 1 by shift and add, with no tables; the generator
// (x + 2^1)(x + 2^2)...(x + 2^m) multiplied out; parity by polynomial long division. Owing nothing
// to the library's tables is the point, so it stays slow and plain.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

namespace gfref {

inline std::uint8_t Mul(std::uint8_t a, std::uint8_t b) {
    unsigned product = 0;
    unsigned x = a;
    for (unsigned y = b; y != 0; y >>= 1) {
        if (y & 1u) {
            product ^= x;
        }
        x <<= 1;
        if (x & 0x100u) {
            x ^= 0x11Du;
        }
    }
    return static_cast<std::uint8_t>(product);
}

inline std::uint8_t Pow(std::uint8_t a, int e) {
    std::uint8_t r = 1;
    for (int i = 0; i < e; ++i) {
        r = Mul(r, a);
    }
    return r;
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

} // namespace gfref
