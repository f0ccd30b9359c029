#pragma once

#include <cstddef>
#include <cstdint>

// Region arithmetic over GF(2^8): whole payloads multiplied by field constants, done row-wise.
//
// A constant c is applied through its split-nibble table, 32 bytes: entries 0..15 hold c * x for
// x = 0..15 and entries 16..31 hold c * (x << 4), so c * b = lo[b & 15] ^ hi[b >> 4]. The SIMD
// kernels look both halves up sixteen or thirty-two bytes at a time; the scalar kernel does the
// same byte by byte, so every kernel yields the same bytes.

constexpr int kGfTableSize = 32;

enum EGfKernel {
    GF_KERNEL_REFERENCE = 0, // no region kernel: callers use the byte-column codec instead
    GF_KERNEL_SCALAR = 1,
    GF_KERNEL_SSSE3 = 2,
    GF_KERNEL_AVX2 = 3,
    GF_KERNEL_COUNT = 4
};

// pDst ^= c * pSrc over nLen bytes, with pTable the table of c.
using PfnGfMulAdd = void (*)(std::uint8_t* pDst, const std::uint8_t* pSrc,
                             const std::uint8_t* pTable, std::size_t nLen);

// ppOut[o] = sum over i of c(o, i) * ppIn[i], nLen bytes each, for o < nOut and i < nIn. The
// table of c(o, i) is at pTables + (o * nStride + i) * kGfTableSize. Outputs must not overlap
// inputs.
using PfnGfDot = void (*)(int nOut, int nIn, const std::uint8_t* pTables, int nStride,
                          const std::uint8_t* const* ppIn, std::uint8_t* const* ppOut,
                          std::size_t nLen);

struct SGfKernel {
    EGfKernel m_eId;
    const char* m_pName;
    PfnGfMulAdd m_pfnMulAdd;
    PfnGfDot m_pfnDot;
};

// Writes the 32-byte table of c.
void GfMakeTable(std::uint8_t c, std::uint8_t* pTable);

// True when this build has the kernel and the processor and operating system can run it. The
// reference and the scalar kernel are always available.
bool GfKernelAvailable(EGfKernel eId);

// The best available kernel, chosen once from CPUID (and XGETBV for the AVX state), unless a
// kernel was forced.
EGfKernel GfActiveKernel();

// Kernel entry points for one id; null for the reference and for kernels this build lacks.
const SGfKernel* GfGetKernel(EGfKernel eId);

// For tests and benchmarks: makes eId the active kernel (false, changing nothing, when it is
// not available). GF_KERNEL_COUNT returns to the automatic choice. Not meant to be called while
// other threads encode or decode.
bool GfForceKernel(EGfKernel eId);

const char* GfKernelName(EGfKernel eId);

// The per-ISA kernels, defined in their own translation units.
extern const SGfKernel g_GfKernelScalar;
#if defined(WYVELLE_GF_X86)
extern const SGfKernel g_GfKernelSsse3;
extern const SGfKernel g_GfKernelAvx2;
#endif
