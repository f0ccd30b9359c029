/*
 * Runs the simulator over a grid of k:m codes against either channel losses or latency bounds, and
 * turns the results into text tables, JSON and SVG plots. A non-empty sweep.latencies selects the
 * sweep over bounds. RunSweep lays its points out code by code, with the losses or bounds inside;
 * functions that look a run up compute ci * (number of losses or bounds) + li, so points and
 * SweepConfig must belong to the same sweep. After a sweep over bounds, ChooseByBound adds the
 * library's pick and a recommendation for each, which FormatBoundChoices, SweepJson and
 * LatencyPlot then read.
 */
#include "sweep.h"

#include "format.h"
#include "recommend.h"
#include "report.h"
#include "svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace wyv {

// Simulates each code at each loss or bound, the code being the outer loop: with 2 codes and 3
// losses, points[4] is the second code at the second loss. Each run starts from a fresh copy of
// base, so nothing set for one point carries over to the next. With neither losses nor bounds the
// result is empty.
std::vector<SweepPoint> RunSweep(const SimConfig& base, const SweepConfig& sweep,
                                 const ProgressFn& progress) {
    // One bound is enough to switch modes; sweep.losses is then not read.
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
                // The channel stays as base has it, so its own mean is recorded as the target of
                // each point.
                p.target_loss = base.channel.MeanLoss();
                p.latency_ms = c.latency_ms = sweep.latencies[i];
            } else {
                // Within one code only the channel changes here; c keeps the bound it copied from
                // base, and the point records it for the output.
                p.target_loss = sweep.losses[i];
                p.latency_ms = base.latency_ms;
                c.channel = WithMeanLoss(base.channel, sweep.losses[i]);
            }
            const double done = static_cast<double>(points.size());
            ProgressFn inner;
            if (progress) {
                // Takes f as the share of the current run that is done: with 6 runs, 4 of them
                // finished and f at 0.5, the caller sees 4.5 / 6 = 0.75. The lambda refers to
                // locals of this iteration, so it must not be called after they are gone. When
                // progress is empty, inner stays empty too, so the lambda never calls an empty
                // function.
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

namespace {

// The overhead the library's chooser may spend: its own default, as much parity as data.
constexpr double kChooserMaxOverhead = 1.0;

// What the library's chooser is told of the stream: the run's data packets a second and pack
// units a frame, and what its wire costs besides the parity (headers, trailer, units closed
// early), with the sweep's target and the bound.
FecCodeLimits LimitsOf(const SimResult& run, double target, std::uint32_t bound) {
    const double data = static_cast<double>(run.encoder.qwDataPackets);
    FecCodeLimits l{};
    l.dwSize = sizeof l;
    l.dwLatencyMs = bound;
    l.dTarget = target;
    l.dMaxOverhead = kChooserMaxOverhead;
    // Overheads multiply: 1 + total = (1 + base) * (1 + parity), solved here for base. An overhead
    // of 0.32 with a parity overhead of 0.20 gives 1.32 / 1.2 - 1 = 0.10. The result is held at 0
    // from below.
    l.dBaseOverhead = std::max(0.0, (1 + run.overhead) / (1 + run.parity_overhead) - 1);
    // A run without frames or data counts as one unit a frame, and one without duration as a rate
    // of 0, so neither quotient divides by zero.
    l.dUnitsPerFrame =
        run.frames_sent > 0 && data > 0 ? data / static_cast<double>(run.frames_sent) : 1.0;
    l.dPacketsPerSecond = run.stream_seconds > 0 ? data / run.stream_seconds : 0.0;
    l.nMaxDataNum = kMaxCode;
    l.nMaxDepth = kSweepDepth;
    return l;
}

// These strings are the values of "kind" in the JSON, so changing one changes the report's format.
// The switch has no default, which lets a compiler warn when a kind is added; none_meets leaves it
// for the last return.
const char* KindName(Recommendation::Kind kind) {
    switch (kind) {
    case Recommendation::Kind::code:
        return "code";
    case Recommendation::Kind::no_fec_needed:
        return "no_fec_needed";
    case Recommendation::Kind::none_meets:
        break;
    }
    return "none";
}

} // namespace

// For each bound, asks the library for a code, finds or makes a run of that code, and lets
// Recommend pick among all the runs at that bound. Needs the points RunSweep made from the same
// sweep, with at least one code in it; without bounds it returns nothing.
std::vector<BoundChoice> ChooseByBound(const SimConfig& base, const std::vector<SweepPoint>& points,
                                       const SweepConfig& sweep, const ProgressFn& progress) {
    const std::size_t bounds = sweep.latencies.size();
    std::vector<BoundChoice> out;
    for (std::size_t li = 0; li < bounds; ++li) {
        BoundChoice b;
        b.latency_ms = sweep.latencies[li];
        // The first listed code's run supplies the link, the stream's figures and the frame loss
        // without FEC for the whole bound, so reordering sweep.codes can change what the library
        // is told.
        const SimResult& first = points[li].result;
        std::vector<CodeOutcome> outcomes;
        // Runs parallel to outcomes: runs[i] is the full result behind outcomes[i], so the two
        // must grow together.
        std::vector<const SimResult*> runs;
        for (std::size_t ci = 0; ci < sweep.codes.size(); ++ci) {
            const SweepPoint& p = points[ci * bounds + li];
            outcomes.push_back(
                {p.k, p.m, p.result.overhead, p.result.residual_frame_loss, kSweepDepth});
            runs.push_back(&p.result);
        }
        // Without the stream header the report counts nothing, and the library has nothing to
        // choose from.
        const FecCodeLimits limits = LimitsOf(first, sweep.target, b.latency_ms);
        b.choice.dwSize = sizeof b.choice;
        if (FecChooseCode(&first.link, &limits, &b.choice) == 1) {
            const std::pair<int, int> code(b.choice.nDataNum, b.choice.nParityNum);
            const auto listed = std::find(sweep.codes.begin(), sweep.codes.end(), code);
            b.listed = listed != sweep.codes.end();
            if (b.listed) {
                // The first entries of runs follow the order of sweep.codes, so a position in one
                // is a position in the other.
                b.chosen = *runs[static_cast<std::size_t>(listed - sweep.codes.begin())];
            } else {
                // A code outside the list has no run yet and gets one here, on base's channel at
                // this bound. It reports no progress of its own, as progress moves by whole bounds
                // in this function.
                SimConfig c = base;
                c.k = code.first;
                c.m = code.second;
                c.latency_ms = b.latency_ms;
                b.chosen = RunSim(c);
                // Joins the candidates, so the recommendation can fall on the library's code even
                // though it was not listed.
                outcomes.push_back(
                    {c.k, c.m, b.chosen.overhead, b.chosen.residual_frame_loss, b.choice.nDepth});
                runs.push_back(&b.chosen);
            }
        } else {
            // Puts nDataNum back to 0, which FormatBoundChoices, SweepJson and LatencyPlot take to
            // mean that the library chose nothing. No run is stored in chosen on this path, so its
            // figures mean nothing then.
            b.choice = FecCodeChoice{};
        }
        b.recommended = Recommend(outcomes, first.frame_loss_without_fec, sweep.target);
        // Recommend names a code, not a run, so the run is looked up by k and m; if a code is
        // listed twice, the first one counts. The result is copied while b is still in place,
        // because runs may point at b.chosen and b is moved from just below.
        for (std::size_t i = 0; i < outcomes.size(); ++i) {
            if (b.recommended.kind == Recommendation::Kind::code &&
                outcomes[i].k == b.recommended.k && outcomes[i].m == b.recommended.m) {
                b.recommended_run = *runs[i];
                break;
            }
        }
        out.push_back(std::move(b));
        if (progress) {
            progress(static_cast<double>(li + 1) / static_cast<double>(bounds));
        }
    }
    return out;
}

// One row per bound, in the order of choices, with dashes where the library chose nothing. The
// formatted strings are temporaries that live until the end of the snprintf call, so their c_str()
// pointers cannot be taken in an earlier statement. A row too long for buf is cut short.
std::string FormatBoundChoices(const std::vector<BoundChoice>& choices, const SweepConfig& sweep) {
    std::ostringstream o;
    o << "\nat each bound: the code the library picks (FecChooseCode) for the link the receiver "
         "measured, run like the others,\nand the cheapest of all run there with at most "
      << Pct(sweep.target) << " of frames lost\n\n";
    char buf[200];
    std::snprintf(buf, sizeof buf, "%-10s%-10s%-16s%-15s%-12s%-16s%s\n", "bound", "library",
                  "predicted loss", "residual loss", "overhead", "FEC delay p99", "recommended");
    o << buf;
    for (const BoundChoice& b : choices) {
        const bool chose = b.choice.nDataNum > 0;
        const SimResult& r = b.chosen;
        std::snprintf(
            buf, sizeof buf, "%-10s%-10s%-16s%-15s%-12s%-16s%s\n", BoundText(b.latency_ms).c_str(),
            chose ? CodeText(b.choice.nDataNum, b.choice.nParityNum).c_str() : "-",
            chose ? Pct(b.choice.dFrameLoss).c_str() : "-",
            chose ? Pct(r.residual_frame_loss).c_str() : "-", chose ? Pct(r.overhead).c_str() : "-",
            chose ? (Fixed(r.fec_delay_ms.p99) + " ms").c_str() : "-",
            RecommendationText(b.recommended).c_str());
        o << buf;
    }
    // The first bound's choice alone decides which closing line is printed; with no choices there
    // is neither.
    if (!choices.empty() && choices.front().choice.nDataNum > 0) {
        const FecCodeChoice& c = choices.front().choice;
        // In a Gilbert channel r is the chance of leaving the lossy state at each step, so a run
        // of losses lasts 1 / r on average: an r of 0.25 gives 4 datagrams. An r of 0 is shown as
        // 0 instead of being divided by.
        o << "\nthe link as the library fitted it at the first bound: Gilbert channel, p "
          << Printf("%.4g", c.dP) << ", r " << Printf("%.4g", c.dR) << " (runs of losses "
          << Fixed(c.dR > 0 ? 1 / c.dR : 0, 1) << " datagrams long on average); depth "
          << kSweepDepth << " (no block spread over others)\n";
    } else if (!choices.empty()) {
        o << "\nwithout the stream header the receiver measures no link, and the library "
             "chooses nothing\n";
    }
    return o.str();
}

// A row per loss and a column per code. As the points lie code by code, a row steps through them
// by losses.size(): with 3 losses and 3 codes, the second row reads points 1, 4 and 7. Needs at
// least one code and one loss, since points are read without a check.
std::string FormatSweepTable(const std::vector<SweepPoint>& points, const SweepConfig& sweep) {
    std::ostringstream o;
    o << "residual frame loss by channel loss and k:m (frame loss without FEC for comparison)\n\n";
    char buf[64];
    std::snprintf(buf, sizeof buf, "%-14s%-14s", "channel loss", "without FEC");
    o << buf;
    for (const auto& [k, m] : sweep.codes) {
        std::snprintf(buf, sizeof buf, "%-10s", CodeText(k, m).c_str());
        o << buf;
    }
    o << "cheapest with at most " << Pct(sweep.target) << " lost\n";
    for (std::size_t li = 0; li < sweep.losses.size(); ++li) {
        // The first code's run stands for the whole row in the two leading columns and in the loss
        // without FEC that Recommend is given.
        const SimResult& first = points[li].result;
        std::snprintf(buf, sizeof buf, "%-14s%-14s", Pct(first.channel_loss).c_str(),
                      Pct(first.frame_loss_without_fec).c_str());
        o << buf;
        for (std::size_t ci = 0; ci < sweep.codes.size(); ++ci) {
            const SimResult& r = points[ci * sweep.losses.size() + li].result;
            std::snprintf(buf, sizeof buf, "%-10s", Pct(r.residual_frame_loss).c_str());
            o << buf;
        }
        std::vector<CodeOutcome> outcomes;
        for (std::size_t ci = 0; ci < sweep.codes.size(); ++ci) {
            const SweepPoint& p = points[ci * sweep.losses.size() + li];
            // The depth is not given, so it takes the default of CodeOutcome.
            outcomes.push_back({p.k, p.m, p.result.overhead, p.result.residual_frame_loss});
        }
        o << RecommendationText(Recommend(outcomes, first.frame_loss_without_fec, sweep.target))
          << "\n";
    }
    o << "\nbandwidth overhead:";
    for (std::size_t ci = 0; ci < sweep.codes.size(); ++ci) {
        // Each code's overhead is quoted from its run at the first loss only; LossPlot's legend
        // uses the same run, so table and plot agree.
        const SimResult& r = points[ci * sweep.losses.size()].result;
        o << "  " << sweep.codes[ci].first << ":" << sweep.codes[ci].second << " "
          << Pct(r.overhead);
    }
    o << "\n";
    return o.str();
}

// Rows keep the order of points: one code's bounds, then the next code's. The first point's
// channel can head the table because a sweep over bounds leaves the channel alone. With no points
// only the column titles are printed.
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
                      CodeText(p.k, p.m).c_str(), BoundText(p.latency_ms).c_str(),
                      (Fixed(r.fec_delay_ms.p99) + " ms").c_str(), Pct(r.overhead).c_str(),
                      Pct(r.filler_overhead).c_str(), Pct(r.residual_frame_loss).c_str(),
                      Pct(r.frame_loss_without_fec).c_str());
        o << buf;
    }
    return o.str();
}

nlohmann::json SweepJson(const SimConfig& base, const std::vector<SweepPoint>& points,
                         const SweepConfig& sweep, const std::vector<BoundChoice>& choices) {
    nlohmann::json rows = nlohmann::json::array();
    for (const SweepPoint& p : points) {
        const SimResult& r = p.result;
        // Both losses are written: target_loss is the mean the channel was set to, channel_loss
        // the run's own figure, and the two can differ.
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
    nlohmann::json settings = SettingsJson(base);
    // Each point has its own code, and a latency sweep its own bound.
    settings.erase("k");
    settings.erase("m");
    if (!sweep.latencies.empty()) {
        settings.erase("latency_ms");
        settings.erase("receiver_latency_ms");
    } else {
        // The loss is each point's too: the model's free parameter with what derives from it.
        nlohmann::json& ch = settings["channel"];
        // ch refers into settings, and j takes a copy of settings further down, so the keys must
        // go before j is built. Erasing a key that is not there does nothing.
        ch.erase(base.channel.model == LossModel::gilbert    ? "ge_p"
                 : base.channel.model == LossModel::periodic ? "period"
                                                             : "loss");
        ch.erase("mean_loss");
        ch.erase("description");
    }
    nlohmann::json j = {{"schema_version", kReportSchema},
                        {"settings", settings},
                        {"target", sweep.target},
                        {"sweep", rows}};
    // The key by_bound exists only for a sweep over bounds; if choices is empty it holds an empty
    // array.
    if (!sweep.latencies.empty()) {
        nlohmann::json by_bound = nlohmann::json::array();
        for (const BoundChoice& b : choices) {
            // The doubled braces around "kind" make an object with one key. With a single pair the
            // JSON library would build an array of two strings, and the update() below would
            // throw.
            nlohmann::json row = {{"latency_ms", b.latency_ms},
                                  {"recommended", {{"kind", KindName(b.recommended.kind)}}}};
            if (b.recommended.kind == Recommendation::Kind::code) {
                // recommended_run is filled only when the kind is code, so a reader of the JSON
                // has to check "kind" before looking for these keys.
                row["recommended"].update(
                    {{"k", b.recommended.k},
                     {"m", b.recommended.m},
                     {"depth", b.recommended.depth},
                     {"residual_frame_loss", b.recommended_run.residual_frame_loss},
                     {"overhead", b.recommended_run.overhead},
                     {"fec_delay_p99_ms", b.recommended_run.fec_delay_ms.p99}});
            }
            if (b.choice.nDataNum > 0) {
                const SimResult& r = b.chosen;
                row["library_choice"] = {{"k", b.choice.nDataNum},
                                         {"m", b.choice.nParityNum},
                                         {"depth", b.choice.nDepth},
                                         {"listed", b.listed},
                                         {"fitted_p", b.choice.dP},
                                         {"fitted_r", b.choice.dR},
                                         {"meets_target_predicted", b.choice.nMeetsTarget == 1},
                                         {"predicted_frame_loss", b.choice.dFrameLoss},
                                         {"predicted_overhead", b.choice.dOverhead},
                                         {"residual_frame_loss", r.residual_frame_loss},
                                         {"overhead", r.overhead},
                                         {"fec_delay_p99_ms", r.fec_delay_ms.p99}};
            } else {
                // An explicit null keeps the key in each row, so a reader tests its value and not
                // its presence.
                row["library_choice"] = nullptr;
            }
            by_bound.push_back(row);
        }
        j["by_bound"] = by_bound;
    }
    return j;
}

// Plots measured losses, not the ones asked for, on both axes. The dashed baseline is read from
// the first code's runs, so the sweep needs at least one code whenever it has losses.
std::string LossPlot(const std::vector<SweepPoint>& points, const SweepConfig& sweep) {
    std::vector<PlotCurve> curves;
    PlotCurve base;
    base.label = "without FEC";
    base.dashed = true;
    for (std::size_t li = 0; li < sweep.losses.size(); ++li) {
        const SimResult& r = points[li].result;
        base.points.emplace_back(r.channel_loss, r.frame_loss_without_fec);
    }
    // Goes in first, which gives it the top legend entry. Code ci is then curve ci + 1, and as the
    // baseline is grey, the first code takes the second colour of the palette.
    curves.push_back(base);
    for (std::size_t ci = 0; ci < sweep.codes.size(); ++ci) {
        PlotCurve c;
        // What the code costs barely moves with the loss: the table's figure, at the first loss.
        c.label = "k:m " + CodeText(sweep.codes[ci].first, sweep.codes[ci].second) + ", " +
                  Pct(points[ci * sweep.losses.size()].result.overhead) + " overhead";
        for (std::size_t li = 0; li < sweep.losses.size(); ++li) {
            const SimResult& r = points[ci * sweep.losses.size() + li].result;
            // A residual of 0 is kept although a logarithmic axis has no place for it: RenderPlot
            // puts it on the axis floor as a hollow point, which the note below explains.
            c.points.emplace_back(r.channel_loss, r.residual_frame_loss);
        }
        curves.push_back(c);
    }
    PlotSpec plot;
    plot.title =
        std::string("Residual frame loss, ") +
        (!points.empty() && points.front().result.config.channel.model == LossModel::gilbert
             ? "Gilbert-Elliott bursts"
             : "uniform loss");
    plot.x_label = "channel loss (datagrams lost)";
    plot.y_label = "frames lost after FEC";
    plot.note = "hollow: no frame lost";
    plot.target_y = sweep.target;
    plot.target_label = "target " + Pct(sweep.target);
    return RenderPlot(plot, curves);
}

namespace {

// One code's line through its bounds, in the order of their delays.
PlotCurve LatencyCurve(const std::vector<SweepPoint>& points, const SweepConfig& sweep,
                       std::size_t ci) {
    std::vector<const SweepPoint*> row;
    for (std::size_t li = 0; li < sweep.latencies.size(); ++li) {
        row.push_back(&points[ci * sweep.latencies.size() + li]);
    }
    // The polyline joins points in the order given, so they are sorted by measured delay; in order
    // of bounds the line could double back. Being stable, the sort keeps bounds of equal delay as
    // listed.
    std::stable_sort(row.begin(), row.end(), [](const SweepPoint* a, const SweepPoint* b) {
        return a->result.fec_delay_ms.p99 < b->result.fec_delay_ms.p99;
    });
    PlotCurve c;
    c.label = "k:m " + CodeText(sweep.codes[ci].first, sweep.codes[ci].second);
    for (const SweepPoint* p : row) {
        const std::pair<double, double> at(p->result.fec_delay_ms.p99, p->result.overhead);
        const std::string label =
            p->latency_ms ? std::to_string(p->latency_ms) + " ms" : std::string("no bound");
        // Bounds that never fire land on one point: one label names them all.
        const auto same = std::find(c.points.begin(), c.points.end(), at);
        // point_labels must stay as long as points. A repeat adds its text to the first point's
        // label and gets an empty one itself, which DrawPointLabels skips: a bound of 200 and then
        // one of 0 on the same spot read "200 ms, no bound". The match is exact, so points that
        // differ at all keep their own labels.
        if (same != c.points.end()) {
            c.point_labels[static_cast<std::size_t>(same - c.points.begin())] += ", " + label;
            c.point_labels.emplace_back();
        } else {
            c.point_labels.push_back(label);
        }
        c.points.push_back(at);
    }
    return c;
}

} // namespace

// Overhead against the delay it buys, a line per k:m; overheads span decades (a flushed block at
// a low rate costs several times its data), and so do delays (no bound against a few ms).
std::string LatencyPlot(const std::vector<SweepPoint>& points, const SweepConfig& sweep,
                        const std::vector<BoundChoice>& choices) {
    std::vector<PlotCurve> curves;
    // 0 stands for nothing seen yet. Overheads of 0 are passed over when the range is gathered, as
    // they have no logarithm.
    double lowest = 0, highest = 0;
    for (std::size_t ci = 0; ci < sweep.codes.size(); ++ci) {
        curves.push_back(LatencyCurve(points, sweep, ci));
    }
    for (const SweepPoint& p : points) {
        if (p.result.overhead > 0) {
            lowest = lowest > 0 ? std::min(lowest, p.result.overhead) : p.result.overhead;
            highest = std::max(highest, p.result.overhead);
        }
    }
    // target_y keeps its negative default, so no target line is drawn: y is a cost here, while
    // sweep.target is a share of lost frames.
    PlotSpec plot;
    plot.title = "Bandwidth overhead against FEC delay, " +
                 (points.empty() ? std::string() : points.front().result.config.channel.Describe());
    plot.x_label = "FEC delay, 99th percentile";
    plot.y_label = "bandwidth overhead";
    plot.x_unit = AxisUnit::milliseconds;
    plot.x_log = true;
    plot.note = "points: latency bound";
    for (const BoundChoice& b : choices) {
        const std::string bound = b.latency_ms ? std::to_string(b.latency_ms) + " ms" : "no bound";
        if (b.recommended.kind == Recommendation::Kind::code) {
            const SimResult& r = b.recommended_run;
            // Uses the same two figures as LatencyCurve, so the ring of a listed code lies on its
            // curve's point.
            plot.marks.push_back({r.fec_delay_ms.p99, r.overhead,
                                  CodeText(b.recommended.k, b.recommended.m) + " at " + bound});
        }
        // A listed choice already has a point on a curve and gets no box. An unlisted one that is
        // also recommended gets both ring and box.
        if (b.choice.nDataNum > 0 && !b.listed) {
            const SimResult& r = b.chosen;
            plot.marks.push_back(
                {r.fec_delay_ms.p99, r.overhead,
                 "library: " + CodeText(b.choice.nDataNum, b.choice.nParityNum) + " at " + bound,
                 true});
        }
    }
    // An unlisted library run is in no curve, so its overhead may lie outside the range found
    // above and has to widen it.
    for (const PlotMark& m : plot.marks) {
        if (m.y > 0) {
            lowest = lowest > 0 ? std::min(lowest, m.y) : m.y;
            highest = std::max(highest, m.y);
        }
    }
    // Widens the axis to whole decades: overheads from 0.03 to 2.5 give 0.01 to 10. The top is
    // kept at least ten times the floor, since a lone overhead of 1 would otherwise give 1 for
    // both and PlotArea::Y would divide by zero. With no positive overhead the axis runs from 0.01
    // to 1.
    plot.y_floor = std::pow(10.0, std::floor(std::log10(lowest > 0 ? lowest : 0.01)));
    plot.y_top = std::max(plot.y_floor * 10,
                          std::pow(10.0, std::ceil(std::log10(highest > 0 ? highest : 1.0))));
    // RenderPlot splits this at the line breaks and draws it only when there are marks, so it can
    // be set unconditionally.
    plot.marks_note = "ringed: the cheapest code within\nthe target at its bound\nboxed: "
                      "the library's choice\n(run, not in --sweep-km)";
    return RenderPlot(plot, curves);
}

} // namespace wyv
