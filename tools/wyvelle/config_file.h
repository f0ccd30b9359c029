// --config FILE: a command's options read from a file, one "name = value" a line, as CLI11 reads
// TOML. The names are the long options without their dashes (listen, to, k, latency-ms,
// key-file, ...), so every option of the command line can be given there, and each value goes
// through the same checks; the command line wins over the file. Comments start with #; a line
// "[encode]" may name the command the file is for, and a file for another command is refused, as
// is a name the command does not know. A service's settings live in such a file, one per instance
// (the systemd units).
#pragma once

#include <CLI/CLI.hpp>

namespace wyv {

// Gives `command`, a subcommand of `parent`, its --config option.
void AddConfigOption(CLI::App& parent, CLI::App* command);

} // namespace wyv
