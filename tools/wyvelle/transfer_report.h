// What send and recv say about a transfer: the statistics line on stderr and the same figures
// as JSON. Pure functions of the counts, so that the text can be checked without a socket.
#pragma once

#include "transfer.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>
#include <vector>

namespace wyv {

struct SendStats {
    std::string peer;
    int k = 0;
    int m = 0;
    std::uint32_t frames = 0;
    std::uint64_t bytes = 0;
    std::uint64_t datagrams = 0;
    std::uint64_t wire_bytes = 0;
    std::uint64_t dropped = 0; // by --drop
    std::uint64_t refused = 0; // the peer had no socket open
    std::uint64_t errors = 0;  // any other failure to send
    double seconds = 0;
};

struct RecvStats {
    std::uint64_t datagrams = 0;
    std::uint64_t received_bytes = 0;
    std::uint32_t delivered = 0;
    std::uint64_t written = 0;
    std::vector<MissingRun> missing;
    bool end_seen = false;
    std::uint32_t total_frames = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t malformed = 0;
    std::uint64_t stale = 0;
    double seconds = 0; // from the first datagram to the last
};

std::string SendSummary(const SendStats& s);
nlohmann::json SendJson(const SendStats& s);
std::string RecvSummary(const RecvStats& s);
nlohmann::json RecvJson(const RecvStats& s);

} // namespace wyv
