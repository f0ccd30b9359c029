#include "WinTestSupport.h"

#include <gtest/gtest.h>

#include <cstring>

// The Windows suite runs the real DLL the way an application uses it: loaded by path, its four
// functions bound by ordinal. --dll=PATH picks the file; by default it is next to this program.
int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    for (int i = 1; i < argc; ++i) {
        if (std::strncmp(argv[i], "--dll=", 6) == 0) {
            SetLibraryPath(argv[i] + 6);
        }
    }
    return RUN_ALL_TESTS();
}
