/*
 * Maps the paths commands are given to C streams or whole-file writes, and turns failures into
 * UserError. Both openers return a File whose closer spares stdin and stdout, so callers can drop
 * the handle either way. The whole-file writers treat "-" as an ordinary name, unlike the openers.
 */
#include "files.h"

#include "errors.h"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

namespace wyv {

void FileCloser::operator()(std::FILE* f) const {
    if (f && f != stdin && f != stdout) {
        std::fclose(f);
    }
}

bool IsStdStream(const std::string& path) {
    return path.empty() || path == "-";
}

std::string ShownName(const std::string& path) {
    return IsStdStream(path) ? std::string("-") : path;
}

// Reads errno, so call it straight after the operation that failed.
void ThrowReadError(const std::string& path) {
    throw UserError("cannot read '" + ShownName(path) + "': " + std::strerror(errno));
}

void ThrowWriteError(const std::string& path) {
    throw UserError("cannot write '" + ShownName(path) + "': " + std::strerror(errno));
}

File OpenInput(const std::string& path) {
    if (IsStdStream(path)) {
        return File(stdin);
    }
    // fopen can open a directory for reading on Linux and fail only at the first read. A missing
    // path yields false here and gets its reason from fopen.
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        throw UserError("cannot read '" + path + "': it is a directory");
    }
    File f(std::fopen(path.c_str(), "rb"));
    if (!f) {
        ThrowReadError(path);
    }
    return f;
}

File OpenOutput(const std::string& path) {
    if (IsStdStream(path)) {
        return File(stdout);
    }
    File f(std::fopen(path.c_str(), "wb"));
    if (!f) {
        ThrowWriteError(path);
    }
    return f;
}

void WriteTextFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    if (!out) {
        throw UserError("cannot write '" + path + "'");
    }
}

void ReplaceTextFile(const std::string& path, const std::string& text) {
    // Same directory, so the rename stays within one filesystem.
    const std::string beside = path + ".tmp";
    WriteTextFile(beside, text);
    std::error_code ec;
    std::filesystem::rename(beside, path, ec);
    if (ec) {
        throw UserError("cannot write '" + path + "': " + ec.message());
    }
}

} // namespace wyv
