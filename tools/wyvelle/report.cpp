#include "sim.h"

#include <cstdio>
#include <sstream>

namespace wyv {
namespace {

std::string Line(const char* label, const std::string& value) {
    char buf[256];
    std::snprintf(buf, sizeof buf, "%-28s%s\n", label, value.c_str());
    return buf;
}
std::string Num(std::uint64_t v) {
    return std::to_string(v);
}
std::string Pct(double fraction) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f%%", fraction * 100);
    return buf;
}
std::string Fixed(double v, int digits = 2) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", digits, v);
    return buf;
}

std::string Bound(std::uint32_t ms) {
    return ms ? std::to_string(ms) + " ms" : std::string("none");
}

nlohmann::json EncoderJson(const FecEncoderStats& e) {
    return {{"frames_taken", e.qwFramesTaken}, {"frames_refused", e.qwFramesRefused},
            {"datagrams", e.qwDatagrams},      {"bytes", e.qwBytes},
            {"data_packets", e.qwDataPackets}, {"parity_packets", e.qwParityPackets},
            {"filler_units", e.qwFillerUnits}, {"short_blocks", e.qwShortBlocks},
            {"flushes", e.qwFlushes},          {"large_frames", e.qwLargeFrames}};
}

nlohmann::json DecoderJson(const FecDecoderStats& d) {
    return {{"datagrams", d.qwDatagrams},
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
            {"large_frames_dropped", d.qwLargeFramesDropped}};
}

} // namespace

std::string FormatReport(const SimResult& r) {
    const SimConfig& c = r.config;
    const FecEncoderStats& e = r.encoder;
    const FecDecoderStats& d = r.decoder;
    std::ostringstream o;
    o << "wyvelle sim: k = " << c.k << ", m = " << c.m << ", seed " << c.channel.seed
      << (c.latency_ms ? ", latency bound " + std::to_string(c.latency_ms) + " ms" : "")
      << (c.ReceiverLatency() ? ", receiver bound " + std::to_string(c.ReceiverLatency()) + " ms"
                              : "")
      << (c.flush_each_frame ? ", each frame flushed" : "")
      << (c.full_blocks ? ", full blocks" : "") << "\n"
      << "frames: " << r.frames_source << "; " << r.frames_sent << " frames, "
      << Fixed(r.stream_seconds, 1) << " s of stream\n"
      << "channel: " << c.channel.Describe() << "\n\n";
    o << Line("frames sent", Num(r.frames_sent))
      << Line("frames delivered", Num(r.frames_delivered))
      << Line("frames delivered corrupted", Num(r.frames_corrupted))
      << Line("frames dropped", Num(r.frames_dropped));
    if (r.frames_unidentified) {
        o << Line("frames unidentified", Num(r.frames_unidentified));
    }
    o << Line("residual frame loss", Pct(r.residual_frame_loss))
      << Line("frame loss without FEC", Pct(r.frame_loss_without_fec)) << "\n";

    o << Line("datagrams sent", Num(e.qwDatagrams)) << Line("datagrams lost", Num(r.channel.lost))
      << Line("datagrams duplicated", Num(r.channel.duplicated))
      << Line("datagrams damaged", Num(r.channel.corrupted))
      << Line("datagrams reordered", Num(r.channel.reordered))
      << Line("channel loss", Pct(r.channel_loss)) << "\n";

    o << "sender\n"
      << Line("wire bytes", Num(e.qwBytes)) << Line("data packets sent", Num(e.qwDataPackets))
      << Line("parity packets sent", Num(e.qwParityPackets))
      << Line("parity-only datagrams", Num(r.parity_only_datagrams))
      << Line("flushes", Num(e.qwFlushes)) << Line("short blocks", Num(e.qwShortBlocks))
      << Line("filler units", Num(e.qwFillerUnits))
      << Line("filler units sent", Num(r.filler_units_sent)) << "\n";

    o << "receiver\n"
      << Line("packets accepted", Num(d.qwPacketsAccepted))
      << Line("packets late", Num(d.qwPacketsLate))
      << Line("packets duplicated", Num(d.qwPacketsDuplicated))
      << Line("packets refused", Num(d.qwPacketsRefused))
      << Line("data packets lost", Num(r.data_packets_lost))
      << Line("parity packets lost", Num(r.parity_packets_lost))
      << Line("data packets rebuilt", Num(d.qwPacketsRebuilt))
      << Line("data packets given up", Num(d.qwPacketsGivenUp))
      << Line("gaps timed out", Num(d.qwGapsTimedOut))
      << Line("frames missed", Num(d.qwFramesDropped))
      << Line("frames cut short", Num(d.qwFramesDamaged)) << "\n";

    o << Line("latency bound", Bound(c.latency_ms))
      << Line("receiver bound", Bound(c.ReceiverLatency()))
      << Line("FEC delay mean", Fixed(r.fec_delay_ms.mean) + " ms")
      << Line("FEC delay p99", Fixed(r.fec_delay_ms.p99) + " ms")
      << Line("FEC delay max", Fixed(r.fec_delay_ms.max) + " ms")
      << Line("sender hold mean", Fixed(r.sender_hold_ms.mean) + " ms")
      << Line("sender hold p99", Fixed(r.sender_hold_ms.p99) + " ms")
      << Line("packet time", Fixed(r.ms_per_packet) + " ms")
      << Line("filler overhead", Pct(r.filler_overhead))
      << Line("bandwidth overhead", Pct(r.overhead))
      << Line("parity overhead", Pct(r.parity_overhead))
      << Line("encode throughput", Fixed(r.encode_mb_s, 1) + " MB/s")
      << Line("decode throughput", Fixed(r.decode_mb_s, 1) + " MB/s");

    o << "\nWhat FEC bought: ";
    if (r.channel.lost == 0 && r.channel.corrupted == 0) {
        o << "the channel lost nothing, so FEC only cost " << Pct(r.overhead)
          << " more bytes on the wire";
        if (r.residual_frame_loss == 0) {
            o << " and every frame arrived";
        }
        o << ".\n";
    } else {
        o << "the channel lost " << Pct(r.channel_loss) << " of datagrams";
        if (r.channel.corrupted) {
            o << " and damaged " << r.channel.corrupted << " more";
        }
        o << ". Without FEC " << Pct(r.frame_loss_without_fec) << " of frames ("
          << r.frames_damaged_by_channel << " of " << r.frames_sent
          << ") would have been lost or damaged. With k = " << c.k << " and m = " << c.m << " ("
          << Pct(r.overhead) << " more bytes on the wire) ";
        if (r.residual_frame_loss == 0) {
            o << "every frame arrived intact";
        } else {
            o << Pct(r.residual_frame_loss) << " of frames were lost ("
              << r.frames_dropped + r.frames_corrupted << " of " << r.frames_sent << ")";
        }
        o << "; " << d.qwPacketsRebuilt << " of " << r.data_packets_lost
          << " lost data packets were rebuilt.\n";
    }
    o << "Frames came out " << Fixed(r.fec_delay_ms.mean, 1)
      << " ms after they were submitted on average (" << Fixed(r.fec_delay_ms.p99, 1)
      << " ms at the 99th percentile)";
    if (c.latency_ms) {
        o << "; the latency bound of " << c.latency_ms << " ms had the sender flush " << e.qwFlushes
          << " times, which cost " << Pct(r.filler_overhead)
          << " of the frame bytes in datagrams without frame data";
        if (c.ReceiverLatency()) {
            o << ", and the receiver's of " << c.ReceiverLatency() << " ms had it give up "
              << d.qwGapsTimedOut << " gaps";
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

nlohmann::json ReportJson(const SimResult& r) {
    const SimConfig& c = r.config;
    nlohmann::json j;
    j["settings"] = {{"k", c.k},
                     {"m", c.m},
                     {"seed", c.channel.seed},
                     {"flush_each_frame", c.flush_each_frame},
                     {"latency_ms", c.latency_ms},
                     {"receiver_latency_ms", c.ReceiverLatency()},
                     {"full_blocks", c.full_blocks},
                     {"channel", c.channel.Describe()},
                     {"frames", r.frames_source}};
    j["stream"] = {{"seconds", r.stream_seconds},
                   {"frame_bytes", r.frame_bytes},
                   {"wire_bytes", r.encoder.qwBytes}};
    j["frames"] = {{"sent", r.frames_sent},
                   {"delivered", r.frames_delivered},
                   {"corrupted", r.frames_corrupted},
                   {"dropped", r.frames_dropped},
                   {"unidentified", r.frames_unidentified}};
    j["datagrams"] = {
        {"sent", r.encoder.qwDatagrams},      {"lost", r.channel.lost},
        {"duplicated", r.channel.duplicated}, {"damaged", r.channel.corrupted},
        {"reordered", r.channel.reordered},   {"parity_only", r.parity_only_datagrams}};
    j["packets"] = {
        {"data_sent", r.encoder.qwDataPackets},       {"data_lost", r.data_packets_lost},
        {"parity_sent", r.encoder.qwParityPackets},   {"parity_lost", r.parity_packets_lost},
        {"data_rebuilt", r.decoder.qwPacketsRebuilt}, {"data_given_up", r.decoder.qwPacketsGivenUp},
        {"filler_sent", r.filler_units_sent}};
    j["loss"] = {{"channel", r.channel_loss},
                 {"residual_frame", r.residual_frame_loss},
                 {"frame_without_fec", r.frame_loss_without_fec}};
    j["overhead"] = {
        {"bandwidth", r.overhead}, {"parity", r.parity_overhead}, {"filler", r.filler_overhead}};
    j["delay"] = {{"latency_bound_ms", c.latency_ms},
                  {"receiver_bound_ms", c.ReceiverLatency()},
                  {"fec_mean_ms", r.fec_delay_ms.mean},
                  {"fec_p99_ms", r.fec_delay_ms.p99},
                  {"fec_max_ms", r.fec_delay_ms.max},
                  {"ms_per_packet", r.ms_per_packet},
                  {"sender_hold_mean_ms", r.sender_hold_ms.mean},
                  {"sender_hold_p99_ms", r.sender_hold_ms.p99}};
    j["channel"] = {{"offered", r.channel.offered},       {"lost", r.channel.lost},
                    {"duplicated", r.channel.duplicated}, {"corrupted", r.channel.corrupted},
                    {"delivered", r.channel.delivered},   {"reordered", r.channel.reordered}};
    j["encoder"] = EncoderJson(r.encoder);
    j["decoder"] = DecoderJson(r.decoder);
    j["throughput"] = {{"encode_mb_s", r.encode_mb_s}, {"decode_mb_s", r.decode_mb_s}};
    return j;
}

std::vector<SweepPoint> RunSweep(const SimConfig& base, const SweepConfig& sweep,
                                 const ProgressFn& progress) {
    const bool by_bound = !sweep.latencies.empty();
    const std::size_t per_code = by_bound ? sweep.latencies.size() : sweep.losses.size();
    const double runs = static_cast<double>(sweep.codes.size() * per_code);
    std::vector<SweepPoint> points;
    for (const auto& [k, m] : sweep.codes) {
        for (std::size_t i = 0; i < per_code; ++i) {
            SweepPoint p;
            p.k = k;
            p.m = m;
            SimConfig c = base;
            c.k = k;
            c.m = m;
            if (by_bound) {
                p.target_loss = base.channel.MeanLoss();
                p.latency_ms = c.latency_ms = sweep.latencies[i];
            } else {
                p.target_loss = sweep.losses[i];
                p.latency_ms = base.latency_ms;
                c.channel = WithMeanLoss(base.channel, sweep.losses[i]);
            }
            const double done = static_cast<double>(points.size());
            ProgressFn inner;
            if (progress) {
                inner = [&](double f) { progress((done + f) / runs); };
            }
            p.result = RunSim(c, inner);
            points.push_back(std::move(p));
            if (progress) {
                progress(static_cast<double>(points.size()) / runs);
            }
        }
    }
    return points;
}

std::string FormatSweepTable(const std::vector<SweepPoint>& points, const SweepConfig& sweep) {
    std::ostringstream o;
    o << "residual frame loss by channel loss and k:m (frame loss without FEC for comparison)\n\n";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%-14s%-14s", "channel loss", "without FEC");
    o << buf;
    for (const auto& [k, m] : sweep.codes) {
        std::snprintf(buf, sizeof buf, "%-10s",
                      (std::to_string(k) + ":" + std::to_string(m)).c_str());
        o << buf;
    }
    o << "cheapest with at most " << Pct(sweep.target) << " lost\n";
    for (std::size_t li = 0; li < sweep.losses.size(); ++li) {
        const SimResult& first = points[li].result;
        std::snprintf(buf, sizeof buf, "%-14s%-14s", Pct(first.channel_loss).c_str(),
                      Pct(first.frame_loss_without_fec).c_str());
        o << buf;
        for (std::size_t ci = 0; ci < sweep.codes.size(); ++ci) {
            const SimResult& r = points[ci * sweep.losses.size() + li].result;
            std::snprintf(buf, sizeof buf, "%-10s", Pct(r.residual_frame_loss).c_str());
            o << buf;
        }
        // The cheapest choice that meets the target: least overhead (within half a point, since
        // padding moves it a little), then the shorter block, which waits less for repairs.
        const SweepPoint* best = nullptr;
        for (std::size_t ci = 0; ci < sweep.codes.size(); ++ci) {
            const SweepPoint& p = points[ci * sweep.losses.size() + li];
            if (p.result.residual_frame_loss > sweep.target) {
                continue;
            }
            const double tie = 0.005;
            if (!best || p.result.overhead < best->result.overhead - tie ||
                (p.result.overhead < best->result.overhead + tie && p.k < best->k)) {
                best = &p;
            }
        }
        o << (best ? std::to_string(best->k) + ":" + std::to_string(best->m) : std::string("none"))
          << "\n";
    }
    o << "\nbandwidth overhead:";
    for (std::size_t ci = 0; ci < sweep.codes.size(); ++ci) {
        const SimResult& r = points[ci * sweep.losses.size()].result;
        o << "  " << sweep.codes[ci].first << ":" << sweep.codes[ci].second << " "
          << Pct(r.overhead);
    }
    o << "\n";
    return o.str();
}

std::string FormatLatencySweepTable(const std::vector<SweepPoint>& points) {
    std::ostringstream o;
    if (!points.empty()) {
        o << "FEC delay and bandwidth overhead by k:m and latency bound, "
          << points.front().result.config.channel.Describe() << "\n\n";
    }
    char buf[160];
    std::snprintf(buf, sizeof buf, "%-8s%-10s%-16s%-12s%-12s%-15s%s\n", "k:m", "bound",
                  "FEC delay p99", "overhead", "filler", "residual loss", "without FEC");
    o << buf;
    for (const SweepPoint& p : points) {
        const SimResult& r = p.result;
        std::snprintf(buf, sizeof buf, "%-8s%-10s%-16s%-12s%-12s%-15s%s\n",
                      (std::to_string(p.k) + ":" + std::to_string(p.m)).c_str(),
                      Bound(p.latency_ms).c_str(), (Fixed(r.fec_delay_ms.p99) + " ms").c_str(),
                      Pct(r.overhead).c_str(), Pct(r.filler_overhead).c_str(),
                      Pct(r.residual_frame_loss).c_str(), Pct(r.frame_loss_without_fec).c_str());
        o << buf;
    }
    return o.str();
}

nlohmann::json SweepJson(const std::vector<SweepPoint>& points) {
    nlohmann::json rows = nlohmann::json::array();
    for (const SweepPoint& p : points) {
        const SimResult& r = p.result;
        rows.push_back({{"k", p.k},
                        {"m", p.m},
                        {"target_loss", p.target_loss},
                        {"channel_loss", r.channel_loss},
                        {"residual_frame_loss", r.residual_frame_loss},
                        {"frame_loss_without_fec", r.frame_loss_without_fec},
                        {"overhead", r.overhead},
                        {"latency_ms", p.latency_ms},
                        {"fec_delay_p99_ms", r.fec_delay_ms.p99},
                        {"filler_overhead", r.filler_overhead},
                        {"frames_sent", r.frames_sent},
                        {"frames_delivered", r.frames_delivered}});
    }
    return nlohmann::json{{"sweep", rows}};
}

} // namespace wyv
