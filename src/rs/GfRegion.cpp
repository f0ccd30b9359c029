#include "rs/GfRegion.h"

#include "rs/GfTables.h"

#include <atomic>
#include <cstring>

#if defined(WYVELLE_GF_X86)
#if defined(_MSC_VER)
#include <immintrin.h>
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif

namespace {

// The tables of all 256 constants, built once: a recovery makes dozens of tables per block, and
// copying 32 bytes is cheaper than computing them.
struct SAllTables {
    alignas(32) std::uint8_t m_byTable[256][kGfTableSize];
};

SAllTables BuildAllTables() {
    GfInitTables();
    SAllTables all;
    for (int c = 0; c < 256; ++c) {
        std::uint8_t* pTable = all.m_byTable[c];
        // Products are linear in x, so each half follows from c times its four bit values.
        pTable[0] = 0;
        pTable[16] = 0;
        for (int b = 0; b < 4; ++b) {
            const int nLow = GfMul(c, 1 << b);
            const int nHigh = GfMul(c, 1 << (b + 4));
            for (int x = 0; x < (1 << b); ++x) {
                pTable[(1 << b) + x] = static_cast<std::uint8_t>(pTable[x] ^ nLow);
                pTable[16 + (1 << b) + x] = static_cast<std::uint8_t>(pTable[16 + x] ^ nHigh);
            }
        }
    }
    return all;
}

const SAllTables& AllTables() {
    static const SAllTables s_All = BuildAllTables();
    return s_All;
}

} // namespace

void GfMakeTable(std::uint8_t c, std::uint8_t* pTable) {
    std::memcpy(pTable, AllTables().m_byTable[c], kGfTableSize);
}

namespace {

#if defined(WYVELLE_GF_X86)
struct SCpuFeatures {
    bool m_bSsse3;
    bool m_bAvx2;
};

void Cpuid(unsigned nLeaf, unsigned nSub, unsigned* pReg) {
#if defined(_MSC_VER)
    int r[4];
    __cpuidex(r, static_cast<int>(nLeaf), static_cast<int>(nSub));
    for (int i = 0; i < 4; ++i) {
        pReg[i] = static_cast<unsigned>(r[i]);
    }
#else
    __cpuid_count(nLeaf, nSub, pReg[0], pReg[1], pReg[2], pReg[3]);
#endif
}

std::uint64_t Xgetbv0() {
#if defined(_MSC_VER)
    return _xgetbv(0);
#else
    unsigned nLo, nHi;
    __asm__ volatile("xgetbv" : "=a"(nLo), "=d"(nHi) : "c"(0));
    return (static_cast<std::uint64_t>(nHi) << 32) | nLo;
#endif
}

SCpuFeatures DetectCpu() {
    SCpuFeatures f{false, false};
    unsigned r[4];
    Cpuid(0, 0, r);
    const unsigned nMaxLeaf = r[0];
    if (nMaxLeaf < 1) {
        return f;
    }
    Cpuid(1, 0, r);
    f.m_bSsse3 = (r[2] & (1u << 9)) != 0;
    const bool bOsxsave = (r[2] & (1u << 27)) != 0;
    const bool bAvx = (r[2] & (1u << 28)) != 0;
    // AVX registers are usable only when the operating system saves their state on a context
    // switch: XCR0 must have both the SSE and the AVX bit.
    const bool bOsAvx = bOsxsave && bAvx && (Xgetbv0() & 6u) == 6u;
    if (bOsAvx && nMaxLeaf >= 7) {
        Cpuid(7, 0, r);
        f.m_bAvx2 = (r[1] & (1u << 5)) != 0;
    }
    return f;
}

const SCpuFeatures& Cpu() {
    static const SCpuFeatures s_Features = DetectCpu();
    return s_Features;
}
#endif

EGfKernel BestKernel() {
#if defined(WYVELLE_GF_X86)
    if (Cpu().m_bAvx2) {
        return GF_KERNEL_AVX2;
    }
    if (Cpu().m_bSsse3) {
        return GF_KERNEL_SSSE3;
    }
#endif
    return GF_KERNEL_SCALAR;
}

// GF_KERNEL_COUNT: nothing forced.
std::atomic<int> g_nForced{GF_KERNEL_COUNT};

} // namespace

bool GfKernelAvailable(EGfKernel eId) {
    switch (eId) {
    case GF_KERNEL_REFERENCE:
    case GF_KERNEL_SCALAR:
        return true;
#if defined(WYVELLE_GF_X86)
    case GF_KERNEL_SSSE3:
        return Cpu().m_bSsse3;
    case GF_KERNEL_AVX2:
        return Cpu().m_bAvx2;
#endif
    default:
        return false;
    }
}

EGfKernel GfActiveKernel() {
    const int nForced = g_nForced.load(std::memory_order_relaxed);
    if (nForced != GF_KERNEL_COUNT) {
        return static_cast<EGfKernel>(nForced);
    }
    static const EGfKernel s_eBest = BestKernel();
    return s_eBest;
}

const SGfKernel* GfGetKernel(EGfKernel eId) {
    switch (eId) {
    case GF_KERNEL_SCALAR:
        return &g_GfKernelScalar;
#if defined(WYVELLE_GF_X86)
    case GF_KERNEL_SSSE3:
        return &g_GfKernelSsse3;
    case GF_KERNEL_AVX2:
        return &g_GfKernelAvx2;
#endif
    default:
        return nullptr;
    }
}

bool GfForceKernel(EGfKernel eId) {
    if (eId == GF_KERNEL_COUNT) {
        g_nForced.store(GF_KERNEL_COUNT, std::memory_order_relaxed);
        return true;
    }
    if (!GfKernelAvailable(eId)) {
        return false;
    }
    g_nForced.store(eId, std::memory_order_relaxed);
    return true;
}

const char* GfKernelName(EGfKernel eId) {
    switch (eId) {
    case GF_KERNEL_REFERENCE:
        return "reference";
    case GF_KERNEL_SCALAR:
        return "scalar";
    case GF_KERNEL_SSSE3:
        return "ssse3";
    case GF_KERNEL_AVX2:
        return "avx2";
    default:
        return "none";
    }
}
