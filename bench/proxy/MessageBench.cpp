// Message-like traffic through wyvelle encode and decode over loopback: N datagrams of one size at
// a fixed rate (telemetry, a constant-rate transport stream), a share of the FEC datagrams thrown
// away by encode's --drop, and what it cost: bytes on the wire per byte of application data (from
// encode's statistics, counted before the drop, as the link carries them), the messages lost for
// good, and the delay from the generator's send to the sink's receive. One command gives one
// row, so that a figure quoted elsewhere can be made again:
//
//   message_bench --size 200 --rate 50 --count 1000 --drop 0.05
//
// Every message carries its sequence number and send time, and a fixed pattern that the sink
// checks byte for byte; a repeated or reordered message is counted, never taken for a new one.
#include "Relays.h"
#include "socket.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace relays;
using Clock = std::chrono::steady_clock;

// Sequence number and send time (ns of the steady clock) lead every message.
constexpr std::size_t kStamp = 16;

// Filled by the command-line parser in main, whose range checks the rest relies on: size must be
// at least kStamp, since Sink subtracts kStamp from it in unsigned arithmetic, and rate and count
// must be above zero, since both are divisors.
struct Options {
    std::size_t size = 200;
    double rate = 50;
    std::size_t count = 1000;
    double drop = 0.05;
    std::uint64_t seed = 1;
    int k = 8;
    int m = 4;
    int latency_ms = -1; // encode's --latency-ms; -1: its default
    std::string encode_args;
    std::string decode_args;
    std::string wyvelle = WYVELLE_TOOL;
    bool json = false;
};

// Splits on runs of whitespace and knows no quoting, so an argument that itself contains a space
// cannot be passed this way. An empty text gives no words, and the command line stays as it was.
std::vector<std::string> Words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> out;
    for (std::string w; in >> w;) {
        out.push_back(w);
    }
    return out;
}

// The fixed seed gives the same bytes for the same size on every run. The first kStamp bytes serve
// only as room: Generate overwrites them with the stamp and Sink leaves them out of its
// comparison.
std::vector<std::uint8_t> Pattern(std::size_t size) {
    std::vector<std::uint8_t> p(size);
    std::mt19937_64 gen(7);
    for (auto& b : p) {
        b = static_cast<std::uint8_t>(gen());
    }
    return p;
}

// Filled on the sink's thread and read by RunOnce only after the join, hence no lock.
struct Received {
    std::vector<double> delays_ms; // one per message that arrived, first copy
    std::uint64_t repeated = 0;
    std::uint64_t reordered = 0;
    std::uint64_t damaged = 0;
};

// Takes messages until `stop` is set and nothing has arrived for half a second.
Received Sink(int fd, const Options& o, const std::vector<std::uint8_t>& pattern,
              const std::atomic<bool>& stop) {
    wyv::RecvBatch in(64, o.size + 64, 0);
    Received r;
    std::vector<bool> seen(o.count, false);
    // One past the highest sequence number accepted so far. With arrivals 0, 2, 1 it goes 1, 3, 3,
    // and message 1 counts as reordered because 1 < 3.
    std::uint64_t next = 0;
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 500) == 0 && stop) {
            return r;
        }
        const std::size_t n = in.Receive(fd);
        // One reading serves the whole batch, so the checks on earlier datagrams do not add to the
        // delay of later ones.
        const auto now = Clock::now().time_since_epoch();
        for (std::size_t i = 0; i < n; ++i) {
            const auto d = in.Datagram(i);
            std::uint64_t seq = 0;
            std::int64_t sent_ns = 0;
            // Must come before the copies below: an exact size match guarantees that the 16 stamp
            // bytes are there to read.
            if (d.size() != o.size) {
                ++r.damaged;
                continue;
            }
            std::memcpy(&seq, d.data(), 8);
            std::memcpy(&sent_ns, d.data() + 8, 8);
            // The range check also protects the index into seen. At the smallest size, 16, the
            // compared length is zero and only the sequence number is checked.
            if (seq >= o.count ||
                std::memcmp(d.data() + kStamp, pattern.data() + kStamp, o.size - kStamp) != 0) {
                ++r.damaged;
                continue;
            }
            // A repeat leaves before the delay is recorded, so the length of delays_ms is the
            // number of distinct messages that arrived.
            if (seen[seq]) {
                ++r.repeated;
                continue;
            }
            seen[seq] = true;
            if (seq < next) {
                ++r.reordered;
            }
            next = std::max(next, seq + 1);
            const auto delay = now - std::chrono::nanoseconds(sent_ns);
            r.delays_ms.push_back(std::chrono::duration<double, std::milli>(delay).count());
        }
    }
}

void Generate(int port, const Options& o, const std::vector<std::uint8_t>& pattern) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // On a datagram socket this only fixes the peer address, which lets send be used without one;
    // nothing is exchanged.
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    std::vector<std::uint8_t> d(pattern);
    const auto start = Clock::now();
    for (std::uint64_t seq = 0; seq < o.count; ++seq) {
        // Each send time is computed from the start, not from the previous send, so oversleeping
        // does not add up: at 50 per second message 3 is due at 60 ms. A sender that has fallen
        // behind does not sleep and catches up in a burst.
        std::this_thread::sleep_until(
            start + std::chrono::duration_cast<Clock::duration>(
                        std::chrono::duration<double>(static_cast<double>(seq) / o.rate)));
        // Read after the sleep, so a late wake-up is not counted as delay. Sink runs in this same
        // process, so it can subtract this steady-clock value directly and needs no byte-order
        // conversion.
        const std::int64_t now_ns =
            std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch())
                .count();
        std::memcpy(d.data(), &seq, 8);
        std::memcpy(d.data() + 8, &now_ns, 8);
        if (send(fd, d.data(), d.size(), 0) < 0) {
            Fail("send: " + std::string(std::strerror(errno)));
        }
    }
    close(fd);
}

// Takes the vector by value because it sorts. The rank is rounded to the nearest index: for 1000
// values, q = 0.99 gives 989.01 and so index 989, and q = 1 gives the last one, the maximum. No
// values give 0.
double Percentile(std::vector<double> v, double q) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    const std::size_t i = static_cast<std::size_t>(q * static_cast<double>(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Builds the chain from its far end, because each part needs the port of the next: sink socket,
// decode, encode, then the generator. It is taken down in the direction of the traffic, so that
// what one part still sends finds the next one running.
nlohmann::json RunOnce(const Options& o) {
    // The process id keeps runs at the same time from sharing port, log and statistics files.
    const std::string dir = std::filesystem::temp_directory_path() /
                            ("wyvelle-message-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    int sink_port = 0;
    const int sink_fd = BoundSocket(sink_port);
    const std::string dport = dir + "/decode.port", eport = dir + "/encode.port";
    const std::string estats = dir + "/encode.json";

    std::vector<std::string> decode{
        o.wyvelle,     "decode", "--listen",
        "127.0.0.1:0", "--to",   "127.0.0.1:" + std::to_string(sink_port),
        "--port-file", dport,    "--status-interval",
        "3600"};
    for (const std::string& w : Words(o.decode_args)) {
        decode.push_back(w);
    }
    Child dec = Spawn("decode", decode, dir + "/decode.log");
    // The port file has to be there before the encode command is put together, which reads
    // decode's port from it.
    WaitForPorts({}, {dport});
    // std::to_string writes a double with six decimals, so a drop of 0.05 is passed as 0.050000
    // and finer digits are lost.
    std::vector<std::string> encode{o.wyvelle,
                                    "encode",
                                    "--listen",
                                    "127.0.0.1:0",
                                    "--to",
                                    "127.0.0.1:" + std::to_string(ReadPort(dport)),
                                    "--port-file",
                                    eport,
                                    "--stats-json",
                                    estats,
                                    "-k",
                                    std::to_string(o.k),
                                    "-m",
                                    std::to_string(o.m),
                                    "--drop",
                                    std::to_string(o.drop),
                                    "--seed",
                                    std::to_string(o.seed),
                                    "--status-interval",
                                    "3600"};
    if (o.latency_ms >= 0) {
        encode.push_back("--latency-ms");
        encode.push_back(std::to_string(o.latency_ms));
    }
    for (const std::string& w : Words(o.encode_args)) {
        encode.push_back(w);
    }
    Child enc = Spawn("encode", encode, dir + "/encode.log");
    WaitForPorts({}, {eport});

    const std::vector<std::uint8_t> pattern = Pattern(o.size);
    std::atomic<bool> stop{false};
    Received got;
    // Started before the first send, so that messages are taken as they arrive and do not age in
    // the socket's queue. The thread holds references to o, pattern, stop and got, which must
    // outlive it; the join below sees to that.
    std::thread sink([&] { got = Sink(sink_fd, o, pattern, stop); });
    // Runs on this thread and returns after the last send: 1000 messages at 50 per second take
    // about 20 seconds.
    Generate(ReadPort(eport), o, pattern);
    // What the bounds still hold has left long before this; encode's own flush at the end
    // follows, and its statistics file is final once it has exited.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    Stop(enc);
    // Gives decode time to pass on what encode sent last before it is stopped too.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    Stop(dec);
    // Set only after both relays have been stopped; earlier, a quiet half second could end the
    // sink while messages were still to come.
    stop = true;
    // The join must precede both the close, since the sink polls this descriptor, and the reading
    // of got.
    sink.join();
    close(sink_fd);

    std::ifstream in(estats);
    // A missing or malformed statistics file throws here, before the directory is removed, so the
    // logs of both programs stay behind.
    const nlohmann::json e = nlohmann::json::parse(in);
    std::filesystem::remove_all(dir);

    // The stamp counts as application data. With 1000 messages of 200 bytes this is 200,000;
    // 300,000 bytes on the wire would then give a ratio of 1.5 and an overhead of 0.5.
    const double data = static_cast<double>(o.count * o.size);
    const double wire = e["fec_bytes"].get<double>();
    // Damaged messages are not among these, so one that never arrives intact counts as residual
    // loss: 995 of 1000 gives 0.005, printed as 0.50%.
    const double arrived = static_cast<double>(got.delays_ms.size());
    double sum = 0;
    for (double d : got.delays_ms) {
        sum += d;
    }
    // Every inner pair begins with a string, which makes the library build an object here and not
    // an array. The latency comes from encode's statistics, so the row shows the bound in use even
    // when none was given.
    return nlohmann::json{
        {"size", o.size},
        {"rate", o.rate},
        {"count", o.count},
        {"drop", o.drop},
        {"k", o.k},
        {"m", o.m},
        {"latency_ms", e["latency_ms"]},
        {"data_bytes", data},
        {"wire_bytes", wire},
        {"wire_per_data_byte", wire / data},
        {"overhead", wire / data - 1},
        {"fec_datagrams", e["fec_datagrams"]},
        {"datagrams_dropped", e["dropped"]},
        {"residual_loss", 1 - arrived / static_cast<double>(o.count)},
        {"delay_mean_ms", arrived > 0 ? sum / arrived : 0},
        {"delay_p99_ms", Percentile(got.delays_ms, 0.99)},
        {"delay_max_ms", Percentile(got.delays_ms, 1)},
        {"repeated", got.repeated},
        {"reordered", got.reordered},
        {"damaged", got.damaged},
    };
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"fixed-size messages at a fixed rate through wyvelle encode/decode on loopback"};
    app.add_option("--size", o.size, "bytes per message (at least 16)")
        ->check(CLI::Range(16, 60000))
        ->capture_default_str();
    app.add_option("--rate", o.rate, "messages per second")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--count", o.count, "messages sent")
        ->check(CLI::Range(1, 10000000))
        ->capture_default_str();
    app.add_option("--drop", o.drop, "share of FEC datagrams encode throws away")
        ->check(CLI::Range(0.0, 0.99))
        ->capture_default_str();
    app.add_option("--seed", o.seed, "seed of encode's --drop")->capture_default_str();
    app.add_option("-k", o.k, "data packets per block")->capture_default_str();
    app.add_option("-m", o.m, "parity packets per block")->capture_default_str();
    // Any negative value acts like the default: the option is then not passed to encode at all.
    app.add_option("--latency-ms", o.latency_ms, "encode's latency bound (default: encode's own)");
    app.add_option("--encode-args", o.encode_args, "further arguments for encode, in one word");
    app.add_option("--decode-args", o.decode_args, "further arguments for decode, in one word");
    app.add_option("--wyvelle", o.wyvelle, "the wyvelle program")->capture_default_str();
    app.add_flag("--json", o.json, "print the row as JSON");
    CLI11_PARSE(app, argc, argv);
    signal(SIGPIPE, SIG_IGN);
    try {
        const nlohmann::json r = RunOnce(o);
        if (o.json) {
            std::printf("%s\n", r.dump().c_str());
        } else {
            std::printf("%zu messages of %zu bytes at %g/s, k=%d m=%d, encode bound %s ms, "
                        "drop %g: wire/data %.3f (overhead %+.1f%%), residual loss %.2f%%, "
                        "delay mean %.1f ms, p99 %.1f ms, max %.1f ms; repeated %llu, "
                        "reordered %llu, damaged %llu\n",
                        o.count, o.size, o.rate, o.k, o.m, r["latency_ms"].dump().c_str(), o.drop,
                        r["wire_per_data_byte"].get<double>(), r["overhead"].get<double>() * 100,
                        r["residual_loss"].get<double>() * 100, r["delay_mean_ms"].get<double>(),
                        r["delay_p99_ms"].get<double>(), r["delay_max_ms"].get<double>(),
                        r["repeated"].get<unsigned long long>(),
                        r["reordered"].get<unsigned long long>(),
                        r["damaged"].get<unsigned long long>());
        }
        // Residual loss does not affect the exit status, as it is a result to be measured; a
        // repeated, reordered or damaged message does.
        const bool sound = r["repeated"].get<int>() == 0 && r["reordered"].get<int>() == 0 &&
                           r["damaged"].get<int>() == 0;
        return sound ? 0 : 1;
    } catch (const std::exception& e) {
        // Shares status 1 with an unsound run; here a message goes to stderr and no row is
        // printed.
        std::fprintf(stderr, "message_bench: %s\n", e.what());
        return 1;
    }
}
