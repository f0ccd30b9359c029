// The subcommands of wyvelle. Each one declares all of its options in one place, its Add
// function, and returns what runs it once the command line has been parsed into them.
#pragma once

#include <CLI/CLI.hpp>

#include <functional>
#include <string>

namespace wyv {

struct Command {
    CLI::App* app = nullptr;
    std::function<int()> run; // valid once app parsed; throws UserError
};

Command AddSimCommand(CLI::App& parent);
Command AddSendCommand(CLI::App& parent);
Command AddRecvCommand(CLI::App& parent);
Command AddEncodeCommand(CLI::App& parent);
Command AddDecodeCommand(CLI::App& parent);

// --trailer and --key-file, for every command that carries datagrams (see trailer.h).
void AddTrailerOptions(CLI::App* app, std::string& trailer, std::string& key_file,
                       bool& no_stream_header);
// -k and -m, for every command that encodes.
void AddCodeOptions(CLI::App* app, int& k, int& m);

} // namespace wyv
