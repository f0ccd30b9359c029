// decode: FEC datagrams in, every rebuilt frame out to the application as one datagram, in
// order. One thread: a batch in, the decoder, what the application's socket has room for out,
// and the latency bound's poll when nothing arrives.
#include "commands.h"
#include "errors.h"
#include "library.h"
#include "link_stats.h"
#include "output_pacer.h"
#include "peer_queue.h"
#include "proxy.h"
#include "proxy_common.h"
#include "refusals.h"
#include "rng.h"
#include "signals.h"
#include "trailer.h"
#include "watches.h"
#include "wire.h"

#include <CLI/CLI.hpp>

#include <chrono>
#include <memory>
#include <thread>

namespace wyv {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kBatch = 64;
// What waits for room in the application's socket. The link is read again only while less than
// half of it is used, and a batch of datagrams releases far less than the other half: a few
// frames a datagram, the rest of a block rebuilt, large frames completed.
constexpr std::size_t kHeldDatagrams = 2048;
constexpr std::size_t kHeldBytes = 8 << 20;
// Where the application's socket cannot be read (on another host, or none listens yet), it is
// looked for again this often.
constexpr auto kLookAgain = std::chrono::seconds(1);
// With datagrams held for a full socket, the longest wait before its room is read again.
constexpr int kHeldWaitMs = 1;

FecDecoderStats DecoderStats(IFecDecoder* dec) {
    FecDecoderStats s{};
    // The struct carries its own size, which is filled in before the library is asked to write to
    // it.
    s.dwSize = sizeof s;
    FecDecoderGetStats(dec, &s);
    return s;
}

// Gives 0 for an empty whole, so statistics taken before the first datagram show no loss instead
// of a division by zero.
double Share(std::uint64_t part, std::uint64_t whole) {
    return whole ? static_cast<double>(part) / static_cast<double>(whole) : 0.0;
}

unsigned long long U(std::uint64_t v) {
    return static_cast<unsigned long long>(v);
}

// The datagrams held for the application, and how they leave: paced by the room its socket has,
// read from the kernel where the socket is on this machine.
class Handoff {
public:
    explicit Handoff(int fd)
        : out_(fd, kHeldDatagrams, kHeldBytes, true), queue_(fd), pacer_(Clock::now()) {}

    bool HasRoom() const { return out_.HasRoom(kMaxUdpPayload); }
    // Whether the link should wait: what is held fills half the room.
    bool Backlogged() const {
        return out_.Queued().size() > kHeldDatagrams / 2 || out_.QueuedBytes() > kHeldBytes / 2;
    }
    bool Holding() const { return !out_.Queued().empty(); }
    void Add(const unsigned char* p, std::size_t n) { out_.Add(p, n); }
    void Arrived(std::size_t bytes) { pacer_.Arrived(bytes); }

    // Sends what the application's socket has room for now.
    void Send(Clock::time_point now) {
        if (!Holding()) {
            return;
        }
        if (pacer_.NeedsReading(out_.Queued()) ||
            (!pacer_.measured() && now - last_look_ >= kLookAgain)) {
            Look(now);
        }
        const Allowance a = pacer_.Decide(now, out_.Queued());
        if (a.count == 0) {
            return;
        }
        forced_ += a.forced ? a.count : 0;
        pacer_.Sent(out_.Queued().first(a.count));
        out_.Flush(a.count);
    }
    // Everything held, within kApplicationStall of now; what is left then goes regardless.
    void SendAll() {
        const auto until = Clock::now() + kApplicationStall;
        while (Holding() && Clock::now() < until) {
            Send(Clock::now());
            std::this_thread::sleep_for(std::chrono::milliseconds(kHeldWaitMs));
        }
        forced_ += out_.Queued().size();
        out_.Flush();
    }
    // Reads the application's socket queue, where it can be: its room, and its drops, counted
    // from the first reading.
    void Look(Clock::time_point now) {
        last_look_ = now;
        const std::optional<QueueState> app = queue_.Read();
        if (!app) {
            pacer_.Unmeasured();
            return;
        }
        pacer_.Measured(*app);
        // A socket opened anew counts from 0.
        const std::uint32_t before = !drops_seen_                 ? app->drops
                                     : app->drops >= *drops_seen_ ? *drops_seen_
                                                                  : 0;
        app_drops_ += app->drops - before;
        drops_seen_ = app->drops;
    }

    const SendBatch& out() const { return out_; }
    bool measured() const { return pacer_.measured(); }
    std::uint64_t app_drops() const { return app_drops_; }
    std::uint64_t forced() const { return forced_; }

private:
    SendBatch out_;
    PeerQueue queue_;
    OutputPacer pacer_;
    Clock::time_point last_look_{};
    std::optional<std::uint32_t> drops_seen_;
    std::uint64_t app_drops_ = 0;
    std::uint64_t forced_ = 0;
};

} // namespace

Command AddDecodeCommand(CLI::App& parent) {
    // The parser fills this config after the function has returned. The closure in run holds a
    // share of it, so the Command has to be kept until parsing and running are over.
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
    const ChannelConfig drop_channel = DropChannel(config);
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
    Handoff out(sockets.out.fd());
    LossProcess drop(drop_channel, DeriveSeed(config.seed, 11), DeriveSeed(config.seed, 12));
    const StopSignals signals;
    StatusLine status("wyvelle decode", config.status_interval_s);
    AuthenticityWatch authentic;
    RefusalWatch app_refusals;

    std::uint64_t link_datagrams = 0, data_datagrams = 0, dropped = 0, frames = 0, bytes = 0,
                  oversized = 0;
    const auto start = Clock::now();
    auto last_tick = start;
    Rate out_rate, out_bytes_rate, link_rate;

    // The decoder's frames into the hand-off, as far as it has room; the rest wait in the decoder.
    auto drain = [&] {
        int32_t len = 0;
        std::uint32_t stamp = 0;
        while (out.HasRoom()) {
            const unsigned char* p = FecDecoderGetFrame(dec.get(), &len, &stamp);
            if (!p) {
                return;
            }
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
    // With the stream header the sequence numbers say exactly how many datagrams the link lost;
    // without it only the data packets that had to be rebuilt or were given up show a loss.
    auto loss_before = [&](const FecDecoderStats& s) {
        if (s.qwStreamDatagrams != 0) {
            return Share(s.qwStreamLost, s.qwStreamDatagrams + s.qwStreamLost);
        }
        const std::uint64_t missed = s.qwPacketsRebuilt + s.qwPacketsGivenUp;
        return Share(missed, data_datagrams + missed);
    };
    auto loss_after = [](const FecDecoderStats& s) {
        return Share(s.qwFramesDropped, s.qwFramesDelivered + s.qwFramesDropped);
    };
    auto stats_json = [&](double seconds) {
        const FecDecoderStats s = DecoderStats(dec.get());
        nlohmann::json j{{"listen", sockets.in.address()},
                         {"to", sockets.out.address()},
                         {"latency_ms", config.latency_ms},
                         {"link_datagrams", link_datagrams},
                         {"link_bytes", s.qwBytes},
                         {"kernel_drops_in", in.KernelDrops()},
                         {"truncated_in", in.Truncated()},
                         {"dropped", dropped},
                         {"datagrams_out", frames},
                         {"bytes_out", bytes},
                         {"wire_per_frame_byte", WirePerFrameByte(s.qwBytes, bytes)},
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
                         {"blocks_near_failure", s.qwBlocksNearFailure},
                         {"queue_overflows", s.qwQueueOverflows},
                         {"stream_restarts", s.qwStreamRestarts},
                         {"gaps_timed_out", s.qwGapsTimedOut},
                         {"loss_before_fec", loss_before(s)},
                         {"loss_after_fec", loss_after(s)},
                         {"sent", out.out().Sent()},
                         {"refused", out.out().Refused()},
                         {"send_errors", out.out().Errors()},
                         {"held", out.out().Queued().size()},
                         {"app_socket_measured", out.measured()},
                         {"app_socket_drops", out.app_drops()},
                         {"sent_to_full_socket", out.forced()},
                         {"receive_buffer", sockets.in_buffer},
                         {"seconds", seconds}};
        AddRefusals(j, s);
        AddLinkCounts(j, s);
        return j;
    };
    // What the application lost at its own socket and port, when it did.
    auto app_text = [&] {
        std::string t;
        if (out.app_drops()) {
            t += "; " + std::to_string(out.app_drops()) + " dropped by the application's socket";
        }
        if (out.out().Refused()) {
            t += "; " + std::to_string(out.out().Refused()) + " refused by the application's port";
        }
        return t;
    };
    auto status_text = [&](Clock::time_point now) {
        const double dt = std::chrono::duration<double>(now - last_tick).count();
        last_tick = now;
        const FecDecoderStats s = DecoderStats(dec.get());
        char line[400];
        std::snprintf(line, sizeof line,
                      "out %s dgram/s (%s), link %s dgram/s; loss before FEC %.2f%%, after "
                      "%.3f%%; %llu rebuilt, %llu frames lost, %llu lost in the kernel, %s",
                      FormatCount(out_rate.PerSecond(frames, dt)).c_str(),
                      FormatBits(out_bytes_rate.PerSecond(bytes, dt) * 8).c_str(),
                      FormatCount(link_rate.PerSecond(link_datagrams, dt)).c_str(),
                      loss_before(s) * 100, loss_after(s) * 100, U(s.qwPacketsRebuilt),
                      U(s.qwFramesDropped), U(in.KernelDrops()), RefusedText(s).c_str());
        return std::string(line) + app_text();
    };
    auto warn = [&](Clock::time_point now) {
        const FecDecoderStats s = DecoderStats(dec.get());
        const Warning link = authentic.Update(now, s.qwDatagrams, Refused(s));
        if (const std::string text = RefusedLinkText(link, authentic, s, now); !text.empty()) {
            status.Warn(text);
        }
        const Warning app = app_refusals.Update(now, out.out().Refused());
        if (const std::string text =
                PeerRefusedText(app, sockets.out.address(), out.out().Refused(), "the application");
            !text.empty()) {
            status.Warn(text);
        }
    };

    // Everything the socket holds now, in batches, while the application can take frames.
    auto take_waiting = [&] {
        for (int round = 0; round < 16 && !out.Backlogged(); ++round) {
            const std::size_t n = in.Receive(sockets.in.fd());
            for (std::size_t i = 0; i < n; ++i) {
                const std::span<std::uint8_t> d = in.Datagram(i);
                ++link_datagrams;
                out.Arrived(d.size());
                if (drop.Lose()) {
                    ++dropped;
                    continue;
                }
                const DatagramView v = ParseDatagram(d);
                data_datagrams += v.valid && !v.parity_only;
                FecDecoderReceive(dec.get(), d.data(), static_cast<std::uint32_t>(d.size()));
                drain();
            }
            out.Send(Clock::now());
            if (n < kBatch) {
                break;
            }
        }
    };

    // A statistics file that cannot be written is found out now, not at the first status line.
    WriteStatsFile(config.stats_json, stats_json(0));
    std::fprintf(stderr, "wyvelle decode: listening on %s, frames to %s\n",
                 sockets.in.address().c_str(), sockets.out.address().c_str());
    while (!StopRequested()) {
        // What already waits in the socket goes in before the bound is looked at: after this
        // process was held back, the repair of a gap may sit there unread, and the bound must
        // not give the gap up in front of it.
        take_waiting();
        int bound_wait = FecDecoderPoll(dec.get(), FecGetTickCount());
        drain();
        // 0: frames became ready as the bound gave a gap up; they are out now, so look again.
        for (int again = 0; bound_wait == 0 && again < 4; ++again) {
            bound_wait = FecDecoderPoll(dec.get(), FecGetTickCount());
            drain();
        }
        const auto now = Clock::now();
        out.Send(now);
        warn(now);
        if (status.Due(now)) {
            out.Look(now);
            status.Show(status_text(now), now);
            WriteStatsFile(config.stats_json,
                           stats_json(std::chrono::duration<double>(now - start).count()));
        }
        int wait = status.DueInMs(now);
        if (bound_wait >= 0) {
            wait = std::min(std::max(bound_wait, 1), wait);
        }
        if (out.Holding()) {
            wait = std::min(wait, kHeldWaitMs);
        }
        // The link waits in the kernel's buffer while the application's socket is full.
        if (out.Backlogged()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(wait));
            continue;
        }
        if (!WaitForDatagrams(sockets.in, wait)) {
            continue;
        }
        take_waiting();
    }

    // What the decoder and the hand-off still hold reaches the application before the
    // statistics are taken.
    for (bool more = true; more;) {
        drain();
        more = !out.HasRoom(); // the decoder may hold more than there was room for
        out.SendAll();
    }
    out.Look(Clock::now());
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const nlohmann::json j = stats_json(seconds);
    WriteStatsFile(config.stats_json, j);
    const FecDecoderStats s = DecoderStats(dec.get());
    char line[600];
    std::snprintf(line, sizeof line,
                  "stopped after %.1f s: %llu FEC datagrams in, %llu lost in the kernel, %llu "
                  "dropped by --drop, %s; %llu datagrams (%llu bytes) out, %llu lost for good; "
                  "loss before FEC %.2f%%, after %.3f%%; %llu packets rebuilt; %llu send errors",
                  seconds, U(link_datagrams), U(in.KernelDrops()), U(dropped),
                  RefusedText(s).c_str(), U(frames), U(bytes), U(s.qwFramesDropped),
                  j["loss_before_fec"].get<double>() * 100, j["loss_after_fec"].get<double>() * 100,
                  U(s.qwPacketsRebuilt), U(out.out().Errors()));
    status.Finish(line + app_text());
    return 0;
}

} // namespace wyv
