// encode: every datagram that arrives on the listening address is one frame; the FEC datagrams
// go to the peer. One thread: a batch in, the encoder, a batch out, and the latency bound's poll
// when nothing arrives.
#include "commands.h"
#include "errors.h"
#include "library.h"
#include "proxy.h"
#include "proxy_common.h"
#include "rng.h"
#include "signals.h"
#include "trailer.h"
#include "watches.h"
#include "wire.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <memory>

namespace wyv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 64;
constexpr std::size_t kOutBatch = 256;

// Stands between the encoder and the outgoing socket. The encoder hands finished datagrams to
// Sink, which queues them in out; Flush on out is called by the main loop.
struct EncodePump {
    SendBatch out;
    LossProcess drop;
    std::uint64_t dropped = 0;

    // Returns n for a dropped datagram too, so the encoder sees a normal send and the loss shows
    // only in the dropped count.
    int32_t Take(const unsigned char* p, int32_t n) {
        if (drop.Lose()) {
            ++dropped;
            return n;
        }
        out.Add(p, static_cast<std::size_t>(n));
        return n;
    }
    // The library takes a plain function and a pointer, so self carries the EncodePump registered
    // along with it.
    static int32_t WYVELLE_CALL Sink(void* self, const unsigned char* p, int32_t n) {
        return static_cast<EncodePump*>(self)->Take(p, n);
    }
};

// The struct states its own size before the call. The other fields start at zero, so one the call
// leaves alone reads as 0.
FecEncoderStats EncoderStats(IFecEncoder* enc) {
    FecEncoderStats s{};
    s.dwSize = sizeof s;
    FecEncoderGetStats(enc, &s);
    return s;
}

} // namespace

// The options are parsed into *c after this function has returned, so the config lives in a
// shared_ptr that the returned lambda keeps alive until RunEncode reads it.
Command AddEncodeCommand(CLI::App& parent) {
    auto c = std::make_shared<EncodeConfig>();
    CLI::App* sub = AddProxyCommand(
        parent, "encode", "carry an application's UDP datagrams to a decode peer, with FEC", *c,
        "ADDR:PORT where the application sends its datagrams (port 0: any free port)",
        "HOST:PORT of the decode peer",
        "throw away this share of the FEC datagrams, to test recovery",
        "nothing waits in the encoder longer than this many ms (0: nothing waits: every batch of "
        "datagrams leaves at once, its block closed and its parity sent)");
    AddCodeOptions(sub, c->k, c->m);
    return {sub, [c] { return RunEncode(*c); }};
}

int RunEncode(const EncodeConfig& config) {
    // Checked before a socket is opened, so a bad code leaves nothing to undo.
    if (config.k < 1 || config.k > kMaxCode || config.m < 1 || config.m > kMaxCode) {
        throw UserError("k and m must each lie in 1..32", 2);
    }
    const ChannelConfig drop = DropChannel(config);
    ProxySockets sockets = OpenProxySockets(config, "encode");
    // Turned on before the first receive, since KernelDrops feeds both the status line and the
    // statistics.
    RecvBatch::EnableDropCount(sockets.in.fd());

    EncoderPtr enc = MakeEncoder();
    // The encoder keeps the address of this pump as its sink's argument, so the pump must stay
    // where it is while datagrams can still come out. The loss process gets two seeds derived from
    // the one in the config.
    EncodePump pump{SendBatch(sockets.out.fd(), kOutBatch, kOutBatch * kMaxFecDatagram, true),
                    LossProcess(drop, DeriveSeed(config.seed, 7), DeriveSeed(config.seed, 8))};
    FecEncoderSetSinkFunction(enc.get(), &EncodePump::Sink, &pump);
    // A datagram too large for one frame of the wire (above 63,388 bytes) travels as a run of
    // chunks that decode joins again; smaller ones go as ordinary frames, as any decoder reads.
    FecEncoderSetOption(enc.get(), WYVELLE_ENC_LARGE_FRAMES, 1);
    // 0 sends at once: each batch is flushed as it is taken, and the bound of a millisecond is
    // what the stream header tells the receiver.
    const bool at_once = config.latency_ms == 0;
    // With a latency of 0 the encoder is given 1 ms; with 20 it is given 20. The flush after each
    // batch is what makes 0 immediate.
    FecEncoderSetLatency(enc.get(), at_once ? 1 : config.latency_ms);
    ApplyTrailer(enc.get(),
                 ResolveTrailer(config.trailer, config.key_file, config.no_stream_header));
    enc->InitFecEnc(config.k, config.m, static_cast<int32_t>(kPacketPayload));

    // Each slot has room for one byte more than the largest UDP payload, so a datagram of full
    // size does not fill it to the end.
    RecvBatch in(kBatch, kMaxUdpPayload + 1, kPieceHeader);
    const StopSignals signals;
    StatusLine status("wyvelle encode", config.status_interval_s);
    RefusalWatch peer_refusals;

    std::uint64_t datagrams = 0, bytes = 0, empty = 0;
    const auto start = Clock::now();
    auto last_tick = start;
    Rate in_rate, in_bytes_rate, out_rate;

    // Reads the live counters by reference, so each call gives the figures of that moment. The
    // encoder's own numbers come from one snapshot and agree with each other. It serves the file
    // written at the start, at each status line and at the end.
    auto stats_json = [&](double seconds) {
        const FecEncoderStats s = EncoderStats(enc.get());
        return nlohmann::json{{"listen", sockets.in.address()},
                              {"to", sockets.out.address()},
                              {"k", config.k},
                              {"m", config.m},
                              {"latency_ms", config.latency_ms},
                              {"datagrams_in", datagrams},
                              {"bytes_in", bytes},
                              {"kernel_drops_in", in.KernelDrops()},
                              {"truncated_in", in.Truncated()},
                              {"empty_in", empty},
                              {"frames_refused", s.qwFramesRefused},
                              {"fec_datagrams", s.qwDatagrams},
                              {"fec_bytes", s.qwBytes},
                              {"wire_per_frame_byte", WirePerFrameByte(s.qwBytes, bytes)},
                              {"data_packets", s.qwDataPackets},
                              {"parity_packets", s.qwParityPackets},
                              {"flushes", s.qwFlushes},
                              {"large_frames", s.qwLargeFrames},
                              {"dropped", pump.dropped},
                              {"sent", pump.out.Sent()},
                              {"refused", pump.out.Refused()},
                              {"send_errors", pump.out.Errors()},
                              {"receive_buffer", sockets.in_buffer},
                              {"seconds", seconds}};
    };
    // Moves last_tick forward, so it must run once for each status line: a second call at the same
    // moment would leave the rates a span of zero seconds.
    auto status_text = [&](Clock::time_point now) {
        const double dt = std::chrono::duration<double>(now - last_tick).count();
        last_tick = now;
        const FecEncoderStats s = EncoderStats(enc.get());
        // Bytes out against bytes in, less one: 1000 in and 1250 out give 0.25, shown as 25%.
        // Before the first byte arrives it is 0, which avoids a division by zero.
        const double overhead =
            bytes ? static_cast<double>(s.qwBytes) / static_cast<double>(bytes) - 1 : 0;
        char line[400];
        std::snprintf(line, sizeof line,
                      "in %s dgram/s (%s), out %s dgram/s, overhead %.0f%%; %llu in, %llu "
                      "refused, %llu lost in the kernel, %llu dropped by --drop",
                      FormatCount(in_rate.PerSecond(datagrams, dt)).c_str(),
                      FormatBits(in_bytes_rate.PerSecond(bytes, dt) * 8).c_str(),
                      FormatCount(out_rate.PerSecond(s.qwDatagrams, dt)).c_str(), overhead * 100,
                      static_cast<unsigned long long>(datagrams),
                      static_cast<unsigned long long>(s.qwFramesRefused),
                      static_cast<unsigned long long>(in.KernelDrops()),
                      static_cast<unsigned long long>(pump.dropped));
        return std::string(line);
    };

    // A statistics file that cannot be written is found out now, not at the first status line.
    WriteStatsFile(config.stats_json, stats_json(0));
    std::fprintf(stderr, "wyvelle encode: listening on %s, FEC k=%d m=%d to %s\n",
                 sockets.in.address().c_str(), config.k, config.m, sockets.out.address().c_str());
    // Each pass polls the encoder, sends what that released, reports, and only then sleeps.
    // Nothing queued by the poll is left lying in the batch during the wait.
    while (!StopRequested()) {
        // The poll lets the encoder release what has reached its latency bound, through Sink into
        // pump.out. It answers with the milliseconds until it wants to be asked again, or a
        // negative number when it has no deadline.
        const int bound_wait = FecEncoderPoll(enc.get(), FecGetTickCount());
        pump.out.Flush();
        const auto now = Clock::now();
        // Takes the running total of refusals, not the number since the last pass.
        const Warning refused = peer_refusals.Update(now, pump.out.Refused());
        if (const std::string text =
                PeerRefusedText(refused, sockets.out.address(), pump.out.Refused(), "decode");
            !text.empty()) {
            status.Warn(text);
        }
        if (status.Due(now)) {
            status.Show(status_text(now), now);
            WriteStatsFile(config.stats_json,
                           stats_json(std::chrono::duration<double>(now - start).count()));
        }
        const int status_wait = status.DueInMs(now);
        // Sleeps until the nearer of the two deadlines: a bound of 5 ms and a status due in 800
        // wait 5, while a bound of -1 waits the full 800. Sleeping past the bound would hold
        // datagrams longer than the user allowed.
        const int wait = bound_wait < 0 ? status_wait : std::min(bound_wait, status_wait);
        // With nothing to read, control goes back to the top, where the stop request, the latency
        // bound and the status are looked at again.
        if (!WaitForDatagrams(sockets.in, wait)) {
            continue;
        }
        // A few batches before the bound and the status are looked at again.
        for (int round = 0; round < 16; ++round) {
            // At most 16 rounds of 64, so 1024 datagrams, pass before the loop returns to the
            // poll; a steady flood cannot starve the latency bound. After a full batch the socket
            // may be empty, and a receive of 0 then ends the rounds.
            const std::size_t n = in.Receive(sockets.in.fd());
            for (std::size_t i = 0; i < n; ++i) {
                const std::span<std::uint8_t> d = in.Datagram(i);
                // Counted before the test for emptiness, so datagrams_in includes those in
                // empty_in.
                ++datagrams;
                bytes += d.size();
                // An empty frame puts no piece on the wire, only a gap in the frame numbers that
                // decode would count as a loss: empty datagrams are not carried.
                if (d.empty()) {
                    ++empty;
                    continue;
                }
                // The frame may complete packets, which reach pump.out through Sink during this
                // call. Frames the encoder turns away are reported from its own count,
                // qwFramesRefused.
                FecEncoderSendFrame(enc.get(), d.data(), static_cast<int32_t>(d.size()), 0);
            }
            // Flushed once a batch and not once a datagram, so datagrams that arrived together can
            // share a block and its parity. An empty last round has nothing to flush.
            if (at_once && n > 0) {
                FecEncoderFlush(enc.get());
            }
            // Fewer than 64 means the socket had no more to give, so another receive would be
            // wasted.
            if (n < kBatch) {
                break;
            }
        }
        pump.out.Flush();
    }
    // What the encoder still holds leaves before the statistics are taken.
    FecEncoderFlush(enc.get());
    // The encoder's flush only moves its remainder into pump.out; this one puts it on the socket.
    // In the other order the last datagrams would stay in the batch, and the counts taken below
    // would miss them.
    pump.out.Flush();
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    // One snapshot serves the file and the closing line, so their encoder figures match.
    const nlohmann::json j = stats_json(seconds);
    WriteStatsFile(config.stats_json, j);
    char line[600];
    std::snprintf(
        line, sizeof line,
        "stopped after %.1f s: %llu datagrams (%llu bytes) in, %llu refused, %llu lost "
        "in the kernel; %llu FEC datagrams (%llu bytes, %.3f a byte in) out, %llu dropped by "
        "--drop, %llu refused by the peer, %llu send errors",
        seconds, static_cast<unsigned long long>(datagrams), static_cast<unsigned long long>(bytes),
        j["frames_refused"].get<unsigned long long>(),
        static_cast<unsigned long long>(in.KernelDrops()),
        j["fec_datagrams"].get<unsigned long long>(), j["fec_bytes"].get<unsigned long long>(),
        j["wire_per_frame_byte"].get<double>(), static_cast<unsigned long long>(pump.dropped),
        static_cast<unsigned long long>(pump.out.Refused()),
        static_cast<unsigned long long>(pump.out.Errors()));
    status.Finish(line);
    return 0;
}

} // namespace wyv
