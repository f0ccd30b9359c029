#include "WinTestSupport.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace {

struct LoadCase {
    const char* dir;  // where the copy goes, below a fresh scratch directory
    const char* file; // the name it is given
    bool loads;
};

std::ostream& operator<<(std::ostream& os, const LoadCase& c) {
    return os << c.dir << "\\" << c.file << (c.loads ? " loads" : " is refused");
}

// Only file name and extension count, in any letter case; the directory never does.
const LoadCase kLoadCases[] = {
    {"a", "Wyvelle.dll", true},
    {"b\\deeper dir", "WYVELLE.DLL", true},
    {"c", "wyvelle.dll", true},
    {"d.dll", "wYVELLe.Dll", true},
    {"Wyvelle2.dll", "Wyvelle.dll", true},
    {"e", "Wyvelle2.dll", false},
    {"f", "Wyvelle.dll.bak", false},
    {"g", "XWyvelle.dll", false},
    {"h", "Wyvell.dll", false},
    {"i", "Wyvelle.dl", false},
    {"j", "Wyvelle.dlll", false},
    {"k", "Wyvelle .dll", false},
    {"Wyvelle.dll", "Other.dll", false},
};

class LoadRule : public testing::TestWithParam<LoadCase> {};

TEST_P(LoadRule, LoadsOnlyUnderItsOwnName) {
    const LoadCase& c = GetParam();
    ScratchDir scratch;
    std::string copy = scratch.make_subdir(c.dir) + "\\" + c.file;
    ASSERT_TRUE(CopyFileA(LibraryPath().c_str(), copy.c_str(), TRUE))
        << "cannot copy " << LibraryPath() << " to " << copy << ", error " << GetLastError();
    {
        Library lib(copy);
        if (!c.loads) {
            EXPECT_FALSE(lib.loaded());
            // The entry point refused it: the file itself was found and mapped.
            EXPECT_EQ(lib.load_error(), static_cast<DWORD>(ERROR_DLL_INIT_FAILED));
            EXPECT_EQ(GetModuleHandleA(copy.c_str()), nullptr)
                << "a refused load left the module mapped";
        } else {
            ASSERT_TRUE(lib.loaded()) << "error " << lib.load_error();
            char name[MAX_PATH] = {};
            GetModuleFileNameA(lib.module(), name, MAX_PATH);
            EXPECT_TRUE(SameFileName(name, copy)) << name;
            // The copy is a working library, not just a loaded file.
            ASSERT_NE(lib.create_encoder, nullptr);
            ASSERT_NE(lib.destroy_encoder, nullptr);
            ASSERT_NE(lib.create_decoder, nullptr);
            ASSERT_NE(lib.destroy_decoder, nullptr);
            IFecEncoder* enc = lib.create_encoder();
            IFecDecoder* dec = lib.create_decoder();
            EXPECT_NE(enc, nullptr);
            EXPECT_NE(dec, nullptr);
            if (dec != nullptr) {
                EXPECT_EQ(dec->InitFecDec(), 1);
            }
            lib.destroy_encoder(enc);
            lib.destroy_decoder(dec);
        }
    }
    EXPECT_EQ(GetModuleHandleA(copy.c_str()), nullptr) << "still mapped after FreeLibrary";
}

INSTANTIATE_TEST_SUITE_P(Copies, LoadRule, testing::ValuesIn(kLoadCases));

// Two copies under the permitted name in different directories are two independent modules.
TEST(LoadRuleTwoCopies, BothLoadSideBySide) {
    ScratchDir scratch;
    std::string first = scratch.make_subdir("one") + "\\Wyvelle.dll";
    std::string second = scratch.make_subdir("two") + "\\WYVELLE.dll";
    ASSERT_TRUE(CopyFileA(LibraryPath().c_str(), first.c_str(), TRUE));
    ASSERT_TRUE(CopyFileA(LibraryPath().c_str(), second.c_str(), TRUE));
    Library a(first);
    Library b(second);
    ASSERT_TRUE(a.loaded()) << a.load_error();
    ASSERT_TRUE(b.loaded()) << b.load_error();
    EXPECT_NE(a.module(), b.module());
}

// The four Create and Destroy functions by ordinal only: 1 to 4 resolve and have no names.
// Ordinals 5 to 28 are the C functions (CApiTest.cpp); nothing lies past them.
TEST(Exports, FourOrdinalsWithoutNames) {
    Library lib(LibraryPath());
    ASSERT_TRUE(lib.loaded()) << LibraryPath() << ": error " << lib.load_error();
    for (unsigned ordinal = 1; ordinal <= 4; ++ordinal) {
        EXPECT_NE(lib.by_ordinal(ordinal), nullptr) << "ordinal " << ordinal;
    }
    EXPECT_EQ(lib.by_ordinal(29), nullptr);
    EXPECT_EQ(lib.by_ordinal(0), nullptr);
    for (const char* name :
         {"CreateFecEncoder", "DestroyFecEncoder", "CreateFecDecoder", "DestroyFecDecoder",
          "DllMain", "_CreateFecEncoder", "SetFecDebugHandler"}) {
        EXPECT_EQ(GetProcAddress(lib.module(), name), nullptr) << name << " is exported by name";
    }
    std::set<FARPROC> distinct;
    for (unsigned ordinal = 1; ordinal <= 4; ++ordinal) {
        distinct.insert(lib.by_ordinal(ordinal));
    }
    EXPECT_EQ(distinct.size(), 4u);
}

// Null is accepted by both Destroy functions; new objects come back through their interfaces.
TEST(Exports, CreateAndDestroyThroughOrdinals) {
    Library lib(LibraryPath());
    ASSERT_TRUE(lib.loaded()) << lib.load_error();
    lib.destroy_encoder(nullptr);
    lib.destroy_decoder(nullptr);

    IFecDecoder* dec = lib.create_decoder();
    ASSERT_NE(dec, nullptr);
    int32_t len = 12345;
    uint32_t ts = 777;
    // Before any datagram a decoder has no engine: null, and neither output is touched.
    EXPECT_EQ(dec->GetFrameData(&len, &ts), nullptr);
    EXPECT_EQ(len, 12345);
    EXPECT_EQ(ts, 777u);
    EXPECT_EQ(dec->InitFecDec(), 1);
    EXPECT_EQ(dec->GetFrameData(&len, &ts), nullptr);
    EXPECT_EQ(len, 0);
    lib.destroy_decoder(dec);

    IFecEncoder* enc = lib.create_encoder();
    ASSERT_NE(enc, nullptr);
    lib.destroy_encoder(enc);
}

} // namespace
