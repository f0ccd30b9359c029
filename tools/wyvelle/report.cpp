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

} // namespace

std::string FormatReport(const SimResult& r) {
    const SimConfig& c = r.config;
    std::ostringstream o;
    o << "wyvelle sim: k = " << c.k << ", m = " << c.m << ", seed " << c.channel.seed
      << (c.flush_each_frame ? ", each frame flushed" : "") << "\n"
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
    o << Line("datagrams sent", Num(r.datagrams_sent))
      << Line("datagrams lost", Num(r.datagrams_lost))
      << Line("datagrams duplicated", Num(r.datagrams_duplicated))
      << Line("datagrams damaged", Num(r.datagrams_corrupted))
      << Line("datagrams reordered", Num(r.datagrams_reordered))
      << Line("data packets sent", Num(r.data_packets_sent))
      << Line("data packets lost", Num(r.data_packets_lost))
      << Line("parity packets sent", Num(r.parity_packets_sent))
      << Line("parity packets lost", Num(r.parity_packets_lost))
      << Line("data packets rebuilt", Num(r.data_packets_rebuilt))
      << Line("channel loss", Pct(r.channel_loss))
      << Line("residual frame loss", Pct(r.residual_frame_loss))
      << Line("frame loss without FEC", Pct(r.frame_loss_without_fec))
      << Line("bandwidth overhead", Pct(r.overhead))
      << Line("parity overhead", Pct(r.parity_overhead))
      << Line("FEC delay mean", Fixed(r.fec_delay_ms.mean) + " ms")
      << Line("FEC delay p99", Fixed(r.fec_delay_ms.p99) + " ms")
      << Line("FEC delay max", Fixed(r.fec_delay_ms.max) + " ms")
      << Line("sender hold mean", Fixed(r.sender_hold_ms.mean) + " ms")
      << Line("sender hold p99", Fixed(r.sender_hold_ms.p99) + " ms")
      << Line("encode throughput", Fixed(r.encode_mb_s, 1) + " MB/s")
      << Line("decode throughput", Fixed(r.decode_mb_s, 1) + " MB/s");

    o << "\nWhat FEC bought: ";
    if (r.datagrams_lost == 0 && r.datagrams_corrupted == 0) {
        o << "the channel lost nothing, so FEC only cost " << Pct(r.overhead)
          << " more bytes on the wire";
        if (r.residual_frame_loss == 0) {
            o << " and every frame arrived";
        }
        o << ".\n";
    } else {
        o << "the channel lost " << Pct(r.channel_loss) << " of datagrams";
        if (r.datagrams_corrupted) {
            o << " and damaged " << r.datagrams_corrupted << " more";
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
        o << "; at least " << r.data_packets_rebuilt << " of " << r.data_packets_lost
          << " lost data packets were rebuilt (those seen in delivered frames), and frames came "
             "out "
          << Fixed(r.fec_delay_ms.mean, 1) << " ms after they were submitted on average ("
          << Fixed(r.fec_delay_ms.p99, 1) << " ms at the 99th percentile).\n";
    }
    if (r.sender_hold_ms.mean > 0) {
        o << "The sender sends a unit only once it is full, so the tail of a frame waited "
          << Fixed(r.sender_hold_ms.mean, 1)
          << " ms on average for later frames (--flush sends it at once, for more bytes).\n";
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
                     {"channel", c.channel.Describe()},
                     {"frames", r.frames_source}};
    j["stream"] = {{"seconds", r.stream_seconds},
                   {"frame_bytes", r.frame_bytes},
                   {"wire_bytes", r.wire_bytes}};
    j["frames"] = {{"sent", r.frames_sent},
                   {"delivered", r.frames_delivered},
                   {"corrupted", r.frames_corrupted},
                   {"dropped", r.frames_dropped},
                   {"unidentified", r.frames_unidentified}};
    j["datagrams"] = {{"sent", r.datagrams_sent},
                      {"lost", r.datagrams_lost},
                      {"duplicated", r.datagrams_duplicated},
                      {"damaged", r.datagrams_corrupted},
                      {"reordered", r.datagrams_reordered}};
    j["packets"] = {{"data_sent", r.data_packets_sent},
                    {"data_lost", r.data_packets_lost},
                    {"parity_sent", r.parity_packets_sent},
                    {"parity_lost", r.parity_packets_lost},
                    {"data_rebuilt", r.data_packets_rebuilt}};
    j["loss"] = {{"channel", r.channel_loss},
                 {"residual_frame", r.residual_frame_loss},
                 {"frame_without_fec", r.frame_loss_without_fec}};
    j["overhead"] = {{"bandwidth", r.overhead}, {"parity", r.parity_overhead}};
    j["delay"] = {{"fec_mean_ms", r.fec_delay_ms.mean},
                  {"fec_p99_ms", r.fec_delay_ms.p99},
                  {"fec_max_ms", r.fec_delay_ms.max},
                  {"ms_per_packet", r.ms_per_packet},
                  {"sender_hold_mean_ms", r.sender_hold_ms.mean},
                  {"sender_hold_p99_ms", r.sender_hold_ms.p99}};
    j["throughput"] = {{"encode_mb_s", r.encode_mb_s}, {"decode_mb_s", r.decode_mb_s}};
    return j;
}

std::vector<SweepPoint> RunSweep(const SimConfig& base, const SweepConfig& sweep,
                                 const ProgressFn& progress) {
    std::vector<SweepPoint> points;
    const double runs = static_cast<double>(sweep.codes.size() * sweep.losses.size());
    for (const auto& [k, m] : sweep.codes) {
        for (double loss : sweep.losses) {
            SimConfig c = base;
            c.k = k;
            c.m = m;
            c.channel = WithMeanLoss(base.channel, loss);
            const double done = static_cast<double>(points.size());
            ProgressFn inner;
            if (progress) {
                inner = [&](double f) { progress((done + f) / runs); };
            }
            SweepPoint p;
            p.k = k;
            p.m = m;
            p.target_loss = loss;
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
                        {"fec_delay_p99_ms", r.fec_delay_ms.p99},
                        {"frames_sent", r.frames_sent},
                        {"frames_delivered", r.frames_delivered}});
    }
    return nlohmann::json{{"sweep", rows}};
}

} // namespace wyv
