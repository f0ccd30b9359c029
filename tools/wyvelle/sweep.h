// Sweeps of the simulator: every k:m of a list at every loss (or latency bound) of another,
// the table that recommends a k:m per loss, the JSON of every point, and the plots.
#pragma once

#include "recommend.h"
#include "sim.h"

#include <nlohmann/json.hpp>

#include <string>
#include <utility>
#include <vector>

namespace wyv {

struct SweepPoint {
    int k = 0;
    int m = 0;
    double target_loss = 0;
    std::uint32_t latency_ms = 0;
    SimResult result;
};

struct SweepConfig {
    std::vector<double> losses;
    std::vector<std::pair<int, int>> codes;
    // When set, the sweep runs every code at every bound (0: none) on the channel as configured,
    // instead of over losses.
    std::vector<std::uint32_t> latencies;
    double target = 0.01; // residual frame loss a choice must stay within to be recommended
};

// The sweep spreads no block over others: depth 1, until the encoder interleaves.
inline constexpr int kSweepDepth = 1;

// One bound of a latency sweep: the code the library picks (FecChooseCode) for the link that the
// receiver of the bound's first run measured, itself run at that bound; and of every code run
// there, the cheapest that kept within the target.
struct BoundChoice {
    std::uint32_t latency_ms = 0;
    FecCodeChoice choice{};
    bool listed = false; // the choice is one of --sweep-km's codes, run with the others
    SimResult chosen;    // the choice's run
    Recommendation recommended;
    SimResult recommended_run; // when recommended.kind is code
};

// Points run code by code; within a code, loss by loss or bound by bound.
std::vector<SweepPoint> RunSweep(const SimConfig& base, const SweepConfig& sweep,
                                 const ProgressFn& progress = {});
// For a latency sweep's points: every bound's choice, the library's picks not in the list run
// now.
std::vector<BoundChoice> ChooseByBound(const SimConfig& base, const std::vector<SweepPoint>& points,
                                       const SweepConfig& sweep, const ProgressFn& progress = {});
std::string FormatSweepTable(const std::vector<SweepPoint>& points, const SweepConfig& sweep);
std::string FormatLatencySweepTable(const std::vector<SweepPoint>& points);
std::string FormatBoundChoices(const std::vector<BoundChoice>& choices, const SweepConfig& sweep);
nlohmann::json SweepJson(const SimConfig& base, const std::vector<SweepPoint>& points,
                         const SweepConfig& sweep, const std::vector<BoundChoice>& choices = {});

// Residual frame loss against channel loss, a line per k:m and one without FEC.
std::string LossPlot(const std::vector<SweepPoint>& points, const SweepConfig& sweep);
// Overhead against p99 FEC delay, a line per k:m through its bounds, each bound's recommended
// code marked.
std::string LatencyPlot(const std::vector<SweepPoint>& points, const SweepConfig& sweep,
                        const std::vector<BoundChoice>& choices = {});

} // namespace wyv
