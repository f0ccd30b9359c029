/*
 * Computes a keyed 64-bit tag over a byte string. SetKey or TakeKey loads the two key words, and
 * Compute mixes them into a local state, so it changes nothing in the object and can be repeated
 * under one key. Input is absorbed in little-endian words, which makes the tag the same on any
 * host byte order.
 */
#include "fec/SipHash.h"

#include <bit>
#include <cstring>

namespace {

// Goes through memcpy because p may have any alignment.
std::uint64_t ReadLe64(const std::uint8_t* p) {
    if constexpr (std::endian::native == std::endian::little) {
        std::uint64_t qw;
        std::memcpy(&qw, p, sizeof qw);
        return qw;
    } else {
        std::uint64_t qw = 0;
        for (int i = 7; i >= 0; --i) {
            qw = (qw << 8) | p[i];
        }
        return qw;
    }
}

// nBits must lie between 1 and 63, since a shift by 64 is undefined.
inline std::uint64_t Rotl(std::uint64_t qw, int nBits) {
    return (qw << nBits) | (qw >> (64 - nBits));
}

struct SSipState {
    std::uint64_t v0, v1, v2, v3;

    void Round() {
        v0 += v1;
        v1 = Rotl(v1, 13);
        v1 ^= v0;
        v0 = Rotl(v0, 32);
        v2 += v3;
        v3 = Rotl(v3, 16);
        v3 ^= v2;
        v0 += v3;
        v3 = Rotl(v3, 21);
        v3 ^= v0;
        v2 += v1;
        v1 = Rotl(v1, 17);
        v1 ^= v2;
        v2 = Rotl(v2, 32);
    }

    // Two compression rounds per message word.
    void Absorb(std::uint64_t qwWord) {
        v3 ^= qwWord;
        Round();
        Round();
        v0 ^= qwWord;
    }
};

} // namespace

void CSipHash::SetKey(const std::uint8_t* pKey) {
    m_qwK0 = ReadLe64(pKey);
    m_qwK1 = ReadLe64(pKey + 8);
}

// pOther must be another object: the wipe comes last and would erase the key just taken.
void CSipHash::TakeKey(CSipHash* pOther) {
    m_qwK0 = pOther->m_qwK0;
    m_qwK1 = pOther->m_qwK1;
    pOther->Wipe();
}

void CSipHash::Wipe() {
    // Through volatile, so that the stores are not left out as dead ones before destruction.
    volatile std::uint64_t* pK0 = &m_qwK0;
    volatile std::uint64_t* pK1 = &m_qwK1;
    *pK0 = 0;
    *pK1 = 0;
}

std::uint64_t CSipHash::Compute(const std::uint8_t* pData, std::size_t nLen) const {
    SSipState s{m_qwK0 ^ 0x736F6D6570736575ull, m_qwK1 ^ 0x646F72616E646F6Dull,
                m_qwK0 ^ 0x6C7967656E657261ull, m_qwK1 ^ 0x7465646279746573ull};
    // For 19 bytes nWhole is 16: two full words are absorbed, and three bytes are left for the
    // last one.
    const std::size_t nWhole = nLen & ~static_cast<std::size_t>(7);
    for (std::size_t i = 0; i < nWhole; i += 8) {
        s.Absorb(ReadLe64(pData + i));
    }
    // The last word: the remaining bytes, and the length modulo 256 in the top byte.
    std::uint64_t qwLast = static_cast<std::uint64_t>(nLen & 0xFF) << 56;
    // Byte nWhole + k lands at bit 8 * k. With a length divisible by 8 the loop does not run, but
    // the last word is still absorbed for its length byte.
    for (std::size_t i = nLen - nWhole; i > 0; --i) {
        qwLast |= static_cast<std::uint64_t>(pData[nWhole + i - 1]) << (8 * (i - 1));
    }
    s.Absorb(qwLast);
    s.v2 ^= 0xFF;
    s.Round();
    s.Round();
    s.Round();
    s.Round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}
