#include "platform/CpuFeatures.h"

#include <cstdint>

#if defined(__x86_64__) || defined(__i386__) || defined(_M_X64) || defined(_M_IX86)
#define WYVELLE_CPU_X86
#if defined(_MSC_VER)
#include <immintrin.h>
#include <intrin.h>
#else
#include <cpuid.h>
#endif
#elif defined(__aarch64__) || defined(_M_ARM64)
#define WYVELLE_CPU_ARM64
#if defined(__linux__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif
#endif

namespace {

#if defined(WYVELLE_CPU_X86)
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
#endif

SCpuFeatures DetectCpu() {
    SCpuFeatures f{false, false, false, false};
#if defined(WYVELLE_CPU_X86)
    unsigned r[4];
    Cpuid(0, 0, r);
    const unsigned nMaxLeaf = r[0];
    if (nMaxLeaf < 1) {
        return f;
    }
    Cpuid(1, 0, r);
    f.m_bSsse3 = (r[2] & (1u << 9)) != 0;
    f.m_bSse42 = (r[2] & (1u << 20)) != 0;
    const bool bOsxsave = (r[2] & (1u << 27)) != 0;
    const bool bAvx = (r[2] & (1u << 28)) != 0;
    // AVX registers are usable only when the operating system saves their state on a context
    // switch: XCR0 must have both the SSE and the AVX bit.
    const bool bOsAvx = bOsxsave && bAvx && (Xgetbv0() & 6u) == 6u;
    if (bOsAvx && nMaxLeaf >= 7) {
        Cpuid(7, 0, r);
        f.m_bAvx2 = (r[1] & (1u << 5)) != 0;
    }
#elif defined(WYVELLE_CPU_ARM64)
    // Advanced SIMD is part of every ARMv8-A core Linux runs on, but the kernel still asks: an
    // emulator or a stripped-down core may leave it out, and the answer costs one call.
#if defined(__linux__)
    f.m_bNeon = (getauxval(AT_HWCAP) & HWCAP_ASIMD) != 0;
#else
    f.m_bNeon = true;
#endif
#endif
    return f;
}

} // namespace

const SCpuFeatures& PlatformCpuFeatures() {
    static const SCpuFeatures s_Features = DetectCpu();
    return s_Features;
}
