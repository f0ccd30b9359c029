#pragma once

#include <cstddef>
#include <cstdint>

// SipHash-2-4 (Aumasson and Bernstein): a keyed pseudorandom function for short inputs, with a
// 128-bit key and a 64-bit result, the MAC of a datagram's authentication trailer. The key is
// held as the two little-endian words the algorithm starts from; Wipe overwrites them.
class CSipHash {
public:
    static constexpr int kKeySize = 16;
    static constexpr int kTagSize = 8;

    CSipHash() noexcept : m_qwK0(0), m_qwK1(0) {}
    ~CSipHash() { Wipe(); }
    CSipHash(const CSipHash&) = delete;
    CSipHash& operator=(const CSipHash&) = delete;

    void SetKey(const std::uint8_t* pKey);
    // Takes the other's key, and wipes the other.
    void TakeKey(CSipHash* pOther);
    void Wipe();

    std::uint64_t Compute(const std::uint8_t* pData, std::size_t nLen) const;

private:
    std::uint64_t m_qwK0;
    std::uint64_t m_qwK1;
};
