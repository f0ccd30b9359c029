/*
 * Runs the simulator over a grid of codes and losses, or codes and latency bounds, and turns the
 * results into text tables, JSON and plots. RunSweep returns one flat vector, code by code, so the
 * point for code ci and setting li sits at ci * (number of settings) + li. The loss table and both
 * plots rely on that layout and need the SweepConfig that produced the points; the latency table
 * and the JSON rows just walk the vector. A non-empty list of latencies selects the kind of sweep.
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

// Runs one simulation after another, each on its own copy of base, so a setting changed for one
// run does not carry over to the next. With latencies set, the losses are ignored. No codes, or no
// settings to sweep, give an empty result.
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
                // The channel stays as configured here, so every point carries the same mean loss.
                p.target_loss = base.channel.MeanLoss();
                p.latency_ms = c.latency_ms = sweep.latencies[i];
            } else {
                p.target_loss = sweep.losses[i];
                p.latency_ms = base.latency_ms;
                // Changes the configured channel's mean loss and keeps the run's latency bound at
                // base's.
                c.channel = WithMeanLoss(base.channel, sweep.losses[i]);
            }
            const double done = static_cast<double>(points.size());
            ProgressFn inner;
            if (progress) {
                // Maps this run's own progress into its share of the whole: halfway through the
                // third of four runs reports (2 + 0.5) / 4 = 0.625. The lambda refers to locals of
                // this iteration, so it may be called only while RunSim runs.
                inner = [&](double f) { progress((done + f) / runs); };
            }
            p.result = RunSim(c, inner);
            points.push_back(std::move(p));
            if (progress) {
                // Reported after the push, so the size counts the finished run and the last one
                // gives exactly 1.
                progress(static_cast<double>(points.size()) / runs);
            }
        }
    }
    return points;
}

// Rows are losses and columns are codes, the transpose of the order in points. Expects the result
// of a loss sweep with at least one code and one loss, since it indexes without checking.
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
        // The first code's run at this loss, which supplies the row's channel loss and the loss
        // without FEC.
        const SimResult& first = points[li].result;
        std::snprintf(buf, sizeof buf, "%-14s%-14s", Pct(first.channel_loss).c_str(),
                      Pct(first.frame_loss_without_fec).c_str());
        o << buf;
        for (std::size_t ci = 0; ci < sweep.codes.size(); ++ci) {
            // With 3 losses, code 1 at loss 2 is points[1 * 3 + 2], the sixth point.
            const SimResult& r = points[ci * sweep.losses.size() + li].result;
            std::snprintf(buf, sizeof buf, "%-10s", Pct(r.residual_frame_loss).c_str());
            o << buf;
        }
        // Collected afresh per row, because the recommendation holds for one channel loss at a
        // time.
        std::vector<CodeOutcome> outcomes;
        for (std::size_t ci = 0; ci < sweep.codes.size(); ++ci) {
            const SweepPoint& p = points[ci * sweep.losses.size() + li];
            outcomes.push_back({p.k, p.m, p.result.overhead, p.result.residual_frame_loss});
        }
        o << RecommendationText(Recommend(outcomes, first.frame_loss_without_fec, sweep.target))
          << "\n";
    }
    o << "\nbandwidth overhead:";
    for (std::size_t ci = 0; ci < sweep.codes.size(); ++ci) {
        // One figure per code, taken from its run at the first loss.
        const SimResult& r = points[ci * sweep.losses.size()].result;
        o << "  " << sweep.codes[ci].first << ":" << sweep.codes[ci].second << " "
          << Pct(r.overhead);
    }
    o << "\n";
    return o.str();
}

// One row per point in run order. Without points only the column heads are written, as the
// channel's description comes from the first result; a latency sweep uses the same channel
// throughout, so one is enough.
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
        // The strings behind the c_str() calls are temporaries that live until this statement
        // ends, which is long enough for snprintf to copy them.
        std::snprintf(buf, sizeof buf, "%-8s%-10s%-16s%-12s%-12s%-15s%s\n",
                      CodeText(p.k, p.m).c_str(), BoundText(p.latency_ms).c_str(),
                      (Fixed(r.fec_delay_ms.p99) + " ms").c_str(), Pct(r.overhead).c_str(),
                      Pct(r.filler_overhead).c_str(), Pct(r.residual_frame_loss).c_str(),
                      Pct(r.frame_loss_without_fec).c_str());
        o << buf;
    }
    return o.str();
}

// Settings that vary from point to point are taken out of the shared block, so a reader finds them
// in the rows alone and not a base value that no run may have used.
nlohmann::json SweepJson(const SimConfig& base, const std::vector<SweepPoint>& points,
                         const SweepConfig& sweep) {
    nlohmann::json rows = nlohmann::json::array();
    for (const SweepPoint& p : points) {
        const SimResult& r = p.result;
        // A braced list of pairs that each begin with a string becomes a JSON object, so each
        // point is one object in the array.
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
        ch.erase(base.channel.model == LossModel::gilbert    ? "ge_p"
                 : base.channel.model == LossModel::periodic ? "period"
                                                             : "loss");
        ch.erase("mean_loss");
        ch.erase("description");
    }
    return {{"schema_version", kReportSchema},
            {"settings", settings},
            {"target", sweep.target},
            {"sweep", rows}};
}

// Uses the plot's default axes: linear x in percent and logarithmic y from 1e-4 to 1. Expects a
// loss sweep with at least one code, whose runs also supply the line without FEC.
std::string LossPlot(const std::vector<SweepPoint>& points, const SweepConfig& sweep) {
    std::vector<PlotCurve> curves;
    PlotCurve base;
    base.label = "without FEC";
    base.dashed = true;
    // The first size() points are the first code's runs, one per loss.
    for (std::size_t li = 0; li < sweep.losses.size(); ++li) {
        const SimResult& r = points[li].result;
        base.points.emplace_back(r.channel_loss, r.frame_loss_without_fec);
    }
    // Goes in first, so it heads the legend and the codes start from the second colour.
    curves.push_back(base);
    for (std::size_t ci = 0; ci < sweep.codes.size(); ++ci) {
        PlotCurve c;
        // What the code costs barely moves with the loss: the table's figure, at the first loss.
        c.label = "k:m " + CodeText(sweep.codes[ci].first, sweep.codes[ci].second) + ", " +
                  Pct(points[ci * sweep.losses.size()].result.overhead) + " overhead";
        for (std::size_t li = 0; li < sweep.losses.size(); ++li) {
            const SimResult& r = points[ci * sweep.losses.size() + li].result;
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
    // Pointers into points, so sorting moves no results; the caller's vector must stay unchanged
    // meanwhile.
    std::vector<const SweepPoint*> row;
    for (std::size_t li = 0; li < sweep.latencies.size(); ++li) {
        row.push_back(&points[ci * sweep.latencies.size() + li]);
    }
    // Stable, so bounds with equal delays keep the order of the list, which also orders their
    // names in a shared label.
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
        if (same != c.points.end()) {
            c.point_labels[static_cast<std::size_t>(same - c.points.begin())] += ", " + label;
            // An empty text keeps labels and points the same length. Bounds 50, 100 and 0 with
            // equal results give "50 ms, 100 ms, no bound" and two empty labels.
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
std::string LatencyPlot(const std::vector<SweepPoint>& points, const SweepConfig& sweep) {
    std::vector<PlotCurve> curves;
    // Smallest and largest positive overhead, with 0 for none yet; zeros are left out because the
    // axis is logarithmic.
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
    PlotSpec plot;
    plot.title = "Bandwidth overhead against FEC delay, " +
                 (points.empty() ? std::string() : points.front().result.config.channel.Describe());
    plot.x_label = "FEC delay, 99th percentile";
    plot.y_label = "bandwidth overhead";
    plot.x_unit = AxisUnit::milliseconds;
    plot.x_log = true;
    // Rounded outwards to whole decades: overheads from 0.03 to 2.5 give an axis from 0.01 to 10.
    plot.y_floor = std::pow(10.0, std::floor(std::log10(lowest > 0 ? lowest : 0.01)));
    // At least one decade above the floor. If all overheads were 0.1, both ends would be 0.1 and
    // the y scale would divide by zero.
    plot.y_top = std::max(plot.y_floor * 10,
                          std::pow(10.0, std::ceil(std::log10(highest > 0 ? highest : 1.0))));
    plot.note = "points: latency bound";
    return RenderPlot(plot, curves);
}

} // namespace wyv
