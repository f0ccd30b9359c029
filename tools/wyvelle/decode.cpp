// decode: FEC datagrams in, every rebuilt frame out to the application as one datagram, in
// order. One thread: a batch in, the decoder, a batch out, and the latency bound's poll when
// nothing arrives.
#include "commands.h"
#include "errors.h"
#include "library.h"
#include "proxy.h"
#include "proxy_common.h"
#include "rng.h"
#include "signals.h"
#include "trailer.h"
#include "wire.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <memory>

namespace wyv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 64;
constexpr std::size_t kOutBatch = 128;
// Room for a full batch of ordinary frames; a large one flushes what is queued first.
constexpr std::size_t kOutArena = 4 << 20;

FecDecoderStats DecoderStats(IFecDecoder* dec) {
    FecDecoderStats s{};
    s.dwSize = sizeof s;
    FecDecoderGetStats(dec, &s);
    return s;
}

double Share(std::uint64_t part, std::uint64_t whole) {
    return whole ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

} // namespace

Command AddDecodeCommand(CLI::App& parent) {
    auto c = std::make_shared<DecodeConfig>();
    CLI::App* sub = AddProxyCommand(
        parent, "decode", "hand the datagrams an encode peer carried to the application, repaired",
        *c, "ADDR:PORT where the encode peer's FEC datagrams arrive (port 0: any free port)",
        "HOST:PORT of the receiving application",
        "throw away this share of the arriving FEC datagrams, to test recovery",
        "a missing packet is given up once what waits behind it has waited this many ms (0: only "
        "as the stream moves on); keep it above the encoder's bound");
    return {sub, [c] { return RunDecode(*c); }};
}

int RunDecode(const DecodeConfig& config) {
    if (!(config.drop >= 0 && config.drop < 1)) {
        throw UserError("--drop must lie in [0, 1)", 2);
    }
    ProxySockets sockets = OpenProxySockets(config, "decode");
    RecvBatch::EnableDropCount(sockets.in.fd());

    DecoderPtr dec = MakeDecoder();
    FecDecoderSetOption(dec.get(), WYVELLE_DEC_LARGE_FRAMES, 1);
    FecDecoderSetLatency(dec.get(), config.latency_ms);
    ApplyTrailer(dec.get(),
                 ResolveTrailer(config.trailer, config.key_file, config.no_stream_header));

    // Only FEC datagrams are expected here, but encode's come in runs the kernel may keep
    // together; without that, anything longer than a FEC datagram is not one and is cut.
    const bool coalescing = RecvBatch::EnableCoalescing(sockets.in.fd());
    RecvBatch in(kBatch, coalescing ? 65536 : kMaxFecDatagram, 0);
    SendBatch out(sockets.out.fd(), kOutBatch, kOutArena, true);
    Rng drop_rng(DeriveSeed(config.seed, 11));
    const StopSignals signals;
    StatusLine status("wyvelle decode", config.status_interval_s);

    std::uint64_t link_datagrams = 0, data_datagrams = 0, dropped = 0, frames = 0, bytes = 0,
                  oversized = 0;
    const auto start = Clock::now();
    auto last_tick = start;
    Rate out_rate, out_bytes_rate, link_rate;

    auto drain = [&] {
        int32_t len = 0;
        std::uint32_t stamp = 0;
        while (const unsigned char* p = FecDecoderGetFrame(dec.get(), &len, &stamp)) {
            // Only a peer other than encode sends frames no datagram can hold.
            if (static_cast<std::size_t>(len) > kMaxUdpPayload) {
                ++oversized;
                continue;
            }
            out.Add(p, static_cast<std::size_t>(len));
            ++frames;
            bytes += static_cast<std::uint64_t>(len);
        }
    };
    // Loss on the link counted in data packets: those that had to be rebuilt or were given up,
    // against every data packet of the stream.
    auto loss_before = [&](const FecDecoderStats& s) {
        const std::uint64_t missed = s.qwPacketsRebuilt + s.qwPacketsGivenUp;
        return Share(missed, data_datagrams + missed);
    };
    auto loss_after = [](const FecDecoderStats& s) {
        return Share(s.qwFramesDropped, s.qwFramesDelivered + s.qwFramesDropped);
    };
    auto stats_json = [&](double seconds) {
        const FecDecoderStats s = DecoderStats(dec.get());
        return nlohmann::json{{"listen", sockets.in.address()},
                              {"to", sockets.out.address()},
                              {"latency_ms", config.latency_ms},
                              {"link_datagrams", link_datagrams},
                              {"link_bytes", s.qwBytes},
                              {"kernel_drops_in", in.KernelDrops()},
                              {"truncated_in", in.Truncated()},
                              {"dropped", dropped},
                              {"datagrams_out", frames},
                              {"bytes_out", bytes},
                              {"frames_dropped", s.qwFramesDropped},
                              {"frames_damaged", s.qwFramesDamaged},
                              {"large_frames_dropped", s.qwLargeFramesDropped},
                              {"frames_too_large", oversized},
                              {"packets_accepted", s.qwPacketsAccepted},
                              {"packets_rebuilt", s.qwPacketsRebuilt},
                              {"packets_given_up", s.qwPacketsGivenUp},
                              {"packets_late", s.qwPacketsLate},
                              {"packets_duplicated", s.qwPacketsDuplicated},
                              {"packets_refused", s.qwPacketsRefused},
                              {"trailer_missing", s.qwTrailerMissing},
                              {"trailer_bad", s.qwTrailerBad},
                              {"stream_lost", s.qwStreamLost},
                              {"stream_replays", s.qwStreamReplays},
                              {"stream_strays", s.qwStreamStrays},
                              {"queue_overflows", s.qwQueueOverflows},
                              {"stream_restarts", s.qwStreamRestarts},
                              {"loss_before_fec", loss_before(s)},
                              {"loss_after_fec", loss_after(s)},
                              {"sent", out.Sent()},
                              {"refused", out.Refused()},
                              {"send_errors", out.Errors()},
                              {"receive_buffer", sockets.in_buffer},
                              {"seconds", seconds}};
    };
    auto status_text = [&](Clock::time_point now) {
        const double dt = std::chrono::duration<double>(now - last_tick).count();
        last_tick = now;
        const FecDecoderStats s = DecoderStats(dec.get());
        char line[400];
        std::snprintf(line, sizeof line,
                      "out %s dgram/s (%s), link %s dgram/s; loss before FEC %.2f%%, after "
                      "%.3f%%; %llu rebuilt, %llu frames lost, %llu lost in the kernel",
                      FormatCount(out_rate.PerSecond(frames, dt)).c_str(),
                      FormatBits(out_bytes_rate.PerSecond(bytes, dt) * 8).c_str(),
                      FormatCount(link_rate.PerSecond(link_datagrams, dt)).c_str(),
                      loss_before(s) * 100, loss_after(s) * 100,
                      static_cast<unsigned long long>(s.qwPacketsRebuilt),
                      static_cast<unsigned long long>(s.qwFramesDropped),
                      static_cast<unsigned long long>(in.KernelDrops()));
        return std::string(line);
    };

    // A statistics file that cannot be written is found out now, not at the first status line.
    WriteStatsFile(config.stats_json, stats_json(0));
    std::fprintf(stderr, "wyvelle decode: listening on %s, frames to %s\n",
                 sockets.in.address().c_str(), sockets.out.address().c_str());
    while (!StopRequested()) {
        int bound_wait = FecDecoderPoll(dec.get(), FecGetTickCount());
        drain();
        // 0: frames became ready as the bound gave a gap up; they are out now, so look again.
        for (int again = 0; bound_wait == 0 && again < 4; ++again) {
            bound_wait = FecDecoderPoll(dec.get(), FecGetTickCount());
            drain();
        }
        out.Flush();
        const auto now = Clock::now();
        if (status.Due(now)) {
            status.Show(status_text(now), now);
            WriteStatsFile(config.stats_json,
                           stats_json(std::chrono::duration<double>(now - start).count()));
        }
        const int status_wait = status.DueInMs(now);
        const int wait =
            bound_wait < 0 ? status_wait : std::min(std::max(bound_wait, 1), status_wait);
        if (!WaitForDatagrams(sockets.in, wait)) {
            continue;
        }
        for (int round = 0; round < 16; ++round) {
            const std::size_t n = in.Receive(sockets.in.fd());
            for (std::size_t i = 0; i < n; ++i) {
                const std::span<std::uint8_t> d = in.Datagram(i);
                ++link_datagrams;
                if (drop_rng.Chance(config.drop)) {
                    ++dropped;
                    continue;
                }
                const DatagramView v = ParseDatagram(d);
                data_datagrams += v.valid && !v.parity_only;
                FecDecoderReceive(dec.get(), d.data(), static_cast<std::uint32_t>(d.size()));
                drain();
            }
            if (n < kBatch) {
                break;
            }
        }
        out.Flush();
    }
    drain();
    out.Flush();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const nlohmann::json j = stats_json(seconds);
    WriteStatsFile(config.stats_json, j);
    char line[600];
    std::snprintf(
        line, sizeof line,
        "stopped after %.1f s: %llu FEC datagrams in, %llu lost in the kernel, %llu "
        "dropped by --drop; %llu datagrams (%llu bytes) out, %llu lost for good; loss "
        "before FEC %.2f%%, after %.3f%%; %llu packets rebuilt; %llu refused by the "
        "application's port, %llu send errors",
        seconds, static_cast<unsigned long long>(link_datagrams),
        static_cast<unsigned long long>(in.KernelDrops()), static_cast<unsigned long long>(dropped),
        static_cast<unsigned long long>(frames), static_cast<unsigned long long>(bytes),
        j["frames_dropped"].get<unsigned long long>(), j["loss_before_fec"].get<double>() * 100,
        j["loss_after_fec"].get<double>() * 100, j["packets_rebuilt"].get<unsigned long long>(),
        static_cast<unsigned long long>(out.Refused()),
        static_cast<unsigned long long>(out.Errors()));
    status.Finish(line);
    return 0;
}

} // namespace wyv
