#include "rs/GfRegion.h"

#include <immintrin.h>

// AVX2 kernels, built with -mavx2 in this translation unit only and called only after the
// run-time check. vpshufb looks up within each 128-bit lane, so each 16-byte table half is
// broadcast to both lanes.

namespace {

// The one-byte form of the lookup, for the tails. For b = 0xA7 it takes pT[7] ^ pT[26], which is c
// * 0x07 ^ c * 0xA0.
inline std::uint8_t MulByte(const std::uint8_t* pT, std::uint8_t b) {
    return static_cast<std::uint8_t>(pT[b & 15] ^ pT[16 + (b >> 4)]);
}

// Uses the unaligned load, so a table may start at any address.
inline __m256i LoadTable(const std::uint8_t* p) {
    return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
}

void MulAddAvx2(std::uint8_t* pDst, const std::uint8_t* pSrc, const std::uint8_t* pTable,
                std::size_t nLen) {
    const __m256i vLo = LoadTable(pTable);
    const __m256i vHi = LoadTable(pTable + 16);
    const __m256i vMask = _mm256_set1_epi8(0x0F);
    std::size_t i = 0;
    for (; i + 64 <= nLen; i += 64) {
        const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pSrc + i));
        const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pSrc + i + 32));
        __m256i d0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pDst + i));
        __m256i d1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pDst + i + 32));
        d0 = _mm256_xor_si256(d0, _mm256_shuffle_epi8(vLo, _mm256_and_si256(x0, vMask)));
        d0 = _mm256_xor_si256(
            d0, _mm256_shuffle_epi8(vHi, _mm256_and_si256(_mm256_srli_epi64(x0, 4), vMask)));
        d1 = _mm256_xor_si256(d1, _mm256_shuffle_epi8(vLo, _mm256_and_si256(x1, vMask)));
        d1 = _mm256_xor_si256(
            d1, _mm256_shuffle_epi8(vHi, _mm256_and_si256(_mm256_srli_epi64(x1, 4), vMask)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDst + i), d0);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDst + i + 32), d1);
    }
    for (; i + 32 <= nLen; i += 32) {
        const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pSrc + i));
        __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pDst + i));
        d = _mm256_xor_si256(d, _mm256_shuffle_epi8(vLo, _mm256_and_si256(x, vMask)));
        d = _mm256_xor_si256(
            d, _mm256_shuffle_epi8(vHi, _mm256_and_si256(_mm256_srli_epi64(x, 4), vMask)));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(pDst + i), d);
    }
    for (; i < nLen; ++i) {
        pDst[i] ^= MulByte(pTable, pSrc[i]);
    }
}

// G outputs at once: every input vector is loaded once and feeds G accumulators; two vectors
// per step so that each table pair, once loaded, serves 64 bytes.
// 32-bit x86 has eight vector registers, not sixteen: one vector per step there, so that the
// four accumulators, the split input and a table half take seven of them (the mask is read from
// memory). Groups of two, as this once had, cost a fifth more instructions per output for the
// same lookups: every input was loaded and split twice as often.
#if defined(__x86_64__) || defined(_M_X64)
constexpr bool kWide = true;
#else
constexpr bool kWide = false;
#endif
constexpr int kGroup = 4;

// pTables and ppOut already point at the group's first output. Each position is summed over all
// inputs before it is stored, so old output bytes do not matter, and with nIn 0 the outputs become
// zero.
template <int G>
void DotGroup(int nIn, const std::uint8_t* pTables, int nStride, const std::uint8_t* const* ppIn,
              std::uint8_t* const* ppOut, std::size_t nLen) {
    const __m256i vMask = _mm256_set1_epi8(0x0F);
    // nStride counts tables, not bytes: with a stride of 10, the row of the next output starts 320
    // bytes further on.
    const std::size_t nRowStride = static_cast<std::size_t>(nStride) * kGfTableSize;
    std::size_t i = 0;
    // When kWide is false this loop is never entered and i stays 0, so the single-vector loop
    // below starts at the beginning of the region.
    for (; kWide && i + 64 <= nLen; i += 64) {
        __m256i acc0[G], acc1[G];
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            acc0[g] = _mm256_setzero_si256();
            acc1[g] = _mm256_setzero_si256();
        }
        for (int s = 0; s < nIn; ++s) {
            const std::uint8_t* pSrc = ppIn[s] + i;
            const __m256i x0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pSrc));
            const __m256i x1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(pSrc + 32));
            // The nibbles depend on the input alone, so they are split once here and reused for
            // each output of the group.
            const __m256i lo0 = _mm256_and_si256(x0, vMask);
            const __m256i hi0 = _mm256_and_si256(_mm256_srli_epi64(x0, 4), vMask);
            const __m256i lo1 = _mm256_and_si256(x1, vMask);
            const __m256i hi1 = _mm256_and_si256(_mm256_srli_epi64(x1, 4), vMask);
            const std::uint8_t* pT = pTables + s * kGfTableSize;
#pragma GCC unroll 8
            // Moves down one column of the matrix: the input stays the same, and p steps to the
            // constant that the next output applies to it.
            for (int g = 0; g < G; ++g) {
                const std::uint8_t* p = pT + static_cast<std::size_t>(g) * nRowStride;
                const __m256i tl = LoadTable(p);
                const __m256i th = LoadTable(p + 16);
                acc0[g] = _mm256_xor_si256(acc0[g], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo0),
                                                                     _mm256_shuffle_epi8(th, hi0)));
                acc1[g] = _mm256_xor_si256(acc1[g], _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo1),
                                                                     _mm256_shuffle_epi8(th, hi1)));
            }
        }
#pragma GCC unroll 8
        // Storing after the last input writes each output block once; repeated MulAddAvx2 calls
        // would load and store it again for every input.
        for (int g = 0; g < G; ++g) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(ppOut[g] + i), acc0[g]);
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(ppOut[g] + i + 32), acc1[g]);
        }
    }
    // After the wide loop fewer than 64 bytes are left, so this runs at most once there; without
    // it, it carries all whole vectors.
    for (; i + 32 <= nLen; i += 32) {
        __m256i acc[G];
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            acc[g] = _mm256_setzero_si256();
        }
        for (int s = 0; s < nIn; ++s) {
            const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ppIn[s] + i));
            const __m256i lo = _mm256_and_si256(x, vMask);
            const __m256i hi = _mm256_and_si256(_mm256_srli_epi64(x, 4), vMask);
            const std::uint8_t* pT = pTables + s * kGfTableSize;
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const std::uint8_t* p = pT + static_cast<std::size_t>(g) * nRowStride;
                acc[g] = _mm256_xor_si256(acc[g], _mm256_shuffle_epi8(LoadTable(p), lo));
                acc[g] = _mm256_xor_si256(acc[g], _mm256_shuffle_epi8(LoadTable(p + 16), hi));
            }
        }
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            _mm256_storeu_si256(reinterpret_cast<__m256i*>(ppOut[g] + i), acc[g]);
        }
    }
    // At most 31 positions are left. Here the output loop is outside the input loop, as one byte
    // accumulator at a time is enough.
    for (; i < nLen; ++i) {
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            std::uint8_t byAcc = 0;
            for (int s = 0; s < nIn; ++s) {
                byAcc ^=
                    MulByte(pTables + static_cast<std::size_t>(g) * nRowStride + s * kGfTableSize,
                            ppIn[s][i]);
            }
            ppOut[g][i] = byAcc;
        }
    }
}

void DotAvx2(int nOut, int nIn, const std::uint8_t* pTables, int nStride,
             const std::uint8_t* const* ppIn, std::uint8_t* const* ppOut, std::size_t nLen) {
    const std::size_t nRowStride = static_cast<std::size_t>(nStride) * kGfTableSize;
    int o = 0;
    for (; o + kGroup <= nOut; o += kGroup) {
        DotGroup<kGroup>(nIn, pTables + static_cast<std::size_t>(o) * nRowStride, nStride, ppIn,
                         ppOut + o, nLen);
    }
    // Each group size is its own instantiation, since G fixes the accumulator arrays at compile
    // time. With groups of four, seven outputs run as one full group and then case 3 from o = 4;
    // with groups of two only case 1 can be left over.
    switch (nOut - o) {
    case 3:
        DotGroup<3>(nIn, pTables + static_cast<std::size_t>(o) * nRowStride, nStride, ppIn,
                    ppOut + o, nLen);
        break;
    case 2:
        DotGroup<2>(nIn, pTables + static_cast<std::size_t>(o) * nRowStride, nStride, ppIn,
                    ppOut + o, nLen);
        break;
    case 1:
        DotGroup<1>(nIn, pTables + static_cast<std::size_t>(o) * nRowStride, nStride, ppIn,
                    ppOut + o, nLen);
        break;
    default:
        break;
    }
}

// Inputs held in registers: the split nibbles of all N inputs stay in registers while the loop
// runs over every output, so each input vector is loaded and split once per pass however many
// outputs there are, and an output costs a table pair and two lookups per input, and one store.
// V vectors per step. The number of inputs is a template argument so that the nibbles are named
// registers, not an array in memory.
template <int N, int V>
std::size_t DotFewSteps(int nOut, const std::uint8_t* pTables, std::size_t nRowStride,
                        const std::uint8_t* const* ppIn, std::uint8_t* const* ppOut, std::size_t i,
                        std::size_t nLen) {
    const __m256i vMask = _mm256_set1_epi8(0x0F);
    for (; i + 32 * V <= nLen; i += 32 * V) {
        __m256i lo[N][V], hi[N][V];
#pragma GCC unroll 8
        for (int s = 0; s < N; ++s) {
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) {
                const __m256i x =
                    _mm256_loadu_si256(reinterpret_cast<const __m256i*>(ppIn[s] + i + 32 * v));
                lo[s][v] = _mm256_and_si256(x, vMask);
                hi[s][v] = _mm256_and_si256(_mm256_srli_epi64(x, 4), vMask);
            }
        }
        const std::uint8_t* pRow = pTables;
        for (int o = 0; o < nOut; ++o, pRow += nRowStride) {
            __m256i acc[V];
#pragma GCC unroll 8
            for (int s = 0; s < N; ++s) {
                const __m256i tl = LoadTable(pRow + s * kGfTableSize);
                const __m256i th = LoadTable(pRow + s * kGfTableSize + 16);
#pragma GCC unroll 2
                for (int v = 0; v < V; ++v) {
                    const __m256i p = _mm256_xor_si256(_mm256_shuffle_epi8(tl, lo[s][v]),
                                                       _mm256_shuffle_epi8(th, hi[s][v]));
                    acc[v] = s == 0 ? p : _mm256_xor_si256(acc[v], p);
                }
            }
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) {
                _mm256_storeu_si256(reinterpret_cast<__m256i*>(ppOut[o] + i + 32 * v), acc[v]);
            }
        }
    }
    return i;
}

// Two inputs at most: with two vectors per step their nibbles, two accumulators and a table
// pair take twelve of the sixteen vector registers (seven of the eight of 32-bit x86 with one
// vector per step). Three or four inputs with one vector per step measured no faster than the
// groups.
constexpr int kFewInputs = 2;

template <int N>
void DotFew(int nOut, const std::uint8_t* pTables, int nStride, const std::uint8_t* const* ppIn,
            std::uint8_t* const* ppOut, std::size_t nLen) {
    const std::size_t nRowStride = static_cast<std::size_t>(nStride) * kGfTableSize;
    std::size_t i = 0;
    if constexpr (kWide) {
        i = DotFewSteps<N, 2>(nOut, pTables, nRowStride, ppIn, ppOut, i, nLen);
    }
    i = DotFewSteps<N, 1>(nOut, pTables, nRowStride, ppIn, ppOut, i, nLen);
    for (; i < nLen; ++i) {
        for (int o = 0; o < nOut; ++o) {
            std::uint8_t byAcc = 0;
#pragma GCC unroll 8
            for (int s = 0; s < N; ++s) {
                byAcc ^= MulByte(pTables + static_cast<std::size_t>(o) * nRowStride +
                                     static_cast<std::size_t>(s) * kGfTableSize,
                                 ppIn[s][i]);
            }
            ppOut[o][i] = byAcc;
        }
    }
}

void DotFewInputsAvx2(int nOut, int nIn, const std::uint8_t* pTables, int nStride,
                      const std::uint8_t* const* ppIn, std::uint8_t* const* ppOut,
                      std::size_t nLen) {
    static_assert(kFewInputs == 2, "one case per input count below");
    switch (nIn) {
    case 1:
        DotFew<1>(nOut, pTables, nStride, ppIn, ppOut, nLen);
        break;
    case 2:
        DotFew<2>(nOut, pTables, nStride, ppIn, ppOut, nLen);
        break;
    default:
        DotAvx2(nOut, nIn, pTables, nStride, ppIn, ppOut, nLen);
        break;
    }
}

} // namespace

extern const SGfKernel g_GfKernelAvx2 = {GF_KERNEL_AVX2, "avx2",           MulAddAvx2,
                                         DotAvx2,        DotFewInputsAvx2, kFewInputs};
