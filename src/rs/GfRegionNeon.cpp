#include "rs/GfRegion.h"

#include <arm_neon.h>

// Advanced SIMD (NEON) kernels for ARM64, where the instruction set is part of the baseline, so
// this translation unit needs no flags of its own; the run-time check still guards the calls.
// tbl looks up sixteen bytes at once in one 16-byte table half. The high nibble needs no mask:
// a shift right by four already leaves 0 to 15 in every byte.

namespace {

inline std::uint8_t MulByte(const std::uint8_t* pT, std::uint8_t b) {
    return static_cast<std::uint8_t>(pT[b & 15] ^ pT[16 + (b >> 4)]);
}

inline uint8x16_t Mul(uint8x16_t vLo, uint8x16_t vHi, uint8x16_t x, uint8x16_t vMask) {
    return veorq_u8(vqtbl1q_u8(vLo, vandq_u8(x, vMask)), vqtbl1q_u8(vHi, vshrq_n_u8(x, 4)));
}

void MulAddNeon(std::uint8_t* pDst, const std::uint8_t* pSrc, const std::uint8_t* pTable,
                std::size_t nLen) {
    const uint8x16_t vLo = vld1q_u8(pTable);
    const uint8x16_t vHi = vld1q_u8(pTable + 16);
    const uint8x16_t vMask = vdupq_n_u8(0x0F);
    std::size_t i = 0;
    for (; i + 32 <= nLen; i += 32) {
        const uint8x16_t x0 = vld1q_u8(pSrc + i);
        const uint8x16_t x1 = vld1q_u8(pSrc + i + 16);
        const uint8x16_t d0 = veorq_u8(vld1q_u8(pDst + i), Mul(vLo, vHi, x0, vMask));
        const uint8x16_t d1 = veorq_u8(vld1q_u8(pDst + i + 16), Mul(vLo, vHi, x1, vMask));
        vst1q_u8(pDst + i, d0);
        vst1q_u8(pDst + i + 16, d1);
    }
    for (; i + 16 <= nLen; i += 16) {
        const uint8x16_t x = vld1q_u8(pSrc + i);
        vst1q_u8(pDst + i, veorq_u8(vld1q_u8(pDst + i), Mul(vLo, vHi, x, vMask)));
    }
    for (; i < nLen; ++i) {
        pDst[i] ^= MulByte(pTable, pSrc[i]);
    }
}

// G outputs at once: every input vector is loaded once and feeds G accumulators; two vectors
// per step so that each table pair, once loaded, serves 32 bytes. Thirty-two vector registers
// hold the eight accumulators, the split inputs and the tables of a group of four.
constexpr int kGroup = 4;

template <int G>
void DotGroup(int nIn, const std::uint8_t* pTables, int nStride, const std::uint8_t* const* ppIn,
              std::uint8_t* const* ppOut, std::size_t nLen) {
    const uint8x16_t vMask = vdupq_n_u8(0x0F);
    const std::size_t nRowStride = static_cast<std::size_t>(nStride) * kGfTableSize;
    std::size_t i = 0;
    for (; i + 32 <= nLen; i += 32) {
        uint8x16_t acc0[G], acc1[G];
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            acc0[g] = vdupq_n_u8(0);
            acc1[g] = vdupq_n_u8(0);
        }
        for (int s = 0; s < nIn; ++s) {
            const std::uint8_t* pSrc = ppIn[s] + i;
            const uint8x16_t x0 = vld1q_u8(pSrc);
            const uint8x16_t x1 = vld1q_u8(pSrc + 16);
            const uint8x16_t lo0 = vandq_u8(x0, vMask);
            const uint8x16_t hi0 = vshrq_n_u8(x0, 4);
            const uint8x16_t lo1 = vandq_u8(x1, vMask);
            const uint8x16_t hi1 = vshrq_n_u8(x1, 4);
            const std::uint8_t* pT = pTables + s * kGfTableSize;
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const std::uint8_t* p = pT + g * nRowStride;
                const uint8x16_t tl = vld1q_u8(p);
                const uint8x16_t th = vld1q_u8(p + 16);
                acc0[g] = veorq_u8(acc0[g], veorq_u8(vqtbl1q_u8(tl, lo0), vqtbl1q_u8(th, hi0)));
                acc1[g] = veorq_u8(acc1[g], veorq_u8(vqtbl1q_u8(tl, lo1), vqtbl1q_u8(th, hi1)));
            }
        }
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            vst1q_u8(ppOut[g] + i, acc0[g]);
            vst1q_u8(ppOut[g] + i + 16, acc1[g]);
        }
    }
    for (; i + 16 <= nLen; i += 16) {
        uint8x16_t acc[G];
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            acc[g] = vdupq_n_u8(0);
        }
        for (int s = 0; s < nIn; ++s) {
            const uint8x16_t x = vld1q_u8(ppIn[s] + i);
            const std::uint8_t* pT = pTables + s * kGfTableSize;
#pragma GCC unroll 8
            for (int g = 0; g < G; ++g) {
                const std::uint8_t* p = pT + g * nRowStride;
                acc[g] = veorq_u8(acc[g], Mul(vld1q_u8(p), vld1q_u8(p + 16), x, vMask));
            }
        }
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            vst1q_u8(ppOut[g] + i, acc[g]);
        }
    }
    for (; i < nLen; ++i) {
#pragma GCC unroll 8
        for (int g = 0; g < G; ++g) {
            std::uint8_t byAcc = 0;
            for (int s = 0; s < nIn; ++s) {
                byAcc ^= MulByte(pTables + g * nRowStride + s * kGfTableSize, ppIn[s][i]);
            }
            ppOut[g][i] = byAcc;
        }
    }
}

void DotNeon(int nOut, int nIn, const std::uint8_t* pTables, int nStride,
             const std::uint8_t* const* ppIn, std::uint8_t* const* ppOut, std::size_t nLen) {
    const std::size_t nRowStride = static_cast<std::size_t>(nStride) * kGfTableSize;
    int o = 0;
    for (; o + kGroup <= nOut; o += kGroup) {
        DotGroup<kGroup>(nIn, pTables + o * nRowStride, nStride, ppIn, ppOut + o, nLen);
    }
    switch (nOut - o) {
    case 3:
        DotGroup<3>(nIn, pTables + o * nRowStride, nStride, ppIn, ppOut + o, nLen);
        break;
    case 2:
        DotGroup<2>(nIn, pTables + o * nRowStride, nStride, ppIn, ppOut + o, nLen);
        break;
    case 1:
        DotGroup<1>(nIn, pTables + o * nRowStride, nStride, ppIn, ppOut + o, nLen);
        break;
    default:
        break;
    }
}

// Inputs held in registers: the split nibbles of all N inputs stay in registers while the loop
// runs over every output, so each input vector is loaded and split once per pass however many
// outputs there are, and an output costs a table pair and two lookups per input, and one store.
// V vectors per step. Two inputs at most, as on x86, where more measured no faster than the
// groups.
constexpr int kFewInputs = 2;

template <int N, int V>
std::size_t DotFewSteps(int nOut, const std::uint8_t* pTables, std::size_t nRowStride,
                        const std::uint8_t* const* ppIn, std::uint8_t* const* ppOut, std::size_t i,
                        std::size_t nLen) {
    const uint8x16_t vMask = vdupq_n_u8(0x0F);
    for (; i + 16 * V <= nLen; i += 16 * V) {
        uint8x16_t lo[N][V], hi[N][V];
#pragma GCC unroll 8
        for (int s = 0; s < N; ++s) {
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) {
                const uint8x16_t x = vld1q_u8(ppIn[s] + i + 16 * v);
                lo[s][v] = vandq_u8(x, vMask);
                hi[s][v] = vshrq_n_u8(x, 4);
            }
        }
        const std::uint8_t* pRow = pTables;
        for (int o = 0; o < nOut; ++o, pRow += nRowStride) {
            uint8x16_t acc[V];
#pragma GCC unroll 8
            for (int s = 0; s < N; ++s) {
                const uint8x16_t tl = vld1q_u8(pRow + s * kGfTableSize);
                const uint8x16_t th = vld1q_u8(pRow + s * kGfTableSize + 16);
#pragma GCC unroll 2
                for (int v = 0; v < V; ++v) {
                    const uint8x16_t p =
                        veorq_u8(vqtbl1q_u8(tl, lo[s][v]), vqtbl1q_u8(th, hi[s][v]));
                    acc[v] = s == 0 ? p : veorq_u8(acc[v], p);
                }
            }
#pragma GCC unroll 2
            for (int v = 0; v < V; ++v) {
                vst1q_u8(ppOut[o] + i + 16 * v, acc[v]);
            }
        }
    }
    return i;
}

template <int N>
void DotFew(int nOut, const std::uint8_t* pTables, int nStride, const std::uint8_t* const* ppIn,
            std::uint8_t* const* ppOut, std::size_t nLen) {
    const std::size_t nRowStride = static_cast<std::size_t>(nStride) * kGfTableSize;
    std::size_t i = DotFewSteps<N, 2>(nOut, pTables, nRowStride, ppIn, ppOut, 0, nLen);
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

void DotFewInputsNeon(int nOut, int nIn, const std::uint8_t* pTables, int nStride,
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
        DotNeon(nOut, nIn, pTables, nStride, ppIn, ppOut, nLen);
        break;
    }
}

} // namespace

extern const SGfKernel g_GfKernelNeon = {GF_KERNEL_NEON, "neon",           MulAddNeon,
                                         DotNeon,        DotFewInputsNeon, kFewInputs};
