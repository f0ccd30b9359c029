// Files as the commands name them: "-" (or nothing) for stdin and stdout, and every failure to
// open, read or write one as a UserError that names the file.
#pragma once

#include <cstdio>
#include <memory>
#include <optional>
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

// Copies what `in` holds, to its end, into a file of its own that no name points to (in $TMPDIR
// or /tmp), read from its start: an input of unknown length made one whose length and bytes are
// known before the first is sent. Stops early, returning nothing, when `stop` says so between
// reads.
std::optional<File> SpoolToTemporary(std::FILE* in, const std::string& name, bool (*stop)());

// Writes text to path, replacing what was there.
void WriteTextFile(const std::string& path, const std::string& text);
// The same, but a reader never sees a partly written file: it is written beside and renamed.
void ReplaceTextFile(const std::string& path, const std::string& text);

// "cannot read 'NAME': <the reason errno gives>".
[[noreturn]] void ThrowReadError(const std::string& path);
[[noreturn]] void ThrowWriteError(const std::string& path);

} // namespace wyv
