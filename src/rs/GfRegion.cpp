#include "rs/GfRegion.h"

#include "log/DebugLog.h"
#include "rs/GfTables.h"

#include <cstdlib>
#include <cstring>

#if defined(WYVELLE_GF_X86)
#if defined(_MSC_VER)
#include <immintrin.h>
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#endif
#if defined(WYVELLE_GF_NEON) && defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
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

#if defined(WYVELLE_GF_NEON)
// Advanced SIMD is part of every ARMv8-A core Linux runs on, but the kernel still asks: an
// emulator or a stripped-down core may leave it out, and the answer costs one call.
bool DetectNeon() {
#if defined(__linux__)
    return (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0;
#else
    return true;
#endif
}

bool HasNeon() {
    static const bool s_bNeon = DetectNeon();
    return s_bNeon;
}
#endif

struct SKernelName {
    EGfKernel m_eId;
    const char* m_pszName;
};

constexpr SKernelName kKernelNames[] = {{GF_KERNEL_REFERENCE, "reference"},
                                        {GF_KERNEL_SCALAR, "scalar"},
                                        {GF_KERNEL_SSSE3, "ssse3"},
                                        {GF_KERNEL_AVX2, "avx2"},
                                        {GF_KERNEL_NEON, "neon"}};

EGfKernel ReadProcessKernel() {
    const char* pszSetting = std::getenv("WYVELLE_GF_KERNEL");
    bool bHonoured = true;
    const EGfKernel eKernel = GfChooseKernel(pszSetting, &bHonoured);
    if (!bHonoured) {
        WriteLog(1, "WYVELLE_GF_KERNEL=%s: no such kernel runs here; using %s\r\n", pszSetting,
                 GfKernelName(eKernel));
    }
    return eKernel;
}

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
#if defined(WYVELLE_GF_NEON)
    case GF_KERNEL_NEON:
        return HasNeon();
#endif
    default:
        return false;
    }
}

EGfKernel GfBestKernel() {
#if defined(WYVELLE_GF_X86)
    if (Cpu().m_bAvx2) {
        return GF_KERNEL_AVX2;
    }
    if (Cpu().m_bSsse3) {
        return GF_KERNEL_SSSE3;
    }
#endif
#if defined(WYVELLE_GF_NEON)
    if (HasNeon()) {
        return GF_KERNEL_NEON;
    }
#endif
    return GF_KERNEL_SCALAR;
}

EGfKernel GfChooseKernel(const char* pszSetting, bool* pbHonoured) {
    // An empty setting is no setting, as a shell's "WYVELLE_GF_KERNEL= program" means.
    bool bHonoured = pszSetting == nullptr || *pszSetting == '\0';
    EGfKernel eKernel = GfBestKernel();
    if (!bHonoured) {
        for (const SKernelName& name : kKernelNames) {
            if (std::strcmp(pszSetting, name.m_pszName) == 0 && GfKernelAvailable(name.m_eId)) {
                eKernel = name.m_eId;
                bHonoured = true;
                break;
            }
        }
    }
    if (pbHonoured != nullptr) {
        *pbHonoured = bHonoured;
    }
    return eKernel;
}

EGfKernel GfProcessKernel() {
    // A function-local static: read and, if need be, reported exactly once, whichever thread
    // comes first.
    static const EGfKernel s_eKernel = ReadProcessKernel();
    return s_eKernel;
}

EGfKernel GfUsableKernel(EGfKernel eId) {
    return GfKernelAvailable(eId) ? eId : GfProcessKernel();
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
#if defined(WYVELLE_GF_NEON)
    case GF_KERNEL_NEON:
        return &g_GfKernelNeon;
#endif
    default:
        return nullptr;
    }
}

const char* GfKernelName(EGfKernel eId) {
    for (const SKernelName& name : kKernelNames) {
        if (name.m_eId == eId) {
            return name.m_pszName;
        }
    }
    return "none";
}
