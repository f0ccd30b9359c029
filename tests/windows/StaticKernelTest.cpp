#include "StackShift.h"
#include "rs/GfRegion.h"

#include <gtest/gtest.h>

// The library linked statically, so that each region kernel can be made the active one in turn:
// whichever one the processor picks for the DLL, every kernel this processor can run must work
// in a 32-bit Windows process, also on a stack aligned to 4 bytes only.
namespace {

class KernelOnShiftedStack : public testing::TestWithParam<EGfKernel> {
protected:
    void TearDown() override { GfForceKernel(GF_KERNEL_COUNT); }
};

TEST_P(KernelOnShiftedStack, StreamRebuildsEveryBlock) {
    const EGfKernel kernel = GetParam();
    if (!GfKernelAvailable(kernel)) {
        GTEST_SKIP() << GfKernelName(kernel) << " cannot run on this processor";
    }
    ASSERT_TRUE(GfForceKernel(kernel));
    ASSERT_EQ(GfActiveKernel(), kernel);
    for (unsigned shift : {0u, 4u, 8u, 12u}) {
        ShiftedRun run{&CreateFecEncoder, &DestroyFecEncoder, &CreateFecDecoder,
                       &DestroyFecDecoder};
        RunWithStackShift(run, shift);
        EXPECT_EQ(run.frame_offset, (16 - shift) % 16) << "the stack was not shifted as asked";
        ASSERT_GT(run.received.size(), 100u) << "shift " << shift;
        for (std::size_t i = 0; i < run.received.size(); ++i) {
            ASSERT_TRUE(run.received[i] == run.sent[i]) << "shift " << shift << ", frame " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelOnShiftedStack,
                         testing::Values(GF_KERNEL_SCALAR, GF_KERNEL_SSSE3, GF_KERNEL_AVX2),
                         [](const testing::TestParamInfo<EGfKernel>& info) {
                             return std::string(GfKernelName(info.param));
                         });

} // namespace
