// The datagram trailer in the commands. wyvelle sim: damaged datagrams are caught at the
// receiver and become losses that the parity repairs, so no damaged frame comes out, and the
// report says how many were caught. send and recv over loopback: a shared key lets exactly the
// sender's stream through, a receiver without the option reads a stream with trailers, and key
// files that are not keys are refused without being shown.
#include "ToolRunner.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

using nlohmann::json;
using namespace wyvtest;

namespace {

ToolResult Sim(std::vector<std::string> args) {
    args.insert(args.begin(), "sim");
    args.push_back("--no-progress");
    return RunTool(args);
}

// Takes a copy of the options, so a caller can reuse its own list for a later text run. A failed
// run is reported with its stderr first; json::parse then throws if the output is no JSON, which
// ends the test.
json SimJson(std::vector<std::string> args) {
    args.push_back("--json");
    const ToolResult r = Sim(args);
    EXPECT_TRUE(r.exited && r.exit_code == 0) << r.err;
    return json::parse(r.out);
}

TEST(SimTrailer, DamagedDatagramsAreCaughtAndRepaired) {
    // The trailer alone: the stream header would bring its own checksum.
    const std::vector<std::string> channel = {
        "--frames", "900", "--corrupt", "0.02", "-k", "8", "-m", "4", "--no-stream-header"};
    const json plain = SimJson(channel);
    ASSERT_GT(plain["datagrams"]["damaged"].get<int>(), 0);
    EXPECT_GT(plain["frames"]["corrupted"].get<int>(), 0) << "the damage reached no frame";
    EXPECT_EQ(plain["decoder"]["trailer_bad"], 0);
    for (const std::string trailer : {"crc", "mac"}) {
        SCOPED_TRACE(trailer);
        std::vector<std::string> args = channel;
        args.insert(args.end(), {"--trailer", trailer});
        const json j = SimJson(args);
        EXPECT_EQ(j["settings"]["trailer"], trailer);
        EXPECT_EQ(j["frames"]["corrupted"], 0);
        EXPECT_EQ(j["frames"]["unidentified"], 0);
        EXPECT_EQ(j["decoder"]["trailer_bad"], j["datagrams"]["damaged"]);
        EXPECT_EQ(j["decoder"]["trailer_missing"], 0);
        // Caught datagrams are losses: their data packets are counted lost and rebuilt.
        EXPECT_GT(j["packets"]["data_lost"].get<int>(), plain["packets"]["data_lost"].get<int>());
        EXPECT_EQ(j["encoder"]["trailer_bytes"].get<std::uint64_t>(),
                  j["encoder"]["datagrams"].get<std::uint64_t>() * (trailer == "crc" ? 4 : 8));

        const ToolResult text = Sim(args);
        EXPECT_EQ(text.exit_code, 0) << text.err;
        EXPECT_NE(
            text.out.find("damaged datagrams caught    " + j["decoder"]["trailer_bad"].dump()),
            std::string::npos)
            << text.out;
    }
}

TEST(SimTrailer, UnknownTrailerIsRefused) {
    const ToolResult r = Sim({"--trailer", "sha1"});
    // A tool killed by a signal gets exit_code -1, which would pass the next check; exited tells a
    // refusal from a crash.
    EXPECT_TRUE(r.exited);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_NE(r.err.find("--trailer"), std::string::npos) << r.err;
}

constexpr const char* kKeyA = "000102030405060708090a0b0c0d0e0f\n";
// Also 32 hexadecimal digits, but in upper case and in groups of eight; the other-key case needs
// recv to accept this form.
constexpr const char* kKeyB = "F0E1D2C3 B4A59687 78695A4B 3C2D1E0F\n";

// If recv never wrote its port, only recv is filled in: stats stays null and output empty.
struct Transfer {
    ToolResult send, recv;
    json stats; // recv's
    std::string output;
};

// One file from send to recv over loopback, each with its own trailer options.
Transfer RunTransfer(const std::string& dir, const std::string& input,
                     const std::vector<std::string>& send_extra,
                     const std::vector<std::string>& recv_extra) {
    WriteFile(dir + "/in.bin", input);
    // The cases share one directory; a port file left from the case before would end the wait
    // below at once, with a port that recv no longer holds.
    std::filesystem::remove(dir + "/port");
    // Port 0 lets the system pick a free port, which recv writes to the port file. The idle
    // timeout ends recv when no end mark gets through, as in the cases where everything is
    // dropped.
    std::vector<std::string> recv_args = {
        "recv",           "0",  "--bind",         "127.0.0.1",    "--port-file",
        dir + "/port",    "-o", dir + "/out.bin", "--stats-json", dir + "/recv.json",
        "--idle-timeout", "1.5"};
    recv_args.insert(recv_args.end(), recv_extra.begin(), recv_extra.end());
    ToolProcess recv = StartTool(recv_args);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(dir + "/port") && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    Transfer t;
    const std::string port = ReadFile(dir + "/port");
    // Either recv ended early or 20 seconds passed. WaitTool reaps it, killing it after one more
    // second, so no child is left behind. A fatal assertion cannot be used here because the
    // function returns a value.
    if (port.empty()) {
        t.recv = WaitTool(recv, std::chrono::seconds(1));
        ADD_FAILURE() << "recv did not start: " << t.recv.err;
        return t;
    }
    std::vector<std::string> send_args = {
        "send",         "127.0.0.1:" + port.substr(0, port.find('\n')),
        "-i",           dir + "/in.bin",
        "--frame-size", "4000",
        "--rate",       "100"};
    send_args.insert(send_args.end(), send_extra.begin(), send_extra.end());
    t.send = RunTool(send_args, std::chrono::seconds(60));
    t.recv = WaitTool(recv, std::chrono::seconds(60));
    EXPECT_EQ(t.send.exit_code, 0) << t.send.err;
    // Read only after recv has ended. A missing or empty file makes parse throw.
    t.stats = json::parse(ReadFile(dir + "/recv.json"));
    t.output = ReadFile(dir + "/out.bin");
    return t;
}

TEST(TransferTrailer, KeysLetThroughExactlyTheSendersStream) {
    const std::string dir = MakeTempDir("trailer");
    WriteFile(dir + "/a.key", kKeyA);
    WriteFile(dir + "/b.key", kKeyB);
    // Key A as a key should be kept; key B readable by everyone, which recv warns about.
    std::filesystem::permissions(dir + "/a.key", std::filesystem::perms::owner_read |
                                                     std::filesystem::perms::owner_write);
    std::string input(200000, '\0');
    std::mt19937_64 gen(5);
    for (auto& c : input) {
        c = static_cast<char>(gen());
    }
    struct Case {
        const char* name;
        std::vector<std::string> send, recv;
        bool delivered;      // the whole input comes out; else nothing does
        const char* counter; // where recv counts what it dropped, if anything
    };
    const std::vector<Case> cases = {
        {"same key", {"--key-file", dir + "/a.key"}, {"--key-file", dir + "/a.key"}, true, ""},
        {"both checksum", {"--trailer", "crc"}, {"--trailer", "crc"}, true, ""},
        {"receiver without the option", {"--key-file", dir + "/a.key"}, {}, true, ""},
        {"other key",
         {"--trailer", "mac", "--key-file", dir + "/a.key"},
         {"--key-file", dir + "/b.key"},
         false,
         "trailer_bad"},
        {"sender without a trailer", {}, {"--key-file", dir + "/a.key"}, false, "trailer_missing"},
    };
    for (Case c : cases) {
        SCOPED_TRACE(c.name);
        // The trailer alone: the stream header would bring a checksum of its own.
        c.send.push_back("--no-stream-header");
        c.recv.push_back("--no-stream-header");
        const Transfer t = RunTransfer(dir, input, c.send, c.recv);
        EXPECT_EQ(t.send.err.find("can be read by other users"), std::string::npos) << t.send.err;
        EXPECT_EQ(t.recv.err.find("can be read by other users") != std::string::npos,
                  std::string(c.name) == "other key")
            << t.recv.err;
        if (c.delivered) {
            EXPECT_EQ(t.recv.exit_code, 0) << t.recv.err;
            EXPECT_TRUE(t.output == input) << "output differs from the input";
            EXPECT_EQ(t.stats["trailer_bad"], 0);
            EXPECT_EQ(t.stats["trailer_missing"], 0);
        } else {
            // No announcement came through: recv says so, and what the trailer refused.
            EXPECT_EQ(t.recv.exit_code, 3) << t.recv.err;
            EXPECT_NE(t.recv.err.find("no announcement of a transfer came"), std::string::npos)
                << t.recv.err;
            EXPECT_TRUE(t.output.empty()) << t.output.size() << " bytes came through";
            EXPECT_EQ(t.stats["frames_delivered"], 0);
            EXPECT_GT(t.stats["datagrams"].get<int>(), 0);
            EXPECT_EQ(t.stats[c.counter], t.stats["datagrams"]);
            EXPECT_NE(t.recv.err.find("datagrams " + t.stats["datagrams"].dump() + " refused ("),
                      std::string::npos)
                << t.recv.err;
            EXPECT_EQ(t.stats["datagrams_refused"], t.stats["datagrams"]);
        }
    }
    RemoveTree(dir);
}

TEST(TransferTrailer, BadKeyFilesAndMismatchedOptionsAreRefused) {
    const std::string dir = MakeTempDir("trailer-errors");
    // 34 digits, two more than a key has. The check at the end of the loop searches stderr for its
    // first eight.
    const std::string secretish = "00112233445566778899aabbccddeeff00";
    WriteFile(dir + "/long.key", secretish);
    WriteFile(dir + "/short.key", "0011");
    // Exactly 32 characters, so a check of the length alone would accept it.
    WriteFile(dir + "/text.key", "not a key at all, thirty-two chs");
    WriteFile(dir + "/good.key", kKeyA);
    // Usage errors exit with 2; a file that cannot be read, as every unreadable file, with 1.
    struct Case {
        std::vector<std::string> args;
        const char* says;
        int code;
    };
    const std::vector<Case> cases = {
        {{"--key-file", dir + "/long.key"}, "32 hexadecimal digits", 2},
        {{"--key-file", dir + "/short.key"}, "32 hexadecimal digits", 2},
        {{"--key-file", dir + "/text.key"}, "32 hexadecimal digits", 2},
        {{"--key-file", dir + "/missing.key"}, "missing.key", 1},
        {{"--trailer", "mac"}, "--key-file", 2},
        {{"--trailer", "crc", "--key-file", dir + "/good.key"}, "--trailer mac", 2},
    };
    for (const std::string command : {"send", "recv"}) {
        for (const Case& c : cases) {
            std::vector<std::string> args = {command, command == "send" ? "127.0.0.1:9" : "0"};
            args.insert(args.end(), c.args.begin(), c.args.end());
            // If the options were accepted by mistake, recv could wait for a stream; after 20
            // seconds it is killed and exit_code is -1, which matches no case.
            const ToolResult r = RunTool(args, std::chrono::seconds(20));
            SCOPED_TRACE(command + " " + c.args.back());
            EXPECT_EQ(r.exit_code, c.code) << r.err;
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            EXPECT_EQ(r.err.find("00112233"), std::string::npos) << "the key file was shown";
        }
    }
    RemoveTree(dir);
}

} // namespace
