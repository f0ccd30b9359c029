/*
 * Turns the counts of a finished or running transfer into an exit status with its reason, a
 * progress line, a summary line and JSON. The functions read a SendStats or RecvStats and change
 * nothing, so they can be called in any order and at any time during a run. The verdicts test
 * their conditions from the most decisive down and report just the first that holds, while the
 * summaries and the JSON set the figures side by side.
 */
#include "transfer_report.h"

#include "format.h"
#include "signals.h"

#include <cstdio>

namespace wyv {
namespace {

// The statistics line names missing frames up to about this many characters, the line that says
// why recv failed fewer; the JSON has the runs.
constexpr std::size_t kMissingTextChars = 400;
// Shorter than the summary's limit because the verdict has to stay one readable line, with more
// text following the list of frames.
constexpr std::size_t kVerdictMissingChars = 60;

// Printf's %llu needs exactly unsigned long long, and std::uint64_t is unsigned long on some
// platforms, so 64-bit counts go through this cast before they are formatted.
unsigned long long U(std::uint64_t v) {
    return static_cast<unsigned long long>(v);
}

double Megabytes(std::uint64_t bytes) {
    return static_cast<double>(bytes) / 1e6;
}

// Decimal megabits: 50,000,000 bytes in 8 s give 50. Before any time has passed the rate is 0
// rather than a division by zero.
double Mbps(std::uint64_t bytes, double seconds) {
    return seconds > 0 ? static_cast<double>(bytes) * 8 / seconds / 1e6 : 0;
}

// 128 + the signal's number, as a shell reports a process the signal ended.
Verdict Stopped(int signal, const std::string& what) {
    // SIGTERM, number 15, gives exit status 143.
    return {128 + signal, std::string("stopped by ") + StopSignals::Name(signal) + " " + what};
}

std::string PassesText(std::uint32_t passes) {
    return passes == 0 ? "until stopped" : std::to_string(passes);
}

// How the run ended.
std::string How(const RecvStats& s) {
    // A whole copy is reported as such even when a signal ended the run, whereas RecvVerdict looks
    // at the signal first. A digest that was never compared counts as differing.
    if (s.whole) {
        return s.digest_matches.value_or(false) ? "copy whole, its digest the announced one"
                                                : "every frame arrived, but the digest differs";
    }
    if (s.signal) {
        return std::string("stopped by ") + StopSignals::Name(s.signal);
    }
    // Pass numbers are told only for seekable output, which can fill gaps from later passes:
    // last_pass 2 with 3 announced reads "pass 2 of 3 ended". Output in order has just the end of
    // its stream to report.
    if (s.announcement && s.last_pass > 0) {
        return s.seekable ? "pass " + std::to_string(s.last_pass) + " of " +
                                PassesText(s.announcement->passes) + " ended"
                          : std::string("the stream's end mark seen");
    }
    return "stopped after the idle timeout";
}

// "2 from another transfer, 1 outside the announced size": what recv refused, when it did.
std::string RefusedText(const TransferRefusals& r) {
    struct Row {
        std::uint64_t count;
        const char* text;
    };
    // The table fixes the order of the text, and zero counts are skipped: 2 malformed and 1
    // outside give "2 malformed, 1 outside the announced transfer". With nothing refused the text
    // is empty, which RecvSummary takes as the sign to leave the clause out. A counter added to
    // TransferRefusals needs a row here and a field in RecvJson.
    const Row rows[] = {
        {r.other_version, "of another transfer format version"},
        {r.malformed, "malformed"},
        {r.unannounced, "before any announcement"},
        {r.other_transfer, "of another transfer"},
        {r.conflicting, "announcing it otherwise"},
        {r.outside, "outside the announced transfer"},
    };
    std::string text;
    for (const Row& row : rows) {
        if (row.count) {
            text += (text.empty() ? "" : ", ") + std::to_string(row.count) + " " + row.text;
        }
    }
    return text;
}

} // namespace

Verdict SendVerdict(const SendStats& s) {
    // A carousel is meant to end by a signal, once a pass went out whole.
    if (s.signal && !(s.passes == 0 && s.passes_sent > 0)) {
        return Stopped(s.signal, "after " + std::to_string(s.frames_sent) +
                                     " frames, before the end mark: the receiver cannot know the "
                                     "stream is whole");
    }
    // A carousel stopped after a whole pass also gets here, so refusals and send errors still make
    // it exit with 3. Datagrams counted in refused_after_end are not looked at: a receiver that
    // had everything and left is no failure.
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

// The order of the tests matters. A signal decides the status even when the copy is whole, and the
// return for a missing announcement is what allows the code below it to dereference
// s.announcement.
Verdict RecvVerdict(const RecvStats& s) {
    const std::uint64_t missing = CountFrames(s.missing);
    if (s.signal) {
        return Stopped(s.signal, "after " + std::to_string(s.delivered) + " frames" +
                                     (s.whole ? "" : ", before the copy was whole"));
    }
    if (s.datagrams == 0) {
        return {kExitIncomplete, Printf("nothing arrived on %s within the idle timeout of %g s",
                                        s.address.c_str(), s.idle_timeout_s)};
    }
    if (!s.announcement) {
        return {kExitIncomplete,
                Printf("no announcement of a transfer came in %llu datagrams%s", U(s.datagrams),
                       s.refused.other_version
                           ? ": the sender uses another version of the transfer format (an older "
                             "or newer wyvelle send)"
                           : "")};
    }
    if (s.whole) {
        // A digest that was never compared is treated like a mismatch, so success needs both every
        // frame and a confirmed digest.
        if (s.digest_matches.value_or(false)) {
            return {};
        }
        return {kExitIncomplete,
                "every frame arrived, but the copy's digest is not the one the sender announced: "
                "it differs from what was sent (frames forged inside the transfer?)"};
    }
    const std::string which =
        Printf("%llu of %u frames missing (%s)", U(missing), s.announcement->frames,
               MissingText(s.missing, kVerdictMissingChars).c_str());
    const std::uint32_t passes = s.announcement->passes;
    // Says how far the transfer got, in this order: no pass ended; output in order, which cannot
    // use later passes; passes still to come when the sender fell silent; or nothing to add, when
    // the last pass asked for has ended. With last_pass 2 of 3 and a timeout of 5 s it reads "
    // after pass 2 of 3, then no datagram for 5 s".
    const std::string where =
        s.last_pass == 0 ? Printf(", no end mark (no datagram for %g s)", s.idle_timeout_s)
        : !s.seekable
            ? std::string(passes == 1 ? ""
                                      : " (output in order takes nothing from a later pass: "
                                        "-o FILE does)")
        : s.last_pass < passes || passes == 0
            ? Printf(" after pass %u of %s, then no datagram for %g s", s.last_pass,
                     PassesText(passes).c_str(), s.idle_timeout_s)
            : std::string();
    return {kExitIncomplete,
            which + where +
                (s.fill == Fill::zeros ? ": their bytes were written as zeros"
                                       : ": the output lacks their bytes (--fill zeros keeps every "
                                         "other byte at its offset)")};
}

std::string SendProgress(const SendStats& s, std::uint64_t input_bytes) {
    const std::string rate = Printf("%.1f Mbit/s", Mbps(s.bytes_sent, s.seconds));
    // Without a known input size there is no percentage to give, and the early return also keeps
    // the modulo and the division below from a zero divisor.
    if (input_bytes == 0) {
        return Printf("wyvelle send: %.1f MB sent, %s", Megabytes(s.bytes_sent), rate.c_str());
    }
    const std::string pass =
        s.passes == 1 ? std::string()
                      : Printf(", pass %u of %s", s.passes_sent + 1, PassesText(s.passes).c_str());
    // bytes_sent runs on over all passes, so the remainder is the progress within the current one:
    // 250 MB sent of a 100 MB input leaves 50 MB, shown as 50% of pass 3 when two whole passes are
    // done.
    const std::uint64_t done = input_bytes ? s.bytes_sent % input_bytes : 0;
    return Printf(
        "wyvelle send: %3d%% of %.1f MB%s, %s",
        static_cast<int>(100.0 * static_cast<double>(done) / static_cast<double>(input_bytes)),
        Megabytes(input_bytes), pass.c_str(), rate.c_str());
}

std::string RecvProgress(const RecvStats& s) {
    return Printf("wyvelle recv: %u frames, %.1f MB written, %.1f Mbit/s from the link, %llu "
                  "frames missing",
                  s.delivered, Megabytes(s.written), Mbps(s.received_bytes, s.seconds),
                  U(CountFrames(s.missing)));
}

std::string SendSummary(const SendStats& s) {
    // The share of wire bytes beyond the data: 12,000 bytes on the wire for 10,000 of data is
    // 20.0%. Both totals cover every pass so far, and with no data sent the result is 0 rather
    // than a division by zero.
    const double overhead =
        s.bytes_sent
            ? (static_cast<double>(s.wire_bytes) / static_cast<double>(s.bytes_sent) - 1) * 100
            : 0;
    const std::string passes =
        s.passes == 0   ? Printf(" in %u passes (until stopped)", s.passes_sent)
        : s.passes == 1 ? std::string()
                        : Printf(" in %u of %u passes", s.passes_sent, s.passes);
    return Printf("wyvelle send: %u frames, %llu bytes%s to %s in %llu datagrams (%llu bytes on "
                  "the wire, %.1f%% overhead); %llu dropped by --drop, %llu refused (no "
                  "receiver), %llu send errors; %.2f s, %.1f Mbit/s of data",
                  s.frames, U(s.bytes), passes.c_str(), s.peer.c_str(), U(s.datagrams),
                  U(s.wire_bytes), overhead, U(s.dropped), U(s.refused), U(s.errors), s.seconds,
                  Mbps(s.bytes_sent, s.seconds));
}

nlohmann::json SendJson(const SendStats& s) {
    return {{"schema_version", kStatsSchema},
            {"transfer_id", s.transfer_id},
            {"digest", s.digest},
            {"frames", s.frames},
            {"bytes", s.bytes},
            {"passes", s.passes},
            {"passes_sent", s.passes_sent},
            {"bytes_sent", s.bytes_sent},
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
    // The total is known only from an announcement; with one the line reads like "90 of 100
    // frames", without one just "90 frames".
    const std::string total =
        s.announcement ? Printf(" of %u", s.announcement->frames) : std::string();
    const std::string refused = RefusedText(s.refused);
    const std::string refused_frames =
        refused.empty() ? std::string() : "; frames refused: " + refused;
    const std::string refused_datagrams =
        s.datagrams_refused ? "; datagrams " + s.datagrams_refused_text : std::string();
    return Printf("wyvelle recv: %llu datagrams (%llu bytes) from the link; %u%s frames, %llu "
                  "bytes written; %llu frames missing%s%s%s%s; %s; listened %.2f s, %.2f s from "
                  "the first datagram to the last",
                  U(s.datagrams), U(s.received_bytes), s.delivered, total.c_str(), U(s.written),
                  U(CountFrames(s.missing)), missing.empty() ? "" : ": ", missing.c_str(),
                  refused_frames.c_str(), refused_datagrams.c_str(), How(s).c_str(),
                  s.listened_seconds, s.seconds);
}

nlohmann::json RecvJson(const RecvStats& s) {
    nlohmann::json runs = nlohmann::json::array();
    // A very broken transfer can have a huge number of runs, so the list is cut at kMaxListedRuns.
    // Each entry is a pair [first, last], and missing_runs_total below shows a reader whether the
    // list was cut.
    for (std::size_t i = 0; i < s.missing.size() && i < kMaxListedRuns; ++i) {
        runs.push_back({s.missing[i].first, s.missing[i].last});
    }
    const TransferRefusals& r = s.refused;
    nlohmann::json j = {
        {"schema_version", kStatsSchema},
        {"datagrams", s.datagrams},
        {"received_bytes", s.received_bytes},
        {"announced", s.announcement.has_value()},
        {"frames_delivered", s.delivered},
        {"bytes_written", s.written},
        {"whole", s.whole},
        {"digest_matches", s.digest_matches ? nlohmann::json(*s.digest_matches) : nullptr},
        {"last_pass", s.last_pass},
        {"missing_frames", CountFrames(s.missing)},
        {"missing_runs", runs},
        {"missing_runs_total", s.missing.size()},
        {"frames_repeated", s.repeated},
        {"frames_late", s.late},
        {"frames_refused",
         {{"other_version", r.other_version},
          {"malformed", r.malformed},
          {"unannounced", r.unannounced},
          {"other_transfer", r.other_transfer},
          {"conflicting", r.conflicting},
          {"outside", r.outside}}},
        {"seconds", s.seconds},
        {"listened_seconds", s.listened_seconds}};
    // These fields are left out, not set to zero, when no announcement came; "announced" tells a
    // reader whether to expect them.
    if (s.announcement) {
        const Announcement& a = *s.announcement;
        j.update({{"transfer_id", a.id},
                  {"total_frames", a.frames},
                  {"total_bytes", a.bytes},
                  {"passes", a.passes},
                  {"digest", DigestText(a.digest)}});
    }
    // Merged last, so a decoder field with the same name as one above would replace it. update()
    // throws unless its argument is an object, which is why decoder_json starts as an empty object
    // and not as null.
    j.update(s.decoder_json);
    return j;
}

} // namespace wyv
