// Relay processes over loopback for the proxy programs: free ports, sockets with large buffers,
// the kernel's drop counters of a port, and children started and stopped with their CPU time.
#pragma once

#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace relays {

// Throws std::runtime_error with `what`.
[[noreturn]] void Fail(const std::string& what);

// A loopback UDP socket bound to a free port (written to `port`), with a large receive buffer.
int BoundSocket(int& port);
int FreePort();

// Receive-buffer drops of the loopback UDP socket bound to each port, from /proc/net/udp; -1
// for a port with no socket.
std::map<int, long long> SocketDrops(const std::vector<int>& ports);

struct Child {
    pid_t pid = -1;
    std::string name;
};

// Starts args[0] (looked up on PATH) with stdin and stdout on /dev/null and stderr into `log`.
Child Spawn(const std::string& name, const std::vector<std::string>& args, const std::string& log);
// Stops a relay with SIGTERM and returns the CPU seconds it used.
double Stop(Child& c);

// Waits up to 10 s until a socket is bound to every port and every file exists.
void WaitForPorts(const std::vector<int>& ports, const std::vector<std::string>& files);
// The port number a proxy wrote with --port-file.
int ReadPort(const std::string& path);

} // namespace relays
