/*
 * Finds and loads the DLL under test, binds its entry points by ordinal, and gives tests temporary
 * directories that are removed with their contents. A path set by the program wins over the
 * environment variable, which wins over the program's own directory. Objects made through a
 * Library must be destroyed before it, since its destructor releases the module their code lives
 * in.
 */
#include "WinTestSupport.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace {
std::string g_library_path;

template <class Fn> Fn bind(HMODULE module, unsigned ordinal) {
    // MAKEINTRESOURCEA passes the number in place of a name pointer; an ordinal that is not
    // exported gives null.
    FARPROC proc = GetProcAddress(module, MAKEINTRESOURCEA(ordinal));
    // Through a neutral function type, the one cast between function pointers that is clean.
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)(void)>(proc));
}

// Works depth first, because RemoveDirectoryA removes only empty directories. Skipping "." and
// ".." keeps the recursion from looping on itself or climbing to the parent.
void remove_tree(const std::string& dir) {
    WIN32_FIND_DATAA data;
    HANDLE find = FindFirstFileA((dir + "\\*").c_str(), &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            std::string name = data.cFileName;
            if (name == "." || name == "..") {
                continue;
            }
            std::string full = dir + "\\" + name;
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                remove_tree(full);
            } else {
                DeleteFileA(full.c_str());
            }
        } while (FindNextFileA(find, &data));
        FindClose(find);
    }
    RemoveDirectoryA(dir.c_str());
}
} // namespace

void SetLibraryPath(const std::string& path) {
    g_library_path = path;
}

std::string LibraryPath() {
    if (!g_library_path.empty()) {
        return g_library_path;
    }
    if (const char* env = std::getenv("WYVELLE_DLL"); env != nullptr && *env != '\0') {
        return env;
    }
    char exe[MAX_PATH] = {};
    DWORD len = GetModuleFileNameA(nullptr, exe, MAX_PATH);
    std::string dir(exe, len);
    std::size_t slash = dir.find_last_of("\\/");
    dir = slash == std::string::npos ? std::string(".") : dir.substr(0, slash);
    return dir + "\\Wyvelle.dll";
}

ScratchDir::ScratchDir() {
    char temp[MAX_PATH] = {};
    GetTempPathA(MAX_PATH, temp);
    static unsigned counter = 0;
    // A name that is already taken makes the creation fail, and the next counter value is tried.
    for (;;) {
        char name[64];
        std::snprintf(name, sizeof name, "wyvelle-test-%lu-%u", GetCurrentProcessId(), counter++);
        path_ = std::string(temp) + name;
        if (CreateDirectoryA(path_.c_str(), nullptr)) {
            break;
        }
    }
}

ScratchDir::~ScratchDir() {
    remove_tree(path_);
}

// Creates one level per pass, parents first: for "a\b" it makes a, then a\b, and returns the full
// path of the last. Levels that exist already are left as they are, since the result of each
// creation is not checked.
std::string ScratchDir::make_subdir(const std::string& rel) {
    std::string full = path_;
    std::size_t start = 0;
    while (start <= rel.size()) {
        std::size_t end = rel.find('\\', start);
        if (end == std::string::npos) {
            end = rel.size();
        }
        full.push_back('\\');
        full.append(rel, start, end - start);
        CreateDirectoryA(full.c_str(), nullptr);
        start = end + 1;
    }
    return full;
}

Library::Library(const std::string& path) {
    // Clears any error left by an earlier call, so that load_error_ comes from this load.
    SetLastError(0);
    module_ = LoadLibraryA(path.c_str());
    if (module_ == nullptr) {
        load_error_ = GetLastError();
        return;
    }
    create_encoder = bind<CreateEncoderFn>(module_, 1);
    destroy_encoder = bind<DestroyEncoderFn>(module_, 2);
    create_decoder = bind<CreateDecoderFn>(module_, 3);
    destroy_decoder = bind<DestroyDecoderFn>(module_, 4);
}

Library::~Library() {
    if (module_ != nullptr) {
        FreeLibrary(module_);
    }
}

FARPROC Library::by_ordinal(unsigned ordinal) const {
    return module_ == nullptr ? nullptr : GetProcAddress(module_, MAKEINTRESOURCEA(ordinal));
}

bool SameFileName(const std::string& a, const std::string& b) {
    // The -1 lengths mean null-terminated strings, and the invariant locale keeps the result
    // independent of the user's language settings.
    return CompareStringA(LOCALE_INVARIANT, NORM_IGNORECASE, a.c_str(), -1, b.c_str(), -1) ==
           CSTR_EQUAL;
}
