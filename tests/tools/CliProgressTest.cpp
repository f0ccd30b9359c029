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
#include <thread>
#include <unistd.h>

extern char** environ;

using namespace wyvtest;

namespace {

struct TerminalRun {
    std::string seen;
    int exit_code = -1; // -1: stopped by the test
};

// Runs the tool with stderr on a pseudo-terminal, for at most `limit`: then, or as soon as
// `until` shows (a progress line), the run is stopped.
TerminalRun RunWithTerminalStderr(std::vector<std::string> args, std::chrono::milliseconds limit,
                                  const std::string& until = "%") {
    const int master = posix_openpt(O_RDWR | O_NOCTTY);
    EXPECT_GE(master, 0);
    EXPECT_EQ(grantpt(master), 0);
    EXPECT_EQ(unlockpt(master), 0);
    const std::string slave = ptsname(master);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, slave.c_str(), O_RDWR | O_NOCTTY, 0);
    const std::vector<std::string> command = ToolCommand();
    args.insert(args.begin(), command.begin(), command.end());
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
    const auto deadline = std::chrono::steady_clock::now() + limit;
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
        if (std::chrono::steady_clock::now() > deadline || seen.find(until) != std::string::npos) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
    }
    close(master);
    return {seen, WIFEXITED(status) ? WEXITSTATUS(status) : -1};
}

// Writes stderr to a file and stops the run after `limit`.
std::string RunWithFileStderr(const std::vector<std::string>& args,
                              std::chrono::milliseconds limit) {
    ToolProcess p = StartTool(args);
    return WaitTool(p, limit).err;
}

TEST(CliProgress, BarOnlyOnATerminalAndOnlyForLongRuns) {
    // A sweep of many small runs lasts well over a second on any build; the test stops it.
    const std::vector<std::string> long_run = {
        "sim",          "--sweep",
        "--frames",     "3000",
        "--sweep-km",   "4:1,8:2,8:4,16:4,32:8",
        "--sweep-loss", "0,0.01,0.02,0.03,0.04,0.05,0.06,0.07,0.08,0.09,0.1,0.2,0.3",
        "--svg",        "/dev/null"};
    const TerminalRun bar = RunWithTerminalStderr(long_run, std::chrono::seconds(60));
    EXPECT_NE(bar.seen.find("\r["), std::string::npos) << bar.seen;
    EXPECT_NE(bar.seen.find('%'), std::string::npos) << bar.seen;

    // The same long run shows nothing with --no-progress, or with stderr not a terminal.
    auto quiet = long_run;
    quiet.push_back("--no-progress");
    EXPECT_EQ(RunWithTerminalStderr(quiet, std::chrono::milliseconds(2500)).seen, "");
    EXPECT_EQ(RunWithFileStderr(long_run, std::chrono::milliseconds(2500)), "");

    // A run that ends within the second shows nothing and exits by itself.
    const TerminalRun brief =
        RunWithTerminalStderr({"sim", "--frames", "30"}, std::chrono::seconds(30));
    EXPECT_EQ(brief.exit_code, 0);
    EXPECT_EQ(brief.seen, "");
}

// send and recv show a progress line on a terminal once a transfer takes over a second.
TEST(CliProgress, SendAndRecvShowAProgressLine) {
    const std::string dir = MakeTempDir("transfer-progress");
    WriteFile(dir + "/in.bin", std::string(5000000, 'p'));
    // Paced at 20 Mbit/s, the file takes over two seconds; nothing listens, which does not matter.
    const TerminalRun send = RunWithTerminalStderr(
        {"send", "127.0.0.1:9", "-i", dir + "/in.bin", "--rate", "20"}, std::chrono::seconds(30));
    EXPECT_NE(send.seen.find("\rwyvelle send: "), std::string::npos) << send.seen;
    EXPECT_NE(send.seen.find("% of 5.0 MB"), std::string::npos) << send.seen;

    std::thread sender([&] {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        std::string port;
        while (port.empty() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            port = ReadFile(dir + "/port");
        }
        RunTool({"send", "127.0.0.1:" + port.substr(0, port.find('\n')), "-i", dir + "/in.bin",
                 "--rate", "20"},
                std::chrono::seconds(30));
    });
    const TerminalRun recv = RunWithTerminalStderr(
        {"recv", "0", "--bind", "127.0.0.1", "--port-file", dir + "/port", "-o", "/dev/null"},
        std::chrono::seconds(30), "MB written");
    sender.join();
    EXPECT_NE(recv.seen.find("\rwyvelle recv: "), std::string::npos) << recv.seen;
    EXPECT_NE(recv.seen.find("MB written"), std::string::npos) << recv.seen;
    RemoveTree(dir);
}

} // namespace
