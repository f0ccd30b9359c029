// What the simulator says about a run: the text report and the same figures as JSON.
#pragma once

#include "sim.h"

#include <nlohmann/json.hpp>

#include <string>

namespace wyv {

// Layout of the JSON the simulator writes; 2 gives the settings as numbers.
inline constexpr int kReportSchema = 2;

std::string FormatReport(const SimResult& r);
nlohmann::json ReportJson(const SimResult& r);
// The settings of a run, every value as a number (the channel and frame descriptions besides).
nlohmann::json SettingsJson(const SimConfig& c);

} // namespace wyv
