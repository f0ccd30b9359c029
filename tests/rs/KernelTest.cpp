#include "rs/GfRegion.h"
#include "rs/RsCodec.h"
#include "rs/RsCodecCache.h"

#include "KernelParams.h"
#include "RsReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(GfKernel, TablesHoldNibbleProducts) {
    CRsCodec codec(1);
    std::uint8_t table[kGfTableSize];
    for (int c = 0; c < 256; ++c) {
        // A table holds c times each low nibble in entries 0 to 15 and c times each high nibble in
        // 16 to 31. Multiplication distributes over XOR, so any product is two lookups: for the
        // byte 0xA7 it is table[7] ^ table[26].
        GfMakeTable(std::uint8_t(c), table);
        for (int x = 0; x < 16; ++x) {
            ASSERT_EQ(table[x], rsref::Mul(std::uint8_t(c), std::uint8_t(x))) << c;
            ASSERT_EQ(table[16 + x], rsref::Mul(std::uint8_t(c), std::uint8_t(x << 4))) << c;
        }
    }
}

TEST(GfKernel, AvailabilityAndEntryPoints) {
    EXPECT_TRUE(GfKernelAvailable(GF_KERNEL_REFERENCE));
    EXPECT_TRUE(GfKernelAvailable(GF_KERNEL_SCALAR));
    EXPECT_FALSE(GfKernelAvailable(GF_KERNEL_COUNT));
    // The reference kernel is available yet has no region entry points, so code that calls through
    // GfGetKernel must expect null for it. That is also why the loop below starts at the scalar
    // kernel.
    EXPECT_EQ(GfGetKernel(GF_KERNEL_REFERENCE), nullptr);
    const EGfKernel best = GfBestKernel();
    EXPECT_TRUE(GfKernelAvailable(best));
    EXPECT_NE(best, GF_KERNEL_REFERENCE);
    std::cout << "best kernel: " << GfKernelName(best) << std::endl;
    for (int id = GF_KERNEL_SCALAR; id < GF_KERNEL_COUNT; ++id) {
        const EGfKernel k = EGfKernel(id);
        SCOPED_TRACE(GfKernelName(k));
        if (!GfKernelAvailable(k)) {
            // A kernel this build has but the processor lacks must never be handed out.
            EXPECT_NE(GfUsableKernel(k), k);
            continue;
        }
        ASSERT_NE(GfGetKernel(k), nullptr);
        EXPECT_EQ(GfGetKernel(k)->m_eId, k);
        EXPECT_STREQ(GfGetKernel(k)->m_pName, GfKernelName(k));
        EXPECT_EQ(GfUsableKernel(k), k);
    }
    EXPECT_EQ(GfUsableKernel(GF_KERNEL_REFERENCE), GF_KERNEL_REFERENCE);
    // An id that names no kernel falls back to the process's kernel, which the environment may
    // have set, and not necessarily to the best one.
    EXPECT_EQ(GfUsableKernel(GF_KERNEL_COUNT), GfProcessKernel());
    EXPECT_STREQ(GfKernelName(GF_KERNEL_COUNT), "none");
}

// What a WYVELLE_GF_KERNEL setting selects: the named kernel when it runs here, otherwise the
// best one, reported as not honoured; no setting and an empty one are the best, honoured.
TEST(GfKernel, SettingChoosesTheKernel) {
    struct Case {
        const char* setting;
        EGfKernel named; // GF_KERNEL_COUNT: names no kernel
    };
    // Names match exactly: other case, a trailing space, a prefix, a number and even the "none"
    // that GfKernelName gives for GF_KERNEL_COUNT all select nothing.
    const Case cases[] = {
        {"reference", GF_KERNEL_REFERENCE}, {"scalar", GF_KERNEL_SCALAR},
        {"ssse3", GF_KERNEL_SSSE3},         {"avx2", GF_KERNEL_AVX2},
        {"neon", GF_KERNEL_NEON},           {"AVX2", GF_KERNEL_COUNT},
        {"scalar ", GF_KERNEL_COUNT},       {"avx", GF_KERNEL_COUNT},
        {"none", GF_KERNEL_COUNT},          {"4", GF_KERNEL_COUNT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting);
        const bool runs = c.named != GF_KERNEL_COUNT && GfKernelAvailable(c.named);
        // Starts as the opposite of the expected answer, so the check fails if GfChooseKernel
        // leaves the flag unwritten.
        bool honoured = !runs;
        EXPECT_EQ(GfChooseKernel(c.setting, &honoured), runs ? c.named : GfBestKernel());
        EXPECT_EQ(honoured, runs);
        EXPECT_EQ(GfChooseKernel(c.setting, nullptr), runs ? c.named : GfBestKernel());
    }
    // The cast gives both list elements the type const char*; a bare nullptr would keep the list's
    // type from being deduced.
    for (const char* unset : {static_cast<const char*>(nullptr), ""}) {
        bool honoured = false;
        EXPECT_EQ(GfChooseKernel(unset, &honoured), GfBestKernel());
        EXPECT_TRUE(honoured);
    }
}

// A codec runs the kernel it was made with, for its whole life; the cache keeps one codec per
// kernel and m, and a kernel that cannot run here gives the process's kernel.
TEST(GfKernel, CodecKeepsItsKernel) {
    EXPECT_EQ(CRsCodec(4).GetKernel(), GfProcessKernel());
    // Compares pointers: leaving the kernel out must reach the same cache entry as naming the
    // process's kernel.
    EXPECT_EQ(CRsCodecCache::Get(4), CRsCodecCache::Get(4, GfProcessKernel()));
    for (EGfKernel k : kernels::All()) {
        SCOPED_TRACE(GfKernelName(k));
        EXPECT_EQ(CRsCodec(4, k).GetKernel(), k);
        const CRsCodec* shared = CRsCodecCache::Get(7, k);
        ASSERT_NE(shared, nullptr);
        EXPECT_EQ(shared->GetKernel(), k);
        EXPECT_EQ(shared->GetM(), 7);
        EXPECT_EQ(CRsCodecCache::Get(7, k), shared);
        for (EGfKernel other : kernels::All()) {
            if (other != k) {
                EXPECT_NE(CRsCodecCache::Get(7, other), shared) << GfKernelName(other);
            }
        }
    }
    // Runs one past GF_KERNEL_COUNT to cover ids outside the enumerators as well as kernels that
    // cannot run here.
    for (int id = 0; id <= GF_KERNEL_COUNT + 1; ++id) {
        if (!GfKernelAvailable(EGfKernel(id))) {
            EXPECT_EQ(CRsCodec(4, EGfKernel(id)).GetKernel(), GfProcessKernel()) << id;
            EXPECT_EQ(CRsCodecCache::Get(4, EGfKernel(id)), CRsCodecCache::Get(4)) << id;
        }
    }
}

class GfKernelTest : public testing::TestWithParam<EGfKernel> {
protected:
    // Set anew for each test, since the fixture is constructed per test; null would mean a kernel
    // without entry points, hence the assertion that opens each test.
    const SGfKernel* kernel = GfGetKernel(GetParam());
};

// Every kernel against byte-wise shift-and-add products, for every constant, at lengths that
// cover each vector width, its tails, and unaligned starts; bytes around the region untouched.
TEST_P(GfKernelTest, MulAddMatchesReference) {
    ASSERT_NE(kernel, nullptr);
    std::mt19937_64 rng(rsref::FreshSeed());
    const int lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 512, 1000};
    std::uint8_t table[kGfTableSize];
    for (int c = 0; c < 256; ++c) {
        GfMakeTable(std::uint8_t(c), table);
        const int len = lengths[rng() % std::size(lengths)];
        const int offset = int(rng() % 8);
        // With an offset of at most 7, the 16 spare bytes leave at least 9 after the region to
        // reveal an overrun.
        Bytes src(len + 16), dst(len + 16);
        for (auto& b : src) {
            b = std::uint8_t(rng());
        }
        for (auto& b : dst) {
            b = std::uint8_t(rng());
        }
        // Copied whole, spare bytes included, so the single comparison below also catches writes
        // outside the region. MulAdd XORs into what dst already holds, so the expected value
        // starts from the old contents.
        Bytes want = dst;
        for (int i = 0; i < len; ++i) {
            want[offset + i] ^= rsref::Mul(std::uint8_t(c), src[offset + i]);
        }
        kernel->m_pfnMulAdd(dst.data() + offset, src.data() + offset, table, len);
        ASSERT_EQ(dst, want) << "c=" << c << " len=" << len << " offset=" << offset;
    }
}

TEST_P(GfKernelTest, DotMatchesReference) {
    ASSERT_NE(kernel, nullptr);
    std::mt19937_64 rng(rsref::FreshSeed());
    for (int trial = 0; trial < 200; ++trial) {
        const int nOut = 1 + int(rng() % 32), nIn = 1 + int(rng() % 32);
        // The stride counts tables, not bytes, and may exceed nIn, leaving unused entries at the
        // end of each row. With nIn = 3 and stride = 5, output 2 and input 1 use table 11.
        const int stride = nIn + int(rng() % 3);
        const int len = int(rng() % 200) + (rng() % 2 ? 512 : 0);
        std::vector<std::uint8_t> coef(nOut * stride);
        std::vector<std::uint8_t> tables(coef.size() * kGfTableSize);
        for (std::size_t i = 0; i < coef.size(); ++i) {
            // Zero and one appear often in real matrices; give them a fair share.
            const int r = int(rng() % 8);
            coef[i] = r == 0 ? 0 : r == 1 ? 1 : std::uint8_t(rng());
            GfMakeTable(coef[i], tables.data() + i * kGfTableSize);
        }
        // Dot must overwrite its outputs: the expected sum starts at zero, so a kernel that
        // accumulated would leave the 0x5A fill mixed in. Rows start one byte into their buffers,
        // and the output byte before each start serves as a guard.
        std::vector<Bytes> in(nIn, Bytes(len + 1)), out(nOut, Bytes(len + 1, 0x5A));
        std::vector<const std::uint8_t*> inPtr;
        std::vector<std::uint8_t*> outPtr;
        for (auto& row : in) {
            for (auto& b : row) {
                b = std::uint8_t(rng());
            }
            inPtr.push_back(row.data() + 1);
        }
        for (auto& row : out) {
            outPtr.push_back(row.data() + 1);
        }
        kernel->m_pfnDot(nOut, nIn, tables.data(), stride, inPtr.data(), outPtr.data(), len);
        for (int o = 0; o < nOut; ++o) {
            ASSERT_EQ(out[o][0], 0x5A);
            for (int i = 0; i < len; ++i) {
                std::uint8_t want = 0;
                for (int s = 0; s < nIn; ++s) {
                    want ^= rsref::FastMul(coef[o * stride + s], in[s][1 + i]);
                }
                ASSERT_EQ(out[o][1 + i], want)
                    << "trial " << trial << " out " << o << " byte " << i << " nOut=" << nOut
                    << " nIn=" << nIn << " len=" << len;
            }
        }
    }
}

// Both arrangements of a kernel against the scalar twin over every shape the second one takes:
// each count of inputs it holds in registers, with every output count a codec asks for (1 to
// 32), at a length that runs its two-vector step, its one-vector step and its byte tail, from
// unaligned rows; the bytes just outside every output untouched.
TEST_P(GfKernelTest, ArrangementsMatchTheScalarKernelOnEveryShape) {
    ASSERT_NE(kernel, nullptr);
    std::mt19937_64 rng(rsref::FreshSeed());
    const int len = 64 + 32 + 16 + 7;
    const int maxIn = std::max(kernel->m_nFewInputs, 2);
    for (const bool few : {false, true}) {
        const PfnGfDot dot = few ? kernel->m_pfnDotFewInputs : kernel->m_pfnDot;
        ASSERT_NE(dot, nullptr);
        for (int nIn = 1; nIn <= maxIn; ++nIn) {
            for (int nOut = 1; nOut <= 32; ++nOut) {
                const int stride = nIn + int(rng() % 2);
                std::vector<std::uint8_t> tables(std::size_t(nOut * stride) * kGfTableSize);
                for (int c = 0; c < nOut * stride; ++c) {
                    const int r = int(rng() % 8);
                    GfMakeTable(r == 0   ? 0
                                : r == 1 ? 1
                                         : std::uint8_t(rng()),
                                tables.data() + c * kGfTableSize);
                }
                std::vector<Bytes> in(nIn, Bytes(len + 3)), got(nOut, Bytes(len + 4, 0xA5));
                std::vector<Bytes> want = got;
                std::vector<const std::uint8_t*> inPtr;
                std::vector<std::uint8_t*> gotPtr, wantPtr;
                for (auto& row : in) {
                    for (auto& b : row) {
                        b = std::uint8_t(rng());
                    }
                    inPtr.push_back(row.data() + 3);
                }
                for (int o = 0; o < nOut; ++o) {
                    gotPtr.push_back(got[o].data() + 1);
                    wantPtr.push_back(want[o].data() + 1);
                }
                GfGetKernel(GF_KERNEL_SCALAR)
                    ->m_pfnDot(nOut, nIn, tables.data(), stride, inPtr.data(), wantPtr.data(), len);
                dot(nOut, nIn, tables.data(), stride, inPtr.data(), gotPtr.data(), len);
                ASSERT_EQ(got, want)
                    << (few ? "inputs held" : "grouped") << " nIn=" << nIn << " nOut=" << nOut;
            }
        }
    }
}

// The policy: inputs held exactly where the kernel takes that many inputs; otherwise the groups.
TEST_P(GfKernelTest, ChooseDotHoldsTheInputsOfShortBlocksOnly) {
    ASSERT_NE(kernel, nullptr);
    for (int nIn = 1; nIn <= 32; ++nIn) {
        EXPECT_EQ(GfChooseDot(*kernel, nIn),
                  nIn <= kernel->m_nFewInputs ? kernel->m_pfnDotFewInputs : kernel->m_pfnDot)
            << "nIn=" << nIn;
    }
    if (GetParam() == GF_KERNEL_SCALAR) {
        EXPECT_EQ(kernel->m_nFewInputs, 0);
    } else {
        // Every SIMD kernel holds the inputs of the shortest blocks, one and two data rows.
        EXPECT_GE(kernel->m_nFewInputs, 2);
    }
}

// Only kernels with entry points are listed; the reference kernel would fail the null check.
INSTANTIATE_TEST_SUITE_P(Kernels, GfKernelTest, testing::ValuesIn(kernels::Region()),
                         kernels::Name);

} // namespace
