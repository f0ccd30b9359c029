// encode and decode --config FILE: every option the command line has, read from a file, with the
// command line winning; and each mistake in a file one line on stderr.
#include "ToolRunner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <csignal>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

using nlohmann::json;
using namespace wyvtest;

namespace {

// The long options a command's --help lists, without their dashes.
std::set<std::string> LongOptions(const std::string& command) {
    const ToolResult help = RunTool({command, "--help"});
    std::set<std::string> names;
    const std::regex option(R"(^\s+(?:-[a-z],)?--([a-z][a-z-]*))");
    std::istringstream lines(help.out);
    for (std::string line; std::getline(lines, line);) {
        std::smatch m;
        if (std::regex_search(line, m, option)) {
            names.insert(m[1]);
        }
    }
    names.erase("help");
    return names;
}

// Runs a proxy until it wrote its statistics, then stops it.
json RunUntilStats(const std::vector<std::string>& args, const std::string& stats) {
    std::filesystem::remove(stats);
    ToolProcess p = StartTool(args);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (ReadFile(stats).empty() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(p.pid, SIGTERM);
    const ToolResult r = WaitTool(p, std::chrono::seconds(20));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const std::string text = ReadFile(stats);
    return text.empty() ? json() : json::parse(text);
}

// Every option of encode and decode in a file, each with a value other than its default, and the
// statistics show each one taken.
TEST(CliConfig, EveryOptionOfTheCommandLineCanComeFromTheFile) {
    const std::string dir = MakeTempDir("config");
    WriteFile(dir + "/key", "00112233445566778899aabbccddeeff\n");
    std::filesystem::permissions(dir + "/key", std::filesystem::perms::owner_read);
    // name: (value in the file, statistics field that shows it, its value there)
    struct Setting {
        std::string value;
        std::string field;
        json shown;
        // --drop's burst model and its parameters, which exclude --drop: a second file has them
        // instead of it.
        bool bursts = false;
    };
    std::map<std::string, std::map<std::string, Setting>> commands;
    const std::map<std::string, Setting> common = {
        {"listen", {"\"127.0.0.1:0\"", "", {}}},
        {"to", {"\"127.0.0.1:9\"", "to", "127.0.0.1:9"}},
        {"latency-ms", {"33", "latency_ms", 33}},
        {"drop", {"0.25", "", {}}},
        {"seed", {"77", "", {}}},
        {"stats-json", {"", "", {}}}, // set below, per command
        {"port-file", {"", "", {}}},
        {"status-interval", {"0.5", "", {}}},
        {"trailer", {"\"mac\"", "", {}}},
        {"key-file", {"\"" + dir + "/key\"", "", {}}},
        {"no-stream-header", {"true", "", {}}},
        {"drop-model", {"\"ge\"", "", {}, true}},
        {"ge-p", {"0.02", "", {}, true}},
        {"ge-r", {"0.4", "", {}, true}},
        {"ge-bad-loss", {"0.9", "", {}, true}},
        {"ge-good-loss", {"0.01", "", {}, true}},
    };
    commands["encode"] = common;
    commands["encode"]["k"] = {"10", "k", 10};
    commands["encode"]["m"] = {"3", "m", 3};
    commands["decode"] = common;
    for (auto& [command, settings] : commands) {
        SCOPED_TRACE(command);
        const std::string stats = dir + "/" + command + ".json";
        const std::string port = dir + "/" + command + ".port";
        settings["stats-json"] = {"\"" + stats + "\"", "", {}};
        settings["port-file"] = {"\"" + port + "\"", "", {}};
        // A new option of the command line that this table lacks fails here.
        std::set<std::string> table;
        for (const auto& [name, s] : settings) {
            table.insert(name);
        }
        std::set<std::string> listed = LongOptions(command);
        listed.erase("config");
        EXPECT_EQ(listed, table);
        std::string file = "# every option, none at its default\n", bursts = file;
        for (const auto& [name, s] : settings) {
            (s.bursts ? bursts : file) += name + " = " + s.value + "\n";
            if (!s.bursts && name != "drop") {
                bursts += name + " = " + s.value + "\n";
            }
        }
        WriteFile(dir + "/" + command + "-bursts.conf", bursts);
        const json b =
            RunUntilStats({command, "--config", dir + "/" + command + "-bursts.conf"}, stats);
        EXPECT_TRUE(b.is_object()) << "the burst model from the file";
        WriteFile(dir + "/" + command + ".conf", file);
        const json j = RunUntilStats({command, "--config", dir + "/" + command + ".conf"}, stats);
        ASSERT_TRUE(j.is_object());
        for (const auto& [name, s] : settings) {
            if (!s.field.empty()) {
                EXPECT_EQ(j[s.field], s.shown) << name;
            }
        }
        EXPECT_FALSE(ReadFile(port).empty()) << "port-file";
        // The command line wins over the file; a section naming the command is fine.
        WriteFile(dir + "/" + command + ".conf", "[" + command + "]\n" + file);
        const json j2 = RunUntilStats(
            {command, "--config", dir + "/" + command + ".conf", "--latency-ms", "44"}, stats);
        ASSERT_TRUE(j2.is_object());
        EXPECT_EQ(j2["latency_ms"], 44);
    }
    RemoveTree(dir);
}

TEST(CliConfig, MistakesInTheFileAreOneLineEach) {
    const std::string dir = MakeTempDir("config-errors");
    struct Case {
        std::string file;
        std::vector<std::string> args; // after the file
        int exit_code;
        std::string message;
    };
    const std::string base = "listen = \"127.0.0.1:0\"\nto = \"127.0.0.1:9\"\n";
    const std::vector<Case> cases = {
        {base + "bogus = 1\n", {}, 2, "'bogus' is not an option of wyvelle encode"},
        {base + "latency = 5\n", {}, 2, "'latency' is not an option of wyvelle encode"},
        {"[decode]\n" + base, {}, 2, "section [decode] is not for wyvelle encode"},
        {base + "m = abc\n", {}, 2, "--m: 'abc' is not a number"},
        {base + "k = 40\n", {}, 2, "--k: 40 is not in 1..32"},
        {base + "drop = 1\n", {}, 2, "--drop: 1 is not in 0..0.99"},
        {base + "trailer = \"sha\"\n", {}, 2, "--trailer"},
        {"to = \"127.0.0.1:9\"\n", {}, 2, "--listen is required"},
        {base + "listen = \"localhost\"\n", {}, 2, "'listen' is set twice"},
        {base + "m = 2\nm = 3\n", {}, 2, "'m' is set twice"},
        {"listen = \"localhost\"\nto = \"127.0.0.1:9\"\n", {}, 2, "bad address"},
        {base + "key-file = \"" + dir + "/none\"\n", {}, 1, "cannot read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        WriteFile(dir + "/c.conf", c.file);
        std::vector<std::string> args = {"encode", "--config", dir + "/c.conf"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolResult r = RunTool(args, std::chrono::seconds(30));
        ASSERT_TRUE(r.exited);
        EXPECT_EQ(r.exit_code, c.exit_code) << r.err;
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
    const ToolResult missing = RunTool({"decode", "--config", dir + "/missing.conf"});
    EXPECT_EQ(missing.exit_code, 1) << missing.err;
    EXPECT_NE(missing.err.find("cannot read '" + dir + "/missing.conf'"), std::string::npos);
    const ToolResult sim = RunTool({"sim", "--config", dir + "/c.conf"});
    EXPECT_EQ(sim.exit_code, 2) << sim.err;
    RemoveTree(dir);
}

} // namespace
