// Relays every datagram that arrives on --listen to --to, less a seeded share of them (--drop),
// until SIGINT or SIGTERM; then prints how many it relayed and dropped. Between encode and decode,
// --most-per-block M makes it a link that a code with M parity packets always repairs.
#include "BlockLoss.h"
#include "errors.h"
#include "files.h"
#include "rng.h"
#include "socket.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <optional>

namespace {

// A volatile sig_atomic_t is a type that a signal handler may portably write while the main loop
// reads it.
volatile std::sig_atomic_t g_stop = 0;

// Sets the flag and leaves the rest to the loop, since printing is not allowed in a handler.
void OnSignal(int) {
    g_stop = 1;
}

} // namespace

int main(int argc, char** argv) {
    std::string listen, to, port_file;
    double drop = 0;
    std::uint64_t seed = 1;
    int most_per_block = 0;
    CLI::App app{"a plain UDP relay that loses a share of the datagrams"};
    app.add_option("--listen", listen, "ADDR:PORT to receive on (port 0: any)")->required();
    app.add_option("--to", to, "HOST:PORT to relay to")->required();
    app.add_option("--drop", drop, "share of datagrams lost")->check(CLI::Range(0.0, 0.99));
    app.add_option("--seed", seed, "seed of --drop");
    app.add_option("--port-file", port_file, "write the bound port to this file");
    app.add_option("--most-per-block", most_per_block,
                   "never lose more than this many packets of one FEC block (0: no such limit)")
        ->check(CLI::Range(0, wyv::kMaxCode));
    CLI11_PARSE(app, argc, argv);
    try {
        const wyv::HostPort local = wyv::SplitHostPort(listen, true);
        wyv::UdpSocket in = wyv::UdpSocket::Bind(local.host, std::stoi(local.port));
        wyv::UdpSocket out = wyv::UdpSocket::Connect(to);
        in.SetReceiveBuffer(32 << 20);
        if (!port_file.empty()) {
            wyv::ReplaceTextFile(port_file, std::to_string(in.LocalPort()) + "\n");
        }
        struct sigaction sa {};
        sa.sa_handler = OnSignal;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
        wyv::RecvBatch batch(64, 65536, 0);
        wyv::SendBatch sender(out.fd(), 64, 64 * 65536);
        wyv::Rng rng(wyv::DeriveSeed(seed, 7));
        std::optional<wyvtest::BlockLoss> block_loss;
        if (most_per_block > 0) {
            block_loss.emplace(drop, most_per_block, seed);
        }
        const auto start = std::chrono::steady_clock::now();
        std::uint64_t relayed = 0, dropped = 0;
        while (!g_stop) {
            if (in.WaitReadable(200) != wyv::WaitStatus::ready) {
                continue;
            }
            const std::size_t n = batch.Receive(in.fd());
            for (std::size_t i = 0; i < n; ++i) {
                const auto d = batch.Datagram(i);
                const double now_ms = std::chrono::duration<double, std::milli>(
                                          std::chrono::steady_clock::now() - start)
                                          .count();
                if (block_loss ? block_loss->Lose(d, now_ms) : rng.Chance(drop)) {
                    ++dropped;
                    continue;
                }
                sender.Add(d.data(), d.size());
                ++relayed;
            }
            sender.Flush();
        }
        std::printf("relayed %llu dropped %llu\n", static_cast<unsigned long long>(relayed),
                    static_cast<unsigned long long>(dropped));
        if (block_loss) {
            std::printf("blocks with a loss %llu, slowest %.1f ms from first to last packet\n",
                        static_cast<unsigned long long>(block_loss->BlocksWithLoss()),
                        block_loss->SlowestRepairMs());
        }
        return 0;
    } catch (const wyv::UserError& e) {
        std::fprintf(stderr, "udp_lossy_relay: %s\n", e.what());
        return e.ExitCode();
    }
}
