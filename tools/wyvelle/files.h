// Files as the commands name them: "-" (or nothing) for stdin and stdout, and every failure to
// open, read or write one as a UserError that names the file.
#pragma once

#include <cstdio>
#include <memory>
#include <string>

namespace wyv {

struct FileCloser {
    void operator()(std::FILE* f) const;
};
// Closes what it opened; stdin and stdout stay open.
using File = std::unique_ptr<std::FILE, FileCloser>;

bool IsStdStream(const std::string& path);
// The name an error gives the file: "-" for stdin or stdout.
std::string ShownName(const std::string& path);

File OpenInput(const std::string& path);
File OpenOutput(const std::string& path);

// Writes text to path, replacing what was there.
void WriteTextFile(const std::string& path, const std::string& text);
// The same, but a reader never sees a partly written file: it is written beside and renamed.
void ReplaceTextFile(const std::string& path, const std::string& text);

// "cannot read 'NAME': <the reason errno gives>".
[[noreturn]] void ThrowReadError(const std::string& path);
[[noreturn]] void ThrowWriteError(const std::string& path);

} // namespace wyv
