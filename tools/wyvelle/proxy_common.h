// What encode and decode share: their two sockets, the wait, the status line, the statistics
// file and the options every proxy has.
#pragma once

#include "channel.h"
#include "proxy.h"
#include "socket.h"
#include "watches.h"
#include "wire.h"

#include <wyvelle/wyvelle.h>

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <string>

namespace wyv {

// Datagram sizes the proxies carry: the largest UDP payload (IPv6 allows 20 bytes more than
// IPv4), and the largest datagram the encoder makes (header, parity packet, data packet, and
// the longest trailer).
inline constexpr std::size_t kMaxUdpPayload = 65527;
inline constexpr std::size_t kMaxFecDatagram =
    kDatagramHeader + 2 * kFecPacket + WYVELLE_MAC_TRAILER;

// The listening socket, bound, with a receive buffer large enough for bursts, and the sending
// socket, connected to the peer.
struct ProxySockets {
    UdpSocket in;
    UdpSocket out;
    int in_buffer = 0; // bytes the kernel granted to receive
};
ProxySockets OpenProxySockets(const ProxyConfig& config, const char* who);

// The one-line status: redrawn every second on a terminal, a line every few seconds on a log.
class StatusLine {
public:
    StatusLine(const char* who, double interval_s);
    // Milliseconds until the next line is due.
    int DueInMs(std::chrono::steady_clock::time_point now) const;
    bool Due(std::chrono::steady_clock::time_point now) const { return now >= next_; }
    void Show(const std::string& text, std::chrono::steady_clock::time_point now);
    // A line of its own that stays, "<who>: warning: <text>"; a status line on a terminal is
    // drawn again below it at the next Show.
    void Warn(const std::string& text);
    void Finish(const std::string& text);

private:
    const char* who_;
    bool tty_;
    std::chrono::steady_clock::duration interval_;
    std::chrono::steady_clock::time_point next_;
    bool shown_ = false;
};

// Rates over the last interval of a counter that only grows.
struct Rate {
    std::uint64_t last = 0;
    double PerSecond(std::uint64_t now_value, double seconds) {
        const double r = seconds > 0 ? static_cast<double>(now_value - last) / seconds : 0;
        last = now_value;
        return r;
    }
};

std::string FormatCount(double per_second);     // 96.2k
std::string FormatBits(double bits_per_second); // 1.04 Gbit/s

// What a proxy says of a peer whose port refuses its datagrams (nothing listens there), or
// takes them again; empty for Warning::none. `peer` names who should listen: "the application".
std::string PeerRefusedText(Warning w, const std::string& address, std::uint64_t refused,
                            const char* peer);

// Replaced whole, so a reader never sees half of it; nothing without a path.
void WriteStatsFile(const std::string& path, const nlohmann::json& j);

// Waits until the listening socket has datagrams, timeout_ms passes (-1: no limit) or a stop
// signal arrives; true when there are datagrams. A signal that comes just before the wait is
// seen within a quarter of a second.
bool WaitForDatagrams(UdpSocket& in, int timeout_ms);
bool StopRequested();

// What --drop and its model ask for, checked (UserError with exit code 2 for a mistake): a model
// of no loss when nothing is to be dropped.
ChannelConfig DropChannel(const ProxyConfig& config);

// The options every proxy has; returns the subcommand.
CLI::App* AddProxyCommand(CLI::App& app, const char* name, const char* description,
                          ProxyConfig& config, const char* listen_help, const char* to_help,
                          const char* drop_help, const char* latency_help);

} // namespace wyv
