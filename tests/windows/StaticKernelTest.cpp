#include "StackShift.h"
#include "receiver/FecDecoder.h"
#include "rs/GfRegion.h"
#include "sender/FecEncoder.h"

#include "../rs/KernelParams.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

// The library linked statically, so that objects can be made with each region kernel in turn:
// whichever one the processor picks for the DLL, every kernel this processor can run must work
// in a 32-bit Windows process, also on a stack aligned to 4 bytes only.
namespace {

// Entry points that make the objects with kernel K; the run destroys them with the real ones.
template <EGfKernel K> IFecEncoder* WYVELLE_CALL CreateEncoderOn() {
    return new CFecEncoder(K);
}
template <EGfKernel K> IFecDecoder* WYVELLE_CALL CreateDecoderOn() {
    return new CFecDecoder(K);
}

struct KernelRun {
    EGfKernel kernel;
    CreateEncoderFn create_encoder;
    CreateDecoderFn create_decoder;
};

// Named by its kernel in the test's output.
void PrintTo(const KernelRun& run, std::ostream* os) {
    *os << GfKernelName(run.kernel);
}

template <EGfKernel K> KernelRun RunOn() {
    return {K, &CreateEncoderOn<K>, &CreateDecoderOn<K>};
}

std::vector<KernelRun> AvailableRuns() {
    const KernelRun runs[] = {RunOn<GF_KERNEL_SCALAR>(), RunOn<GF_KERNEL_SSSE3>(),
                              RunOn<GF_KERNEL_AVX2>()};
    std::vector<KernelRun> out;
    for (EGfKernel k : kernels::Region()) {
        for (const KernelRun& r : runs) {
            if (r.kernel == k) {
                out.push_back(r);
            }
        }
    }
    return out;
}

class KernelOnShiftedStack : public testing::TestWithParam<KernelRun> {};

TEST_P(KernelOnShiftedStack, StreamRebuildsEveryBlock) {
    const KernelRun& param = GetParam();
    for (unsigned shift : {0u, 4u, 8u, 12u}) {
        ShiftedRun run{param.create_encoder, &DestroyFecEncoder, param.create_decoder,
                       &DestroyFecDecoder};
        RunWithStackShift(run, shift);
        EXPECT_EQ(run.frame_offset, (16 - shift) % 16) << "the stack was not shifted as asked";
        ASSERT_GT(run.received.size(), 100u) << "shift " << shift;
        for (std::size_t i = 0; i < run.received.size(); ++i) {
            ASSERT_TRUE(run.received[i] == run.sent[i]) << "shift " << shift << ", frame " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, KernelOnShiftedStack, testing::ValuesIn(AvailableRuns()),
                         [](const testing::TestParamInfo<KernelRun>& info) {
                             return std::string(GfKernelName(info.param.kernel));
                         });

} // namespace
