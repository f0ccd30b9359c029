/*
 * Opens, spools and writes files for the commands, turning failures into a UserError. An open file
 * travels as a File, whose deleter closes it on every way out, exceptions included. Input of
 * unknown length can be copied to a nameless temporary first, and text can be replaced in one step
 * through a rename.
 */
#include "files.h"

#include "errors.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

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

// Reads errno, so call it straight after the failure, before another call can change it.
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
    std::error_code ec;
    // On Linux, fopen opens a directory for reading without complaint and only the first read
    // fails, so it is caught here.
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

std::optional<File> SpoolToTemporary(std::FILE* in, const std::string& name, bool (*stop)()) {
    const char* env = std::getenv("TMPDIR");
    const std::string dir = env && *env ? env : "/tmp";
    int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) {
        // A file system without unnamed files: a named one, unlinked at once.
        std::string path = dir + "/wyvelle-send-XXXXXX";
        // mkstemp replaces the X's inside path itself, so the unlink below names the real file.
        // The open descriptor keeps the data alive.
        fd = mkstemp(path.data());
        if (fd >= 0) {
            unlink(path.c_str());
        }
    }
    if (fd < 0) {
        throw UserError("cannot make a temporary file in " + dir +
                        " for the input: " + std::strerror(errno));
    }
    // From here the stream owns the descriptor; only when fdopen fails must it be closed by hand.
    File spool(fdopen(fd, "w+b"));
    if (!spool) {
        close(fd);
        throw UserError(std::string("cannot use a temporary file: ") + std::strerror(errno));
    }
    std::vector<char> chunk(1 << 16);
    for (;;) {
        const std::size_t got = std::fread(chunk.data(), 1, chunk.size(), in);
        if (got > 0 && std::fwrite(chunk.data(), 1, got, spool.get()) != got) {
            throw UserError("cannot write the input to " + dir + ": " + std::strerror(errno));
        }
        if (stop()) {
            return std::nullopt;
        }
        // A short read is an error, the end, or a signal's interruption. After the last, the error
        // mark is cleared and reading goes on.
        if (got < chunk.size()) {
            if (std::ferror(in) && errno != EINTR) {
                ThrowReadError(name);
            }
            if (std::feof(in)) {
                break;
            }
            std::clearerr(in);
        }
    }
    // Buffered bytes may first meet a full disk here, and rewind would not report it.
    if (std::fflush(spool.get()) != 0) {
        throw UserError("cannot write the input to " + dir + ": " + std::strerror(errno));
    }
    std::rewind(spool.get());
    return spool;
}

void WriteTextFile(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    // Without the flush, a failed write could stay in the buffer unseen by the test below.
    out.flush();
    if (!out) {
        throw UserError("cannot write '" + path + "'");
    }
}

void ReplaceTextFile(const std::string& path, const std::string& text) {
    const std::string beside = path + ".tmp";
    WriteTextFile(beside, text);
    std::error_code ec;
    // The temporary lies in the same directory, so the rename stays within one file system and
    // replaces the old file whole.
    std::filesystem::rename(beside, path, ec);
    if (ec) {
        throw UserError("cannot write '" + path + "': " + ec.message());
    }
}

} // namespace wyv
