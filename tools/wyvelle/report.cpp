/*
 * Turns the result of a simulation into a text report and a JSON document. The text is joined from
 * sections that each format one part of the result: settings, frames, datagrams, both ends, costs,
 * and two closing paragraphs in prose. The JSON is grouped by subject and also carries the
 * encoder's and decoder's counters under their own keys. Both read the same SimResult and change
 * nothing in it, so they can be produced in either order.
 */
#include "report.h"

#include "format.h"
#include "link_stats.h"

#include <cstdio>
#include <sstream>

namespace wyv {
namespace {

// Pads the label to 28 columns so that the values line up. The buffer holds 255 characters,
// newline included, which suits the short numbers passed here; a longer text would be cut and lose
// its newline.
std::string Line(const char* label, const std::string& value) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%-28s%s\n", label, value.c_str());
    return buf;
}
std::string Num(std::uint64_t v) {
    return std::to_string(v);
}

// The keys are what readers of the JSON depend on, so they stay as they are even if a counter's
// member is renamed.
nlohmann::json EncoderJson(const FecEncoderStats& e) {
    return {{"frames_taken", e.qwFramesTaken},
            {"frames_refused", e.qwFramesRefused},
            {"datagrams", e.qwDatagrams},
            {"bytes", e.qwBytes},
            {"data_packets", e.qwDataPackets},
            {"parity_packets", e.qwParityPackets},
            {"filler_units", e.qwFillerUnits},
            {"short_blocks", e.qwShortBlocks},
            {"flushes", e.qwFlushes},
            {"large_frames", e.qwLargeFrames},
            {"trailer_bytes", e.qwTrailerBytes},
            {"stream_header_bytes", e.qwStreamHeaderBytes},
            {"padding_left_out", e.qwPaddingLeftOut},
            {"parity_left_home", e.qwParityLeftHome}};
}

// Lists the trailer and stream counters by hand rather than through the kRefusals table, so a row
// added there does not show up here by itself.
nlohmann::json DecoderJson(const FecDecoderStats& d) {
    nlohmann::json j = {{"datagrams", d.qwDatagrams},
                        {"bytes", d.qwBytes},
                        {"packets_accepted", d.qwPacketsAccepted},
                        {"packets_late", d.qwPacketsLate},
                        {"packets_duplicated", d.qwPacketsDuplicated},
                        {"packets_refused", d.qwPacketsRefused},
                        {"packets_rebuilt", d.qwPacketsRebuilt},
                        {"packets_given_up", d.qwPacketsGivenUp},
                        {"frames_delivered", d.qwFramesDelivered},
                        {"frames_dropped", d.qwFramesDropped},
                        {"frames_damaged", d.qwFramesDamaged},
                        {"queue_overflows", d.qwQueueOverflows},
                        {"engine_restarts", d.qwEngineRestarts},
                        {"stream_restarts", d.qwStreamRestarts},
                        {"gaps_timed_out", d.qwGapsTimedOut},
                        {"large_frames_dropped", d.qwLargeFramesDropped},
                        {"trailer_missing", d.qwTrailerMissing},
                        {"trailer_bad", d.qwTrailerBad},
                        {"stream_replays", d.qwStreamReplays},
                        {"stream_strays", d.qwStreamStrays},
                        {"blocks_near_failure", d.qwBlocksNearFailure},
                        {"packets_padded", d.qwPacketsPadded}};
    // Adds its fields to the same object, so they sit beside the counters above and must not reuse
    // their keys.
    AddLinkCounts(j, d);
    return j;
}

// Gives the Gilbert model the short name that --drop-model also uses. The switch has no default,
// which lets a compiler warn when a model is added without a name; periodic leaves the switch so
// that the function always ends in a return.
const char* ModelName(LossModel model) {
    switch (model) {
    case LossModel::none:
        return "none";
    case LossModel::uniform:
        return "uniform";
    case LossModel::gilbert:
        return "ge";
    case LossModel::periodic:
        break;
    }
    return "periodic";
}

// The channel's settings, each model with its own parameters.
nlohmann::json ChannelJson(const ChannelConfig& ch) {
    nlohmann::json j = {{"model", ModelName(ch.model)}};
    // Only the parameters the model uses are written, so a loss left over in the settings of
    // another model cannot be mistaken for one in effect. A channel without loss adds none.
    if (ch.model == LossModel::uniform) {
        j["loss"] = ch.loss;
    } else if (ch.model == LossModel::gilbert) {
        j.update({{"ge_p", ch.ge_p},
                  {"ge_r", ch.ge_r},
                  {"ge_bad_loss", ch.ge_bad_loss},
                  {"ge_good_loss", ch.ge_good_loss}});
    } else if (ch.model == LossModel::periodic) {
        j["period"] = ch.period;
    }
    // Present only if the channel was fitted from something, so its absence tells that the
    // parameters were set directly.
    if (!ch.fitted_from.empty()) {
        j["fitted_from"] = ch.fitted_from;
    }
    // The mean loss puts all models on one scale, whichever parameters they have. The other three
    // effects apply beside any loss model and are written for each.
    j.update({{"mean_loss", ch.MeanLoss()},
              {"reorder", ch.reorder},
              {"duplicate", ch.duplicate},
              {"corrupt", ch.corrupt},
              {"description", ch.Describe()}});
    return j;
}

// The first source that applies wins: a trace, then messages of a fixed size, then the shaped
// stream. Settings that the chosen source leaves out of its report are therefore not shown, such
// as the bitrate for messages. The same fps field appears as rate for messages.
nlohmann::json FramesJson(const SimConfig& c) {
    if (!c.trace_path.empty()) {
        return {{"source", "trace"}, {"trace", c.trace_path}, {"fps", c.shape.fps}};
    }
    if (c.shape.frame_size != 0) {
        return {{"source", "messages"},
                {"frame_count", c.frame_count},
                {"duration_s", c.duration_s},
                {"frame_size", c.shape.frame_size},
                {"rate", c.shape.fps}};
    }
    return {{"source", "shape"},
            {"frame_count", c.frame_count},
            {"duration_s", c.duration_s},
            {"fps", c.shape.fps},
            {"bitrate_kbps", c.shape.bitrate_kbps},
            {"gop", c.shape.gop},
            {"keyframe_ratio", c.shape.keyframe_ratio},
            {"jitter", c.shape.jitter}};
}

} // namespace

// Records what took effect rather than what was typed. The receiver's bound goes through
// ReceiverLatency, and trim_packets is true only together with the stream header: asked for
// without one, it is reported as false.
nlohmann::json SettingsJson(const SimConfig& c) {
    return {{"k", c.k},
            {"m", c.m},
            {"seed", c.channel.seed},
            {"flush_each_frame", c.flush_each_frame},
            {"latency_ms", c.latency_ms},
            {"receiver_latency_ms", c.ReceiverLatency()},
            {"full_blocks", c.full_blocks},
            {"trailer", c.trailer},
            {"stream_header", c.stream_header},
            {"trim_packets", c.stream_header && c.trim_packets},
            {"all_parity", c.all_parity},
            {"channel", ChannelJson(c.channel)},
            {"frames", FramesJson(c)}};
}

namespace {

// Names k, m and the seed every time, but the other settings only where they say something: a
// bound of 0, a trailer of none and switches left off add no words. An ordinary run thus keeps a
// short heading.
std::string Heading(const SimResult& r) {
    const SimConfig& c = r.config;
    std::ostringstream o;
    o << "wyvelle sim: k = " << c.k << ", m = " << c.m << ", seed " << c.channel.seed
      << (c.latency_ms ? ", latency bound " + std::to_string(c.latency_ms) + " ms" : "")
      << (c.ReceiverLatency() ? ", receiver bound " + std::to_string(c.ReceiverLatency()) + " ms"
                              : "")
      << (c.flush_each_frame ? ", each frame flushed" : "")
      << (c.full_blocks ? ", full blocks" : "")
      << (c.trailer != "none" ? ", trailer " + c.trailer : "")
      << (!c.stream_header  ? ", no stream header"
          : !c.trim_packets ? ", whole packets"
                            : "")
      << (c.all_parity ? ", all parity" : "") << "\n"
      << "frames: " << r.frames_source << "; " << r.frames_sent << " frames, "
      << Fixed(r.stream_seconds, 1) << " s of stream\n"
      << "channel: " << c.channel.Describe() << "\n\n";
    return o.str();
}

std::string FrameLines(const SimResult& r) {
    std::string o = Line("frames sent", Num(r.frames_sent)) +
                    Line("frames delivered", Num(r.frames_delivered)) +
                    Line("frames delivered corrupted", Num(r.frames_corrupted)) +
                    Line("frames dropped", Num(r.frames_dropped));
    // Shown only when it happened, so the usual report is one line shorter; the JSON carries the
    // count even at 0.
    if (r.frames_unidentified) {
        o += Line("frames unidentified", Num(r.frames_unidentified));
    }
    // The two losses stand next to each other because their difference is what FEC achieved. The
    // extra newline here, as in the next sections, leaves a blank line before the section that
    // follows.
    return o + Line("residual frame loss", Pct(r.residual_frame_loss)) +
           Line("frame loss without FEC", Pct(r.frame_loss_without_fec)) + "\n";
}

// The number sent comes from the encoder and the rest from the channel, which counts what it did
// to them.
std::string DatagramLines(const SimResult& r) {
    return Line("datagrams sent", Num(r.encoder.qwDatagrams)) +
           Line("datagrams lost", Num(r.channel.lost)) +
           Line("datagrams duplicated", Num(r.channel.duplicated)) +
           Line("datagrams damaged", Num(r.channel.corrupted)) +
           Line("datagrams reordered", Num(r.channel.reordered)) +
           Line("channel loss", Pct(r.channel_loss)) + "\n";
}

// Mixes two sources: most rows are the encoder's own counters, while parity-only datagrams and
// filler units sent were counted by the simulation. Filler units and filler units sent are thus
// separate figures and need not agree.
std::string SenderLines(const SimResult& r) {
    const FecEncoderStats& e = r.encoder;
    return "sender\n" + Line("wire bytes", Num(e.qwBytes)) +
           Line("data packets sent", Num(e.qwDataPackets)) +
           Line("parity packets sent", Num(e.qwParityPackets)) +
           Line("parity-only datagrams", Num(r.parity_only_datagrams)) +
           Line("flushes", Num(e.qwFlushes)) + Line("short blocks", Num(e.qwShortBlocks)) +
           Line("filler units", Num(e.qwFillerUnits)) +
           Line("filler units sent", Num(r.filler_units_sent)) +
           Line("padding left out", Num(e.qwPaddingLeftOut) + " bytes") +
           Line("parity left home", Num(e.qwParityLeftHome)) + "\n";
}

std::string ReceiverLines(const SimResult& r) {
    // Frames missed is the decoder's own count, while frames dropped in FrameLines comes from the
    // simulation's result. The lost packets are the simulation's as well, since a decoder cannot
    // count what never reached it. The indented row is a part of the row above it, not an addition
    // to it.
    const FecDecoderStats& d = r.decoder;
    // Packets of a block already delivered or given up: on a link that keeps order, mostly the
    // parity of blocks that arrived whole and needed none.
    return "receiver\n" + Line("packets accepted", Num(d.qwPacketsAccepted)) +
           Line("packets of finished blocks", Num(d.qwPacketsLate)) +
           Line("packets duplicated", Num(d.qwPacketsDuplicated)) +
           Line("packets refused", Num(d.qwPacketsRefused)) +
           Line("data packets lost", Num(r.data_packets_lost)) +
           Line("parity packets lost", Num(r.parity_packets_lost)) +
           Line("data packets rebuilt", Num(d.qwPacketsRebuilt)) +
           Line("data packets given up", Num(d.qwPacketsGivenUp)) +
           Line("gaps timed out", Num(d.qwGapsTimedOut)) +
           Line("frames missed", Num(d.qwFramesDropped)) +
           Line("  of which cut short", Num(d.qwFramesDamaged)) +
           (r.config.trailer != "none"
                ? Line("damaged datagrams caught", Num(d.qwTrailerBad)) +
                      Line("datagrams without trailer", Num(d.qwTrailerMissing))
                : std::string()) +
           "\n";
}

// Gathers what the protection costs in delay, bytes and computing time. This section ends without
// a blank line because LossSummary begins with one.
std::string CostLines(const SimResult& r) {
    const SimConfig& c = r.config;
    return Line("latency bound", BoundText(c.latency_ms)) +
           Line("receiver bound", BoundText(c.ReceiverLatency())) +
           Line("FEC delay mean", Fixed(r.fec_delay_ms.mean) + " ms") +
           Line("FEC delay p99", Fixed(r.fec_delay_ms.p99) + " ms") +
           Line("FEC delay max", Fixed(r.fec_delay_ms.max) + " ms") +
           Line("sender hold mean", Fixed(r.sender_hold_ms.mean) + " ms") +
           Line("sender hold p99", Fixed(r.sender_hold_ms.p99) + " ms") +
           Line("packet time", Fixed(r.ms_per_packet) + " ms") +
           Line("filler overhead", Pct(r.filler_overhead)) +
           Line("bandwidth overhead", Pct(r.overhead)) +
           Line("wire bytes per frame byte", Fixed(r.wire_per_frame_byte, 3)) +
           Line("parity overhead", Pct(r.parity_overhead)) +
           Line("encode throughput", Fixed(r.encode_mb_s, 1) + " MB/s") +
           Line("decode throughput", Fixed(r.decode_mb_s, 1) + " MB/s");
}

// The closing paragraph on loss: what the channel did, and what FEC made of it.
std::string LossSummary(const SimResult& r) {
    const SimConfig& c = r.config;
    std::ostringstream o;
    o << "\nWhat FEC bought: ";
    // With nothing lost or damaged there is no repair to describe, so the paragraph names only the
    // cost and ends early.
    if (r.channel.lost == 0 && r.channel.corrupted == 0) {
        o << "the channel lost nothing, so FEC only cost " << Pct(r.overhead)
          << " more bytes on the wire";
        // Tested even on a channel without loss, because frames can be missing for other reasons,
        // such as a gap given up while a reordered datagram was still on its way.
        if (r.residual_frame_loss == 0) {
            o << " and every frame arrived";
        }
        o << ".\n";
        return o.str();
    }
    o << "the channel lost " << Pct(r.channel_loss) << " of datagrams";
    // Damage is counted apart from loss. With a trailer, the decoder refuses the damaged datagrams
    // it catches, so FEC can repair them like lost ones; without a trailer that remark is left
    // out.
    if (r.channel.corrupted) {
        o << " and damaged " << r.channel.corrupted << " more";
        if (c.trailer != "none") {
            o << " (the " << c.trailer << " trailer caught " << r.decoder.qwTrailerBad
              << " of them, which count as lost)";
        }
    }
    // Gives the share and the two counts behind it, so that a small percentage can be judged by
    // the number of frames it stands for.
    o << ". Without FEC " << Pct(r.frame_loss_without_fec) << " of frames ("
      << r.frames_damaged_by_channel << " of " << r.frames_sent
      << ") would have been lost or damaged. With k = " << c.k << " and m = " << c.m << " ("
      << Pct(r.overhead) << " more bytes on the wire) ";
    // An exact comparison, so a loss too small to show after rounding still takes the other branch
    // and is not reported as intact.
    if (r.residual_frame_loss == 0) {
        o << "every frame arrived intact";
    } else {
        o << Pct(r.residual_frame_loss) << " of frames were lost ("
          << r.frames_dropped + r.frames_corrupted << " of " << r.frames_sent << ")";
    }
    // The rebuilt packets are counted by the decoder and the lost ones by the simulation.
    o << "; " << r.decoder.qwPacketsRebuilt << " of " << r.data_packets_lost
      << " lost data packets were rebuilt.\n";
    return o.str();
}

// The closing paragraph on delay: what the frames waited, and what the bounds cost.
std::string DelaySummary(const SimResult& r) {
    // Opens with the measured delay and then closes the sentence in one of three ways: what the
    // sender's bound cost, what waiting for full units cost, or nothing more to say. Each branch
    // writes its own full stop, so a new one has to do so too.
    const SimConfig& c = r.config;
    std::ostringstream o;
    o << "Frames came out " << Fixed(r.fec_delay_ms.mean, 1)
      << " ms after they were submitted on average (" << Fixed(r.fec_delay_ms.p99, 1)
      << " ms at the 99th percentile)";
    if (c.latency_ms) {
        o << "; the latency bound of " << c.latency_ms << " ms had the sender flush "
          << r.encoder.qwFlushes << " times, which cost " << Pct(r.filler_overhead)
          << " of the frame bytes in datagrams without frame data";
        // The receiver's bound is mentioned only along with the sender's; CostLines shows it in
        // either case.
        if (c.ReceiverLatency()) {
            o << ", and the receiver's of " << c.ReceiverLatency() << " ms had it give up "
              << r.decoder.qwGapsTimedOut << " gaps";
        }
        o << ".\n";
    } else if (r.sender_hold_ms.mean > 0) {
        o << ". The sender sends a unit only once it is full, so the tail of a frame waited "
          << Fixed(r.sender_hold_ms.mean, 1)
          << " ms on average for later frames (--flush sends it at once, --latency-ms T within T "
             "ms, for more bytes).\n";
    } else {
        o << ".\n";
    }
    return o.str();
}

} // namespace

// The order is part of the layout: the sections bring their own blank lines, so moving one also
// moves the gaps around it. The numbers come before the prose that draws on them.
std::string FormatReport(const SimResult& r) {
    return Heading(r) + FrameLines(r) + DatagramLines(r) + SenderLines(r) + ReceiverLines(r) +
           CostLines(r) + LossSummary(r) + DelaySummary(r);
}

nlohmann::json ReportJson(const SimResult& r) {
    const SimConfig& c = r.config;
    nlohmann::json j;
    // Set so that a reader can tell which layout it has before it relies on the fields below.
    j["schema_version"] = kReportSchema;
    j["settings"] = SettingsJson(c);
    // Added here and not in SettingsJson, which sees only the configuration; the description of
    // the frames comes with the result. The frames object already exists at this point, so the
    // field joins it.
    j["settings"]["frames"]["description"] = r.frames_source;
    j["stream"] = {{"seconds", r.stream_seconds},
                   {"frame_bytes", r.frame_bytes},
                   {"wire_bytes", r.encoder.qwBytes}};
    j["frames"] = {{"sent", r.frames_sent},
                   {"delivered", r.frames_delivered},
                   {"corrupted", r.frames_corrupted},
                   {"dropped", r.frames_dropped},
                   {"unidentified", r.frames_unidentified}};
    // Uses the words of the text report, so the channel's corrupted count is called damaged here.
    // The channel object below repeats it under the channel's own name.
    j["datagrams"] = {
        {"sent", r.encoder.qwDatagrams},      {"lost", r.channel.lost},
        {"duplicated", r.channel.duplicated}, {"damaged", r.channel.corrupted},
        {"reordered", r.channel.reordered},   {"parity_only", r.parity_only_datagrams}};
    j["packets"] = {
        {"data_sent", r.encoder.qwDataPackets},       {"data_lost", r.data_packets_lost},
        {"parity_sent", r.encoder.qwParityPackets},   {"parity_lost", r.parity_packets_lost},
        {"data_rebuilt", r.decoder.qwPacketsRebuilt}, {"data_given_up", r.decoder.qwPacketsGivenUp},
        {"filler_sent", r.filler_units_sent}};
    // Ratios are written as plain numbers, without the rounding the text applies, so they can be
    // compared or computed with.
    j["loss"] = {{"channel", r.channel_loss},
                 {"residual_frame", r.residual_frame_loss},
                 {"frame_without_fec", r.frame_loss_without_fec}};
    j["overhead"] = {{"bandwidth", r.overhead},
                     {"parity", r.parity_overhead},
                     {"filler", r.filler_overhead},
                     {"wire_per_frame_byte", r.wire_per_frame_byte}};
    // A bound of 0 is written as 0 and means that none was set, as the text report also treats it.
    j["delay"] = {{"latency_bound_ms", c.latency_ms},
                  {"receiver_bound_ms", c.ReceiverLatency()},
                  {"fec_mean_ms", r.fec_delay_ms.mean},
                  {"fec_p99_ms", r.fec_delay_ms.p99},
                  {"fec_max_ms", r.fec_delay_ms.max},
                  {"ms_per_packet", r.ms_per_packet},
                  {"sender_hold_mean_ms", r.sender_hold_ms.mean},
                  {"sender_hold_p99_ms", r.sender_hold_ms.p99}};
    // The channel's own tally adds what the datagrams object lacks: how many datagrams it was
    // offered and how many it delivered.
    j["channel"] = {{"offered", r.channel.offered},       {"lost", r.channel.lost},
                    {"duplicated", r.channel.duplicated}, {"corrupted", r.channel.corrupted},
                    {"delivered", r.channel.delivered},   {"reordered", r.channel.reordered}};
    // The two full objects overlap with packets and datagrams above on purpose of lookup: those
    // group a few figures by subject, these keep each side's counters together.
    j["encoder"] = EncoderJson(r.encoder);
    j["decoder"] = DecoderJson(r.decoder);
    j["throughput"] = {{"encode_mb_s", r.encode_mb_s}, {"decode_mb_s", r.decode_mb_s}};
    return j;
}

} // namespace wyv
