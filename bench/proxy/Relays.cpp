/*
 * Sets up and tears down the processes and sockets of a loopback relay chain, and reads the
 * kernel's UDP table for them. A caller reserves ports, spawns the relays, waits until the ports
 * or port files show up, and reads drop counters before and after the traffic. Stopping comes
 * last, since a relay's CPU time is known only once it has exited.
 */
#include "Relays.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

extern char** environ;

namespace relays {

void Fail(const std::string& what) {
    throw std::runtime_error(what);
}

int BoundSocket(int& port) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    if (fd < 0) {
        Fail("socket: " + std::string(std::strerror(errno)));
    }
    const int want = 32 << 20;
    // Forcing can pass the system's cap but needs privilege; otherwise the plain option asks for
    // the same 32 MiB and the kernel caps it.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
        setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        Fail("bind: " + std::string(std::strerror(errno)));
    }
    // The bind left the port at 0, so the kernel picked one; only getsockname tells which.
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    return fd;
}

int FreePort() {
    int port = 0;
    close(BoundSocket(port));
    return port;
}

std::map<int, long long> SocketDrops(const std::vector<int>& ports) {
    std::map<int, long long> out;
    // -1 marks a port not seen in the table, which WaitForPorts takes as not yet bound.
    for (int p : ports) {
        out[p] = -1;
    }
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
        std::istringstream ls(line);
        std::string sl, local, remote, st, queues, tr, retr, uid, timeout, inode, ref, ptr;
        long long drops = 0;
        // Twelve whitespace-separated columns come before the drop counter.
        ls >> sl >> local >> remote >> st >> queues >> tr >> retr >> uid >> timeout >> inode >>
            ref >> ptr >> drops;
        // The local address is hex, address:port, so a port part of 1F90 gives 8080.
        const int port = std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        if (out.count(port)) {
            // The first match lifts -1 to 0; sockets sharing a port add up, so 3 and 4 drops give
            // 7.
            out[port] = std::max(out[port], 0LL) + drops;
        }
    }
    return out;
}

Child Spawn(const std::string& name, const std::vector<std::string>& args, const std::string& log) {
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // argv needs writable strings, and this copy must outlive the spawn call.
    std::vector<std::string> copy = args;
    std::vector<char*> argv;
    for (auto& a : copy) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    Child c;
    c.name = name;
    const int rc = posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    // posix_spawnp returns its error code, so errno is not consulted.
    if (rc != 0) {
        Fail("cannot start " + args[0] + ": " + std::strerror(rc));
    }
    return c;
}

double Stop(Child& c) {
    kill(c.pid, SIGTERM);
    int status = 0;
    rusage ru{};
    // Blocks until the child exits, then reaps it and fills in its own usage.
    wait4(c.pid, &status, 0, &ru);
    c.pid = -1;
    auto secs = [](const timeval& t) { return static_cast<double>(t.tv_sec) + t.tv_usec / 1e6; };
    return secs(ru.ru_utime) + secs(ru.ru_stime);
}

void WaitForPorts(const std::vector<int>& ports, const std::vector<std::string>& files) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
        bool ready = true;
        // With no ports the map is empty and only the files decide.
        for (const auto& [port, drops] : SocketDrops(ports)) {
            ready = ready && drops >= 0;
        }
        for (const auto& f : files) {
            ready = ready && std::filesystem::exists(f);
        }
        if (ready) {
            return;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            Fail("a relay did not start listening");
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

int ReadPort(const std::string& path) {
    std::ifstream in(path);
    // Stays 0 when the file cannot be opened.
    int port = 0;
    in >> port;
    return port;
}

} // namespace relays
