#include "transfer_report.h"

#include <cstdio>

namespace wyv {
namespace {

// The statistics line names missing frames up to about this many characters; the JSON has all.
constexpr std::size_t kMissingTextChars = 400;

unsigned long long U(std::uint64_t v) {
    return static_cast<unsigned long long>(v);
}

std::string Printf(const char* format, auto... args) {
    const int n = std::snprintf(nullptr, 0, format, args...);
    std::string text(static_cast<std::size_t>(n), '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

} // namespace

std::string SendSummary(const SendStats& s) {
    const double overhead =
        s.bytes ? (static_cast<double>(s.wire_bytes) / static_cast<double>(s.bytes) - 1) * 100 : 0;
    const double mbps = s.seconds > 0 ? static_cast<double>(s.bytes) * 8 / s.seconds / 1e6 : 0;
    return Printf("wyvelle send: %u frames, %llu bytes to %s in %llu datagrams (%llu bytes on the "
                  "wire, %.1f%% overhead); %llu dropped by --drop, %llu refused (no receiver), "
                  "%llu send errors; %.2f s, %.1f Mbit/s of data",
                  s.frames, U(s.bytes), s.peer.c_str(), U(s.datagrams), U(s.wire_bytes), overhead,
                  U(s.dropped), U(s.refused), U(s.errors), s.seconds, mbps);
}

nlohmann::json SendJson(const SendStats& s) {
    return {{"frames", s.frames},
            {"bytes", s.bytes},
            {"datagrams", s.datagrams},
            {"wire_bytes", s.wire_bytes},
            {"dropped", s.dropped},
            {"send_errors", s.errors},
            {"refused", s.refused},
            {"seconds", s.seconds},
            {"k", s.k},
            {"m", s.m}};
}

std::string RecvSummary(const RecvStats& s) {
    const std::string missing = MissingText(s.missing, kMissingTextChars);
    return Printf("wyvelle recv: %llu datagrams (%llu bytes) from the link; %u frames delivered, "
                  "%llu bytes written; %llu frames missing%s%s; %s; %.2f s",
                  U(s.datagrams), U(s.received_bytes), s.delivered, U(s.written),
                  U(CountFrames(s.missing)), missing.empty() ? "" : ": ", missing.c_str(),
                  s.end_seen ? "end of stream seen"
                             : "stopped after the idle timeout without the end of stream",
                  s.seconds);
}

nlohmann::json RecvJson(const RecvStats& s) {
    std::vector<std::uint32_t> missing;
    for (const MissingRun& run : s.missing) {
        for (std::uint64_t f = run.first; f <= run.last; ++f) {
            missing.push_back(static_cast<std::uint32_t>(f));
        }
    }
    return {{"datagrams", s.datagrams},
            {"received_bytes", s.received_bytes},
            {"frames_delivered", s.delivered},
            {"bytes_written", s.written},
            {"missing_frames", missing},
            {"end_seen", s.end_seen},
            {"total_frames", s.total_frames},
            {"total_bytes", s.total_bytes},
            {"malformed_frames", s.malformed},
            {"stale_frames", s.stale},
            {"seconds", s.seconds}};
}

} // namespace wyv
