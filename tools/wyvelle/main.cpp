// wyvelle: which k and m a link needs (sim), and a real stream over UDP (send, recv).
#include "errors.h"
#include "progress.h"
#include "sim.h"
#include "svg.h"
#include "udp.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

namespace {

using namespace wyv;

std::vector<double> ParseLosses(const std::string& text) {
    std::vector<double> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        std::size_t used = 0;
        double v = 0;
        try {
            v = std::stod(item, &used);
        } catch (const std::exception&) {
            used = 0;
        }
        if (used == 0 || used != item.size() || !(v >= 0 && v <= 1)) {
            throw UserError("--sweep-loss: '" + item + "' is not a loss between 0 and 1", 2);
        }
        out.push_back(v);
    }
    if (out.empty()) {
        throw UserError("--sweep-loss lists no loss", 2);
    }
    return out;
}

std::vector<std::uint32_t> ParseLatencies(const std::string& text) {
    std::vector<std::uint32_t> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        const bool digits =
            !item.empty() && item.size() <= 6 && item.find_first_not_of("0123456789") == item.npos;
        const unsigned long v = digits ? std::stoul(item) : 0;
        if (!digits || v > kMaxLatencyMs) {
            throw UserError("--sweep-latency: '" + item + "' is not a bound in ms in 0.." +
                                std::to_string(kMaxLatencyMs) + " (0: none)",
                            2);
        }
        out.push_back(static_cast<std::uint32_t>(v));
    }
    if (out.empty() || text.back() == ',') {
        throw UserError("--sweep-latency lists no bound, or an empty one", 2);
    }
    return out;
}

std::vector<std::pair<int, int>> ParseCodes(const std::string& text) {
    std::vector<std::pair<int, int>> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        int k = 0, m = 0;
        char colon = 0, extra = 0;
        std::istringstream is(item);
        if (!(is >> k >> colon >> m) || colon != ':' || (is >> extra) || k < 1 || k > 32 || m < 1 ||
            m > 32) {
            throw UserError("--sweep-km: '" + item + "' is not k:m with k and m in 1..32", 2);
        }
        out.emplace_back(k, m);
    }
    if (out.empty()) {
        throw UserError("--sweep-km lists no k:m", 2);
    }
    return out;
}

void WriteText(const std::string& path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    out.flush();
    if (!out) {
        throw UserError("cannot write '" + path + "'");
    }
}

struct SimOptions {
    SimConfig config;
    std::string channel = "uniform";
    bool json = false;
    std::string json_out;
    bool sweep = false;
    std::string sweep_loss = "0,0.01,0.02,0.05,0.1,0.15,0.2,0.25,0.3";
    std::string sweep_km = "4:1,8:2,8:4,16:4";
    std::string sweep_latency;
    bool sweep_by_latency = false; // --sweep-latency given, even empty
    std::string svg = "wyvelle-sweep.svg";
    double target = 0.01;
    bool progress = true;
};

// The sweep's JSON or its table, once the plot is written.
void Finish(const SimOptions& o, const std::vector<SweepPoint>& points, const std::string& table) {
    nlohmann::json j = SweepJson(points);
    j["svg"] = o.svg;
    if (!o.json_out.empty()) {
        WriteText(o.json_out, j.dump(2) + "\n");
    }
    if (o.json) {
        std::cout << j.dump(2) << "\n";
    } else {
        std::cout << table << "plot written to " << o.svg << "\n";
    }
}

// Overhead against the delay it buys, a line per k:m through its bounds in the order of their
// delays; overheads span decades (a flushed block at a low rate costs several times its data),
// and so do delays (no bound against a few ms).
std::string LatencyPlot(const std::vector<SweepPoint>& points, const SweepConfig& sweep) {
    std::vector<PlotCurve> curves;
    double lowest = 0, highest = 0;
    for (std::size_t ci = 0; ci < sweep.codes.size(); ++ci) {
        std::vector<const SweepPoint*> row;
        for (std::size_t li = 0; li < sweep.latencies.size(); ++li) {
            row.push_back(&points[ci * sweep.latencies.size() + li]);
        }
        std::stable_sort(row.begin(), row.end(), [](const SweepPoint* a, const SweepPoint* b) {
            return a->result.fec_delay_ms.p99 < b->result.fec_delay_ms.p99;
        });
        PlotCurve c;
        c.label = "k:m " + std::to_string(sweep.codes[ci].first) + ":" +
                  std::to_string(sweep.codes[ci].second);
        for (const SweepPoint* p : row) {
            const double overhead = p->result.overhead;
            const std::pair<double, double> at(p->result.fec_delay_ms.p99, overhead);
            const std::string label =
                p->latency_ms ? std::to_string(p->latency_ms) + " ms" : std::string("no bound");
            // Bounds that never fire land on one point: one label names them all.
            const auto same = std::find(c.points.begin(), c.points.end(), at);
            if (same != c.points.end()) {
                c.point_labels[static_cast<std::size_t>(same - c.points.begin())] += ", " + label;
                c.point_labels.emplace_back();
            } else {
                c.point_labels.push_back(label);
            }
            c.points.push_back(at);
            if (overhead > 0) {
                lowest = lowest > 0 ? std::min(lowest, overhead) : overhead;
                highest = std::max(highest, overhead);
            }
        }
        curves.push_back(std::move(c));
    }
    PlotSpec plot;
    plot.title = "Bandwidth overhead against FEC delay, " +
                 (points.empty() ? std::string() : points.front().result.config.channel.Describe());
    plot.x_label = "FEC delay, 99th percentile";
    plot.y_label = "bandwidth overhead";
    plot.x_unit = AxisUnit::milliseconds;
    plot.x_log = true;
    plot.y_floor = std::pow(10.0, std::floor(std::log10(lowest > 0 ? lowest : 0.01)));
    plot.y_top = std::max(plot.y_floor * 10,
                          std::pow(10.0, std::ceil(std::log10(highest > 0 ? highest : 1.0))));
    plot.note = "points: latency bound";
    return RenderPlot(plot, curves);
}

int RunSimCommand(SimOptions& o) {
    ChannelConfig& ch = o.config.channel;
    if (o.channel == "none") {
        ch.model = LossModel::none;
    } else if (o.channel == "uniform") {
        ch.model = LossModel::uniform;
    } else if (o.channel == "ge" || o.channel == "gilbert") {
        ch.model = LossModel::gilbert;
    } else if (o.channel == "periodic") {
        ch.model = LossModel::periodic;
        if (ch.period < 1) {
            throw UserError("--channel periodic needs --period N (N >= 1)", 2);
        }
    }
    o.config.shape.seed = ch.seed;
    ProgressBar bar(o.progress);
    auto progress = [&](double f) { bar.Update(f); };

    if (!o.sweep) {
        const SimResult r = RunSim(o.config, progress);
        bar.Finish();
        if (!o.json_out.empty()) {
            WriteText(o.json_out, ReportJson(r).dump(2) + "\n");
        }
        std::cout << (o.json ? ReportJson(r).dump(2) + "\n" : FormatReport(r));
        return 0;
    }

    SweepConfig sweep;
    sweep.codes = ParseCodes(o.sweep_km);
    sweep.target = o.target;
    if (o.sweep_by_latency) {
        sweep.latencies = ParseLatencies(o.sweep_latency);
        const auto points = RunSweep(o.config, sweep, progress);
        bar.Finish();
        WriteText(o.svg, LatencyPlot(points, sweep));
        Finish(o, points, FormatLatencySweepTable(points));
        return 0;
    }
    sweep.losses = ParseLosses(o.sweep_loss);
    const auto points = RunSweep(o.config, sweep, progress);
    bar.Finish();

    std::vector<PlotCurve> curves;
    PlotCurve base;
    base.label = "without FEC";
    base.dashed = true;
    for (std::size_t li = 0; li < sweep.losses.size(); ++li) {
        const SimResult& r = points[li].result;
        base.points.emplace_back(r.channel_loss, r.frame_loss_without_fec);
    }
    curves.push_back(base);
    for (std::size_t ci = 0; ci < sweep.codes.size(); ++ci) {
        PlotCurve c;
        c.label = "k:m " + std::to_string(sweep.codes[ci].first) + ":" +
                  std::to_string(sweep.codes[ci].second);
        for (std::size_t li = 0; li < sweep.losses.size(); ++li) {
            const SimResult& r = points[ci * sweep.losses.size() + li].result;
            c.points.emplace_back(r.channel_loss, r.residual_frame_loss);
        }
        curves.push_back(c);
    }
    PlotSpec plot;
    plot.title = std::string("Residual frame loss, ") +
                 (ch.model == LossModel::gilbert ? "Gilbert-Elliott bursts" : "uniform loss");
    plot.x_label = "channel loss (datagrams lost)";
    plot.y_label = "frames lost after FEC";
    plot.note = "hollow: no frame lost";
    WriteText(o.svg, RenderPlot(plot, curves));
    Finish(o, points, FormatSweepTable(points, sweep));
    return 0;
}

int Main(int argc, char** argv) {
    CLI::App app{"wyvelle: packet-level FEC over a lossy datagram link.\n"
                 "  sim   simulate a stream through a lossy channel and report what FEC bought\n"
                 "  send  send a file or stdin as frames over UDP\n"
                 "  recv  receive frames over UDP and write them out in order",
                 "wyvelle"};
    app.require_subcommand(1);
    app.set_version_flag("--version", "wyvelle " WYVELLE_VERSION, "Print the version and exit");

    SimOptions so;
    CLI::App* sim = app.add_subcommand("sim", "simulate encoder, channel and decoder");
    sim->add_option("-k,--k", so.config.k, "data packets per block")
        ->check(CLI::Range(1, 32))
        ->capture_default_str();
    sim->add_option("-m,--m", so.config.m, "parity packets per block")
        ->check(CLI::Range(1, 32))
        ->capture_default_str();
    sim->add_option("--seed", so.config.channel.seed, "seed of every random choice")
        ->capture_default_str();
    sim->add_option("--duration", so.config.duration_s, "seconds of stream")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    sim->add_option("--frames", so.config.frame_count, "number of frames (instead of --duration)")
        ->check(CLI::PositiveNumber);
    sim->add_option("--fps", so.config.shape.fps, "frames per second")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    sim->add_option("--bitrate", so.config.shape.bitrate_kbps, "stream rate in kbit/s")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    sim->add_option("--gop", so.config.shape.gop, "a keyframe every N frames")
        ->check(CLI::Range(1, 100000))
        ->capture_default_str();
    sim->add_option("--keyframe-ratio", so.config.shape.keyframe_ratio,
                    "keyframe size / other frame size")
        ->check(CLI::Range(1.0, 1000.0))
        ->capture_default_str();
    sim->add_option("--jitter", so.config.shape.jitter, "frame sizes vary by up to this fraction")
        ->check(CLI::Range(0.0, 0.99))
        ->capture_default_str();
    sim->add_flag("--flush", so.config.flush_each_frame,
                  "send each frame's last unit at once (less delay, more bytes)");
    CLI::Option* latency =
        sim->add_option("--latency-ms", so.config.latency_ms,
                        "latency bound in ms (0: none): what the sender holds leaves within it, "
                        "and the receiver gives up what it misses a millisecond later")
            ->check(CLI::Range(0u, kMaxLatencyMs))
            ->capture_default_str();
    std::uint32_t receiver_latency = 0;
    CLI::Option* receiver_latency_opt =
        sim->add_option("--receiver-latency-ms", receiver_latency,
                        "the receiver's own bound in ms, 0 for none (default: --latency-ms plus 1, "
                        "so that parity flushed at the sender's deadline still counts)")
            ->check(CLI::Range(0u, kMaxLatencyMs));
    sim->add_flag("--full-blocks", so.config.full_blocks,
                  "blocks closed early send their filler units, as receivers without the "
                  "short-block count need, instead of leaving them out");
    sim->add_option("--trace", so.config.trace_path,
                    "frame sizes from a file, one size in bytes per line");
    sim->add_option("--channel", so.channel, "loss model")
        ->check(CLI::IsMember({"none", "uniform", "ge", "gilbert", "periodic"}))
        ->capture_default_str();
    sim->add_option("--loss", so.config.channel.loss, "uniform loss probability")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    sim->add_option("--ge-p", so.config.channel.ge_p, "Gilbert-Elliott: chance good -> bad")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    sim->add_option("--ge-r", so.config.channel.ge_r, "Gilbert-Elliott: chance bad -> good")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    sim->add_option("--ge-bad-loss", so.config.channel.ge_bad_loss, "loss in the bad state")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    sim->add_option("--ge-good-loss", so.config.channel.ge_good_loss, "loss in the good state")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    sim->add_option("--period", so.config.channel.period, "periodic: lose one datagram in every N")
        ->check(CLI::Range(1, 1000000));
    sim->add_option("--reorder", so.config.channel.reorder,
                    "hold each datagram back by up to N slots")
        ->check(CLI::Range(0, 10000))
        ->capture_default_str();
    sim->add_option("--dup", so.config.channel.duplicate, "chance that a datagram arrives twice")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    sim->add_option("--corrupt", so.config.channel.corrupt,
                    "chance that a datagram's payload is damaged")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    sim->add_flag("--json", so.json, "write the report as JSON on stdout");
    sim->add_option("--json-out", so.json_out, "also write the JSON report to this file");
    CLI::Option* sweep = sim->add_flag(
        "--sweep", so.sweep, "run a grid of losses and k:m choices, write table and SVG plot");
    CLI::Option* sweep_loss =
        sim->add_option("--sweep-loss", so.sweep_loss, "channel losses of the sweep")
            ->capture_default_str();
    CLI::Option* sweep_latency =
        sim->add_option("--sweep-latency", so.sweep_latency,
                        "sweep latency bounds in ms instead of losses (0: none), at the channel's "
                        "loss: the plot is overhead against p99 delay")
            ->needs(sweep)
            ->excludes(latency)
            ->excludes(sweep_loss);
    sim->add_option("--sweep-km", so.sweep_km, "k:m choices of the sweep")->capture_default_str();
    sim->add_option("--target", so.target,
                    "sweep: residual frame loss a recommended k:m keeps within")
        ->check(CLI::Range(0.0, 1.0))
        ->capture_default_str();
    sim->add_option("--svg", so.svg, "where the sweep's plot goes")->capture_default_str();
    bool no_progress = false;
    sim->add_flag("--no-progress", no_progress, "never show the progress bar");

    SendConfig sc;
    CLI::App* send = app.add_subcommand("send", "send a file or stdin over UDP");
    send->add_option("target", sc.target, "HOST:PORT")->required();
    send->add_option("-i,--input", sc.input, "file to send (default stdin)");
    send->add_option("-k,--k", sc.k, "data packets per block")
        ->check(CLI::Range(1, 32))
        ->capture_default_str();
    send->add_option("-m,--m", sc.m, "parity packets per block")
        ->check(CLI::Range(1, 32))
        ->capture_default_str();
    send->add_option("--frame-size", sc.frame_size, "bytes per frame")
        ->check(CLI::Range(17, 63388))
        ->capture_default_str();
    send->add_option("--rate", sc.rate_mbps, "pace the wire at this many Mbit/s (0: no pacing)")
        ->check(CLI::NonNegativeNumber)
        ->capture_default_str();
    send->add_option("--drop", sc.drop, "throw away this share of datagrams, to test recovery")
        ->check(CLI::Range(0.0, 0.99))
        ->capture_default_str();
    send->add_option("--seed", sc.seed, "seed of --drop")->capture_default_str();
    send->add_option("--stats-json", sc.stats_json, "write the statistics as JSON to this file");

    RecvConfig rc;
    CLI::App* recv = app.add_subcommand("recv", "receive over UDP and write the frames in order");
    recv->add_option("port", rc.port, "UDP port (0: any free port)")
        ->required()
        ->check(CLI::Range(0, 65535));
    recv->add_option("--bind", rc.bind, "local address to listen on")->capture_default_str();
    recv->add_option("-o,--output", rc.output, "file to write (default stdout)");
    recv->add_option("--idle-timeout", rc.idle_timeout_s,
                     "stop after this many seconds without a datagram")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    recv->add_option("--stats-json", rc.stats_json, "write the statistics as JSON to this file");
    recv->add_option("--port-file", rc.port_file, "write the bound port number to this file");

    if (argc < 2) {
        std::fprintf(stderr, "wyvelle: say what to do: sim, send or recv (see wyvelle --help)\n");
        return 2;
    }
    const std::string command = argv[1];
    if (command != "sim" && command != "send" && command != "recv" && command[0] != '-') {
        std::fprintf(stderr,
                     "wyvelle: unknown command '%s'; say sim, send or recv (see wyvelle --help)\n",
                     command.c_str());
        return 2;
    }
    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
        return 0;
    } catch (const CLI::CallForAllHelp&) {
        std::cout << app.help("", CLI::AppFormatMode::All);
        return 0;
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << "\n";
        return 0;
    } catch (const CLI::ParseError& e) {
        // Help asked of a subcommand comes through here too.
        if (e.get_exit_code() == 0) {
            for (CLI::App* sub : {sim, send, recv}) {
                if (sub->parsed()) {
                    std::cout << sub->help();
                    return 0;
                }
            }
            std::cout << app.help();
            return 0;
        }
        std::string what = e.what();
        for (char& c : what) {
            if (c == '\n') {
                c = ' ';
            }
        }
        std::fprintf(stderr, "wyvelle: %s\n", what.c_str());
        return 2;
    }
    so.progress = !no_progress;
    so.sweep_by_latency = sweep_latency->count() > 0;
    if (receiver_latency_opt->count() > 0) {
        so.config.receiver_latency_ms = receiver_latency;
    }
    if (sim->parsed()) {
        return RunSimCommand(so);
    }
    if (send->parsed()) {
        return RunSend(sc);
    }
    return RunRecv(rc);
}

} // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return Main(argc, argv);
    } catch (const wyv::UserError& e) {
        std::fprintf(stderr, "wyvelle: %s\n", e.what());
        return e.ExitCode();
    } catch (const std::bad_alloc&) {
        std::fprintf(stderr, "wyvelle: out of memory\n");
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "wyvelle: %s\n", e.what());
        return 1;
    } catch (...) {
        std::fprintf(stderr, "wyvelle: unexpected failure\n");
        return 1;
    }
}
