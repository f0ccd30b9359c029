// Sweeps of the simulator: every k:m of a list at every loss (or latency bound) of another,
// the table that recommends a k:m per loss, the JSON of every point, and the plots.
#pragma once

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

// Points run code by code; within a code, loss by loss or bound by bound.
std::vector<SweepPoint> RunSweep(const SimConfig& base, const SweepConfig& sweep,
                                 const ProgressFn& progress = {});
std::string FormatSweepTable(const std::vector<SweepPoint>& points, const SweepConfig& sweep);
std::string FormatLatencySweepTable(const std::vector<SweepPoint>& points);
nlohmann::json SweepJson(const SimConfig& base, const std::vector<SweepPoint>& points,
                         const SweepConfig& sweep);

// Residual frame loss against channel loss, a line per k:m and one without FEC.
std::string LossPlot(const std::vector<SweepPoint>& points, const SweepConfig& sweep);
// Overhead against p99 FEC delay, a line per k:m through its bounds.
std::string LatencyPlot(const std::vector<SweepPoint>& points, const SweepConfig& sweep);

} // namespace wyv
