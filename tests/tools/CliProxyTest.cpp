// encode and decode between two sockets of the test over loopback, IPv4 and IPv6: what the
// application at the far end receives must be what was sent, one datagram each, in order, byte
// for byte; with loss on the link, exactly the datagrams decode names as lost may be missing.
// Every round trip gives decode a bound far above what a loaded machine holds a process back, so
// that only real loss fails it; scripts/stages/55-proxy.sh checks the default bounds.
#include "BlockLoss.h"
#include "ToolRunner.h"

#include "TestSeed.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <nlohmann/json.hpp>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <future>
#include <random>
#include <thread>

using nlohmann::json;
using namespace wyvtest;

namespace {

// decode's bound in the round trips: a scheduler that holds encode, decode or the link back for
// hundreds of ms does not reach it, so a gap it gives up is one no repair was coming for.
constexpr int kGenerousBoundMs = 2000;
// How long the application waits for more before it takes the stream as ended: longer than
// decode may hold frames back behind a gap it then gives up.
constexpr int kQuietMs = kGenerousBoundMs + 2000;

// A UDP socket of the test on the loopback address of one family.
class TestSocket {
public:
    explicit TestSocket(bool v6) : v6_(v6) {
        fd_ = socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
        EXPECT_GE(fd_, 0);
        const int want = 16 << 20;
        if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &want, sizeof want) != 0) {
            setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &want, sizeof want);
        }
        sockaddr_storage a = Address(0);
        EXPECT_EQ(bind(fd_, reinterpret_cast<sockaddr*>(&a), Length()), 0) << std::strerror(errno);
        socklen_t len = sizeof a;
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&a)->sin6_port
                         : reinterpret_cast<sockaddr_in*>(&a)->sin_port);
    }
    ~TestSocket() { close(fd_); }
    TestSocket(const TestSocket&) = delete;
    TestSocket& operator=(const TestSocket&) = delete;

    int port() const { return port_; }
    std::string Text(int port) const {
        return (v6_ ? "[::1]:" : "127.0.0.1:") + std::to_string(port);
    }
    void SendTo(int port, const std::string& d) {
        sockaddr_storage a = Address(port);
        ASSERT_EQ(sendto(fd_, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&a), Length()),
                  static_cast<ssize_t>(d.size()))
            << std::strerror(errno);
    }
    // Every datagram that arrives until none has for idle_ms, or `expected` have.
    std::vector<std::string> ReceiveUntilQuiet(int idle_ms, std::size_t expected = SIZE_MAX) {
        std::vector<std::string> got;
        std::string d;
        while (got.size() < expected && ReceiveOne(d, idle_ms)) {
            got.push_back(d);
        }
        return got;
    }
    // ReceiveUntilQuiet on a thread of its own, started before the test sends: as an application
    // does, it takes the datagrams as they come, so that a socket buffer the system caps (for
    // any user but root) need not hold the whole stream.
    std::future<std::vector<std::string>> ReceiveMeanwhile(int idle_ms, std::size_t expected) {
        return std::async(std::launch::async, [this, idle_ms, expected] {
            return ReceiveUntilQuiet(idle_ms, expected);
        });
    }
    // The next datagram, if one arrives within timeout_ms.
    bool ReceiveOne(std::string& d, int timeout_ms) {
        pollfd pfd{fd_, POLLIN, 0};
        if (poll(&pfd, 1, timeout_ms) <= 0) {
            return false;
        }
        d.resize(70000);
        const ssize_t n = recv(fd_, d.data(), d.size(), 0);
        d.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
        return n >= 0;
    }

private:
    sockaddr_storage Address(int port) const {
        sockaddr_storage s{};
        if (v6_) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&s);
            a->sin6_family = AF_INET6;
            a->sin6_addr = in6addr_loopback;
            a->sin6_port = htons(static_cast<std::uint16_t>(port));
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&s);
            a->sin_family = AF_INET;
            a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a->sin_port = htons(static_cast<std::uint16_t>(port));
        }
        return s;
    }
    socklen_t Length() const { return v6_ ? sizeof(sockaddr_in6) : sizeof(sockaddr_in); }

    bool v6_;
    int fd_ = -1;
    int port_ = 0;
};

// The link between encode and decode for a loss that must always be repaired: a thread of the
// test relays encode's datagrams to decode and loses a share of them, never more than m packets
// of one block.
class RepairableLink {
public:
    RepairableLink(bool v6, double share, int m, std::uint64_t seed)
        : socket_(v6), loss_(share, m, seed) {}
    ~RepairableLink() { Stop(); }
    RepairableLink(const RepairableLink&) = delete;
    RepairableLink& operator=(const RepairableLink&) = delete;

    int port() const { return socket_.port(); }
    void Start(int decode_port) {
        thread_ = std::thread([this, decode_port] {
            const auto start = std::chrono::steady_clock::now();
            std::string d;
            while (!stop_) {
                if (!socket_.ReceiveOne(d, 50)) {
                    continue;
                }
                const double now_ms = std::chrono::duration<double, std::milli>(
                                          std::chrono::steady_clock::now() - start)
                                          .count();
                const std::span<const std::uint8_t> bytes(
                    reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
                if (!loss_.Lose(bytes, now_ms)) {
                    socket_.SendTo(decode_port, d);
                }
            }
        });
    }
    // Stops the link first, so that the count is final.
    std::uint64_t Lost() {
        Stop();
        return loss_.Lost();
    }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

private:
    TestSocket socket_;
    BlockLoss loss_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

int WaitForPort(const std::string& path) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const std::string text = ReadFile(path);
    return text.empty() ? 0 : std::stoi(text);
}

// decode towards the application's socket, then encode towards decode; both stopped by a signal.
struct ProxyPair {
    std::string dir;
    ToolProcess decode, encode;
    int encode_port = 0;
    ToolResult encode_result, decode_result;
    json encode_stats, decode_stats;

    // With a link, encode sends to it and it relays to decode.
    ProxyPair(const TestSocket& app, int app_port, const std::vector<std::string>& encode_args,
              const std::vector<std::string>& decode_args, RepairableLink* link = nullptr)
        : dir(MakeTempDir("proxy")) {
        std::vector<std::string> d = {"decode",
                                      "--listen",
                                      app.Text(0),
                                      "--to",
                                      app.Text(app_port),
                                      "--port-file",
                                      dir + "/decode.port",
                                      "--stats-json",
                                      dir + "/decode.json"};
        d.insert(d.end(), decode_args.begin(), decode_args.end());
        decode = StartTool(d);
        const int decode_port = WaitForPort(dir + "/decode.port");
        if (link != nullptr) {
            link->Start(decode_port);
        }
        std::vector<std::string> e = {"encode",
                                      "--listen",
                                      app.Text(0),
                                      "--to",
                                      app.Text(link != nullptr ? link->port() : decode_port),
                                      "--port-file",
                                      dir + "/encode.port",
                                      "--stats-json",
                                      dir + "/encode.json"};
        e.insert(e.end(), encode_args.begin(), encode_args.end());
        encode = StartTool(e);
        encode_port = WaitForPort(dir + "/encode.port");
    }
    // encode first, so that what it still held reaches decode.
    void Stop(int sig = SIGTERM) {
        if (encode.pid > 0) {
            kill(encode.pid, sig);
            encode_result = WaitTool(encode, std::chrono::seconds(10));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (decode.pid > 0) {
            kill(decode.pid, sig);
            decode_result = WaitTool(decode, std::chrono::seconds(10));
        }
        const std::string ej = ReadFile(dir + "/encode.json"), dj = ReadFile(dir + "/decode.json");
        encode_stats = ej.empty() ? json() : json::parse(ej);
        decode_stats = dj.empty() ? json() : json::parse(dj);
    }
    ~ProxyPair() {
        if (encode.pid > 0 || decode.pid > 0) {
            Stop(SIGKILL);
        }
        RemoveTree(dir);
    }
};

void ExpectCleanStop(const ToolResult& r, const char* who) {
    SCOPED_TRACE(who);
    EXPECT_TRUE(r.exited) << "signal " << r.signal << (r.timed_out ? " (timed out)" : "");
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.err.find("stopped after"), std::string::npos) << r.err;
}

std::string RandomDatagram(std::mt19937_64& gen, std::size_t size, std::uint32_t index) {
    std::string d(size, '\0');
    for (auto& c : d) {
        c = static_cast<char>(gen());
    }
    // The index up front tells which datagram arrived, for the loss cases.
    std::memcpy(d.data(), &index, std::min<std::size_t>(4, size));
    return d;
}

// Where the case loses datagrams: encode's --drop, any pattern, or its Gilbert-Elliott bursts
// (drop is then --ge-p, with --ge-r 0.3); or the repairable link, never more than m packets of a
// block, so that every datagram must arrive.
enum class Loss { at_encode, bursts_at_encode, repairable };

struct PairCase {
    const char* name;
    bool v6;
    std::vector<std::size_t> sizes; // cycled through
    std::size_t count;
    double drop;
    int k, m;
    Loss loss = Loss::at_encode;
};

TEST(CliProxy, EveryDatagramArrivesOnceInOrderByteForByte) {
    const unsigned long long seed = TestSeed(20261224);
    const std::vector<PairCase> cases = {
        {"IPv4, small and typical sizes",
         false,
         {4, 1300, 17, 1, 499, 500, 1472, 200},
         3000,
         0,
         8,
         4},
        {"IPv6, typical sizes", true, {1300, 64, 1200, 9000}, 2000, 0, 8, 4},
        // 63,388 bytes is the largest plain frame; beyond it a datagram travels as chunks.
        {"IPv4, the largest datagrams", false, {63388, 63389, 65507, 4}, 40, 0, 16, 4},
        {"IPv6, the largest datagram", true, {65527, 1300}, 20, 0, 8, 2},
        {"IPv4, a twentieth lost, none of it past repair",
         false,
         {1300, 300, 1400},
         4000,
         0.05,
         8,
         4,
         Loss::repairable},
        {"IPv6, heavy loss, some for good", true, {1300}, 3000, 0.2, 4, 1},
        {"IPv4, bursts, some for good",
         false,
         {1300, 200},
         3000,
         0.02,
         8,
         4,
         Loss::bursts_at_encode},
    };
    for (const PairCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestSocket app(c.v6);
        TestSocket sender(c.v6);
        const bool bursts = c.loss == Loss::bursts_at_encode;
        const bool at_encode = c.loss == Loss::at_encode || bursts;
        RepairableLink link(c.v6, at_encode ? 0 : c.drop, c.m, seed);
        std::vector<std::string> encode_args = {
            "-k", std::to_string(c.k), "-m", std::to_string(c.m), "--seed", std::to_string(seed)};
        const std::vector<std::string> drop_args =
            bursts ? std::vector<std::string>{"--drop-model",         "ge",     "--ge-p",
                                              std::to_string(c.drop), "--ge-r", "0.3"}
                   : std::vector<std::string>{"--drop", std::to_string(at_encode ? c.drop : 0)};
        encode_args.insert(encode_args.end(), drop_args.begin(), drop_args.end());
        ProxyPair pair(app, app.port(), encode_args,
                       {"--latency-ms", std::to_string(kGenerousBoundMs)},
                       at_encode ? nullptr : &link);
        ASSERT_GT(pair.encode_port, 0) << "encode did not start";
        std::mt19937_64 gen(seed);
        std::vector<std::string> sent;
        auto arriving = app.ReceiveMeanwhile(kQuietMs, c.count);
        for (std::size_t i = 0; i < c.count; ++i) {
            sent.push_back(
                RandomDatagram(gen, c.sizes[i % c.sizes.size()], static_cast<std::uint32_t>(i)));
            sender.SendTo(pair.encode_port, sent.back());
            if (i % 64 == 63) {
                // Gentle enough that no socket buffer overflows on a busy machine.
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        const std::vector<std::string> got = arriving.get();
        pair.Stop();
        const std::uint64_t link_lost = link.Lost();
        ExpectCleanStop(pair.encode_result, "encode");
        ExpectCleanStop(pair.decode_result, "decode");
        ASSERT_TRUE(pair.decode_stats.is_object());
        EXPECT_EQ(pair.encode_stats["datagrams_in"].get<std::size_t>(), c.count);
        EXPECT_EQ(pair.encode_stats["kernel_drops_in"].get<std::size_t>(), 0u);
        EXPECT_EQ(pair.decode_stats["kernel_drops_in"].get<std::size_t>(), 0u);

        // What arrived is the sent list less some datagrams, each whole and in its place.
        std::size_t next = 0, missing = 0;
        for (const std::string& d : got) {
            while (next < sent.size() && sent[next] != d) {
                ++next;
                ++missing;
            }
            ASSERT_LT(next, sent.size()) << "a datagram arrived that was not sent, or out of order";
            ++next;
        }
        // decode learns of a lost datagram from the ones after it: those lost at the very end
        // of the stream go uncounted.
        const std::size_t missing_inside = missing;
        missing += sent.size() - next;
        EXPECT_EQ(got.size() + missing, c.count);
        EXPECT_EQ(missing_inside, pair.decode_stats["frames_dropped"].get<std::size_t>())
            << "missing datagrams are not the ones decode counts as lost: "
            << pair.decode_stats.dump() << pair.encode_stats.dump();
        EXPECT_EQ(pair.decode_stats["datagrams_out"].get<std::size_t>(), got.size());
        if (c.drop == 0) {
            EXPECT_EQ(missing, 0u);
            EXPECT_EQ(pair.encode_stats["dropped"].get<std::size_t>(), 0u);
        } else {
            EXPECT_GT(at_encode ? pair.encode_stats["dropped"].get<std::size_t>() : link_lost, 0u);
            EXPECT_GT(pair.decode_stats["packets_rebuilt"].get<std::size_t>(), 0u);
            EXPECT_GT(pair.decode_stats["loss_before_fec"].get<double>(), c.drop / 2);
            EXPECT_DOUBLE_EQ(pair.decode_stats["loss_after_fec"].get<double>(),
                             static_cast<double>(missing_inside) /
                                 static_cast<double>(got.size() + missing_inside));
        }
        if (bursts) {
            // What encode threw away came in runs, and decode's sequence numbers saw them: runs
            // of more than one, and no more datagrams lost than encode dropped.
            const auto runs = pair.decode_stats["bursts"];
            ASSERT_EQ(runs.size(), 8u);
            std::uint64_t longer = 0;
            for (std::size_t i = 1; i < runs.size(); ++i) {
                longer += runs[i].get<std::uint64_t>();
            }
            EXPECT_GT(longer, 0u) << pair.decode_stats.dump();
            EXPECT_LE(pair.decode_stats["stream_lost"].get<std::uint64_t>(),
                      pair.encode_stats["dropped"].get<std::uint64_t>());
        }
        if (!at_encode) {
            // The stream header's sequence numbers see every datagram the link lost, once 512
            // later ones have come (until then it may still arrive): of about 8,000 datagrams,
            // the losses among the last 512 are not counted yet.
            const auto stream_lost = pair.decode_stats["stream_lost"].get<std::uint64_t>();
            EXPECT_LE(stream_lost, link_lost);
            EXPECT_GE(static_cast<double>(stream_lost), 0.85 * static_cast<double>(link_lost));
            const double lost = static_cast<double>(link_lost);
            const double share =
                lost / (pair.decode_stats["stream_datagrams"].get<double>() + lost);
            EXPECT_NEAR(pair.decode_stats["loss_before_fec"].get<double>(), share, 0.15 * share);
            EXPECT_EQ(missing, 0u)
                << "the link lost " << link_lost
                << " datagrams, never more than m packets of a block: " << pair.decode_stats.dump();
        }
    }
}

// A lone datagram must not wait for more traffic: the latency bound sends it on its own. Both
// proxies stop cleanly on SIGINT too.
TEST(CliProxy, ALoneDatagramLeavesWithinTheLatencyBoundAndAnEmptyOneStaysHome) {
    TestSocket app(false);
    TestSocket sender(false);
    ProxyPair pair(app, app.port(), {"--latency-ms", "5"}, {"--latency-ms", "10"});
    ASSERT_GT(pair.encode_port, 0);
    const std::string d = "one datagram and then silence";
    sender.SendTo(pair.encode_port, d);
    // Without the bound the datagram would sit in the encoder's open unit for good.
    const std::vector<std::string> got = app.ReceiveUntilQuiet(kQuietMs, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], d);
    // An empty datagram is not carried, and not counted as lost either.
    sender.SendTo(pair.encode_port, "");
    sender.SendTo(pair.encode_port, "after the empty one");
    const std::vector<std::string> after = app.ReceiveUntilQuiet(kQuietMs, 1);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0], "after the empty one");
    pair.Stop(SIGINT);
    ExpectCleanStop(pair.encode_result, "encode after SIGINT");
    ExpectCleanStop(pair.decode_result, "decode after SIGINT");
    EXPECT_GE(pair.encode_stats["flushes"].get<int>(), 1);
    EXPECT_EQ(pair.encode_stats["empty_in"].get<int>(), 1);
    EXPECT_EQ(pair.decode_stats["frames_dropped"].get<int>(), 0);
}

// Another program's datagrams sent to decode's port, and a datagram sent twice by the link,
// never reach the application.
TEST(CliProxy, StrayDatagramsAtDecodeGoNowhere) {
    TestSocket app(false);
    TestSocket stranger(false);
    ProxyPair pair(app, app.port(), {}, {});
    const int decode_port = std::stoi(ReadFile(pair.dir + "/decode.port"));
    std::mt19937_64 gen(7);
    for (std::size_t size : {1u, 5u, 521u, 1037u, 1300u}) {
        stranger.SendTo(decode_port, RandomDatagram(gen, size, 0));
    }
    EXPECT_TRUE(app.ReceiveUntilQuiet(300).empty());
    TestSocket sender(false);
    sender.SendTo(pair.encode_port, "after the noise");
    const std::vector<std::string> got = app.ReceiveUntilQuiet(kQuietMs, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "after the noise");
    pair.Stop();
    ExpectCleanStop(pair.decode_result, "decode");
}

// With a shared key on both proxies, datagrams that did not come from encode (forged ones that
// look like a new stream's first packets, random ones, ones with the checksum only) are dropped
// at decode and counted; the application gets exactly what was sent. A decode without the key
// still reads encode's datagrams, trailer and all.
TEST(CliProxy, SharedKeyKeepsForgedDatagramsOut) {
    const std::string keys = MakeTempDir("proxy-key");
    WriteFile(keys + "/key", "8899aabbccddeeff0011223344556677\n");
    std::filesystem::permissions(keys + "/key", std::filesystem::perms::owner_read);
    const std::vector<std::string> keyed = {"--key-file", keys + "/key"};
    for (const bool decode_keyed : {true, false}) {
        SCOPED_TRACE(decode_keyed ? "decode with the key" : "decode without a trailer option");
        TestSocket app(false);
        TestSocket sender(false);
        TestSocket stranger(false);
        // A decode without the key reads the keyed stream only as a peer without the stream
        // header does: the header would bring a trailer it checks.
        std::vector<std::string> enc_args = keyed;
        std::vector<std::string> dec_args = keyed;
        if (!decode_keyed) {
            enc_args.push_back("--no-stream-header");
            dec_args = {"--no-stream-header"};
        }
        ProxyPair pair(app, app.port(), enc_args, dec_args);
        ASSERT_GT(pair.encode_port, 0);
        const int decode_port = std::stoi(ReadFile(pair.dir + "/decode.port"));
        std::mt19937_64 gen(11);
        std::vector<std::string> sent;
        std::size_t forged = 0;
        constexpr std::uint32_t kDatagrams = 600;
        auto arriving = app.ReceiveMeanwhile(kQuietMs, kDatagrams);
        for (std::uint32_t i = 0; i < kDatagrams; ++i) {
            sent.push_back(RandomDatagram(gen, 200 + i % 900, i));
            sender.SendTo(pair.encode_port, sent.back());
            if (decode_keyed && i % 3 == 0) {
                // Block 0, index 0 of a k = 8, m = 4 stream, behind a valid header: without the
                // key's MAC a new stream would start here.
                std::string d = RandomDatagram(gen, 5 + 516 + 8, 0);
                const std::uint32_t word = 0u | (3u << 22) | (7u << 27);
                const char header[5] = {3, 0, 0, 1, 4};
                std::memcpy(d.data(), header, 5);
                std::memcpy(d.data() + 5, &word, 4);
                stranger.SendTo(decode_port, d);
                ++forged;
            }
            if (i % 64 == 63) {
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        }
        const std::vector<std::string> got = arriving.get();
        pair.Stop();
        ExpectCleanStop(pair.encode_result, "encode");
        ExpectCleanStop(pair.decode_result, "decode");
        EXPECT_TRUE(got == sent) << got.size() << " of " << sent.size() << " arrived";
        ASSERT_TRUE(pair.decode_stats.is_object());
        EXPECT_EQ(pair.decode_stats["trailer_bad"].get<std::size_t>() +
                      pair.decode_stats["trailer_missing"].get<std::size_t>() +
                      pair.decode_stats["stream_strays"].get<std::size_t>(),
                  forged);
        EXPECT_EQ(pair.decode_stats["stream_restarts"].get<std::size_t>(), 0u);
    }
    RemoveTree(keys);
}

} // namespace
