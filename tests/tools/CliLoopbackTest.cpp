// A real stream over loopback UDP: 10 MB sent with a tenth of the datagrams thrown away,
// k = 8, m = 4. What recv writes must be the input less exactly the frames it names as missing.
#include "ToolRunner.h"

#include "TestSeed.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>
#include <set>
#include <thread>

using nlohmann::json;
using namespace wyvtest;

namespace {

TEST(CliLoopback, TenMegabytesWithDropComeOutWholeOrNamed) {
    const unsigned long long seed = TestSeed(20261222);
    const std::string dir = MakeTempDir("loopback");
    const std::size_t size = 10 * 1000 * 1000;
    const std::size_t frame = 8192, payload = frame - 16; // the tool's frame header is 16 bytes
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
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(dir + "/port") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const std::string port = ReadFile(dir + "/port");
    if (port.empty()) {
        const ToolResult r = WaitTool(recv, std::chrono::seconds(1));
        FAIL() << "recv did not start: " << r.err;
    }
    const ToolResult send = RunTool(
        {"send", "127.0.0.1:" + port.substr(0, port.find('\n')), "-i", dir + "/in.bin", "-k", "8",
         "-m", "4", "--drop", "0.1", "--seed", std::to_string(seed), "--frame-size",
         std::to_string(frame), "--rate", "200", "--stats-json", dir + "/send.json"},
        std::chrono::seconds(60));
    const ToolResult got = WaitTool(recv, std::chrono::seconds(60));
    ASSERT_TRUE(send.exited) << send.err;
    ASSERT_EQ(send.exit_code, 0) << send.err;
    ASSERT_TRUE(got.exited) << got.err;
    ASSERT_EQ(got.exit_code, 0) << got.err;
    std::printf("%s%s", send.err.c_str(), got.err.c_str());

    const json sj = json::parse(ReadFile(dir + "/send.json"));
    const json rj = json::parse(ReadFile(dir + "/recv.json"));
    const std::size_t frames = (size + payload - 1) / payload;
    EXPECT_EQ(sj["frames"].get<std::size_t>(), frames);
    // --drop really dropped about a tenth.
    const double dropped = sj["dropped"].get<double>() / sj["datagrams"].get<double>();
    EXPECT_NEAR(dropped, 0.1, 0.02);
    EXPECT_TRUE(rj["end_seen"].get<bool>());
    EXPECT_EQ(rj["total_frames"].get<std::size_t>(), frames);
    EXPECT_EQ(rj["total_bytes"].get<std::size_t>(), size);

    const auto missing = rj["missing_frames"].get<std::vector<std::size_t>>();
    const std::set<std::size_t> gone(missing.begin(), missing.end());
    EXPECT_EQ(gone.size(), missing.size()) << "a frame is named twice";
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
        << missing.size() << " of " << frames << " frames missing";
    RemoveTree(dir);
}

// Smaller streams through the other ways in and out: stdin to stdout, odd frame sizes, an empty
// input, heavy loss on a short block.
TEST(CliLoopback, SmallStreamsThroughEveryWayInAndOut) {
    struct Case {
        const char* name;
        std::size_t size;
        std::size_t frame;
        int k, m;
        double drop;
        bool pipes; // stdin and stdout instead of -i and -o
    };
    const std::vector<Case> cases = {
        {"pipes, no loss", 300000, 1000, 4, 1, 0.0, true},
        {"files, one byte frames", 5000, 17, 8, 2, 0.0, false},
        {"pipes, largest frames", 400000, 63388, 16, 4, 0.05, true},
        {"files, empty input", 0, 8192, 8, 4, 0.0, false},
        {"files, heavy loss", 200000, 4000, 2, 2, 0.3, false},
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
        ToolProcess recv = StartTool(recv_args);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!std::filesystem::exists(dir + "/port") &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const std::string port = ReadFile(dir + "/port");
        ASSERT_FALSE(port.empty());
        std::vector<std::string> send_args = {
            "send",         "127.0.0.1:" + port.substr(0, port.find('\n')),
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
        ASSERT_EQ(got.exit_code, 0) << got.err;
        const json rj = json::parse(ReadFile(dir + "/recv.json"));
        EXPECT_TRUE(rj["end_seen"].get<bool>()) << got.err;
        const std::size_t payload = c.frame - 16;
        const std::size_t frames = (c.size + payload - 1) / payload;
        EXPECT_EQ(rj["total_frames"].get<std::size_t>(), frames);
        const auto missing = rj["missing_frames"].get<std::vector<std::size_t>>();
        const std::set<std::size_t> gone(missing.begin(), missing.end());
        std::string expected;
        for (std::size_t f = 0; f < frames; ++f) {
            if (!gone.count(f)) {
                expected.append(input, f * payload, payload);
            }
        }
        const std::string output = c.pipes ? got.out : ReadFile(dir + "/out.bin");
        EXPECT_TRUE(output == expected)
            << output.size() << " bytes out, " << expected.size() << " expected";
        if (c.drop == 0) {
            EXPECT_TRUE(missing.empty()) << got.err;
        }
        RemoveTree(dir);
    }
}

} // namespace
