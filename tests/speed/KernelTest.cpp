/*
 * Checks the GF(2^8) region kernels byte for byte against products computed by separate reference
 * code. The nibble tables are tested first because the kernels take them as input: GfMakeTable
 * expands a constant, the kernel combines the table with source bytes, and the result is compared
 * with rsref. The randomized tests draw a seed through FreshSeed and name the kernel, constant or
 * trial sizes on failure. Forcing a kernel changes state shared by the process, so the forcing
 * test ends by returning to the automatic choice.
 */
#include "rs/GfRegion.h"
#include "rs/RsCodec.h"

#include "../rs/RsReference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// GF_KERNEL_REFERENCE is left out because GfGetKernel returns null for it, and callers dereference
// the result for each kernel listed here.
std::vector<EGfKernel> RegionKernels() {
    std::vector<EGfKernel> out;
    for (EGfKernel k : {GF_KERNEL_SCALAR, GF_KERNEL_SSSE3, GF_KERNEL_AVX2}) {
        if (GfKernelAvailable(k)) {
            out.push_back(k);
        }
    }
    return out;
}

TEST(GfKernel, TablesHoldNibbleProducts) {
    CRsCodec codec(1);
    std::uint8_t table[kGfTableSize];
    for (int c = 0; c < 256; ++c) {
        GfMakeTable(std::uint8_t(c), table);
        for (int x = 0; x < 16; ++x) {
            // Multiplication distributes over XOR, so one byte needs two lookups: for x = 0xA7 the
            // product is table[7] ^ table[16 + 10].
            ASSERT_EQ(table[x], rsref::Mul(std::uint8_t(c), std::uint8_t(x))) << c;
            ASSERT_EQ(table[16 + x], rsref::Mul(std::uint8_t(c), std::uint8_t(x << 4))) << c;
        }
    }
}

TEST(GfKernel, AvailabilityAndForcing) {
    EXPECT_TRUE(GfKernelAvailable(GF_KERNEL_REFERENCE));
    EXPECT_TRUE(GfKernelAvailable(GF_KERNEL_SCALAR));
    EXPECT_FALSE(GfKernelAvailable(GF_KERNEL_COUNT));
    EXPECT_EQ(GfGetKernel(GF_KERNEL_REFERENCE), nullptr);
    // Read before anything is forced, so the last check can tell whether the automatic choice came
    // back.
    const EGfKernel automatic = GfActiveKernel();
    EXPECT_TRUE(GfKernelAvailable(automatic));
    EXPECT_NE(automatic, GF_KERNEL_REFERENCE);
    std::cout << "automatic kernel: " << GfKernelName(automatic) << std::endl;
    for (EGfKernel k : RegionKernels()) {
        ASSERT_TRUE(GfForceKernel(k));
        EXPECT_EQ(GfActiveKernel(), k);
        ASSERT_NE(GfGetKernel(k), nullptr);
        EXPECT_EQ(GfGetKernel(k)->m_eId, k);
    }
    // Gives the refused requests below a known selection that they must leave unchanged.
    ASSERT_TRUE(GfForceKernel(GF_KERNEL_REFERENCE));
    EXPECT_EQ(GfActiveKernel(), GF_KERNEL_REFERENCE);
    for (EGfKernel k : {GF_KERNEL_SSSE3, GF_KERNEL_AVX2}) {
        if (!GfKernelAvailable(k)) {
            EXPECT_FALSE(GfForceKernel(k));
            EXPECT_EQ(GfActiveKernel(), GF_KERNEL_REFERENCE);
        }
    }
    // GF_KERNEL_COUNT is not an available kernel, yet forcing it succeeds: it cancels the forced
    // choice.
    EXPECT_TRUE(GfForceKernel(GF_KERNEL_COUNT));
    EXPECT_EQ(GfActiveKernel(), automatic);
}

// Every kernel against byte-wise shift-and-add products, for every constant, at lengths that
// cover each vector width, its tails, and unaligned starts; bytes around the region untouched.
TEST(GfKernel, MulAddMatchesReference) {
    CRsCodec codec(1);
    std::mt19937_64 rng(rsref::FreshSeed());
    const int lengths[] = {0, 1, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 512, 1000};
    for (EGfKernel k : RegionKernels()) {
        SCOPED_TRACE(GfKernelName(k));
        const SGfKernel* kernel = GfGetKernel(k);
        std::uint8_t table[kGfTableSize];
        for (int c = 0; c < 256; ++c) {
            GfMakeTable(std::uint8_t(c), table);
            const int len = lengths[rng() % std::size(lengths)];
            const int offset = int(rng() % 8);
            // The 16 spare bytes exceed the largest offset, 7, so at least 9 bytes follow the
            // region even at the longest length.
            Bytes src(len + 16), dst(len + 16);
            for (auto& b : src) {
                b = std::uint8_t(rng());
            }
            for (auto& b : dst) {
                b = std::uint8_t(rng());
            }
            // Starting from a copy of dst models the accumulating XOR and also keeps the
            // surrounding bytes, so comparing whole buffers exposes a stray write on either side.
            Bytes want = dst;
            for (int i = 0; i < len; ++i) {
                want[offset + i] ^= rsref::Mul(std::uint8_t(c), src[offset + i]);
            }
            kernel->m_pfnMulAdd(dst.data() + offset, src.data() + offset, table, len);
            ASSERT_EQ(dst, want) << "c=" << c << " len=" << len << " offset=" << offset;
        }
    }
}

TEST(GfKernel, DotMatchesReference) {
    CRsCodec codec(1);
    std::mt19937_64 rng(rsref::FreshSeed());
    for (EGfKernel k : RegionKernels()) {
        SCOPED_TRACE(GfKernelName(k));
        const SGfKernel* kernel = GfGetKernel(k);
        for (int trial = 0; trial < 200; ++trial) {
            const int nOut = 1 + int(rng() % 32), nIn = 1 + int(rng() % 32);
            // Up to two unused coefficients end each row, which catches a kernel that steps by nIn
            // instead of stride.
            const int stride = nIn + int(rng() % 3);
            // Gives 0 to 199 bytes or 512 to 711, so both short tails and long runs occur.
            const int len = int(rng() % 200) + (rng() % 2 ? 512 : 0);
            std::vector<std::uint8_t> coef(nOut * stride);
            std::vector<std::uint8_t> tables(coef.size() * kGfTableSize);
            for (std::size_t i = 0; i < coef.size(); ++i) {
                // Zero and one appear often in real matrices; give them a fair share.
                const int r = int(rng() % 8);
                coef[i] = r == 0 ? 0 : r == 1 ? 1 : std::uint8_t(rng());
                GfMakeTable(coef[i], tables.data() + i * kGfTableSize);
            }
            // Each row has one leading byte and its data starts at index 1. In the outputs that
            // byte is a guard, and the 0x5A fill shows that Dot overwrites old contents, unlike
            // MulAdd.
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
                        // Coefficients are row-major by stride: with nIn = 3 and stride = 4,
                        // output 1 and input 2 use coef[6], while coef[7] is padding.
                        want ^= rsref::FastMul(coef[o * stride + s], in[s][1 + i]);
                    }
                    ASSERT_EQ(out[o][1 + i], want)
                        << "trial " << trial << " out " << o << " byte " << i << " nOut=" << nOut
                        << " nIn=" << nIn << " len=" << len;
                }
            }
        }
    }
}

} // namespace
