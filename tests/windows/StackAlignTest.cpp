#include "StackShift.h"

#include <gtest/gtest.h>

namespace {

TEST(Abi, EntryPointsRealignAFourByteAlignedStack) {
    Library lib(LibraryPath());
    ASSERT_TRUE(lib.loaded()) << lib.load_error();
    for (unsigned shift : {0u, 4u, 8u, 12u}) {
        ShiftedRun run{lib.create_encoder, lib.destroy_encoder, lib.create_decoder,
                       lib.destroy_decoder};
        RunWithStackShift(run, shift);
        EXPECT_EQ(run.frame_offset, (16 - shift) % 16) << "the stack was not shifted as asked";
        ASSERT_GT(run.received.size(), 100u) << "shift " << shift;
        for (std::size_t i = 0; i < run.received.size(); ++i) {
            ASSERT_TRUE(run.received[i] == run.sent[i]) << "shift " << shift << ", frame " << i;
        }
    }
}

} // namespace
