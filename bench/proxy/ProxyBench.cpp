// The proxies against a plain UDP relay pair over loopback, in one go. A load generator and a
// sink (threads of this program) count every application datagram: the sink checks each one
// byte for byte and in order. Between them runs either two socat relays or wyvelle encode and
// decode. Each pair is measured twice: flat out (the generator sends as fast as it can, so the
// slower relay sets the rate) and paced at a fixed rate (default 1 Gbit/s of application data),
// where nothing may be lost. CPU per datagram is the relay processes' user and system time
// (from wait4) over the datagrams delivered; datagrams lost to a socket buffer are the drop
// counters of every receiving socket in the chain (/proc/net/udp).
#include "Relays.h"
#include "socket.h"

#include <CLI/CLI.hpp>

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace relays;
using Clock = std::chrono::steady_clock;

// Defaults for the command line, filled in by main and read-only afterwards. size must stay at 16
// or more, because each datagram carries an 8-byte sequence number at both ends; the option's
// range check enforces that.
struct Options {
    std::size_t size = 1300;
    double seconds = 3;
    double rate_gbps = 1.0;
    int k = 8;
    int m = 4;
    std::string wyvelle = WYVELLE_TOOL;
    std::string socat = "socat";
    bool check_targets = false;
};

// Every datagram: its sequence number, then bytes of a fixed random pattern, then the sequence
// number again, so the sink checks all of it with one compare.
std::vector<std::uint8_t> Pattern(std::size_t size) {
    std::vector<std::uint8_t> p(size);
    std::mt19937_64 gen(42);
    for (auto& b : p) {
        b = static_cast<std::uint8_t>(gen());
    }
    return p;
}

// The number is written in the machine's own byte order, which is enough because the same program
// reads it back. A size below 16 would make the two copies overlap.
void Stamp(std::uint8_t* d, std::size_t size, std::uint64_t seq) {
    std::memcpy(d, &seq, 8);
    std::memcpy(d + size - 8, &seq, 8);
}

struct SendResult {
    std::uint64_t sent = 0;
    double seconds = 0;
};

// Sends for `seconds`, as fast as the socket takes them (rate 0) or paced in small batches.
SendResult Generate(int port, const Options& o, double rate, const std::vector<std::uint8_t>& p) {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    // Fixes the destination on the socket, so the sends need no address.
    connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    const int want = 8 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUFFORCE, &want, sizeof want);
    // Segmented sends keep the generator ahead of either pair; the relays still receive one
    // datagram at a time, as from any application.
    constexpr std::size_t kBurst = 16;
    wyv::SendBatch out(fd, kBurst, kBurst * o.size, true);
    std::vector<std::uint8_t> d(p);
    SendResult r;
    const auto start = Clock::now();
    const auto end = start + std::chrono::duration_cast<Clock::duration>(
                                 std::chrono::duration<double>(o.seconds));
    for (auto now = start; now < end; now = Clock::now()) {
        if (rate > 0) {
            // The due time comes from the total sent so far, so a late wakeup is made up by the
            // next bursts and the average rate holds. At 1300 bytes and 1 Gbit/s the rate is about
            // 96,154 datagrams/s, so each burst of 16 moves the due time on by about 166 us.
            const auto due = start + std::chrono::duration_cast<Clock::duration>(
                                         std::chrono::duration<double>(r.sent / rate));
            if (due > now) {
                // Sleeping can overshoot, so the sleep ends 50 us early and the rest is spent
                // looping on the clock; waits of 100 us or less are looped through entirely.
                if (due - now > std::chrono::microseconds(100)) {
                    std::this_thread::sleep_for(due - now - std::chrono::microseconds(50));
                }
                continue;
            }
        }
        for (std::size_t i = 0; i < kBurst; ++i) {
            // Sequence numbers start at 0 and run on across bursts. The end time is checked only
            // between bursts, so the total is a multiple of 16.
            Stamp(d.data(), o.size, r.sent++);
            out.Add(d.data(), o.size);
        }
        out.Flush();
    }
    r.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    close(fd);
    return r;
}

struct SinkResult {
    std::uint64_t received = 0;
    std::uint64_t lost = 0; // gaps in the sequence
    std::uint64_t out_of_order = 0;
    std::uint64_t damaged = 0;
    double seconds = 0; // first to last arrival
};

// Runs until a full 500 ms pass without a datagram after sending has been cleared; each arrival
// starts that wait anew. The closing silence is not in the reported seconds, which end at the last
// arrival.
SinkResult Sink(int fd, const Options& o, const std::vector<std::uint8_t>& p,
                std::atomic<bool>& sending) {
    wyv::RecvBatch in(64, o.size + 64, 0);
    SinkResult r;
    std::uint64_t next = 0;
    Clock::time_point first{}, last{};
    for (;;) {
        pollfd pfd{fd, POLLIN, 0};
        // Once the generator stops, what still travels has half a second to arrive.
        if (poll(&pfd, 1, 500) == 0 && !sending) {
            break;
        }
        const std::size_t n = in.Receive(fd);
        if (n == 0) {
            continue;
        }
        last = Clock::now();
        // The start time keeps moving until an intact datagram has been counted, so damaged ones
        // at the beginning do not stretch the measured span.
        if (r.received == 0) {
            first = last;
        }
        for (std::size_t i = 0; i < n; ++i) {
            const auto d = in.Datagram(i);
            std::uint64_t seq = 0, tail = 0;
            if (d.size() != o.size) {
                ++r.damaged;
                continue;
            }
            std::memcpy(&seq, d.data(), 8);
            std::memcpy(&tail, d.data() + o.size - 8, 8);
            if (seq != tail || std::memcmp(d.data() + 8, p.data() + 8, o.size - 16) != 0) {
                ++r.damaged;
                continue;
            }
            ++r.received;
            // next is one past the highest number seen. With next at 5, number 7 adds 2 to lost
            // and sets next to 8; if 6 then arrives, it counts as received and out of order, and
            // lost stays as it was. A repeated number also lands here.
            if (seq < next) {
                ++r.out_of_order;
                continue;
            }
            r.lost += seq - next;
            next = seq + 1;
        }
    }
    r.seconds = std::chrono::duration<double>(last - first).count();
    return r;
}

struct Run {
    std::string pair;
    std::string mode;
    double offered = 0; // datagrams/s the generator sent
    SendResult sent;
    SinkResult got;
    double cpu = 0;   // seconds, both relays
    std::string each; // CPU per datagram of each relay
    long long socket_drops = 0;
    // The span is 0 when nothing arrived or everything came in one batch; the rate is then
    // reported as 0 instead of dividing by it.
    double Rate() const { return got.seconds > 0 ? got.received / got.seconds : 0; }
};

Run RunPair(const std::string& pair, const Options& o, double rate) {
    const std::string dir = std::filesystem::temp_directory_path() /
                            ("wyvelle-proxy-bench-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    int sink_port = 0;
    const int sink_fd = BoundSocket(sink_port);
    std::vector<Child> relays;
    std::vector<int> ports{sink_port};
    int first_port = 0;
    if (pair == "socat") {
        const int a = FreePort(), b = FreePort();
        // Both relays get the receive buffer the proxies ask for, so the buffers are not what
        // tells them apart: forced past the system's cap as root (SO_RCVBUFFORCE, level 1,
        // option 33), asked for and capped (SO_RCVBUF, option 8) as any other user, for whom
        // socat would refuse the forced one.
        const std::string option = geteuid() == 0 ? "33" : "8";
        auto relay = [&](int from, int to) {
            return std::vector<std::string>{o.socat,
                                            "-u",
                                            "-b",
                                            "65536",
                                            "UDP4-RECV:" + std::to_string(from) +
                                                ",bind=127.0.0.1,setsockopt-listen=1:" + option +
                                                ":x00000002",
                                            "UDP4-SENDTO:127.0.0.1:" + std::to_string(to)};
        };
        relays.push_back(Spawn("socat", relay(b, sink_port), dir + "/relay2.log"));
        relays.push_back(Spawn("socat", relay(a, b), dir + "/relay1.log"));
        ports.push_back(a);
        ports.push_back(b);
        WaitForPorts(ports, {});
        first_port = a;
    } else {
        const std::string dport = dir + "/decode.port", eport = dir + "/encode.port";
        std::filesystem::remove(dport);
        std::filesystem::remove(eport);
        relays.push_back(Spawn("decode",
                               {o.wyvelle, "decode", "--listen", "127.0.0.1:0", "--to",
                                "127.0.0.1:" + std::to_string(sink_port), "--port-file", dport,
                                "--status-interval", "3600"},
                               dir + "/decode.log"));
        WaitForPorts({}, {dport});
        relays.push_back(
            Spawn("encode",
                  {o.wyvelle, "encode", "--listen", "127.0.0.1:0", "--to",
                   "127.0.0.1:" + std::to_string(ReadPort(dport)), "--port-file", eport, "-k",
                   std::to_string(o.k), "-m", std::to_string(o.m), "--status-interval", "3600"},
                  dir + "/encode.log"));
        WaitForPorts({}, {eport});
        first_port = ReadPort(eport);
        ports.push_back(first_port);
        ports.push_back(ReadPort(dport));
    }
    const std::map<int, long long> before = SocketDrops(ports);
    const std::vector<std::uint8_t> p = Pattern(o.size);
    std::atomic<bool> sending{true};
    Run run;
    run.pair = pair;
    run.mode = rate > 0 ? "paced" : "flat out";
    std::thread sink([&] { run.got = Sink(sink_fd, o, p, sending); });
    run.sent = Generate(first_port, o, rate, p);
    sending = false;
    sink.join();
    const std::map<int, long long> after = SocketDrops(ports);
    for (const auto& [port, drops] : after) {
        run.socket_drops += drops - before.at(port);
    }
    for (Child& c : relays) {
        const double cpu = Stop(c);
        run.cpu += cpu;
        char part[64];
        std::snprintf(part, sizeof part, "%s%s %.2f", run.each.empty() ? "" : ", ", c.name.c_str(),
                      run.got.received ? cpu / run.got.received * 1e6 : 0.0);
        run.each += part;
    }
    close(sink_fd);
    run.offered = run.sent.sent / run.sent.seconds;
    std::filesystem::remove_all(dir);
    return run;
}

// The lost column is sent minus received, so a datagram that came late counts as reordered but not
// as lost. Gbit/s covers application bytes alone: 96,154 datagrams/s of 1300 bytes come to 1.000.
void Print(const Run& r, std::size_t size) {
    const double rate = r.Rate();
    std::printf("%-7s %-9s %10.0f %10.0f %8.3f %10llu %10llu %8llu %8llu %9.2f  (%s)\n",
                r.pair.c_str(), r.mode.c_str(), r.offered, rate, rate * size * 8 / 1e9,
                static_cast<unsigned long long>(r.sent.sent - r.got.received),
                static_cast<unsigned long long>(r.socket_drops),
                static_cast<unsigned long long>(r.got.out_of_order),
                static_cast<unsigned long long>(r.got.damaged),
                r.got.received ? r.cpu / r.got.received * 1e6 : 0.0, r.each.c_str());
}

} // namespace

int main(int argc, char** argv) {
    Options o;
    CLI::App app{"wyvelle encode/decode against a socat relay pair over loopback"};
    app.add_option("--size", o.size, "bytes per application datagram")
        ->check(CLI::Range(16, 65000))
        ->capture_default_str();
    app.add_option("--seconds", o.seconds, "length of each run")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("--rate-gbps", o.rate_gbps, "the paced runs' rate of application data")
        ->check(CLI::PositiveNumber)
        ->capture_default_str();
    app.add_option("-k", o.k, "data packets per block")->capture_default_str();
    app.add_option("-m", o.m, "parity packets per block")->capture_default_str();
    app.add_option("--wyvelle", o.wyvelle, "the wyvelle program")->capture_default_str();
    app.add_option("--socat", o.socat, "the socat program")->capture_default_str();
    app.add_flag("--check-targets", o.check_targets,
                 "exit nonzero unless encode/decode reach 80% of the relay's rate flat out and "
                 "lose nothing paced");
    CLI11_PARSE(app, argc, argv);
    // An ignored signal stays ignored in spawned programs, so this holds for the relays as well.
    signal(SIGPIPE, SIG_IGN);
    try {
        // From gigabits to datagrams per second: 1e9 / 8 / 1300 is about 96,154 with the defaults.
        const double paced = o.rate_gbps * 1e9 / 8 / static_cast<double>(o.size);
        std::vector<Run> runs;
        // Leaves socat flat out at index 0, socat paced at 1, wyvelle flat out at 2 and wyvelle
        // paced at 3; the comparisons below depend on these positions.
        for (const char* pair : {"socat", "wyvelle"}) {
            runs.push_back(RunPair(pair, o, 0));
            runs.push_back(RunPair(pair, o, paced));
        }
        std::printf("%zu-byte datagrams, %.1f s a run, k=%d m=%d; relay CPU is both processes\n",
                    o.size, o.seconds, o.k, o.m);
        std::printf("%-7s %-9s %10s %10s %8s %10s %10s %8s %8s %9s\n", "pair", "mode", "sent/s",
                    "arrived/s", "Gbit/s", "lost", "sockbuf", "reorder", "damaged", "cpu_us");
        for (const Run& r : runs) {
            Print(r, o.size);
        }
        const double ratio = runs[2].Rate() / runs[0].Rate();
        const double cpu_ratio =
            (runs[3].cpu / runs[3].got.received) / (runs[1].cpu / runs[1].got.received);
        const Run& fec_paced = runs[3];
        // Stricter than complete delivery: a datagram dropped at a socket buffer and then rebuilt
        // from parity still makes this false, through the drop counters.
        const bool lossless = fec_paced.got.received == fec_paced.sent.sent &&
                              fec_paced.socket_drops == 0 && fec_paced.got.damaged == 0 &&
                              fec_paced.got.out_of_order == 0;
        std::printf("flat out: wyvelle/socat datagram rate %.2f; paced at %.2f Gbit/s: CPU per "
                    "datagram wyvelle/socat %.2f; wyvelle %s\n",
                    ratio, o.rate_gbps, cpu_ratio,
                    lossless ? "lost nothing" : "LOST OR DAMAGED DATAGRAMS");
        // Damage in any of the four runs fails the program, with or without --check-targets.
        // Reordering counts here only for wyvelle's flat out run; its paced run is judged by
        // lossless, and socat's reordering is just printed.
        const bool damaged = runs[0].got.damaged + runs[1].got.damaged + runs[2].got.damaged +
                                 runs[3].got.damaged + runs[2].got.out_of_order >
                             0;
        if (damaged) {
            std::printf("a datagram arrived damaged or out of order\n");
            return 1;
        }
        // Without the flag, a low rate or losses in the paced run are only reported and the exit
        // status stays 0.
        if (o.check_targets && (ratio < 0.8 || !lossless)) {
            std::printf("targets missed\n");
            return 1;
        }
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "proxy_bench: %s\n", e.what());
        return 1;
    }
}
