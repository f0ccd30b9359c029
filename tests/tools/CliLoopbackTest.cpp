// A real stream over loopback UDP: 10 MB sent with a tenth of the datagrams thrown away,
// k = 8, m = 4. What recv writes must be the input less exactly the frames it names as missing,
// and it exits 0 only when it names none.
#include "ToolRunner.h"

#include "TestSeed.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <sstream>
#include <thread>

using nlohmann::json;
using namespace wyvtest;

namespace {

// Waits for the port file a recv writes once it listens; empty if it never came.
std::string WaitForPort(const std::string& path) {
    // Polls every 10 ms against steady_clock, so a change of the system's wall clock cannot
    // stretch or cut the 20 second limit.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string port = ReadFile(path);
    // Keeps the first line only: "4711\n" becomes "4711". Without a newline find gives npos and
    // substr returns the whole text, so empty text stays empty and callers can test for that.
    return port.substr(0, port.find('\n'));
}

// A loopback port nothing listens on (it was free a moment ago).
std::string ClosedPort() {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still zero from the value initialisation, which asks the kernel to pick a free
    // port; getsockname then reads back which one it chose.
    bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    // Closing the socket is what makes the port useful here: datagrams sent to it now find no
    // receiver.
    close(fd);
    return std::to_string(ntohs(addr.sin_port));
}

// getline drops the newline and yields no extra entry after a final one, so "a\nb\n" gives two
// lines and back() is the last line the tool really printed.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        lines.push_back(line);
    }
    return lines;
}

// The frames recv's statistics name as missing, from their runs.
std::set<std::size_t> MissingFrames(const json& stats) {
    std::set<std::size_t> frames;
    for (const json& run : stats["missing_runs"]) {
        for (std::size_t f = run[0].get<std::size_t>(); f <= run[1].get<std::size_t>(); ++f) {
            frames.insert(f);
        }
    }
    EXPECT_EQ(frames.size(), stats["missing_frames"].get<std::size_t>());
    return frames;
}

// Datagrams that send let through but recv never took, beyond the block's worth that may follow
// the end mark: what recv's socket dropped while a sanitizer and a loaded machine held it back.
// That loss no code repairs, so what depends on every such datagram arriving cannot be asked.
long long SocketLost(const json& sent, const json& got, int k, int m) {
    return sent["datagrams"].get<long long>() - sent["dropped"].get<long long>() -
           got["datagrams"].get<long long>() - (k + m);
}

// The statistics, then one line that says why the transfer is not whole.
void ExpectStatisticsThenReason(const ToolResult& r, const std::string& command,
                                const std::string& reason) {
    const auto lines = Lines(r.err);
    // Also guards the index below, as size() - 2 would wrap around for fewer than two lines. An
    // ASSERT in a helper returns from the helper only; the calling test goes on.
    ASSERT_GE(lines.size(), 2u) << r.err;
    // rfind with position 0 can match at the start only, so comparing with 0 tests for a prefix.
    // The reason line is told apart by its "wyvelle: " prefix, which has no command name.
    EXPECT_EQ(lines[lines.size() - 2].rfind("wyvelle " + command + ": ", 0), 0u) << r.err;
    EXPECT_EQ(lines.back().rfind("wyvelle: ", 0), 0u) << r.err;
    EXPECT_NE(lines.back().find(reason), std::string::npos) << r.err;
}

TEST(CliLoopback, TenMegabytesWithDropComeOutWholeOrNamed) {
    const unsigned long long seed = TestSeed(20261222);
    const std::string dir = MakeTempDir("loopback");
    const std::size_t size = 10 * 1000 * 1000;
    const std::size_t frame = 8192, payload = frame - 24; // the tool's frame header is 24 bytes
    std::string input(size, '\0');
    std::mt19937_64 gen(seed);
    for (std::size_t i = 0; i < size; i += 8) {
        const auto v = gen();
        for (std::size_t b = 0; b < 8 && i + b < size; ++b) {
            input[i + b] = static_cast<char>(v >> (8 * b));
        }
    }
    WriteFile(dir + "/in.bin", input);

    ToolProcess recv =
        StartTool({"recv", "0", "--bind", "127.0.0.1", "--port-file", dir + "/port", "-o",
                   dir + "/out.bin", "--stats-json", dir + "/recv.json", "--idle-timeout", "5"});
    const std::string port = WaitForPort(dir + "/port");
    if (port.empty()) {
        const ToolResult r = WaitTool(recv, std::chrono::seconds(1));
        FAIL() << "recv did not start: " << r.err;
    }
    // Paced so that recv, though slowed down by a sanitizer and a loaded machine, keeps up: for
    // any user but root the system caps its socket buffer (4 MiB is common, 208 KiB is Debian's
    // default), and what overflows it is loss no code repairs.
    const ToolResult send =
        RunTool({"send", "127.0.0.1:" + port, "-i", dir + "/in.bin", "-k", "8", "-m", "4", "--drop",
                 "0.1", "--seed", std::to_string(seed), "--frame-size", std::to_string(frame),
                 "--rate", "50", "--stats-json", dir + "/send.json"},
                std::chrono::seconds(60));
    const ToolResult got = WaitTool(recv, std::chrono::seconds(60));
    ASSERT_TRUE(send.exited) << send.err;
    ASSERT_EQ(send.exit_code, 0) << send.err;
    ASSERT_TRUE(got.exited) << got.err;
    std::printf("%s%s", send.err.c_str(), got.err.c_str());

    const json sj = json::parse(ReadFile(dir + "/send.json"));
    const json rj = json::parse(ReadFile(dir + "/recv.json"));
    EXPECT_EQ(sj["schema_version"].get<int>(), 2);
    EXPECT_EQ(rj["schema_version"].get<int>(), 2);
    // The receiver leaves at the end mark; the filler that follows it is no refusal.
    EXPECT_EQ(sj["refused"].get<int>(), 0);
    EXPECT_EQ(std::count(send.err.begin(), send.err.end(), '\n'), 1) << send.err;
    const std::size_t frames = (size + payload - 1) / payload;
    EXPECT_EQ(sj["frames"].get<std::size_t>(), frames);
    // --drop really dropped about a tenth.
    const double dropped = sj["dropped"].get<double>() / sj["datagrams"].get<double>();
    EXPECT_NEAR(dropped, 0.1, 0.02);
    // recv leaves at the end mark; only when the last block was lost past repair does it wait
    // for its idle timeout.
    if (const long long lost = SocketLost(sj, rj, 8, 4); lost > 0) {
        std::printf("recv's socket dropped about %lld datagrams: the end mark may be lost\n", lost);
    } else {
        EXPECT_EQ(rj["last_pass"].get<int>() == 1 || rj["whole"].get<bool>(), true);
    }
    EXPECT_EQ(rj["total_frames"].get<std::size_t>(), frames);
    EXPECT_EQ(rj["total_bytes"].get<std::size_t>(), size);
    EXPECT_EQ(rj["digest"], sj["digest"]);

    const std::set<std::size_t> gone = MissingFrames(rj);
    const auto& missing = gone;
    EXPECT_EQ(got.exit_code, missing.empty() ? 0 : 3) << got.err;
    EXPECT_EQ(rj["whole"].get<bool>(), missing.empty());
    EXPECT_EQ(rj["digest_matches"] == true, missing.empty());
    EXPECT_EQ(rj["frames_delivered"].get<std::size_t>() + missing.size(), frames);
    std::string expected;
    for (std::size_t f = 0; f < frames; ++f) {
        if (!gone.count(f)) {
            expected.append(input, f * payload, payload);
        }
    }
    const std::string output = ReadFile(dir + "/out.bin");
    EXPECT_EQ(output.size(), expected.size());
    EXPECT_TRUE(output == expected) << "output differs from the input less the named frames";
    EXPECT_EQ(rj["bytes_written"].get<std::size_t>(), output.size());
    // A tenth of the datagrams lost costs most frames without FEC; k = 8, m = 4 repairs all but a
    // few blocks.
    EXPECT_LT(static_cast<double>(missing.size()), 0.05 * static_cast<double>(frames))
        << missing.size() << " of " << frames << " frames missing; recv took "
        << rj["datagrams"].get<std::size_t>() << " of the "
        << sj["datagrams"].get<std::size_t>() - sj["dropped"].get<std::size_t>()
        << " datagrams --drop left (the rest after the end mark, or lost in its socket buffer)";
    RemoveTree(dir);
}

// The same ten megabytes at the same loss, sent three times, or again and again until recv has
// it: recv fills what a pass missed from the next one and exits 0 with the copy whole and its
// digest the announced one, and send stops once recv has left.
TEST(CliLoopback, TenMegabytesAtATenthLostArriveWholeFromLaterPasses) {
    const unsigned long long seed = TestSeed(20261222);
    const std::string dir = MakeTempDir("passes");
    std::string input(10 * 1000 * 1000, '\0');
    std::mt19937_64 gen(seed);
    for (auto& c : input) {
        c = static_cast<char>(gen());
    }
    WriteFile(dir + "/in.bin", input);
    for (const std::vector<std::string>& passes :
         {std::vector<std::string>{"--repeat", "3"}, std::vector<std::string>{"--carousel"}}) {
        SCOPED_TRACE(passes[0]);
        std::filesystem::remove(dir + "/out.bin");
        std::filesystem::remove(dir + "/port");
        ToolProcess recv =
            StartTool({"recv", "0", "--port-file", dir + "/port", "-o", dir + "/out.bin",
                       "--stats-json", dir + "/recv.json", "--idle-timeout", "5"});
        const std::string port = WaitForPort(dir + "/port");
        ASSERT_FALSE(port.empty());
        std::vector<std::string> args = {"send",         "127.0.0.1:" + port,
                                         "-i",           dir + "/in.bin",
                                         "-k",           "8",
                                         "-m",           "4",
                                         "--drop",       "0.1",
                                         "--seed",       std::to_string(seed),
                                         "--rate",       "100",
                                         "--stats-json", dir + "/send.json"};
        args.insert(args.end(), passes.begin(), passes.end());
        const ToolResult send = RunTool(args, std::chrono::seconds(120));
        const ToolResult got = WaitTool(recv, std::chrono::seconds(60));
        ASSERT_TRUE(got.exited) << got.err;
        EXPECT_EQ(send.exit_code, 0) << send.err;
        const json rj = json::parse(ReadFile(dir + "/recv.json"));
        const json sj = json::parse(ReadFile(dir + "/send.json"));
        if (const long long lost = SocketLost(sj, rj, 8, 4);
            passes[0] == "--repeat" && lost > 0 && !rj["whole"].get<bool>()) {
            // The same frames may then be missing from every pass: three passes prove nothing.
            std::printf("recv's socket dropped about %lld datagrams of the three passes: %s\n",
                        lost, got.err.c_str());
            continue;
        }
        EXPECT_EQ(got.exit_code, 0) << got.err;
        EXPECT_TRUE(rj["whole"].get<bool>());
        EXPECT_EQ(rj["digest_matches"], true);
        EXPECT_EQ(rj["digest"], sj["digest"]);
        EXPECT_EQ(rj["missing_frames"].get<int>(), 0);
        EXPECT_EQ(rj["passes"], passes[0] == "--carousel" ? 0 : 3);
        EXPECT_GE(sj["passes_sent"].get<int>(), 1);
        EXPECT_TRUE(ReadFile(dir + "/out.bin") == input) << "the copy differs";
    }
    RemoveTree(dir);
}

// Smaller streams through the other ways in and out: stdin to stdout, odd frame sizes, an empty
// input, heavy loss on a short block; with --fill zeros every byte that arrived keeps its offset.
TEST(CliLoopback, SmallStreamsThroughEveryWayInAndOut) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t frame;
        int k, m;
        double drop;
        bool pipes; // stdin and stdout instead of -i and -o
        bool zeros; // --fill zeros
    };
    const std::vector<Case> cases = {
        {"pipes, no loss", 300000, 1000, 4, 1, 0.0, true, false},
        {"files, one byte frames", 5000, 25, 8, 2, 0.0, false, false},
        {"pipes, largest frames", 400000, 63388, 16, 4, 0.05, true, false},
        {"files, empty input", 0, 8192, 8, 4, 0.0, false, false},
        {"files, heavy loss", 200000, 4000, 2, 2, 0.3, false, false},
        {"files, heavy loss, zeros", 200000, 4000, 2, 2, 0.3, false, true},
        {"pipes, loss on a short last frame, zeros", 150001, 1500, 4, 1, 0.25, true, true},
    };
    const unsigned long long seed = TestSeed(99);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string dir = MakeTempDir("small");
        std::string input(c.size, '\0');
        std::mt19937_64 gen(seed + c.size);
        for (auto& ch : input) {
            ch = static_cast<char>(gen());
        }
        WriteFile(dir + "/in.bin", input);
        std::vector<std::string> recv_args = {"recv",           "0",
                                              "--bind",         "127.0.0.1",
                                              "--port-file",    dir + "/port",
                                              "--stats-json",   dir + "/recv.json",
                                              "--idle-timeout", "3"};
        if (!c.pipes) {
            recv_args.insert(recv_args.end(), {"-o", dir + "/out.bin"});
        }
        if (c.zeros) {
            recv_args.insert(recv_args.end(), {"--fill", "zeros"});
        }
        ToolProcess recv = StartTool(recv_args);
        const std::string port = WaitForPort(dir + "/port");
        ASSERT_FALSE(port.empty());
        std::vector<std::string> send_args = {"send",         "127.0.0.1:" + port,
                                              "-k",           std::to_string(c.k),
                                              "-m",           std::to_string(c.m),
                                              "--drop",       std::to_string(c.drop),
                                              "--seed",       std::to_string(seed),
                                              "--frame-size", std::to_string(c.frame),
                                              "--rate",       "100"};
        if (!c.pipes) {
            send_args.insert(send_args.end(), {"-i", dir + "/in.bin"});
        }
        const ToolResult send =
            RunTool(send_args, std::chrono::seconds(60), c.pipes ? dir + "/in.bin" : "");
        const ToolResult got = WaitTool(recv, std::chrono::seconds(60));
        ASSERT_EQ(send.exit_code, 0) << send.err;
        const json rj = json::parse(ReadFile(dir + "/recv.json"));
        EXPECT_TRUE(rj["last_pass"].get<int>() == 1 || rj["whole"].get<bool>()) << got.err;
        const std::size_t payload = c.frame - 24;
        const std::size_t frames = (c.size + payload - 1) / payload;
        EXPECT_EQ(rj["total_frames"].get<std::size_t>(), frames);
        const std::set<std::size_t> gone = MissingFrames(rj);
        const auto& missing = gone;
        EXPECT_EQ(got.exit_code, missing.empty() ? 0 : 3) << got.err;
        std::string expected;
        for (std::size_t f = 0; f < frames; ++f) {
            const std::string part = input.substr(f * payload, payload);
            if (!gone.count(f)) {
                expected += part;
            } else if (c.zeros) {
                expected += std::string(part.size(), '\0');
            }
        }
        const std::string output = c.pipes ? got.out : ReadFile(dir + "/out.bin");
        EXPECT_TRUE(output == expected)
            << output.size() << " bytes out, " << expected.size() << " expected";
        if (c.drop == 0) {
            EXPECT_TRUE(missing.empty()) << got.err;
        }
        if (c.zeros) {
            // Otherwise the row would not show filling at all.
            EXPECT_FALSE(missing.empty()) << got.err;
            EXPECT_EQ(output.size(), input.size());
        }
        RemoveTree(dir);
    }
}

// Transfers that cannot be whole end nonzero: the statistics, then the reason.
TEST(CliLoopback, IncompleteTransfersSayWhy) {
    const std::string dir = MakeTempDir("incomplete");
    WriteFile(dir + "/in.bin", std::string(200000, 'x'));
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"recv that gets nothing",
         {"recv", "0", "--bind", "127.0.0.1", "--idle-timeout", "0.5"},
         "nothing arrived on 127.0.0.1:"},
        {"send that nothing receives",
         {"send", "127.0.0.1:" + ClosedPort(), "-i", dir + "/in.bin", "--rate", "0"},
         "refused"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ToolResult r = RunTool(c.args, std::chrono::seconds(30));
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.exit_code, 3) << r.err;
        // The first argument is the subcommand, which is also the name that starts the statistics
        // line.
        ExpectStatisticsThenReason(r, c.args[0], c.reason);
    }
    RemoveTree(dir);
}

// SIGINT and SIGTERM stop either end with its statistics; a sender stopped that way sends no end
// mark, and its receiver says so.
TEST(CliLoopback, StopSignalsPrintTheStatistics) {
    for (const int sig : {SIGINT, SIGTERM}) {
        const std::string name = sig == SIGINT ? "SIGINT" : "SIGTERM";
        SCOPED_TRACE(name);
        const std::string dir = MakeTempDir("signals");
        // The idle timeout also runs while send reads and digests its input, slower on a loaded
        // machine.
        ToolProcess recv =
            StartTool({"recv", "0", "--bind", "127.0.0.1", "--port-file", dir + "/port", "-o",
                       dir + "/out.bin", "--idle-timeout", "5"});
        const std::string port = WaitForPort(dir + "/port");
        ASSERT_FALSE(port.empty());
        // An input that takes 8 s at the pace, stopped once recv has written some of it.
        {
            std::ofstream big(dir + "/big.bin", std::ios::binary);
            big.seekp((20 << 20) - 1);
            big.put('\0');
        }
        ToolProcess send = StartTool({"send", "127.0.0.1:" + port, "-i", dir + "/big.bin", "--rate",
                                      "20", "-k", "4", "-m", "2"});
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::filesystem::file_size(dir + "/out.bin") == 0 &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        kill(send.pid, sig);
        const ToolResult sent = WaitTool(send, std::chrono::seconds(20));
        ASSERT_TRUE(sent.exited) << "signal " << sent.signal;
        EXPECT_EQ(sent.exit_code, 128 + sig) << sent.err;
        ExpectStatisticsThenReason(sent, "send", "stopped by " + name);
        EXPECT_NE(sent.err.find("before the end mark"), std::string::npos) << sent.err;

        const ToolResult got = WaitTool(recv, std::chrono::seconds(20));
        ASSERT_TRUE(got.exited);
        EXPECT_EQ(got.exit_code, 3) << got.err;
        ExpectStatisticsThenReason(got, "recv", "no end mark");

        // A receiver stopped while it waits.
        ToolProcess idle = StartTool({"recv", "0", "--bind", "127.0.0.1", "--port-file",
                                      dir + "/idle-port", "--idle-timeout", "60"});
        ASSERT_FALSE(WaitForPort(dir + "/idle-port").empty());
        kill(idle.pid, sig);
        const ToolResult stopped = WaitTool(idle, std::chrono::seconds(10));
        ASSERT_TRUE(stopped.exited) << "signal " << stopped.signal;
        EXPECT_EQ(stopped.exit_code, 128 + sig) << stopped.err;
        ExpectStatisticsThenReason(stopped, "recv", "stopped by " + name);
        RemoveTree(dir);
    }
}

// What sim reports for its default code is what send and encode do by default.
TEST(CliLoopback, SimSendAndEncodeShareTheDefaultCode) {
    const std::string dir = MakeTempDir("defaults");
    WriteFile(dir + "/in.bin", "a few bytes");
    const ToolResult sim = RunTool({"sim", "--frames", "30", "--json", "--no-progress"});
    ASSERT_EQ(sim.exit_code, 0) << sim.err;
    const json settings = json::parse(sim.out)["settings"];
    RunTool({"send", "127.0.0.1:" + ClosedPort(), "-i", dir + "/in.bin", "--stats-json",
             dir + "/send.json"});
    const json sent = json::parse(ReadFile(dir + "/send.json"));
    EXPECT_EQ(sent["k"], settings["k"]);
    EXPECT_EQ(sent["m"], settings["m"]);
    // encode writes its statistics, settings included, before it takes the first datagram.
    ToolProcess encode =
        StartTool({"encode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:" + ClosedPort(),
                   "--stats-json", dir + "/encode.json"});
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(dir + "/encode.json") &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(encode.pid, SIGTERM);
    WaitTool(encode, std::chrono::seconds(10));
    const json encoded = json::parse(ReadFile(dir + "/encode.json"));
    EXPECT_EQ(encoded["k"], settings["k"]);
    EXPECT_EQ(encoded["m"], settings["m"]);
    RemoveTree(dir);
}

// The same over IPv6 loopback, the address written as [::1]:PORT.
TEST(CliLoopback, Ipv6LoopbackWithBracketedAddress) {
    const int probe = socket(AF_INET6, SOCK_DGRAM, 0);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_loopback;
    // Binding to ::1 is the real test, since a machine can create IPv6 sockets and still have no
    // IPv6 loopback address. The && keeps bind from being called with an invalid descriptor.
    const bool usable =
        probe >= 0 && bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (probe >= 0) {
        close(probe);
    }
    if (!usable) {
        // GTEST_SKIP returns from the test, so nothing below runs without IPv6.
        GTEST_SKIP() << "no IPv6 loopback on this machine";
    }
    const std::string dir = MakeTempDir("ipv6");
    std::string input(100000, '\0');
    for (std::size_t i = 0; i < input.size(); ++i) {
        // i * 7 alone would repeat every 256 bytes; adding i / 251 shifts the pattern, so byte 0
        // is 0 but byte 256 is 1. Swapped or misplaced blocks therefore show up in the comparison.
        input[i] = static_cast<char>(i * 7 + i / 251);
    }
    WriteFile(dir + "/in.bin", input);
    // --bind takes the bare address; the brackets are needed only where a port follows, to
    // separate it from the colons of the address.
    ToolProcess recv = StartTool({"recv", "0", "--bind", "::1", "--port-file", dir + "/port", "-o",
                                  dir + "/out.bin", "--idle-timeout", "3"});
    const std::string port = WaitForPort(dir + "/port");
    ASSERT_FALSE(port.empty());
    const ToolResult send = RunTool({"send", "[::1]:" + port, "-i", dir + "/in.bin"});
    const ToolResult got = WaitTool(recv, std::chrono::seconds(30));
    EXPECT_EQ(send.exit_code, 0) << send.err;
    EXPECT_NE(send.err.find("to [::1]:" + port), std::string::npos) << send.err;
    // Exit code 0 means no frame was named missing, which is why the output can be compared with
    // the whole input below.
    EXPECT_EQ(got.exit_code, 0) << got.err;
    EXPECT_NE(got.err.find("listening on [::1]:" + port), std::string::npos) << got.err;
    EXPECT_TRUE(ReadFile(dir + "/out.bin") == input);
    RemoveTree(dir);
}

} // namespace
