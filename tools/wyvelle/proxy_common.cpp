#include "proxy_common.h"

#include "errors.h"
#include "udp.h"

#include <CLI/CLI.hpp>

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>

namespace wyv {
namespace {

// What a burst at a few Gbit/s fills while the pump is busy elsewhere.
constexpr int kWantedBuffer = 32 << 20;

volatile std::sig_atomic_t g_stop = 0;

void OnStopSignal(int) {
    g_stop = 1;
}

std::string Errno() {
    return std::strerror(errno);
}

using AddrInfo = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

AddrInfo Resolve(const std::string& text, bool passive, const char* option) {
    std::string host, port;
    // The listening side may leave the port to the system.
    const bool any_port = passive && text.size() > 2 && text.compare(text.size() - 2, 2, ":0") == 0;
    SplitHostPort(any_port ? text.substr(0, text.size() - 1) + "1" : text, host, port);
    if (any_port) {
        port = "0";
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_flags = AI_NUMERICSERV | (passive ? AI_PASSIVE : 0);
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        throw UserError(std::string(option) + ": cannot resolve '" + host +
                        "': " + gai_strerror(rc));
    }
    return AddrInfo(found, &freeaddrinfo);
}

std::string AddressText(const sockaddr* sa, socklen_t len) {
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    if (getnameinfo(sa, len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    return sa->sa_family == AF_INET6 ? "[" + std::string(host) + "]:" + serv
                                     : std::string(host) + ":" + serv;
}

// Asks for a large buffer, forced past the system's cap where privileges allow; returns what
// the kernel granted (it reports twice the usable size).
int GrowBuffer(int fd, int option, int forced) {
    int want = kWantedBuffer;
    if (setsockopt(fd, SOL_SOCKET, forced, &want, sizeof want) != 0) {
        setsockopt(fd, SOL_SOCKET, option, &want, sizeof want);
    }
    int got = 0;
    socklen_t len = sizeof got;
    getsockopt(fd, SOL_SOCKET, option, &got, &len);
    return got / 2;
}

void WritePortFile(const std::string& path, int port) {
    const std::string tmp = path + ".tmp";
    {
        std::ofstream pf(tmp);
        pf << port << "\n";
        if (!pf) {
            throw UserError("cannot write '" + tmp + "'");
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        throw UserError("cannot write '" + path + "': " + ec.message());
    }
}

} // namespace

OwnedFd::~OwnedFd() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

OwnedFd& OwnedFd::operator=(OwnedFd&& o) noexcept {
    if (this != &o) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = o.fd_;
        o.fd_ = -1;
    }
    return *this;
}

ProxySockets OpenProxySockets(const ProxyConfig& config, const char* who) {
    ProxySockets s;
    const AddrInfo local = Resolve(config.listen, true, "--listen");
    const AddrInfo peer = Resolve(config.to, false, "--to");

    s.in = OwnedFd(socket(local->ai_family, SOCK_DGRAM, 0));
    if (s.in.get() < 0) {
        throw UserError("cannot open a UDP socket: " + Errno());
    }
    s.in_buffer = GrowBuffer(s.in.get(), SO_RCVBUF, SO_RCVBUFFORCE);
    if (bind(s.in.get(), local->ai_addr, local->ai_addrlen) != 0) {
        throw UserError("cannot listen on " + config.listen + ": " + Errno());
    }
    sockaddr_storage bound{};
    socklen_t bound_len = sizeof bound;
    getsockname(s.in.get(), reinterpret_cast<sockaddr*>(&bound), &bound_len);
    s.in_text = AddressText(reinterpret_cast<sockaddr*>(&bound), bound_len);

    s.out = OwnedFd(socket(peer->ai_family, SOCK_DGRAM, 0));
    if (s.out.get() < 0) {
        throw UserError("cannot open a UDP socket: " + Errno());
    }
    const int out_buffer = GrowBuffer(s.out.get(), SO_SNDBUF, SO_SNDBUFFORCE);
    if (connect(s.out.get(), peer->ai_addr, peer->ai_addrlen) != 0) {
        throw UserError("cannot send to " + config.to + ": " + Errno());
    }
    s.out_text = AddressText(peer->ai_addr, peer->ai_addrlen);

    if (s.in_buffer < kWantedBuffer || out_buffer < kWantedBuffer) {
        std::fprintf(stderr,
                     "wyvelle %s: the system caps socket buffers at %d KiB to receive and %d KiB "
                     "to send (asked for %d KiB): bursts beyond that are lost in the kernel; "
                     "raise net.core.rmem_max and net.core.wmem_max, or run as root\n",
                     who, s.in_buffer / 1024, out_buffer / 1024, kWantedBuffer / 1024);
    }
    if (!config.port_file.empty()) {
        const int port =
            ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                              : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
        WritePortFile(config.port_file, port);
    }
    return s;
}

StopSignals::StopSignals() {
    g_stop = 0;
    struct sigaction sa {};
    sa.sa_handler = OnStopSignal;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, &old_int_);
    sigaction(SIGTERM, &sa, &old_term_);
    sigset_t block;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigprocmask(SIG_BLOCK, &block, &old_mask_);
}

StopSignals::~StopSignals() {
    sigprocmask(SIG_SETMASK, &old_mask_, nullptr);
    sigaction(SIGINT, &old_int_, nullptr);
    sigaction(SIGTERM, &old_term_, nullptr);
}

bool StopSignals::Stopped() const {
    return g_stop != 0;
}

bool StopSignals::WaitReadable(int fd, int timeout_ms) {
    pollfd pfd{fd, POLLIN, 0};
    timespec ts{timeout_ms / 1000, static_cast<long>(timeout_ms % 1000) * 1000000L};
    sigset_t during = old_mask_;
    sigdelset(&during, SIGINT);
    sigdelset(&during, SIGTERM);
    const int ready = ppoll(&pfd, 1, timeout_ms < 0 ? nullptr : &ts, &during);
    return ready > 0 && (pfd.revents & POLLIN);
}

StatusLine::StatusLine(const char* who, double interval_s)
    : who_(who), tty_(isatty(STDERR_FILENO) != 0),
      interval_(std::chrono::duration_cast<std::chrono::steady_clock::duration>(
          std::chrono::duration<double>(interval_s > 0 ? interval_s : (tty_ ? 1.0 : 5.0)))),
      next_(std::chrono::steady_clock::now() + interval_) {}

int StatusLine::DueInMs(std::chrono::steady_clock::time_point now) const {
    if (now >= next_) {
        return 0;
    }
    return static_cast<int>(
        std::chrono::duration_cast<std::chrono::milliseconds>(next_ - now).count() + 1);
}

void StatusLine::Show(const std::string& text, std::chrono::steady_clock::time_point now) {
    if (tty_) {
        std::fprintf(stderr, "\r\033[K%s: %s", who_, text.c_str());
        shown_ = true;
    } else {
        std::fprintf(stderr, "%s: %s\n", who_, text.c_str());
    }
    std::fflush(stderr);
    next_ = now + interval_;
}

void StatusLine::Finish(const std::string& text) {
    if (shown_) {
        std::fprintf(stderr, "\r\033[K");
    }
    std::fprintf(stderr, "%s: %s\n", who_, text.c_str());
    std::fflush(stderr);
}

std::string FormatCount(double v) {
    char buf[32];
    if (v >= 1e6) {
        std::snprintf(buf, sizeof buf, "%.2fM", v / 1e6);
    } else if (v >= 1e3) {
        std::snprintf(buf, sizeof buf, "%.1fk", v / 1e3);
    } else {
        std::snprintf(buf, sizeof buf, "%.0f", v);
    }
    return buf;
}

std::string FormatBits(double v) {
    char buf[32];
    if (v >= 1e9) {
        std::snprintf(buf, sizeof buf, "%.2f Gbit/s", v / 1e9);
    } else if (v >= 1e6) {
        std::snprintf(buf, sizeof buf, "%.1f Mbit/s", v / 1e6);
    } else {
        std::snprintf(buf, sizeof buf, "%.0f kbit/s", v / 1e3);
    }
    return buf;
}

void WriteStatsFile(const std::string& path, const nlohmann::json& j) {
    if (path.empty()) {
        return;
    }
    const std::string tmp = path + ".tmp";
    {
        std::ofstream out(tmp);
        out << j.dump(2) << "\n";
        if (!out) {
            throw UserError("cannot write statistics to '" + path + "'");
        }
    }
    std::error_code ec;
    std::filesystem::rename(tmp, path, ec);
    if (ec) {
        throw UserError("cannot write statistics to '" + path + "': " + ec.message());
    }
}

CLI::App* AddProxyCommand(CLI::App& app, const char* name, const char* description, ProxyConfig& c,
                          const char* listen_help, const char* to_help, const char* drop_help,
                          const char* latency_help) {
    CLI::App* sub = app.add_subcommand(name, description);
    sub->add_option("--listen", c.listen, listen_help)->required();
    sub->add_option("--to", c.to, to_help)->required();
    sub->add_option("--latency-ms", c.latency_ms, latency_help)
        ->check(CLI::Range(0u, 60000u))
        ->capture_default_str();
    sub->add_option("--drop", c.drop, drop_help)
        ->check(CLI::Range(0.0, 0.99))
        ->capture_default_str();
    sub->add_option("--seed", c.seed, "seed of --drop")->capture_default_str();
    sub->add_option("--stats-json", c.stats_json,
                    "write the statistics as JSON to this file (every status line and at the end)");
    sub->add_option("--port-file", c.port_file, "write the bound listening port to this file");
    sub->add_option("--status-interval", c.status_interval_s,
                    "seconds between status lines (default: 1 on a terminal, 5 on a log)")
        ->check(CLI::PositiveNumber);
    return sub;
}

} // namespace wyv
