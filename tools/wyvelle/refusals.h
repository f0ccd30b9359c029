// Datagrams the decoder refuses before any packet of them reaches the engine, one row per check,
// so that every report (status lines, final statistics, JSON, warnings) names them alike. A check
// the decoder gains is one more row.
#pragma once

#include "watches.h"

#include <wyvelle/wyvelle.h>

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace wyv {

struct Refusal {
    const char* key;  // in the statistics JSON
    const char* text; // "12 with a wrong trailer"
    std::uint64_t FecDecoderStats::*count;
};

inline constexpr Refusal kRefusals[] = {
    {"trailer_bad", "with a wrong trailer", &FecDecoderStats::qwTrailerBad},
    {"trailer_missing", "without the trailer", &FecDecoderStats::qwTrailerMissing},
    {"stream_strays", "without the stream header", &FecDecoderStats::qwStreamStrays},
    {"stream_replays", "repeated or too old", &FecDecoderStats::qwStreamReplays},
};

// Every datagram the checks refused.
std::uint64_t Refused(const FecDecoderStats& s);
// "12 refused (10 with a wrong trailer, 2 without the trailer)", "0 refused".
std::string RefusedText(const FecDecoderStats& s);
// One field per row, and their sum as "datagrams_refused".
void AddRefusals(nlohmann::json& j, const FecDecoderStats& s);
// What a command says of a link whose datagrams are all refused, or that passes again; empty for
// Warning::none.
std::string RefusedLinkText(Warning w, const AuthenticityWatch& watch, const FecDecoderStats& s,
                            AuthenticityWatch::Clock::time_point now);

} // namespace wyv
