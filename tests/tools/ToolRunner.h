// Runs the wyvelle program as a child process, with a time limit, and collects what it printed.
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace wyvtest {

struct ToolResult {
    bool exited = false; // false: killed by a signal (a crash) or by the time limit
    bool timed_out = false;
    int exit_code = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

struct ToolProcess {
    int pid = -1;
    std::string out_path;
    std::string err_path;
};

std::string ToolPath();
// The words that start the program: the emulator of a cross build (whose own programs the
// system cannot start directly), if any, then ToolPath().
std::vector<std::string> ToolCommand();
// A fresh directory under the system's temporary directory, removed by the test's end.
std::string MakeTempDir(const std::string& tag);
void RemoveTree(const std::string& path);

ToolProcess StartTool(const std::vector<std::string>& args, const std::string& stdin_path = {});
ToolResult WaitTool(ToolProcess& p, std::chrono::milliseconds limit);
ToolResult RunTool(const std::vector<std::string>& args,
                   std::chrono::milliseconds limit = std::chrono::seconds(120),
                   const std::string& stdin_path = {});

// Whether the kernel's socket diagnostics (sock_diag, what decode reads its application's socket
// queue with) can be reached: an emulator such as qemu-user does not pass them on.
bool SocketDiagnosticsAvailable();

std::string ReadFile(const std::string& path);
void WriteFile(const std::string& path, const std::string& bytes);

} // namespace wyvtest
