/*
 * Carries a link's loss counts out to JSON and back, and turns them into a simulated channel.
 * AddLinkCounts writes a decoder's counts into an object. FittedChannel goes the other way: it
 * parses a saved file, LinkReportFromJson finds and checks the counts, the library fits a model to
 * them, and the result becomes a Gilbert ChannelConfig. Writer and reader depend on the same order
 * of run classes, so their two lists must change together.
 */
#include "link_stats.h"

#include "errors.h"
#include "files.h"

#include <array>
#include <cstdint>
#include <cstdio>

namespace wyv {
namespace {

// The report's run classes, in the order "bursts" lists them.
constexpr std::array kBurstClasses = {
    &FecLinkReport::qwBursts1,      &FecLinkReport::qwBursts2,     &FecLinkReport::qwBursts3To4,
    &FecLinkReport::qwBursts5To8,   &FecLinkReport::qwBursts9To16, &FecLinkReport::qwBursts17To32,
    &FecLinkReport::qwBursts33To64, &FecLinkReport::qwBursts65Up,
};

// The top level is tried before "decoder", and all three keys must sit in the same object.
// LinkReportFromJson indexes a const object, which needs keys that exist, so it relies on this
// check. The result points into `j` and lives no longer than it.
const nlohmann::json* Counts(const nlohmann::json& j) {
    for (const nlohmann::json* at :
         {&j, j.is_object() && j.contains("decoder") ? &j["decoder"] : nullptr}) {
        if (at != nullptr && at->is_object() && at->contains("stream_datagrams") &&
            at->contains("stream_lost") && at->contains("bursts")) {
            return at;
        }
    }
    return nullptr;
}

// A count, or UserError: JSON numbers may be negative or have fractions, and strings are no counts.
std::uint64_t Count(const nlohmann::json& v, const std::string& what, const char* name) {
    // The parser stores 7 as unsigned, but -7 as signed and 7.0 as floating point, so both are
    // refused. So is an integer too large for 64 bits, which becomes floating point.
    if (!v.is_number_unsigned()) {
        throw UserError(what + name + " is not a count: " + v.dump(), 2);
    }
    return v.get<std::uint64_t>();
}

} // namespace

void AddLinkCounts(nlohmann::json& j, const FecDecoderStats& s) {
    const std::uint64_t offered = s.qwStreamDatagrams + s.qwStreamLost;
    j["stream_datagrams"] = s.qwStreamDatagrams;
    j["stream_lost"] = s.qwStreamLost;
    // 950 that came and 50 lost give 50 / 1000 = 0.05; with nothing counted the share is 0, not a
    // division by zero.
    j["stream_loss"] =
        offered > 0 ? static_cast<double>(s.qwStreamLost) / static_cast<double>(offered) : 0.0;
    j["bursts"] = {s.qwBursts1,     s.qwBursts2,      s.qwBursts3To4,   s.qwBursts5To8,
                   s.qwBursts9To16, s.qwBursts17To32, s.qwBursts33To64, s.qwBursts65Up};
}

FecLinkReport LinkReportFromJson(const nlohmann::json& j, const std::string& path) {
    const nlohmann::json* counts = Counts(j);
    const std::string what = "--fit '" + path + "': ";
    if (counts == nullptr) {
        throw UserError(what + "no receiver statistics in it (stream_datagrams, stream_lost and "
                               "bursts, as decode --stats-json, recv --stats-json and sim --json "
                               "write them)",
                        2);
    }
    FecLinkReport r{};
    r.dwSize = sizeof r;
    const nlohmann::json& bursts = (*counts)["bursts"];
    r.qwDatagrams = Count((*counts)["stream_datagrams"], what, "stream_datagrams");
    r.qwLost = Count((*counts)["stream_lost"], what, "stream_lost");
    // The loop below reads one element per class, so the length must be settled first.
    if (!bursts.is_array() || bursts.size() != kBurstClasses.size()) {
        throw UserError(what + "bursts is not a list of " + std::to_string(kBurstClasses.size()) +
                            " counts",
                        2);
    }
    for (std::size_t i = 0; i < kBurstClasses.size(); ++i) {
        r.*kBurstClasses[i] = Count(bursts[i], what, "bursts");
    }
    if (r.qwDatagrams == 0) {
        throw UserError(what + "the statistics count no datagram of a stream with the stream "
                               "header: nothing to fit",
                        2);
    }
    return r;
}

ChannelConfig FittedChannel(const std::string& path) {
    const File f = OpenInput(path);
    const nlohmann::json j = nlohmann::json::parse(f.get(), nullptr, false);
    // A failed read also leaves broken JSON, so it is ruled out before the text is blamed.
    if (std::ferror(f.get())) {
        ThrowReadError(path);
    }
    if (j.is_discarded()) {
        throw UserError("--fit '" + path + "' is not JSON", 2);
    }
    const FecLinkReport report = LinkReportFromJson(j, path);
    FecLinkModel model{};
    model.dwSize = sizeof model;
    if (FecFitLinkModel(&report, &model) != 1) {
        throw UserError("--fit '" + path + "': the library fits no model to these counts", 2);
    }
    std::uint64_t runs = 0;
    // The classes count runs, not datagrams: 3 runs of one and 1 run of 3-4 make 4 runs.
    for (const auto field : kBurstClasses) {
        runs += report.*field;
    }
    ChannelConfig ch;
    ch.model = LossModel::gilbert;
    ch.ge_p = model.dP;
    ch.ge_r = model.dR;
    ch.ge_bad_loss = model.dBadLoss;
    ch.ge_good_loss = model.dGoodLoss;
    ch.fitted_from = ShownName(path) + ": " + std::to_string(report.qwDatagrams) +
                     " datagrams came, " + std::to_string(report.qwLost) + " lost in " +
                     std::to_string(runs) + " runs";
    return ch;
}

} // namespace wyv
