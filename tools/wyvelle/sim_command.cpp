// wyvelle sim: its options, and the single run or the sweep they ask for.
#include "commands.h"
#include "errors.h"
#include "files.h"
#include "link_stats.h"
#include "options.h"
#include "progress.h"
#include "report.h"
#include "sim.h"
#include "sweep.h"
#include "wire.h"

#include <iostream>
#include <memory>
#include <sstream>

namespace wyv {
namespace {

// Splits the list at commas and checks each piece against 0..1 before converting it, so "0.1,2" is
// refused by name instead of running a grid with an impossible loss. Values keep the order given,
// and repeated ones stay. A single trailing comma passes, because getline finds nothing after it:
// "0.1,0.2," gives two losses.
std::vector<double> ParseLosses(const std::string& text) {
    std::vector<double> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (const std::string error = ValueError(item, false, 0, 1); !error.empty()) {
            throw UserError("--sweep-loss: " + error + " (a loss)", 2);
        }
        out.push_back(std::stod(item));
    }
    // Any non-empty text gives at least one item, so this is reached only for an empty
    // --sweep-loss.
    if (out.empty()) {
        throw UserError("--sweep-loss lists no loss", 2);
    }
    return out;
}

// Works like ParseLosses but for whole milliseconds up to kMaxLatencyMs, and is stricter about the
// end of the list. 0 is a legal entry and means a point without a bound.
std::vector<std::uint32_t> ParseLatencies(const std::string& text) {
    std::vector<std::uint32_t> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        if (const std::string error = ValueError(item, true, 0, kMaxLatencyMs); !error.empty()) {
            throw UserError("--sweep-latency: " + error + " (a bound in ms, 0: none)", 2);
        }
        out.push_back(static_cast<std::uint32_t>(std::stoul(item)));
    }
    // getline drops an empty piece after the last comma, so "20,40," would parse as two bounds;
    // looking at the last character refuses it. The out.empty() test must come first: it is true
    // for an empty text, on which back() may not be called.
    if (out.empty() || text.back() == ',') {
        throw UserError("--sweep-latency lists no bound, or an empty one", 2);
    }
    return out;
}

// Reads pairs such as "4:1,8:2" into (4,1), (8,2), in the order given. RunSweepCommand calls it
// before any simulation starts, so a malformed pair costs no run.
std::vector<std::pair<int, int>> ParseCodes(const std::string& text) {
    std::vector<std::pair<int, int>> out;
    std::stringstream ss(text);
    std::string item;
    while (std::getline(ss, item, ',')) {
        int k = 0, m = 0;
        char colon = 0, extra = 0;
        std::istringstream is(item);
        // The stream must yield a number, a colon and a number, and then nothing: "8/2" fails on
        // the separator, while "8:2.5" reads m as 2 and is refused because extra picks up the dot.
        // A number too large for int fails the read itself. Spaces are skipped, so "8 : 2" passes.
        if (!(is >> k >> colon >> m) || colon != ':' || (is >> extra) || k < 1 || k > kMaxCode ||
            m < 1 || m > kMaxCode) {
            throw UserError("--sweep-km: '" + item + "' is not k:m with k and m in 1.." +
                                std::to_string(kMaxCode),
                            2);
        }
        out.emplace_back(k, m);
    }
    if (out.empty()) {
        throw UserError("--sweep-km lists no k:m", 2);
    }
    return out;
}

// What the command line fills in. CLI11 writes through references into this object while parsing,
// so it has to stay at one address until then. Some values land here rather than in config because
// they need translating or are only valid when given; Settle carries them over, and config is not
// ready to run before that.
struct SimOptions {
    SimConfig config;
    std::string channel = "uniform";
    std::string fit;
    // This and the other option pointers belong to the CLI::App. They are kept for count(), which
    // tells an option the user typed from one left at its default, even when both have the same
    // value.
    CLI::Option* channel_option = nullptr;
    bool json = false;
    std::string json_out;
    bool sweep = false;
    std::string sweep_loss = "0,0.01,0.02,0.05,0.1,0.15,0.2,0.25,0.3";
    std::string sweep_km = "4:1,8:2,8:4,16:4";
    std::string sweep_latency;
    std::string svg = "wyvelle-sweep.svg";
    double target = 0.01;
    bool no_progress = false;
    // A plain number cannot say "not given", and 0 already means no bound. Settle therefore copies
    // it into the optional in config only when its option was used.
    std::uint32_t receiver_latency = 0;
    bool no_stream_header = false;
    bool no_trim = false;
    // Takes the place of shape.fps when --rate is given; otherwise it is not read.
    double rate = 0;
    CLI::Option* rate_option = nullptr;
    CLI::Option* receiver_latency_option = nullptr;
    CLI::Option* sweep_latency_option = nullptr;
    // The parameters of one loss model each, which make no sense with another.
    CLI::Option* loss_option = nullptr;
    std::vector<CLI::Option*> ge_options; // --ge-p first: the one a loss sweep moves
    CLI::Option* period_option = nullptr;
};

// The default shown in the help is taken from the bound variable at the time of registration, so
// the values set in SimConfig and SimOptions are the ones the user sees.
void AddStreamOptions(CLI::App* sim, SimOptions& o) {
    AddCodeOptions(sim, o.config.k, o.config.m);
    sim->add_option("--seed", o.config.channel.seed, "seed of every random choice")
        ->check(Seed())
        ->capture_default_str();
    sim->add_option("--duration", o.config.duration_s, "seconds of stream")
        ->check(Positive())
        ->capture_default_str();
    sim->add_option("--frames", o.config.frame_count, "number of frames (instead of --duration)")
        ->check(WholeIn(1, kMaxFrames));
    CLI::Option* fps = sim->add_option("--fps", o.config.shape.fps, "frames per second")
                           ->check(Positive())
                           ->capture_default_str();
    CLI::Option* bitrate =
        sim->add_option("--bitrate", o.config.shape.bitrate_kbps, "stream rate in kbit/s")
            ->check(Positive())
            ->capture_default_str();
    CLI::Option* gop = sim->add_option("--gop", o.config.shape.gop, "a keyframe every N frames")
                           ->check(WholeIn(1, 100000))
                           ->capture_default_str();
    CLI::Option* ratio = sim->add_option("--keyframe-ratio", o.config.shape.keyframe_ratio,
                                         "keyframe size / other frame size")
                             ->check(NumberIn(1, 1000))
                             ->capture_default_str();
    CLI::Option* jitter = sim->add_option("--jitter", o.config.shape.jitter,
                                          "frame sizes vary by up to this fraction")
                              ->check(NumberIn(0, 0.99))
                              ->capture_default_str();
    CLI::Option* trace = AddFileOption(sim, "--trace", o.config.trace_path,
                                       "frame sizes from a file, one size in bytes per line");
    // Message-like traffic: fixed-size frames at a fixed rate, instead of the video shape.
    CLI::Option* size =
        sim->add_option("--frame-size", o.config.shape.frame_size,
                        "every frame this many bytes (messages, telemetry) instead of the video "
                        "shape; at --rate frames a second")
            ->check(WholeIn(static_cast<double>(kMinSimFrame), static_cast<double>(kMaxFrame)))
            ->excludes(bitrate)
            ->excludes(gop)
            ->excludes(ratio)
            ->excludes(jitter)
            ->excludes(trace);
    // --rate ends up in the same field as --fps, so the two exclude each other. --frame-size does
    // not exclude --fps: with no --rate, messages go out at the --fps rate.
    o.rate_option =
        sim->add_option("--rate", o.rate, "messages a second, with --frame-size (default: --fps)")
            ->check(Positive())
            ->needs(size)
            ->excludes(fps);
    sim->add_flag("--flush", o.config.flush_each_frame,
                  "send each frame's last unit at once (less delay, more bytes)");
}

// Returns --latency-ms, which a latency sweep excludes.
CLI::Option* AddLatencyOptions(CLI::App* sim, SimOptions& o) {
    CLI::Option* latency =
        sim->add_option("--latency-ms", o.config.latency_ms,
                        "latency bound in ms (0: none): what the sender holds leaves within it, "
                        "and the receiver gives up what it misses a millisecond later")
            ->check(WholeIn(0, kMaxLatencyMs))
            ->capture_default_str();
    // No default is printed, as it depends on the sender's bound: --latency-ms 40 alone gives the
    // receiver 41, and no sender bound gives it none. An explicit 0 with --latency-ms 40 leaves
    // the receiver unbounded while the sender keeps its 40.
    o.receiver_latency_option =
        sim->add_option("--receiver-latency-ms", o.receiver_latency,
                        "the receiver's own bound in ms, 0 for none (default: --latency-ms plus 1, "
                        "so that parity flushed at the sender's deadline still counts)")
            ->check(WholeIn(0, kMaxLatencyMs));
    sim->add_flag("--full-blocks", o.config.full_blocks,
                  "blocks closed early send their filler units, as receivers without the "
                  "short-block count need, instead of leaving them out");
    return latency;
}

void AddChannelOptions(CLI::App* sim, SimOptions& o) {
    ChannelConfig& ch = o.config.channel;
    // The names allowed here must match those ModelNamed knows, since it takes any other name for
    // uniform. "ge" and "gilbert" select the same model.
    o.channel_option = sim->add_option("--channel", o.channel, "loss model")
                           ->check(CLI::IsMember({"none", "uniform", "ge", "gilbert", "periodic"}))
                           ->capture_default_str();
    AddFileOption(sim, "--fit", o.fit,
                  "the channel is the Gilbert-Elliott model fitted to a receiver's statistics "
                  "(the JSON of decode --stats-json, recv --stats-json or sim --json), instead of "
                  "--channel");
    o.loss_option = sim->add_option("--loss", ch.loss, "uniform loss probability")
                        ->check(NumberIn(0, 1))
                        ->capture_default_str();
    // The order matters: CheckChannel takes the front element as the option that a sweep over
    // losses sets itself.
    o.ge_options = {
        sim->add_option("--ge-p", ch.ge_p, "Gilbert-Elliott: chance good -> bad")
            ->check(NumberIn(0, 1))
            ->capture_default_str(),
        sim->add_option("--ge-r", ch.ge_r, "Gilbert-Elliott: chance bad -> good (above 0)")
            ->check(NumberIn(0, 1))
            ->capture_default_str(),
        sim->add_option("--ge-bad-loss", ch.ge_bad_loss, "loss in the bad state")
            ->check(NumberIn(0, 1))
            ->capture_default_str(),
        sim->add_option("--ge-good-loss", ch.ge_good_loss, "loss in the good state")
            ->check(NumberIn(0, 1))
            ->capture_default_str(),
    };
    // Has no default in the help; CheckChannel demands a value of at least 1 once the periodic
    // model is chosen.
    o.period_option =
        sim->add_option("--period", ch.period, "periodic: lose one datagram in every N")
            ->check(WholeIn(1, 1000000));
    sim->add_option("--reorder", ch.reorder, "hold each datagram back by up to N slots")
        ->check(WholeIn(0, 10000))
        ->capture_default_str();
    sim->add_option("--dup", ch.duplicate, "chance that a datagram arrives twice")
        ->check(NumberIn(0, 1))
        ->capture_default_str();
    sim->add_option("--corrupt", ch.corrupt, "chance that a datagram's payload is damaged")
        ->check(NumberIn(0, 1))
        ->capture_default_str();
    sim->add_option("--trailer", o.config.trailer,
                    "what ends every datagram: none, crc (a checksum: damaged datagrams become "
                    "losses) or mac (a keyed MAC: forged ones do too)")
        ->check(CLI::IsMember({"none", "crc", "mac"}))
        ->capture_default_str();
    sim->add_flag("--no-stream-header", o.no_stream_header,
                  "leave out the stream header, as between peers without it: the receiver then "
                  "infers restarts and believes no short-block count before it gives the block "
                  "up; packets then travel whole");
    sim->add_flag("--no-trim", o.no_trim,
                  "send every packet whole, zero padding included, as to peers that cannot pad "
                  "packets cut short again");
    sim->add_flag("--all-parity", o.config.all_parity,
                  "blocks closed early send all m parity packets instead of m * (data packets) "
                  "/ k, rounded up");
}

void AddOutputOptions(CLI::App* sim, SimOptions& o) {
    sim->add_flag("--json", o.json, "write the report as JSON on stdout");
    AddFileOption(sim, "--json-out", o.json_out, "also write the JSON report to this file");
    sim->add_flag("--no-progress", o.no_progress, "never show the progress bar");
}

// Takes the --latency-ms option so that --sweep-latency can exclude it: the sweep supplies the
// sender's bound for its points. It must therefore run after AddLatencyOptions.
void AddSweepOptions(CLI::App* sim, SimOptions& o, CLI::Option* latency) {
    CLI::Option* sweep = sim->add_flag(
        "--sweep", o.sweep, "run a grid of losses and k:m choices, write table and SVG plot");
    CLI::Option* sweep_loss =
        sim->add_option("--sweep-loss", o.sweep_loss, "channel losses of the sweep")
            ->needs(sweep)
            ->capture_default_str();
    // Exclusion looks at options actually typed, so the default list in --sweep-loss does not
    // clash with this one.
    o.sweep_latency_option =
        sim->add_option("--sweep-latency", o.sweep_latency,
                        "sweep latency bounds in ms instead of losses (0: none), at the channel's "
                        "loss: the plot is overhead against p99 delay")
            ->needs(sweep)
            ->excludes(latency)
            ->excludes(sweep_loss);
    sim->add_option("--sweep-km", o.sweep_km, "k:m choices of the sweep")
        ->needs(sweep)
        ->capture_default_str();
    sim->add_option("--target", o.target,
                    "sweep: residual frame loss a recommended k:m keeps within")
        ->check(NumberIn(0, 1))
        ->needs(sweep)
        ->capture_default_str();
    AddFileOption(sim, "--svg", o.svg, "where the sweep's plot goes")
        ->needs(sweep)
        ->capture_default_str();
}

// The sweep's JSON or its table, once the plot is written.
void Finish(const SimOptions& o, const std::vector<SweepPoint>& points, const SweepConfig& sweep,
            const std::vector<BoundChoice>& choices, const std::string& table) {
    // The JSON is built from the settled config and the points in any case, since --json-out
    // writes it to a file whether stdout gets the JSON or the table. With --json, stdout carries
    // nothing but the JSON from here.
    nlohmann::json j = SweepJson(o.config, points, sweep, choices);
    j["svg"] = o.svg;
    if (!o.json_out.empty()) {
        WriteTextFile(o.json_out, j.dump(2) + "\n");
    }
    if (o.json) {
        std::cout << j.dump(2) << "\n";
    } else {
        std::cout << table << "plot written to " << o.svg << "\n";
    }
}

// The last line falls back to uniform for any unknown name; the IsMember check on --channel keeps
// such names from getting this far.
LossModel ModelNamed(const std::string& name) {
    if (name == "none") {
        return LossModel::none;
    }
    if (name == "ge" || name == "gilbert") {
        return LossModel::gilbert;
    }
    return name == "periodic" ? LossModel::periodic : LossModel::uniform;
}

// A parameter of one loss model given with another is a mistake, not something to ignore.
void RequireModel(const std::vector<CLI::Option*>& given, bool applies, const char* channel) {
    // Goes by whether the option was typed, not by its value: --channel ge --loss 0.05 is refused
    // even if 0.05 happened to be the default.
    for (const CLI::Option* option : given) {
        if (option->count() > 0 && !applies) {
            throw UserError(option->get_name() + " applies to --channel " + channel + " only", 2);
        }
    }
}

// Refuses combinations that the option parser's own needs and excludes do not cover. It reads
// ch.model, so Settle must have translated the channel name first, and it runs before a fitted
// model is copied in, so it judges only what was typed.
void CheckChannel(const SimOptions& o) {
    const ChannelConfig& ch = o.config.channel;
    if (!o.fit.empty()) {
        // --channel counts as a conflict too, even when it names the Gilbert-Elliott model: with
        // --fit, the file alone decides the model and its parameters.
        std::vector<CLI::Option*> model_options = {o.channel_option, o.loss_option,
                                                   o.period_option};
        model_options.insert(model_options.end(), o.ge_options.begin(), o.ge_options.end());
        for (const CLI::Option* option : model_options) {
            if (option->count() > 0) {
                throw UserError(option->get_name() + " and --fit both set the channel's loss", 2);
            }
        }
    }
    RequireModel({o.loss_option}, ch.model == LossModel::uniform, "uniform");
    RequireModel(o.ge_options, ch.model == LossModel::gilbert, "ge");
    RequireModel({o.period_option}, ch.model == LossModel::periodic, "periodic");
    if (ch.model == LossModel::periodic && ch.period < 1) {
        throw UserError("--channel periodic needs --period N (N >= 1)", 2);
    }
    if (const std::string error = ch.model == LossModel::gilbert ? GilbertError(ch) : "";
        !error.empty()) {
        throw UserError(error, 2);
    }
    // A sweep over losses sets the model's free parameter itself.
    const bool loss_sweep = o.sweep && o.sweep_latency_option->count() == 0;
    // The one parameter a loss sweep would overwrite. With the uniform model, --sweep --loss 0.05
    // is refused, while --sweep --sweep-latency 20,40 --loss 0.05 passes, because a sweep over
    // bounds keeps the channel's loss as set.
    const CLI::Option* swept = ch.model == LossModel::gilbert    ? o.ge_options.front()
                               : ch.model == LossModel::periodic ? o.period_option
                                                                 : o.loss_option;
    if (loss_sweep && swept->count() > 0) {
        throw UserError(swept->get_name() + " is set by the sweep over losses; list them with "
                                            "--sweep-loss",
                        2);
    }
}

// What the options leave to be settled once all of them are known.
void Settle(SimOptions& o) {
    // Left unset, the optional makes ReceiverLatency derive the bound from the sender's.
    if (o.receiver_latency_option->count() > 0) {
        o.config.receiver_latency_ms = o.receiver_latency;
    }
    o.config.stream_header = !o.no_stream_header;
    o.config.trim_packets = !o.no_trim;
    if (o.rate_option->count() > 0) {
        o.config.shape.fps = o.rate;
    }
    // The model has to be in place before CheckChannel, which compares the typed options with it.
    o.config.channel.model = ModelNamed(o.channel);
    CheckChannel(o);
    // Comes after the check, so the file is not read when the options already contradict each
    // other. Only the loss model's fields are copied, not the whole ChannelConfig: the seed,
    // reordering, duplication and corruption given on the command line must survive.
    if (!o.fit.empty()) {
        const ChannelConfig fitted = FittedChannel(o.fit);
        ChannelConfig& ch = o.config.channel;
        ch.model = fitted.model;
        ch.ge_p = fitted.ge_p;
        ch.ge_r = fitted.ge_r;
        ch.ge_bad_loss = fitted.ge_bad_loss;
        ch.ge_good_loss = fitted.ge_good_loss;
        ch.fitted_from = fitted.fitted_from;
    }
    // One --seed drives both the frame sizes and the channel, so repeating it repeats both.
    o.config.shape.seed = o.config.channel.seed;
}

// Runs the settled config once. The bar is finished before anything is printed, and the JSON file
// is written before stdout, so a failure to write it leaves no report behind on stdout.
int RunOnce(const SimOptions& o, ProgressBar& bar) {
    const SimResult r = RunSim(o.config, [&](double f) { bar.Update(f); });
    bar.Finish();
    if (!o.json_out.empty()) {
        WriteTextFile(o.json_out, ReportJson(r).dump(2) + "\n");
    }
    std::cout << (o.json ? ReportJson(r).dump(2) + "\n" : FormatReport(r));
    return 0;
}

// Parses the lists first, runs the grid, then writes the plot and the report. Exactly one of
// sweep.latencies and sweep.losses is filled, and by_bound picks the matching plot and table
// further down.
int RunSweepCommand(const SimOptions& o, ProgressBar& bar) {
    SweepConfig sweep;
    sweep.codes = ParseCodes(o.sweep_km);
    sweep.target = o.target;
    // --sweep-latency given, even empty, sweeps bounds instead of losses.
    const bool by_bound = o.sweep_latency_option->count() > 0;
    if (by_bound) {
        sweep.latencies = ParseLatencies(o.sweep_latency);
    } else {
        sweep.losses = ParseLosses(o.sweep_loss);
    }
    // A latency sweep asks the library for a code at every bound, and runs it when it is not
    // in the list: a tenth of the bar for that.
    const double grid_share = by_bound ? 0.9 : 1.0;
    const auto points = RunSweep(o.config, sweep, [&](double f) { bar.Update(grid_share * f); });
    std::vector<BoundChoice> choices;
    if (by_bound) {
        // Continues the bar where the grid stopped: halfway through the grid shows 0.9 * 0.5 =
        // 0.45, halfway through this step 0.9 + 0.1 * 0.5 = 0.95. In a loss sweep, choices stays
        // empty and the grid fills the whole bar.
        choices = ChooseByBound(o.config, points, sweep,
                                [&](double f) { bar.Update(grid_share + (1 - grid_share) * f); });
    }
    bar.Finish();
    // Must precede Finish, whose closing line tells the user that the plot has been written.
    WriteTextFile(o.svg, by_bound ? LatencyPlot(points, sweep, choices) : LossPlot(points, sweep));
    Finish(o, points, sweep, choices,
           by_bound ? FormatLatencySweepTable(points) + FormatBoundChoices(choices, sweep)
                    : FormatSweepTable(points, sweep));
    return 0;
}

// Settle comes before the bar is created, so settings it refuses end the command with an error and
// no bar.
int RunSimCommand(SimOptions& o) {
    Settle(o);
    ProgressBar bar(!o.no_progress);
    return o.sweep ? RunSweepCommand(o, bar) : RunOnce(o, bar);
}

} // namespace

// Registers the options now and returns the action to run after parsing. The options are held by
// shared_ptr because CLI11 keeps references into them after this function returns; the copy
// captured by the lambda keeps them alive, so it must outlast the parse. Capturing a reference to
// the local pointer instead would leave it dangling.
Command AddSimCommand(CLI::App& parent) {
    auto o = std::make_shared<SimOptions>();
    CLI::App* sim = parent.add_subcommand("sim", "simulate encoder, channel and decoder");
    AddStreamOptions(sim, *o);
    CLI::Option* latency = AddLatencyOptions(sim, *o);
    AddChannelOptions(sim, *o);
    AddOutputOptions(sim, *o);
    AddSweepOptions(sim, *o, latency);
    return {sim, [o] { return RunSimCommand(*o); }};
}

} // namespace wyv
