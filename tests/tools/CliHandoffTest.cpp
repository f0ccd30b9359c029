// What the proxies say and do at their edges, run as a user runs them: decode hands a slow
// application with a small socket buffer every datagram (it waits for room instead of overrunning
// it), says within seconds when every datagram is refused (a mismatched key), and both proxies say
// when the port they send to refuses.
#include "ToolRunner.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <regex>
#include <thread>

using nlohmann::json;
using namespace wyvtest;

namespace {

using Clock = std::chrono::steady_clock;

// An IPv4 loopback UDP socket: the application at decode's end, or the one that feeds encode.
class Endpoint {
public:
    explicit Endpoint(int receive_buffer = 0) {
        if (receive_buffer > 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
        }
        sockaddr_in a = Loopback(0);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Endpoint() { close(fd_); }
    Endpoint(const Endpoint&) = delete;
    Endpoint& operator=(const Endpoint&) = delete;

    int port() const { return port_; }
    void SendTo(int port, const std::string& d) {
        const sockaddr_in a = Loopback(port);
        sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<const sockaddr*>(&a), sizeof a);
    }
    // The next datagram, or nothing after idle_ms without one.
    std::optional<std::string> Next(int idle_ms) {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, idle_ms) <= 0) {
            return std::nullopt;
        }
        char buf[70000];
        const ssize_t n = recv(fd_, buf, sizeof buf, 0);
        return n < 0 ? std::nullopt : std::optional(std::string(buf, static_cast<std::size_t>(n)));
    }

private:
    static sockaddr_in Loopback(int port) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        return a;
    }
    int fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    int port_ = 0;
};

// A file the tool writes, once it is there and not empty.
std::string WaitForFile(const std::string& path, std::chrono::seconds limit) {
    const auto deadline = Clock::now() + limit;
    std::string text;
    while ((text = ReadFile(path)).empty() && Clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return text;
}

// One proxy, started with its port written to a file; stopped with SIGTERM.
struct Proxy {
    ToolProcess process;
    int port = 0;
    ToolResult result;
    Proxy(const std::string& dir, const std::string& name, std::vector<std::string> args) {
        args.insert(args.end(), {"--port-file", dir + "/" + name + ".port", "--stats-json",
                                 dir + "/" + name + ".json"});
        process = StartTool(args);
        const std::string text = WaitForFile(dir + "/" + name + ".port", std::chrono::seconds(20));
        port = text.empty() ? 0 : std::stoi(text);
    }
    ToolResult& Stop() {
        if (process.pid > 0) {
            kill(process.pid, SIGTERM);
            result = WaitTool(process, std::chrono::seconds(20));
        }
        return result;
    }
    ~Proxy() { Stop(); }
};

// The application reads one datagram a millisecond into a socket of 16 KiB (the kernel doubles
// that): a burst of rebuilt datagrams overruns it unless decode waits for room.
TEST(CliHandoff, ASlowApplicationWithASmallBufferGetsEveryDatagram) {
    if (!SocketDiagnosticsAvailable()) {
        GTEST_SKIP() << "no sock_diag here: decode cannot read the application's socket queue";
    }
    const std::string dir = MakeTempDir("handoff");
    Endpoint app(16 << 10);
    Proxy decode(dir, "decode",
                 {"decode", "--listen", "127.0.0.1:0", "--to",
                  "127.0.0.1:" + std::to_string(app.port()), "--latency-ms", "500"});
    ASSERT_GT(decode.port, 0);
    // ":0": every IPv4 address, the loopback one included.
    Proxy encode(dir, "encode",
                 {"encode", "--listen", ":0", "--to", "127.0.0.1:" + std::to_string(decode.port),
                  "--drop", "0.05", "--seed", "3"});
    ASSERT_GT(encode.port, 0);
    constexpr int kDatagrams = 1500;
    std::thread sender([&] {
        Endpoint source;
        for (int i = 0; i < kDatagrams; ++i) {
            std::string d(1300, static_cast<char>('a' + i % 26));
            std::memcpy(d.data(), &i, sizeof i);
            source.SendTo(encode.port, d);
            if (i % 64 == 63) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
    });
    int expected = 0;
    while (const std::optional<std::string> d = app.Next(5000)) {
        int index = -1;
        std::memcpy(&index, d->data(), sizeof index);
        ASSERT_EQ(index, expected) << "lost or out of order";
        ++expected;
        if (expected == kDatagrams) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    sender.join();
    EXPECT_EQ(expected, kDatagrams);
    encode.Stop();
    const ToolResult& r = decode.Stop();
    EXPECT_EQ(r.exit_code, 0) << r.err;
    const json stats = json::parse(ReadFile(dir + "/decode.json"));
    EXPECT_TRUE(stats["app_socket_measured"].get<bool>());
    EXPECT_EQ(stats["app_socket_drops"].get<int>(), 0);
    EXPECT_EQ(stats["sent_to_full_socket"].get<int>(), 0);
    RemoveTree(dir);
}

// A mismatched key: nothing reaches the application, and decode says why, in a warning and on
// every status line, within seconds (the watch's own time is tested on a clock of the test's).
TEST(CliHandoff, AMismatchedKeyIsSaidWithinSeconds) {
    const std::string dir = MakeTempDir("wrong-key");
    WriteFile(dir + "/a.key", "00112233445566778899aabbccddeeff\n");
    WriteFile(dir + "/b.key", "ffeeddccbbaa99887766554433221100\n");
    std::filesystem::permissions(dir + "/a.key", std::filesystem::perms::owner_read);
    std::filesystem::permissions(dir + "/b.key", std::filesystem::perms::owner_read);
    Endpoint app;
    Proxy decode(dir, "decode",
                 {"decode", "--listen", "127.0.0.1:0", "--to",
                  "127.0.0.1:" + std::to_string(app.port()), "--key-file", dir + "/b.key",
                  "--status-interval", "0.2"});
    ASSERT_GT(decode.port, 0);
    Proxy encode(dir, "encode",
                 {"encode", "--listen", "127.0.0.1:0", "--to",
                  "127.0.0.1:" + std::to_string(decode.port), "--key-file", dir + "/a.key"});
    ASSERT_GT(encode.port, 0);
    Endpoint source;
    const std::regex warning(R"(wyvelle decode: warning: for ([0-9.]+) s every datagram was )"
                             R"(refused, ([0-9]+) in a row)");
    std::smatch m;
    std::string err;
    // Generous: only a decode that never warns runs out of it.
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while (!std::regex_search(err = ReadFile(decode.process.err_path), m, warning) &&
           Clock::now() < deadline) {
        source.SendTo(encode.port, std::string(200, 'k'));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_FALSE(m.empty()) << err;
    EXPECT_LT(std::stod(m[1]), 5.0) << err;
    EXPECT_GT(std::stoi(m[2]), 0) << err;
    EXPECT_NE(err.find("--key-file"), std::string::npos) << err;
    EXPECT_FALSE(app.Next(100)) << "a datagram passed a wrong key";
    encode.Stop();
    const ToolResult& r = decode.Stop();
    // Every status line counts what the trailer refused, and so do the last line and the JSON.
    const std::regex status(R"(wyvelle decode: out .* ([0-9]+) refused \(([0-9]+) with a wrong )"
                            R"(trailer\))");
    EXPECT_TRUE(std::regex_search(r.err, status)) << r.err;
    const std::string last = r.err.substr(r.err.rfind("wyvelle decode: stopped"));
    EXPECT_NE(last.find("refused ("), std::string::npos) << last;
    const json stats = json::parse(ReadFile(dir + "/decode.json"));
    EXPECT_GT(stats["trailer_bad"].get<int>(), 0);
    EXPECT_EQ(stats["datagrams_refused"], stats["trailer_bad"]);
    EXPECT_EQ(stats["datagrams_out"].get<int>(), 0);
    RemoveTree(dir);
}

// Nothing listens where a proxy sends: it says so at once, naming the address.
TEST(CliHandoff, APortThatRefusesIsSaid) {
    const std::string dir = MakeTempDir("refused");
    int closed_port = 0;
    {
        Endpoint gone;
        closed_port = gone.port();
    }
    const std::string closed = "127.0.0.1:" + std::to_string(closed_port);
    Proxy decode(dir, "decode", {"decode", "--listen", "127.0.0.1:0", "--to", closed});
    ASSERT_GT(decode.port, 0);
    Proxy encode(
        dir, "encode",
        {"encode", "--listen", "127.0.0.1:0", "--to", "127.0.0.1:" + std::to_string(decode.port)});
    ASSERT_GT(encode.port, 0);
    // And encode, sending to a decode that is not there.
    Proxy lonely(dir, "lonely", {"encode", "--listen", "127.0.0.1:0", "--to", closed});
    ASSERT_GT(lonely.port, 0);
    Endpoint source;
    const std::string said = closed + " refuses datagrams";
    const auto deadline = Clock::now() + std::chrono::seconds(60);
    while ((ReadFile(decode.process.err_path).find(said) == std::string::npos ||
            ReadFile(lonely.process.err_path).find(said) == std::string::npos) &&
           Clock::now() < deadline) {
        source.SendTo(encode.port, "to nobody");
        source.SendTo(lonely.port, "to nobody");
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const ToolResult& d = decode.Stop();
    EXPECT_NE(d.err.find("warning: " + said), std::string::npos) << d.err;
    EXPECT_NE(d.err.find("is the application running?"), std::string::npos) << d.err;
    EXPECT_NE(d.err.find("refused by the application's port"), std::string::npos) << d.err;
    const ToolResult& e = lonely.Stop();
    EXPECT_NE(e.err.find("warning: " + said), std::string::npos) << e.err;
    EXPECT_NE(e.err.find("is decode running?"), std::string::npos) << e.err;
    RemoveTree(dir);
}

} // namespace
