// Shared by the fuzz harnesses: a failed property prints what broke and aborts, which libFuzzer
// records as a crash with its input, and which fails the corpus replay test in the normal build.
#pragma once

#include "GfReference.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond, ...)                                                                      \
    do {                                                                                           \
        if (!(cond)) {                                                                             \
            std::fprintf(stderr, "%s:%d: property failed: %s\n  ", __FILE__, __LINE__, #cond);     \
            std::fprintf(stderr, __VA_ARGS__);                                                     \
            std::fprintf(stderr, "\n");                                                            \
            std::abort();                                                                          \
        }                                                                                          \
    } while (0)

namespace fuzz {

// Reads the fuzzer's bytes front to back; past the end every read yields 0, so a harness never
// has to check for exhaustion in the middle of an operation.
class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}

    bool Empty() const { return pos_ >= size_; }
    std::size_t Left() const { return pos_ < size_ ? size_ - pos_ : 0; }

    std::uint8_t Byte() { return pos_ < size_ ? data_[pos_++] : 0; }
    std::uint16_t U16() {
        const std::uint16_t lo = Byte();
        return static_cast<std::uint16_t>(lo | (Byte() << 8));
    }
    std::uint32_t U32() {
        const std::uint32_t lo = U16();
        return lo | (static_cast<std::uint32_t>(U16()) << 16);
    }
    // Copies up to n bytes into out; returns how many were available.
    std::size_t Bytes(std::uint8_t* out, std::size_t n) {
        std::size_t i = 0;
        for (; i < n && pos_ < size_; ++i) {
            out[i] = data_[pos_++];
        }
        return i;
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
};

// Full multiplication table built from the independent model of the field, for harnesses that
// judge many columns.
inline const std::uint8_t (&GfMulTable())[256][256] {
    static const auto* table = [] {
        auto* t = new std::uint8_t[256][256];
        for (int a = 0; a < 256; ++a) {
            for (int b = 0; b < 256; ++b) {
                t[a][b] = gfref::Mul(static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b));
            }
        }
        return t;
    }();
    return *reinterpret_cast<const std::uint8_t(*)[256][256]>(table);
}

// True when the n-byte column (first byte = highest coefficient) vanishes at alpha^1..alpha^m,
// that is when it is a codeword of the code with m parity symbols.
inline bool IsCodewordRef(const std::uint8_t* column, int n, int m) {
    const auto& mul = GfMulTable();
    std::uint8_t root = 1;
    for (int j = 1; j <= m; ++j) {
        root = mul[root][2];
        const std::uint8_t* byRoot = mul[root];
        std::uint8_t s = 0;
        for (int t = 0; t < n; ++t) {
            s = static_cast<std::uint8_t>(byRoot[s] ^ column[t]);
        }
        if (s != 0) {
            return false;
        }
    }
    return true;
}

} // namespace fuzz
