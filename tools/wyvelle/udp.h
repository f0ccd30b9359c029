// Real UDP: `send` moves a file or stdin as frames to HOST:PORT, `recv` writes what arrives.
#pragma once

#include "transfer.h"
#include "wire.h"

#include <cstdint>
#include <string>

namespace wyv {

struct SendConfig {
    std::string target; // HOST:PORT or [v6]:PORT
    std::string input;  // file, or "-" / empty for stdin
    int k = kDefaultK;
    int m = kDefaultM;
    std::size_t frame_size = 8192; // bytes per frame, the tool's own 16-byte header included
    double rate_mbps = 50;         // pacing of datagrams on the wire; 0 sends as fast as it can
    double drop = 0;               // datagrams thrown away before sending, to test recovery
    std::uint64_t seed = 1;
    std::string stats_json;
    std::string trailer;           // none, crc or mac; empty: mac with a key file, else none
    std::string key_file;          // the MAC's shared key
    bool no_stream_header = false; // send as an original encoder does
    std::uint32_t repeat = 1;      // passes over the file
    bool carousel = false;         // passes until stopped
};

struct RecvConfig {
    int port = 0; // 0: the system picks one, printed on stderr
    // This machine only unless told otherwise: whoever can reach the port can send frames.
    std::string bind = "127.0.0.1";
    std::string output;     // file, or "-" / empty for stdout
    Fill fill = Fill::none; // what stands in for the bytes of missing frames
    double idle_timeout_s = 5;
    std::string stats_json;
    std::string port_file; // receives the port number once the socket is bound
    std::string trailer;   // as for send; the sender's and the receiver's must agree
    std::string key_file;
    bool no_stream_header = false; // take datagrams without it, as an original decoder does
};

// Both throw UserError for what the user can fix; they return the exit code.
int RunSend(const SendConfig& config);
int RunRecv(const RecvConfig& config);

} // namespace wyv
