#include "rs/GfRegion.h"

// The portable kernel: the same split-nibble lookups as the SIMD kernels, one byte at a time.

namespace {

void MulAddScalar(std::uint8_t* pDst, const std::uint8_t* pSrc, const std::uint8_t* pTable,
                  std::size_t nLen) {
    const std::uint8_t* pLo = pTable;
    const std::uint8_t* pHi = pTable + 16;
    for (std::size_t i = 0; i < nLen; ++i) {
        const std::uint8_t b = pSrc[i];
        // Multiplication distributes over XOR, so 0xA7 is handled as 0x07 ^ 0xA0: pLo[7] ^ pHi[10]
        // gives the full product.
        pDst[i] ^= static_cast<std::uint8_t>(pLo[b & 15] ^ pHi[b >> 4]);
    }
}

void DotScalar(int nOut, int nIn, const std::uint8_t* pTables, int nStride,
               const std::uint8_t* const* ppIn, std::uint8_t* const* ppOut, std::size_t nLen) {
    for (int o = 0; o < nOut; ++o) {
        std::uint8_t* pDst = ppOut[o];
        // Rows lie nStride tables apart, not nIn, so tables laid out for more inputs also serve a
        // shorter block.
        const std::uint8_t* pRow = pTables + static_cast<std::size_t>(o) *
                                                 static_cast<std::size_t>(nStride) * kGfTableSize;
        for (std::size_t i = 0; i < nLen; ++i) {
            std::uint8_t byAcc = 0;
            for (int s = 0; s < nIn; ++s) {
                const std::uint8_t b = ppIn[s][i];
                const std::uint8_t* pT = pRow + s * kGfTableSize;
                byAcc ^= static_cast<std::uint8_t>(pT[b & 15] ^ pT[16 + (b >> 4)]);
            }
            pDst[i] = byAcc;
        }
    }
}

} // namespace

// One arrangement only: byte by byte, nothing is gained by holding the inputs.
extern const SGfKernel g_GfKernelScalar = {GF_KERNEL_SCALAR, "scalar",  MulAddScalar,
                                           DotScalar,        DotScalar, 0};
