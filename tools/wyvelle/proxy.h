// `encode` and `decode`: UDP proxies that carry any application's datagrams across a lossy link.
// encode takes every datagram that arrives on its listening address as one frame and sends the
// FEC datagrams to its peer; decode sends every rebuilt frame, in order, as one datagram.
#pragma once

#include "wire.h"

#include <cstdint>
#include <optional>
#include <string>

namespace wyv {

struct ProxyConfig {
    std::string listen; // ADDR:PORT or [v6]:PORT; port 0 lets the system pick one
    std::string to;     // HOST:PORT or [v6]:PORT
    std::uint32_t latency_ms = 0;
    double drop = 0; // share of FEC datagrams thrown away, to test recovery
    // Or, with drop_model "ge", the datagrams a Gilbert-Elliott channel would lose; the
    // parameters left out take the simulator's defaults.
    std::string drop_model = "uniform";
    std::optional<double> ge_p, ge_r, ge_bad_loss, ge_good_loss;
    std::uint64_t seed = 1;
    std::string stats_json;
    std::string port_file;        // receives the bound listening port
    double status_interval_s = 0; // 0: every second on a terminal, every 5 s on a log
    std::string trailer;          // the datagram trailer, as for send and recv (trailer.h)
    std::string key_file;
    bool no_stream_header = false; // as for send and recv
};

struct EncodeConfig : ProxyConfig {
    EncodeConfig() { latency_ms = 5; }
    int k = kDefaultK;
    int m = kDefaultM;
};

// The decoder's bound should lie above the encoder's plus the path's jitter (a busy machine's
// scheduling included), or parity that would repair a loss arrives after the gap was given up.
struct DecodeConfig : ProxyConfig {
    DecodeConfig() { latency_ms = 20; }
};

// Both run until SIGINT or SIGTERM, then print their final statistics and return 0, since a
// signal is how a proxy is meant to end; they throw UserError for what the user can fix. Their
// options are declared by AddEncodeCommand and AddDecodeCommand (commands.h).
int RunEncode(const EncodeConfig& config);
int RunDecode(const DecodeConfig& config);

} // namespace wyv
