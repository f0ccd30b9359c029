// wyvelle: which k and m a link needs (sim), a real stream over UDP (send, recv), and proxies
// that protect any UDP application (encode, decode).
#include "commands.h"
#include "errors.h"

#include <CLI/CLI.hpp>

#include <csignal>
#include <cstdio>
#include <iostream>
#include <optional>
#include <vector>

namespace {

using namespace wyv;

// A parse error as one line.
int ParseFailure(const CLI::ParseError& e) {
    std::string what = e.what();
    for (char& c : what) {
        if (c == '\n') {
            c = ' ';
        }
    }
    std::fprintf(stderr, "wyvelle: %s\n", what.c_str());
    return 2;
}

// "sim, send or recv".
std::string CommandList(const std::vector<Command>& commands) {
    // The first name takes no separator and the last takes " or ", tested in that order, so a
    // single command stands alone and two read "a or b".
    std::string list;
    for (std::size_t i = 0; i < commands.size(); ++i) {
        list += (i == 0                     ? ""
                 : i + 1 == commands.size() ? " or "
                                            : ", ") +
                commands[i].app->get_name();
    }
    return list;
}

// Compares whole names only, so an abbreviated command counts as unknown.
bool IsCommand(const std::vector<Command>& commands, const std::string& name) {
    for (const Command& c : commands) {
        if (c.app->get_name() == name) {
            return true;
        }
    }
    return false;
}

// Parses the command line; an exit status when that is all there is to do (help, a mistake).
std::optional<int> Parse(CLI::App& app, const std::vector<Command>& commands, int argc,
                         char** argv) {
    // CLI11 reports help and version requests as exceptions derived from ParseError, so their
    // handlers must stand before the general one. Those that print and fall out of the try end in
    // status 0.
    try {
        app.parse(argc, argv);
        return std::nullopt;
    } catch (const CLI::CallForHelp&) {
        std::cout << app.help();
    } catch (const CLI::CallForAllHelp&) {
        std::cout << app.help("", CLI::AppFormatMode::All);
    } catch (const CLI::CallForVersion& e) {
        std::cout << e.what() << "\n";
    } catch (const CLI::ParseError& e) {
        // A nonzero exit code marks a real mistake; what passes this test is a request that
        // succeeded, such as help.
        if (e.get_exit_code() != 0) {
            return ParseFailure(e);
        }
        // Help asked of a subcommand comes through here too.
        for (const Command& c : commands) {
            // The subcommand that was parsed is the one whose help was wanted; the program's own
            // help is the fallback.
            if (c.app->parsed()) {
                std::cout << c.app->help();
                return 0;
            }
        }
        std::cout << app.help();
    }
    return 0;
}

int Main(int argc, char** argv) {
    CLI::App app{"wyvelle: packet-level FEC over a lossy datagram link.\n"
                 "  sim   simulate a stream through a lossy channel and report what FEC bought\n"
                 "  send  send a file or stdin over UDP, announced with its size and digest\n"
                 "  recv  receive what send sends, whole only with the digest it announced\n"
                 "  encode  carry an application's UDP datagrams to a decode peer, with FEC\n"
                 "  decode  hand what an encode peer carried to the application, repaired",
                 "wyvelle"};
    // Exactly one subcommand must be given, which the dispatch after parsing counts on.
    app.require_subcommand(1);
    app.set_version_flag("--version", "wyvelle " WYVELLE_VERSION, "Print the version and exit");
    // Built before the first look at the arguments, because the messages below list the commands
    // by name. The subcommands register with `app`, so this must also come before Parse.
    const std::vector<Command> commands = {AddSimCommand(app), AddSendCommand(app),
                                           AddRecvCommand(app), AddEncodeCommand(app),
                                           AddDecodeCommand(app)};
    // Without this check argv[1] below would not be an argument to read.
    if (argc < 2) {
        std::fprintf(stderr, "wyvelle: say what to do: %s (see wyvelle --help)\n",
                     CommandList(commands).c_str());
        return 2;
    }
    const std::string command = argv[1];
    // Only the first argument is tested, and one that starts with a dash is left to the parser, so
    // --help and --version still work. An empty argument has no dash and is reported as unknown.
    if (!IsCommand(commands, command) && command[0] != '-') {
        std::fprintf(stderr, "wyvelle: unknown command '%s'; say %s (see wyvelle --help)\n",
                     command.c_str(), CommandList(commands).c_str());
        return 2;
    }
    // A value, even 0, means the run is over; only nullopt goes on to a command.
    if (const std::optional<int> done = Parse(app, commands, argc, argv)) {
        return *done;
    }
    for (const Command& c : commands) {
        if (c.app->parsed()) {
            return c.run();
        }
    }
    // Reached only if parsing succeeded with no command chosen, which require_subcommand rules
    // out; it counts as a usage mistake.
    return 2;
}

} // namespace

int main(int argc, char** argv) {
    // Writing to a closed pipe or connection then fails with an error the code can handle instead
    // of killing the process.
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return Main(argc, argv);
    } catch (const wyv::UserError& e) {
        // A UserError brings its own exit status, 2 for a bad --fit file for instance; the
        // failures below end in 1.
        std::fprintf(stderr, "wyvelle: %s\n", e.what());
        return e.ExitCode();
    } catch (const std::bad_alloc&) {
        // bad_alloc derives from std::exception, so it must be caught first to get this message,
        // which is a fixed text that needs no formatting.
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
