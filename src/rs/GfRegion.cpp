#include "rs/GfRegion.h"

#include "log/DebugLog.h"
#include "platform/CpuFeatures.h"
#include "rs/GfTables.h"

#include <cstdlib>
#include <cstring>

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
        // Each step doubles the filled part of both halves. With b = 1, entries 2 and 3 are
        // entries 0 and 1 xor c * 2, so entry 3 holds c * 1 ^ c * 2. The upper half does the same
        // with c * 16 up to c * 128. The zero entries set above are the seed.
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

// Initialisation of a local static is thread-safe, so concurrent first callers wait for one build.
// The set takes 256 * 32 = 8192 bytes and stays for the life of the process.
const SAllTables& AllTables() {
    static const SAllTables s_All = BuildAllTables();
    return s_All;
}

} // namespace

void GfMakeTable(std::uint8_t c, std::uint8_t* pTable) {
    std::memcpy(pTable, AllTables().m_byTable[c], kGfTableSize);
}

namespace {

struct SKernelName {
    EGfKernel m_eId;
    const char* m_pszName;
};

// Searched by name in GfChooseKernel and by id in GfKernelName, so a kernel without a row here
// could be neither chosen by a setting nor named in a message.
constexpr SKernelName kKernelNames[] = {{GF_KERNEL_REFERENCE, "reference"},
                                        {GF_KERNEL_SCALAR, "scalar"},
                                        {GF_KERNEL_SSSE3, "ssse3"},
                                        {GF_KERNEL_AVX2, "avx2"},
                                        {GF_KERNEL_NEON, "neon"}};

EGfKernel ReadProcessKernel() {
    const char* pszSetting = std::getenv("WYVELLE_GF_KERNEL");
    bool bHonoured = true;
    const EGfKernel eKernel = GfChooseKernel(pszSetting, &bHonoured);
    // A null setting counts as honoured, so pszSetting is a real string whenever it is printed.
    if (!bHonoured) {
        WriteLog(1, "WYVELLE_GF_KERNEL=%s: no such kernel runs here; using %s\r\n", pszSetting,
                 GfKernelName(eKernel));
    }
    return eKernel;
}

} // namespace

// A kernel that is not compiled in has no case here and ends in default, whatever the processor
// could run.
bool GfKernelAvailable(EGfKernel eId) {
    switch (eId) {
    case GF_KERNEL_REFERENCE:
    case GF_KERNEL_SCALAR:
        return true;
#if defined(WYVELLE_GF_X86)
    case GF_KERNEL_SSSE3:
        return PlatformCpuFeatures().m_bSsse3;
    case GF_KERNEL_AVX2:
        return PlatformCpuFeatures().m_bAvx2;
#endif
#if defined(WYVELLE_GF_NEON)
    case GF_KERNEL_NEON:
        return PlatformCpuFeatures().m_bNeon;
#endif
    default:
        return false;
    }
}

// The wider kernel is asked for first: processors with AVX2 have SSSE3 as well, so the reverse
// order would never reach it.
EGfKernel GfBestKernel() {
#if defined(WYVELLE_GF_X86)
    if (PlatformCpuFeatures().m_bAvx2) {
        return GF_KERNEL_AVX2;
    }
    if (PlatformCpuFeatures().m_bSsse3) {
        return GF_KERNEL_SSSE3;
    }
#endif
#if defined(WYVELLE_GF_NEON)
    if (PlatformCpuFeatures().m_bNeon) {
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
            // Availability is part of the match: "avx2" on an x86 processor with only SSSE3
            // matches no row, which leaves the best kernel, ssse3, in place and bHonoured false.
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

// The fallback is the process's kernel and not the best one, so a setting in the environment still
// governs an id that cannot run.
EGfKernel GfUsableKernel(EGfKernel eId) {
    return GfKernelAvailable(eId) ? eId : GfProcessKernel();
}

// Looks only at what was compiled in, not at what the processor can run, so the id should have
// passed GfKernelAvailable or GfUsableKernel before the entry points are called.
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

PfnGfDot GfChooseDot(const SGfKernel& kernel, int nIn) {
    // Inputs held in registers wherever the kernel takes that many inputs: the groups load and
    // split every input once per group of outputs and run a loop over the inputs for every
    // step, which for one or two inputs is most of the work. The parity of a block of one or
    // two data rows with many parity rows gains most, but with as few as one output the held
    // inputs still run a fifth fewer instructions. Every longer block takes the groups.
    return nIn <= kernel.m_nFewInputs ? kernel.m_pfnDotFewInputs : kernel.m_pfnDot;
}

const char* GfKernelName(EGfKernel eId) {
    for (const SKernelName& name : kKernelNames) {
        if (name.m_eId == eId) {
            return name.m_pszName;
        }
    }
    return "none";
}
