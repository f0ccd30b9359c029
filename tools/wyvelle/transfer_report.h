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
    std::uint64_t refused = 0; // the peer had no socket open, before the end mark
    // Refused once the end mark was out: the receiver has what it needs and is gone.
    std::uint64_t refused_after_end = 0;
    std::uint64_t errors = 0; // any other failure to send
    std::string first_error;  // what the system said about the first of them
    double seconds = 0;
    int signal = 0; // the stop signal that ended the run, or 0
};

struct RecvStats {
    std::string address; // where it listened
    double idle_timeout_s = 0;
    Fill fill = Fill::none;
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
    int signal = 0;     // the stop signal that ended the run, or 0
};

// Exit status of a transfer that did not complete: frames missing, nothing received, datagrams
// refused or not sent.
inline constexpr int kExitIncomplete = 3;

// How a command ends: its exit status and, unless that is 0, the one line that says why.
struct Verdict {
    int exit_code = 0;
    std::string reason;
};

Verdict SendVerdict(const SendStats& s);
Verdict RecvVerdict(const RecvStats& s);

// The progress line on a terminal; input_bytes 0 when the input's size is not known.
std::string SendProgress(const SendStats& s, std::uint64_t input_bytes);
std::string RecvProgress(const RecvStats& s);

// Layout of the statistics JSON of send and recv.
inline constexpr int kStatsSchema = 1;

std::string SendSummary(const SendStats& s);
nlohmann::json SendJson(const SendStats& s);
std::string RecvSummary(const RecvStats& s);
nlohmann::json RecvJson(const RecvStats& s);

} // namespace wyv
