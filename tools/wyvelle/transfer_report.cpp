/*
 * Turns the counts of a finished or running transfer into text, JSON and an exit status. The
 * caller fills a SendStats or RecvStats and passes it in; nothing here keeps state or changes the
 * counts, so the functions can be called in any order and repeatedly, as a progress line needs.
 * The verdicts test the causes of failure in a fixed order and report the first that applies,
 * while the summaries and JSON give the figures whatever the outcome. Lists of missing frames are
 * shortened in text but written out in full in the JSON.
 */
#include "transfer_report.h"

#include "format.h"
#include "signals.h"

#include <cstdio>

namespace wyv {
namespace {

// The statistics line names missing frames up to about this many characters, the line that says
// why recv failed fewer; the JSON has all.
constexpr std::size_t kMissingTextChars = 400;
constexpr std::size_t kVerdictMissingChars = 60;

// std::uint64_t is unsigned long on some platforms and unsigned long long on others; %llu in a
// variadic call needs exactly the latter.
unsigned long long U(std::uint64_t v) {
    return static_cast<unsigned long long>(v);
}

double Megabytes(std::uint64_t bytes) {
    return static_cast<double>(bytes) / 1e6;
}

// Decimal megabits: 1,000,000 bytes in 2 s give 4. A time of zero, as when only one datagram came,
// gives 0 instead of a division by zero.
double Mbps(std::uint64_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e6 : 0;
}

// 128 + the signal's number, as a shell reports a process the signal ended.
Verdict Stopped(int signal, const std::string& what) {
    // SIGINT, number 2, gives exit status 130.
    return {128 + signal, std::string("stopped by ") + StopSignals::Name(signal) + " " + what};
}

// The end mark is tested first: a run that saw it counts as ended by it even if a signal is also
// recorded.
std::string How(const RecvStats& s) {
    if (s.end_seen) {
        return "end of stream seen";
    }
    if (s.signal) {
        return std::string("stopped by ") + StopSignals::Name(s.signal);
    }
    return "stopped after the idle timeout without the end of stream";
}

} // namespace

// The order decides which cause is named. A signal comes first, since an interrupted stream is cut
// short whatever else went wrong; if datagrams were both refused and failed, the line names only
// the refusals. refused_after_end plays no part, so refusals after the end mark leave the status
// at 0.
Verdict SendVerdict(const SendStats& s) {
    if (s.signal) {
        return Stopped(s.signal, "after " + std::to_string(s.frames) +
                                     " frames, before the end mark: the receiver cannot know the "
                                     "stream is whole");
    }
    if (s.refused) {
        return {kExitIncomplete, s.peer + " refused " + std::to_string(s.refused) +
                                     " datagrams: no receiver listened there for all or part of "
                                     "the stream"};
    }
    if (s.errors) {
        return {kExitIncomplete,
                std::to_string(s.errors) + " datagrams could not be sent: " + s.first_error};
    }
    return {};
}

// Each test relies on the ones before it. A signal gives a failing status even when the end was
// seen, and only its text differs then.
Verdict RecvVerdict(const RecvStats& s) {
    const std::uint64_t missing = CountFrames(s.missing);
    if (s.signal) {
        return Stopped(s.signal, "after " + std::to_string(s.delivered) + " frames" +
                                     (s.end_seen ? "" : ", before the end of the stream"));
    }
    // Must come before the end_seen test, which is also true of a run that received nothing and
    // would blame a stream that never began.
    if (s.datagrams == 0) {
        return {kExitIncomplete, Printf("nothing arrived on %s within the idle timeout of %g s",
                                        s.address.c_str(), s.idle_timeout_s)};
    }
    if (!s.end_seen) {
        return {kExitIncomplete,
                Printf("the stream stopped after %u frames without its end mark (no datagram for "
                       "%g s): what followed it is missing",
                       s.delivered, s.idle_timeout_s)};
    }
    // From here on the end mark has been seen, so the list also covers frames lost at the tail,
    // and total_frames is known for the message below.
    if (missing == 0) {
        return {};
    }
    const std::string which = Printf("%llu of %u frames missing (%s)", U(missing), s.total_frames,
                                     MissingText(s.missing, kVerdictMissingChars).c_str());
    return {kExitIncomplete, s.fill == Fill::zeros
                                 ? which + ": their bytes were written as zeros"
                                 : which + ": the output lacks their bytes (--fill zeros keeps "
                                           "every other byte at its offset)"};
}

std::string SendProgress(const SendStats& s, std::uint64_t input_bytes) {
    const std::string rate = Printf("%.1f Mbit/s", Mbps(s.bytes, s.seconds));
    // An unknown or empty input has no percentage; returning here also keeps the division below
    // away from zero.
    if (input_bytes == 0) {
        return Printf("wyvelle send: %.1f MB sent, %s", Megabytes(s.bytes), rate.c_str());
    }
    return Printf(
        "wyvelle send: %3d%% of %.1f MB, %s",
        static_cast<int>(100.0 * static_cast<double>(s.bytes) / static_cast<double>(input_bytes)),
        Megabytes(input_bytes), rate.c_str());
}

// The two figures measure different things: the megabytes are output written, the rate counts
// whole datagrams as they came off the link, parity included.
std::string RecvProgress(const RecvStats& s) {
    return Printf("wyvelle recv: %u frames, %.1f MB written, %.1f Mbit/s from the link, %llu "
                  "frames missing",
                  s.delivered, Megabytes(s.written), Mbps(s.received_bytes, s.seconds),
                  U(CountFrames(s.missing)));
}

std::string SendSummary(const SendStats& s) {
    // What the wire carried beyond the data: 1,500,000 wire bytes for 1,000,000 data bytes make
    // 50%. An empty stream still sends datagrams but has nothing to compare them with, so it shows
    // 0.
    const double overhead =
        s.bytes ? (static_cast<double>(s.wire_bytes) / static_cast<double>(s.bytes) - 1) * 100 : 0;
    const double mbps = Mbps(s.bytes, s.seconds);
    return Printf("wyvelle send: %u frames, %llu bytes to %s in %llu datagrams (%llu bytes on the "
                  "wire, %.1f%% overhead); %llu dropped by --drop, %llu refused (no receiver), "
                  "%llu send errors; %.2f s, %.1f Mbit/s of data",
                  s.frames, U(s.bytes), s.peer.c_str(), U(s.datagrams), U(s.wire_bytes), overhead,
                  U(s.dropped), U(s.refused), U(s.errors), s.seconds, mbps);
}

nlohmann::json SendJson(const SendStats& s) {
    return {{"schema_version", kStatsSchema},
            {"frames", s.frames},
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
                  How(s).c_str(), s.seconds);
}

nlohmann::json RecvJson(const RecvStats& s) {
    std::vector<std::uint32_t> missing;
    for (const MissingRun& run : s.missing) {
        // The counter is wider than the frame numbers on purpose: with 32 bits, a run whose last
        // frame is 4294967295 would wrap to 0 and never end. A run 7..9 adds 7, 8 and 9.
        for (std::uint64_t f = run.first; f <= run.last; ++f) {
            missing.push_back(static_cast<std::uint32_t>(f));
        }
    }
    return {{"schema_version", kStatsSchema},
            {"datagrams", s.datagrams},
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
