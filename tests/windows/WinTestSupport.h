#pragma once

// Shared pieces of the Windows test programs: where the DLL under test lives, the test seed, and
// a loaded copy of the library with its four functions bound by ordinal, as an application does.

#include <windows.h>

#include <mmsystem.h>

#include <wyvelle/wyvelle.h>

#include <cstdint>
#include <string>

using CreateEncoderFn = IFecEncoder*(WYVELLE_CALL*)(void);
using DestroyEncoderFn = void(WYVELLE_CALL*)(IFecEncoder*);
using CreateDecoderFn = IFecDecoder*(WYVELLE_CALL*)(void);
using DestroyDecoderFn = void(WYVELLE_CALL*)(IFecDecoder*);

// Full path of the Wyvelle.dll under test: --dll=PATH, else WYVELLE_DLL, else next to this program.
std::string LibraryPath();
void SetLibraryPath(const std::string& path);

// Directory of its own under %TEMP% for one test, created empty and removed again with its files.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::string& path() const { return path_; }
    // Creates the subdirectory chain rel (backslash-separated) and returns its full path.
    std::string make_subdir(const std::string& rel);

private:
    std::string path_;
};

class Library {
public:
    explicit Library(const std::string& path);
    ~Library();
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;

    bool loaded() const { return module_ != nullptr; }
    DWORD load_error() const { return load_error_; }
    HMODULE module() const { return module_; }

    // The address GetProcAddress gives for an ordinal (null when there is none).
    FARPROC by_ordinal(unsigned ordinal) const;

    CreateEncoderFn create_encoder = nullptr;
    DestroyEncoderFn destroy_encoder = nullptr;
    CreateDecoderFn create_decoder = nullptr;
    DestroyDecoderFn destroy_decoder = nullptr;

private:
    HMODULE module_ = nullptr;
    DWORD load_error_ = 0;
};

// Case-insensitive comparison of two Windows paths or file names.
bool SameFileName(const std::string& a, const std::string& b);
