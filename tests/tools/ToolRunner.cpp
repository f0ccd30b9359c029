/*
 * Starts the program under test with its standard streams tied to files, waits for it under a
 * deadline, and returns how it ended with what it printed. StartTool hands a ToolProcess to
 * WaitTool, which reaps the child, reads both output files and deletes them, so each start needs
 * one wait; RunTool does the pair. The rest is helpers for temporary directories, whole files and
 * a probe of the kernel.
 */
#include "ToolRunner.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <linux/netlink.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace wyvtest {

// Opening the netlink socket is the whole probe; no query is sent.
bool SocketDiagnosticsAvailable() {
    const int fd = socket(AF_NETLINK, SOCK_DGRAM, NETLINK_SOCK_DIAG);
    if (fd < 0) {
        return false;
    }
    close(fd);
    return true;
}

std::string ToolPath() {
    return WYVELLE_TOOL;
}

std::vector<std::string> ToolCommand() {
    std::vector<std::string> words;
#if defined(WYVELLE_TOOL_EMULATOR)
    // The emulator's command line, its words separated by '|'.
    std::stringstream emulator(WYVELLE_TOOL_EMULATOR);
    // "a|-b" gives the words "a" and "-b", which go before the program's path so that the emulator
    // receives it as an argument.
    for (std::string word; std::getline(emulator, word, '|');) {
        words.push_back(word);
    }
#endif
    words.push_back(ToolPath());
    return words;
}

std::string MakeTempDir(const std::string& tag) {
    std::string templ =
        (std::filesystem::temp_directory_path() / ("wyvelle-" + tag + "-XXXXXX")).string();
    // mkdtemp replaces the X's in place, so it needs a writable buffer with its own terminating
    // zero.
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    if (!mkdtemp(buf.data())) {
        throw std::runtime_error("mkdtemp failed");
    }
    return buf.data();
}

void RemoveTree(const std::string& path) {
    std::error_code ec;
    // With an error_code, filesystem failures do not throw, so a failed cleanup does not fail a
    // test.
    std::filesystem::remove_all(path, ec);
}

ToolProcess StartTool(const std::vector<std::string>& args, const std::string& stdin_path) {
    // The process id separates test programs running at once, the counter the runs within one.
    static int counter = 0;
    ToolProcess p;
    const std::string base =
        (std::filesystem::temp_directory_path() /
         ("wyvelle-run-" + std::to_string(getpid()) + "-" + std::to_string(counter++)))
            .string();
    p.out_path = base + ".out";
    p.err_path = base + ".err";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // From /dev/null the child reads end of file at once instead of waiting on the test's own
    // input.
    posix_spawn_file_actions_addopen(&fa, 0, stdin_path.empty() ? "/dev/null" : stdin_path.c_str(),
                                     O_RDONLY, 0);
    // Files, unlike pipes, cannot fill up and block a child while WaitTool merely polls.
    posix_spawn_file_actions_addopen(&fa, 1, p.out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    posix_spawn_file_actions_addopen(&fa, 2, p.err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    std::vector<std::string> full = ToolCommand();
    full.insert(full.end(), args.begin(), args.end());
    // These pointers lead into the strings of full, which must stay unchanged until posix_spawn
    // returns.
    std::vector<char*> argv;
    for (auto& a : full) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    // There is no PATH search, so the first word must be a path. Errors come back as the return
    // value, not in errno.
    const int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) {
        throw std::runtime_error(std::string("cannot start the tool: ") + std::strerror(rc));
    }
    p.pid = pid;
    return p;
}

ToolResult WaitTool(ToolProcess& p, std::chrono::milliseconds limit) {
    ToolResult r;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    for (;;) {
        // WNOHANG returns 0 while the child runs. Asking before checking the deadline lets a child
        // that has already finished count as finished.
        const pid_t done = waitpid(p.pid, &status, WNOHANG);
        if (done == p.pid) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(p.pid, SIGKILL);
            // Blocks until the killed child is reaped, so no zombie stays behind and its output is
            // final.
            waitpid(p.pid, &status, 0);
            r.timed_out = true;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A child may exit just before the kill; timed_out still rules here, though exit_code then
    // holds its real status.
    r.exited = !r.timed_out && WIFEXITED(status);
    r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    r.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    r.out = ReadFile(p.out_path);
    r.err = ReadFile(p.err_path);
    std::remove(p.out_path.c_str());
    std::remove(p.err_path.c_str());
    p.pid = -1;
    return r;
}

ToolResult RunTool(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                   const std::string& stdin_path) {
    ToolProcess p = StartTool(args, stdin_path);
    return WaitTool(p, limit);
}

// A file that cannot be opened gives an empty string, just like an empty file.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

} // namespace wyvtest
