#pragma once

// The parameters of the tests that run once per region kernel: every kernel this build and this
// processor can run, each instance named after its kernel, as in
// "Kernels/GfKernelTest.DotMatchesReference/avx2".

#include "rs/GfRegion.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kernels {

inline std::vector<EGfKernel> Available(bool withReference) {
    std::vector<EGfKernel> out;
    for (int k = withReference ? GF_KERNEL_REFERENCE : GF_KERNEL_SCALAR; k < GF_KERNEL_COUNT; ++k) {
        if (GfKernelAvailable(EGfKernel(k))) {
            out.push_back(EGfKernel(k));
        }
    }
    return out;
}

// The kernels with region entry points.
inline std::vector<EGfKernel> Region() {
    return Available(false);
}

// Those and the reference kernel, with which a codec works column by column.
inline std::vector<EGfKernel> All() {
    return Available(true);
}

inline std::string Name(const testing::TestParamInfo<EGfKernel>& info) {
    return GfKernelName(info.param);
}

} // namespace kernels
