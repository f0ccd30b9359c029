#pragma once

#include <cstddef>
#include <cstdint>

// Region arithmetic over GF(2^8): whole payloads multiplied by field constants, done row-wise.
//
// A constant c is applied through its split-nibble table, 32 bytes: entries 0..15 hold c * x for
// x = 0..15 and entries 16..31 hold c * (x << 4), so c * b = lo[b & 15] ^ hi[b >> 4]. The SIMD
// kernels look both halves up sixteen or thirty-two bytes at a time; the scalar kernel does the
// same byte by byte, so every kernel yields the same bytes.
//
// Each codec is made with one kernel and keeps it; nothing chooses a kernel per call.

constexpr int kGfTableSize = 32;

enum EGfKernel {
    GF_KERNEL_REFERENCE = 0, // no region kernel: a codec made with it works column by column
    GF_KERNEL_SCALAR = 1,
    GF_KERNEL_SSSE3 = 2,
    GF_KERNEL_AVX2 = 3,
    GF_KERNEL_NEON = 4,
    GF_KERNEL_COUNT = 5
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

// Two arrangements of the same products, which give the same bytes. m_pfnDot takes the outputs
// a few at a time and runs over every input for each group, so each input vector is loaded
// once per group of outputs. m_pfnDotFewInputs holds the split nibbles of every input in
// registers while it runs over all outputs, so each input vector is loaded and split once per
// pass however many outputs there are; it takes at most m_nFewInputs inputs (0: the kernel has
// no such arrangement and the entry point is m_pfnDot's).
struct SGfKernel {
    EGfKernel m_eId;
    const char* m_pName;
    PfnGfMulAdd m_pfnMulAdd;
    PfnGfDot m_pfnDot;
    PfnGfDot m_pfnDotFewInputs;
    int m_nFewInputs;
};

// The arrangement for products of nIn inputs on kernel, however many outputs: the one place
// that decides (see GfRegion.cpp for the rule). A codec asks once per block length.
PfnGfDot GfChooseDot(const SGfKernel& kernel, int nIn);

// Writes the 32-byte table of c.
void GfMakeTable(std::uint8_t c, std::uint8_t* pTable);

// True when this build has the kernel and the processor and operating system can run it. The
// reference and the scalar kernel are always available.
bool GfKernelAvailable(EGfKernel eId);

// The fastest available kernel, found once from CPUID (and XGETBV for the AVX state) on x86 or
// from the hardware capabilities on ARM64.
EGfKernel GfBestKernel();

// The kernel named by a WYVELLE_GF_KERNEL setting (reference, scalar, ssse3, avx2 or neon). A
// kernel that is not available here and an unknown name (names are lower case) give the best
// kernel; *pbHonoured (may be null) tells whether the setting named the kernel returned. Null
// and an empty setting mean no setting: the best kernel, honoured.
EGfKernel GfChooseKernel(const char* pszSetting, bool* pbHonoured);

// The kernel of the process: GfChooseKernel of the environment variable WYVELLE_GF_KERNEL, read
// once, at the first call. A setting that cannot be honoured is said once on the debug channel.
// Every codec made without a kernel of its own uses this one.
EGfKernel GfProcessKernel();

// eId when it is available, otherwise the process's kernel: what a codec asked for eId runs.
EGfKernel GfUsableKernel(EGfKernel eId);

// Kernel entry points for one id; null for the reference and for kernels this build lacks.
const SGfKernel* GfGetKernel(EGfKernel eId);

// "reference", "scalar", "ssse3", "avx2", "neon"; "none" for anything else.
const char* GfKernelName(EGfKernel eId);

// The per-ISA kernels, defined in their own translation units.
extern const SGfKernel g_GfKernelScalar;
#if defined(WYVELLE_GF_X86)
extern const SGfKernel g_GfKernelSsse3;
extern const SGfKernel g_GfKernelAvx2;
#endif
#if defined(WYVELLE_GF_NEON)
extern const SGfKernel g_GfKernelNeon;
#endif
