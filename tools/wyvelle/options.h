// Checks of option values whose messages a person reads at once: a value that is no number says
// so, and a range reads as the numbers it is made of ("1..32", not a 300-digit bound).
#pragma once

#include <CLI/CLI.hpp>

#include <cstdint>
#include <string>

namespace wyv {

// Most frames a simulated run takes.
inline constexpr double kMaxFrames = 1e9;
// Largest latency bound a command takes, in ms: a minute is beyond any live stream's patience,
// and a simulated run's bound beyond it never fires anyway.
inline constexpr std::uint32_t kMaxLatencyMs = 60000;

// How a bound reads in a message: "32", "0.99", "1e-06".
std::string NumberText(double v);

// What is wrong with `text` as a number (a whole one if `whole`) in lo..hi: "'x' is not a
// number", "1.5 is not in 0..1"; empty when nothing is.
std::string ValueError(const std::string& text, bool whole, double lo, double hi);

// A number in lo..hi.
CLI::Validator NumberIn(double lo, double hi);
// A whole number in lo..hi.
CLI::Validator WholeIn(double lo, double hi);
// A number above 0.
CLI::Validator Positive();
// A number of at least 0.
CLI::Validator NotNegative();
// A seed: any whole number that fits 64 bits.
CLI::Validator Seed();

// An option whose value names a file: its help shows FILE, which is how the bash completion
// knows to offer file names after it.
CLI::Option* AddFileOption(CLI::App* app, const std::string& name, std::string& path,
                           const std::string& help);

} // namespace wyv
