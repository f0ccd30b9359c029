#include "WinTestSupport.h"

#include <gtest/gtest.h>

// The entry point itself, linked into this program, called with the handles of several modules:
// only process attach looks at the name, and only the file name and extension count.
extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID pReserved);

namespace {

const DWORD kReasons[] = {DLL_PROCESS_ATTACH, DLL_THREAD_ATTACH, DLL_THREAD_DETACH,
                          DLL_PROCESS_DETACH};

TEST(EntryPoint, OnlyProcessAttachAppliesTheNameRule) {
    ScratchDir scratch;
    std::string copy = scratch.make_subdir("lib") + "\\WYVELLE.DLL";
    ASSERT_TRUE(CopyFileA(LibraryPath().c_str(), copy.c_str(), TRUE)) << LibraryPath();
    Library lib(copy);
    ASSERT_TRUE(lib.loaded()) << lib.load_error();
    int not_a_module = 0;

    struct Case {
        const char* what;
        HMODULE module;
        BOOL on_process_attach;
    };
    const Case cases[] = {
        {"a module named WYVELLE.DLL", lib.module(), TRUE},
        {"this program's module", GetModuleHandleA(nullptr), FALSE},
        {"kernel32.dll", GetModuleHandleA("kernel32.dll"), FALSE},
        // No file name can be read for it at all.
        {"no module", reinterpret_cast<HMODULE>(&not_a_module), FALSE},
    };
    for (const Case& c : cases) {
        ASSERT_NE(c.module, nullptr) << c.what;
        for (DWORD reason : kReasons) {
            const BOOL expected = reason == DLL_PROCESS_ATTACH ? c.on_process_attach : TRUE;
            EXPECT_EQ(DllMain(c.module, reason, nullptr), expected)
                << c.what << ", reason " << reason;
        }
    }
}

} // namespace
