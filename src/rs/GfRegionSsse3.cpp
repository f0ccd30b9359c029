#include "rs/GfRegion.h"

#include <immintrin.h>

// SSSE3 kernels, built with -mssse3 in this translation unit only and called only after the
// run-time check. pshufb looks up sixteen bytes at once in one 16-byte table half.

namespace {

// Single-byte form of the vector lookup, used for tails. Bytes 0 to 15 of the table hold the
// products of the low nibble and bytes 16 to 31 those of the high one, so b = 0x3C reads pT[12]
// and pT[19].
inline std::uint8_t MulByte(const std::uint8_t* pT, std::uint8_t b) {
    return static_cast<std::uint8_t>(pT[b & 15] ^ pT[16 + (b >> 4)]);
}

// An unaligned load, so a table half may start at any address.
inline __m128i LoadTable(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

void MulAddSsse3(std::uint8_t* pDst, const std::uint8_t* pSrc, const std::uint8_t* pTable,
                 std::size_t nLen) {
    const __m128i vLo = LoadTable(pTable);
    const __m128i vHi = LoadTable(pTable + 16);
    const __m128i vMask = _mm_set1_epi8(0x0F);
    std::size_t i = 0;
    for (; i + 32 <= nLen; i += 32) {
        const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + i));
        const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + i + 16));
        __m128i d0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pDst + i));
        __m128i d1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pDst + i + 16));
        d0 = _mm_xor_si128(d0, _mm_shuffle_epi8(vLo, _mm_and_si128(x0, vMask)));
        d0 = _mm_xor_si128(d0, _mm_shuffle_epi8(vHi, _mm_and_si128(_mm_srli_epi64(x0, 4), vMask)));
        d1 = _mm_xor_si128(d1, _mm_shuffle_epi8(vLo, _mm_and_si128(x1, vMask)));
        d1 = _mm_xor_si128(d1, _mm_shuffle_epi8(vHi, _mm_and_si128(_mm_srli_epi64(x1, 4), vMask)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + i), d0);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + i + 16), d1);
    }
    for (; i + 16 <= nLen; i += 16) {
        const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + i));
        __m128i d = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pDst + i));
        d = _mm_xor_si128(d, _mm_shuffle_epi8(vLo, _mm_and_si128(x, vMask)));
        d = _mm_xor_si128(d, _mm_shuffle_epi8(vHi, _mm_and_si128(_mm_srli_epi64(x, 4), vMask)));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(pDst + i), d);
    }
    for (; i < nLen; ++i) {
        pDst[i] ^= MulByte(pTable, pSrc[i]);
    }
}

// G outputs at once: every input vector is loaded once and feeds G accumulators; two vectors
// per step so that each table pair, once loaded, serves 32 bytes.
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

// pTables points at the first table row of the group and ppOut at its first output. G is a
// compile-time constant so that the accumulator arrays have a fixed size and the loops over g can
// be unrolled completely.
template <int G>
void DotGroup(int nIn, const std::uint8_t* pTables, int nStride, const std::uint8_t* const* ppIn,
              std::uint8_t* const* ppOut, std::size_t nLen) {
    const __m128i vMask = _mm_set1_epi8(0x0F);
    const std::size_t nRowStride = static_cast<std::size_t>(nStride) * kGfTableSize;
    std::size_t i = 0;
    // With kWide false the condition fails at once, i stays 0 and the 16-byte loop below handles
    // the whole vector part.
    for (; kWide && i + 32 <= nLen; i += 32) {
        __m128i acc0[G], acc1[G];
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            acc0[g] = _mm_setzero_si128();
            acc1[g] = _mm_setzero_si128();
        }
        for (int s = 0; s < nIn; ++s) {
            // The nibbles of an input are split once here and then reused for each output of the
            // group; only the tables differ from one g to the next.
            const std::uint8_t* pSrc = ppIn[s] + i;
            const __m128i x0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc));
            const __m128i x1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(pSrc + 16));
            const __m128i lo0 = _mm_and_si128(x0, vMask);
            const __m128i hi0 = _mm_and_si128(_mm_srli_epi64(x0, 4), vMask);
            const __m128i lo1 = _mm_and_si128(x1, vMask);
            const __m128i hi1 = _mm_and_si128(_mm_srli_epi64(x1, 4), vMask);
            const std::uint8_t* pT = pTables + s * kGfTableSize;
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                // Moving by s selects the input's table within a row, moving by g selects the
                // output's row. For g = 2 and s = 3 the table is number 2 * nStride + 3 counted
                // from pTables.
                const std::uint8_t* p = pT + static_cast<std::size_t>(g) * nRowStride;
                const __m128i tl = LoadTable(p);
                const __m128i th = LoadTable(p + 16);
                acc0[g] = _mm_xor_si128(
                    acc0[g], _mm_xor_si128(_mm_shuffle_epi8(tl, lo0), _mm_shuffle_epi8(th, hi0)));
                acc1[g] = _mm_xor_si128(
                    acc1[g], _mm_xor_si128(_mm_shuffle_epi8(tl, lo1), _mm_shuffle_epi8(th, hi1)));
            }
        }
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            // Plain stores replace the old output, so the destination needs no clearing
            // beforehand, and with nIn = 0 it is filled with zeros.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(ppOut[g] + i), acc0[g]);
            _mm_storeu_si128(reinterpret_cast<__m128i*>(ppOut[g] + i + 16), acc1[g]);
        }
    }
    for (; i + 16 <= nLen; i += 16) {
        __m128i acc[G];
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            acc[g] = _mm_setzero_si128();
        }
        for (int s = 0; s < nIn; ++s) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(ppIn[s] + i));
            const __m128i lo = _mm_and_si128(x, vMask);
            const __m128i hi = _mm_and_si128(_mm_srli_epi64(x, 4), vMask);
            const std::uint8_t* pT = pTables + s * kGfTableSize;
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const std::uint8_t* p = pT + static_cast<std::size_t>(g) * nRowStride;
                acc[g] = _mm_xor_si128(acc[g], _mm_shuffle_epi8(LoadTable(p), lo));
                acc[g] = _mm_xor_si128(acc[g], _mm_shuffle_epi8(LoadTable(p + 16), hi));
            }
        }
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(ppOut[g] + i), acc[g]);
        }
    }
    // Fewer than 16 bytes remain here. They go one at a time, so nothing is read or written past
    // nLen in a row.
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

// An output row must not share memory with an input row: a later group reads the inputs again
// after earlier groups have already stored their results.
void DotSsse3(int nOut, int nIn, const std::uint8_t* pTables, int nStride,
              const std::uint8_t* const* ppIn, std::uint8_t* const* ppOut, std::size_t nLen) {
    const std::size_t nRowStride = static_cast<std::size_t>(nStride) * kGfTableSize;
    int o = 0;
    for (; o + kGroup <= nOut; o += kGroup) {
        DotGroup<kGroup>(nIn, pTables + static_cast<std::size_t>(o) * nRowStride, nStride, ppIn,
                         ppOut + o, nLen);
    }
    // The remainder is smaller than kGroup. On 64-bit builds nOut = 7 runs one group of four and
    // then case 3; with kGroup = 2 only case 1 or the default can follow. The default covers an
    // exact multiple, including nOut = 0, where nothing is written.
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
    const __m128i vMask = _mm_set1_epi8(0x0F);
    for (; i + 16 * V <= nLen; i += 16 * V) {
        __m128i lo[N][V], hi[N][V];
#pragma GCC unroll 8
        for (int s = 0; s < N; ++s) {
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) {
                const __m128i x =
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(ppIn[s] + i + 16 * v));
                lo[s][v] = _mm_and_si128(x, vMask);
                hi[s][v] = _mm_and_si128(_mm_srli_epi64(x, 4), vMask);
            }
        }
        const std::uint8_t* pRow = pTables;
        for (int o = 0; o < nOut; ++o, pRow += nRowStride) {
            __m128i acc[V];
#pragma GCC unroll 8
            for (int s = 0; s < N; ++s) {
                const __m128i tl = LoadTable(pRow + s * kGfTableSize);
                const __m128i th = LoadTable(pRow + s * kGfTableSize + 16);
#pragma GCC unroll 2
                for (int v = 0; v < V; ++v) {
                    const __m128i p = _mm_xor_si128(_mm_shuffle_epi8(tl, lo[s][v]),
                                                    _mm_shuffle_epi8(th, hi[s][v]));
                    acc[v] = s == 0 ? p : _mm_xor_si128(acc[v], p);
                }
            }
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) {
                _mm_storeu_si128(reinterpret_cast<__m128i*>(ppOut[o] + i + 16 * v), acc[v]);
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

void DotFewInputsSsse3(int nOut, int nIn, const std::uint8_t* pTables, int nStride,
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
        DotSsse3(nOut, nIn, pTables, nStride, ppIn, ppOut, nLen);
        break;
    }
}

} // namespace

extern const SGfKernel g_GfKernelSsse3 = {GF_KERNEL_SSSE3, "ssse3",           MulAddSsse3,
                                          DotSsse3,        DotFewInputsSsse3, kFewInputs};
