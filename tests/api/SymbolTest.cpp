/*
 * Checks the dynamic symbol table of the built shared library against one list of names,
 * kExported, in three ways. The first test takes the names from nm, the second takes type, binding
 * and visibility from readelf, and the third asks the dynamic loader for addresses. The first two
 * read the library file by running a tool through popen and parsing its text, while the third
 * needs the library already loaded in this process. A change to the exported functions has to be
 * made both in kExported and in the table of the last test.
 */
#include <wyvelle/wyvelle.h>

#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdio>
#include <set>
#include <sstream>
#include <string>

namespace {

// Names of the defined dynamic symbols of a shared object, read with nm.
std::set<std::string> DefinedDynamicSymbols(const std::string& path, const char* tool) {
    // The quotes keep a path with spaces as one argument, so the path itself must hold no single
    // quote. The tool stays unquoted because the shell has to split its options.
    const std::string command = std::string(tool) + " '" + path + "' 2>/dev/null";
    std::set<std::string> names;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        // An empty set stands for failure. A missing tool ends the same way, since the shell still
        // starts and prints nothing to the pipe.
        return names;
    }
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string name;
        std::string type;
        fields >> name >> type;
        if (!name.empty()) {
            names.insert(name);
        }
    }
    pclose(pipe);
    return names;
}

// Plain names without a version suffix; both tool tests cut theirs to this form before comparing.
// Being a set, the list may be in any order.
const std::set<std::string> kExported = {"CreateFecEncoder",
                                         "DestroyFecEncoder",
                                         "CreateFecDecoder",
                                         "DestroyFecDecoder",
                                         "SetFecDebugHandler",
                                         "FecGetTickCount",
                                         "FecEncoderSetSinkFunction",
                                         "FecEncoderSetStreamTag",
                                         "FecEncoderInit",
                                         "FecEncoderSendFrame",
                                         "FecEncoderClose",
                                         "FecEncoderSetClock",
                                         "FecEncoderSetLatency",
                                         "FecEncoderFlush",
                                         "FecEncoderPoll",
                                         "FecEncoderGetStats",
                                         "FecEncoderSetOption",
                                         "FecDecoderInit",
                                         "FecDecoderClose",
                                         "FecDecoderReceive",
                                         "FecDecoderGetFrame",
                                         "FecDecoderGetFrameInfo",
                                         "FecDecoderSetClock",
                                         "FecDecoderSetLatency",
                                         "FecDecoderPoll",
                                         "FecDecoderGetStats",
                                         "FecDecoderSetOption",
                                         "FecEncoderSetKey",
                                         "FecDecoderSetKey",
                                         "FecDecoderGetReport",
                                         "FecFitLinkModel",
                                         "FecPredictLoss",
                                         "FecChooseCode"};

TEST(SharedLibrary, ExportsExactlyThePublicFunctions) {
    // POSIX format: "name type value size", one symbol a line; version nodes show as type A.
    std::set<std::string> names =
        DefinedDynamicSymbols(WYVELLE_SHARED_LIBRARY, "nm -D --defined-only --format=posix");
    // Stops here, so that a tool that gave no output is reported as such and not as a long list of
    // missing functions.
    ASSERT_FALSE(names.empty()) << "nm could not read " << WYVELLE_SHARED_LIBRARY;
    std::set<std::string> functions;
    for (const std::string& n : names) {
        // Cuts a version suffix: "FecEncoderInit@@V1" has its first '@' at 14 and becomes
        // "FecEncoderInit". Without an '@', find gives npos and the whole name stays.
        functions.insert(n.substr(0, n.find('@')));
    }
    // Equality works both ways: a function no longer exported fails, and so does an internal name
    // that leaks out.
    EXPECT_EQ(functions, kExported);
}

TEST(SharedLibrary, ExportedFunctionsAreGlobalFunctions) {
    // readelf gives binding and type: every one of ours is a GLOBAL FUNC.
    const std::string command =
        std::string("readelf --dyn-syms -W '") + WYVELLE_SHARED_LIBRARY + "' 2>/dev/null";
    FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::set<std::string> seen;
    char line[4096];
    while (std::fgets(line, sizeof line, pipe) != nullptr) {
        std::istringstream fields(line);
        std::string num, value, size, type, bind, vis, ndx, name;
        // Blank lines, the table's title and nameless entries have fewer than eight fields and
        // fail the extraction. UND marks imports. The column heading also ends in a colon, so it
        // needs its own check. num.back() is reached only after num was read, so it is not empty.
        if (!(fields >> num >> value >> size >> type >> bind >> vis >> ndx >> name) ||
            ndx == "UND" || num == "Num:" || num.back() != ':') {
            continue;
        }
        name = name.substr(0, name.find('@'));
        if (kExported.count(name) != 0) {
            EXPECT_EQ(type, "FUNC") << name;
            EXPECT_EQ(bind, "GLOBAL") << name;
            EXPECT_EQ(vis, "DEFAULT") << name;
            seen.insert(name);
        } else if (type != "SECTION" && type != "NOTYPE") {
            // A leaked variable, of type OBJECT, ends up here. The loop goes on after the failure,
            // so one run names every stray.
            ADD_FAILURE() << "unexpected defined symbol " << name << " (" << type << ")";
        }
    }
    pclose(pipe);
    // Catches names that never appeared, and also a readelf that printed nothing.
    EXPECT_EQ(seen, kExported);
}

// Each name the library exports is the function the header declares under it: what a binding
// finds with dlsym is what a program linked against the header calls.
TEST(SharedLibrary, EachNameIsTheDeclaredFunction) {
    // RTLD_NOLOAD gives a handle only if the library is already in the process, so the addresses
    // below come from the copy this program is linked with and not from a second one.
    void* library = dlopen(WYVELLE_SHARED_LIBRARY, RTLD_NOW | RTLD_NOLOAD);
    ASSERT_NE(library, nullptr) << dlerror();
    // The macro makes the string and the address from the same token, so a name can't be paired
    // with another function.
    const struct {
        const char* name;
        void* address;
    } functions[] = {
#define WYVELLE_FUNCTION(f) {#f, reinterpret_cast<void*>(&f)}
        WYVELLE_FUNCTION(CreateFecEncoder),
        WYVELLE_FUNCTION(DestroyFecEncoder),
        WYVELLE_FUNCTION(CreateFecDecoder),
        WYVELLE_FUNCTION(DestroyFecDecoder),
        WYVELLE_FUNCTION(SetFecDebugHandler),
        WYVELLE_FUNCTION(FecGetTickCount),
        WYVELLE_FUNCTION(FecEncoderSetSinkFunction),
        WYVELLE_FUNCTION(FecEncoderSetStreamTag),
        WYVELLE_FUNCTION(FecEncoderInit),
        WYVELLE_FUNCTION(FecEncoderSendFrame),
        WYVELLE_FUNCTION(FecEncoderClose),
        WYVELLE_FUNCTION(FecEncoderSetClock),
        WYVELLE_FUNCTION(FecEncoderSetLatency),
        WYVELLE_FUNCTION(FecEncoderFlush),
        WYVELLE_FUNCTION(FecEncoderPoll),
        WYVELLE_FUNCTION(FecEncoderGetStats),
        WYVELLE_FUNCTION(FecEncoderSetOption),
        WYVELLE_FUNCTION(FecDecoderInit),
        WYVELLE_FUNCTION(FecDecoderClose),
        WYVELLE_FUNCTION(FecDecoderReceive),
        WYVELLE_FUNCTION(FecDecoderGetFrame),
        WYVELLE_FUNCTION(FecDecoderGetFrameInfo),
        WYVELLE_FUNCTION(FecDecoderSetClock),
        WYVELLE_FUNCTION(FecDecoderSetLatency),
        WYVELLE_FUNCTION(FecDecoderPoll),
        WYVELLE_FUNCTION(FecDecoderGetStats),
        WYVELLE_FUNCTION(FecDecoderSetOption),
        WYVELLE_FUNCTION(FecEncoderSetKey),
        WYVELLE_FUNCTION(FecDecoderSetKey),
        WYVELLE_FUNCTION(FecDecoderGetReport),
        WYVELLE_FUNCTION(FecFitLinkModel),
        WYVELLE_FUNCTION(FecPredictLoss),
        WYVELLE_FUNCTION(FecChooseCode),
#undef WYVELLE_FUNCTION
    };
    std::set<std::string> names;
    for (const auto& f : functions) {
        // A name dlsym can't find gives null, which differs from the linked address and fails
        // here.
        EXPECT_EQ(dlsym(library, f.name), f.address) << f.name;
        names.insert(f.name);
    }
    // Fails when a function is added to kExported but not to the table above, which would
    // otherwise leave it unchecked.
    EXPECT_EQ(names, kExported);
    // Gives back only the reference taken by dlopen above.
    dlclose(library);
}

} // namespace
