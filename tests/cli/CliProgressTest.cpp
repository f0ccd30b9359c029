// The progress bar: on stderr only when stderr is a terminal and the run lasts over a second.
#include "ToolRunner.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves it to the program to declare environ; it is passed to posix_spawn so that the tool
// inherits this process's environment.
extern char** environ;

using namespace wyvtest;

namespace {

// Runs the tool with stderr on a pseudo-terminal; returns what it wrote there and its exit code.
std::pair<std::string, int> RunWithTerminalStderr(std::vector<std::string> args) {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    // Both calls must succeed before the slave side can be opened. ptsname may return a static
    // buffer, hence the copy into a string.
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // Only descriptor 2 gets the terminal, so whatever is read from the master was written to
    // stderr.
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, slave.c_str(), O_RDWR | O_NOCTTY, 0);
    args.insert(args.begin(), ToolPath());
    // The pointers borrow from the strings in args, so args must not change between here and the
    // spawn.
    std::vector<char*> argv;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    pid_t pid = -1;
    EXPECT_EQ(posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    std::string seen;
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    // A round that reads data skips the exit check, so output still queued in the terminal is
    // drained before the child is reaped. The deadline, too, is checked only in a round that reads
    // nothing.
    for (;;) {
        pollfd p{master, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 && (p.revents & POLLIN)) {
            char buf[4096];
            const ssize_t n = read(master, buf, sizeof buf);
            if (n > 0) {
                seen.append(buf, static_cast<std::size_t>(n));
                continue;
            }
        }
        if (waitpid(pid, &status, WNOHANG) == pid) {
            break;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            // The blocking wait reaps the killed child; its status is then a signal, which the
            // return below turns into -1.
            waitpid(pid, &status, 0);
            ADD_FAILURE() << "timed out";
            break;
        }
    }
    close(master);
    return {seen, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

TEST(CliProgress, BarOnlyOnATerminalAndOnlyForLongRuns) {
    // Long enough to pass a second on any build, short enough for a sanitizer build.
    const std::vector<std::string> long_run = {"sim", "--frames", "12000", "--channel", "none"};
    const auto [bar, code] = RunWithTerminalStderr(long_run);
    EXPECT_EQ(code, 0);
    EXPECT_NE(bar.find("\r["), std::string::npos) << bar;
    EXPECT_NE(bar.find("%"), std::string::npos) << bar;

    // The same long run, so only the switch can account for the missing bar.
    auto quiet = long_run;
    quiet.push_back("--no-progress");
    EXPECT_EQ(RunWithTerminalStderr(quiet).first, "");

    const auto [short_bar, short_code] = RunWithTerminalStderr({"sim", "--frames", "30"});
    EXPECT_EQ(short_code, 0);
    EXPECT_EQ(short_bar, "");

    // These arguments drew a bar on the terminal above; captured by RunTool, stderr must stay
    // empty.
    const ToolResult to_file = RunTool(long_run);
    EXPECT_EQ(to_file.exit_code, 0);
    EXPECT_EQ(to_file.err, "");
}

} // namespace
