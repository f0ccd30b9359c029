// What send and recv say about a transfer: the statistics line on stderr and the same figures
// as JSON. Pure functions of the counts, so that the text can be checked without a socket.
#pragma once

#include "transfer.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wyv {

struct SendStats {
    std::string peer;
    int k = 0;
    int m = 0;
    std::uint32_t frames = 0;      // data frames of one pass
    std::uint64_t bytes = 0;       // of one pass
    std::uint64_t frames_sent = 0; // data frames over every pass so far
    std::uint64_t bytes_sent = 0;  // their bytes
    std::uint32_t passes = 1;      // asked for; 0: until stopped
    std::uint32_t passes_sent = 0; // whole passes
    std::uint64_t transfer_id = 0;
    std::string digest; // hexadecimal
    std::uint64_t datagrams = 0;
    std::uint64_t wire_bytes = 0;
    std::uint64_t dropped = 0; // by --drop
    std::uint64_t refused = 0; // the peer had no socket open, before the receiver could be done
    // Refused once the receiver could have everything: it has what it needs and is gone.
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
    bool seekable = true; // the output takes frames at any offset (a file), not in order only
    std::uint64_t datagrams = 0;
    std::uint64_t received_bytes = 0;
    std::optional<Announcement> announcement;
    std::uint32_t delivered = 0;
    std::uint64_t written = 0;
    std::vector<MissingRun> missing;
    bool whole = false;
    std::optional<bool> digest_matches;
    std::uint32_t last_pass = 0;
    std::uint64_t repeated = 0;
    std::uint64_t late = 0;
    TransferRefusals refused;
    // What the decoder's checks refused (the trailer), as text; that and what the decoder saw of
    // the link (link_stats.h), as JSON fields.
    std::uint64_t datagrams_refused = 0;
    std::string datagrams_refused_text;
    nlohmann::json decoder_json = nlohmann::json::object();
    double seconds = 0;          // from the first datagram to the last
    double listened_seconds = 0; // from binding to the end
    int signal = 0;              // the stop signal that ended the run, or 0
};

// Exit status of a transfer that did not complete: frames missing, a digest that does not match,
// nothing received, datagrams refused or not sent.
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

// Layout of the statistics JSON of send and recv: 2 since recv lists missing frames as ranges
// and both carry the transfer's announcement.
inline constexpr int kStatsSchema = 2;
// Runs of missing frames the JSON lists at most; it counts them all.
inline constexpr std::size_t kMaxListedRuns = 1000;

std::string SendSummary(const SendStats& s);
nlohmann::json SendJson(const SendStats& s);
std::string RecvSummary(const RecvStats& s);
nlohmann::json RecvJson(const RecvStats& s);

} // namespace wyv
