#include "sim.h"

#include "errors.h"
#include "library.h"
#include "rng.h"
#include "wire.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>
#include <sstream>

namespace wyv {
namespace {

using Clock = std::chrono::steady_clock;
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();
constexpr double kNever = std::numeric_limits<double>::infinity();
// A datagram of one FEC packet: a parity packet alone, or a data packet without parity beside it.
constexpr std::size_t kBareDatagram = kDatagramHeader + kFecPacket;

// Frame bytes are a function of (seed, index), so a delivered frame can be checked without
// keeping what was sent.
void FillFrame(std::uint8_t* p, std::size_t len, std::uint32_t index, std::uint64_t seed) {
    WriteLe32(p, index);
    std::uint64_t state = DeriveSeed(seed, 0x1000000ull + index);
    for (std::size_t i = 4; i < len; i += 8) {
        const std::uint64_t v = SplitMix64(state);
        const std::size_t n = std::min<std::size_t>(8, len - i);
        std::memcpy(p + i, &v, n);
    }
}

DelayStats Summarize(std::vector<double>& values) {
    DelayStats s;
    if (values.empty()) {
        return s;
    }
    std::sort(values.begin(), values.end());
    double sum = 0;
    for (double v : values) {
        sum += v;
    }
    s.mean = sum / static_cast<double>(values.size());
    const std::size_t at =
        static_cast<std::size_t>(std::ceil(0.99 * static_cast<double>(values.size()))) - 1;
    s.p99 = values[std::min(at, values.size() - 1)];
    s.max = values.back();
    return s;
}

void CheckCode(int k, int m) {
    if (k < 1 || k > kMaxCode || m < 1 || m > kMaxCode) {
        throw UserError("k and m must each lie in 1..32 (got k = " + std::to_string(k) +
                            ", m = " + std::to_string(m) + ")",
                        2);
    }
}

struct FrameTrack {
    std::uint64_t first_seq = kNone;
    std::uint64_t last_seq = kNone;
    double delivered_ms = -1; // simulated time it came out intact; negative: never
    bool corrupted = false;
};

struct DatagramTrack {
    std::uint64_t first_frame = kNone;
    std::uint64_t last_frame = kNone;
    double sent_ms = 0; // simulated time it entered the channel
    std::uint16_t copies = 0;
    std::uint16_t clean_copies = 0;
    bool parity = false;
    bool data = false;
    bool filler = false; // a data packet without a piece
};

// The simulated millisecond clock that both library objects read, so that piece timestamps and
// deadlines live in the same time as the frames.
struct SimClock {
    double now_ms = 0;
    std::uint32_t Read() const {
        return static_cast<std::uint32_t>(static_cast<std::uint64_t>(now_ms));
    }
    static std::uint32_t WYVELLE_CALL Callback(void* self) {
        return static_cast<const SimClock*>(self)->Read();
    }
};

} // namespace

SimResult RunSim(const SimConfig& config, const ProgressFn& progress) {
    CheckCode(config.k, config.m);
    if (config.latency_ms > kMaxLatencyMs || config.ReceiverLatency() > kMaxLatencyMs + 1) {
        throw UserError("latency bounds must lie in 0.." + std::to_string(kMaxLatencyMs) + " ms",
                        2);
    }
    SimResult r;
    r.config = config;

    std::vector<std::uint32_t> sizes;
    if (!config.trace_path.empty()) {
        sizes = ReadFrameTrace(config.trace_path);
        r.frames_source = "trace " + config.trace_path;
    } else {
        std::size_t count = config.frame_count;
        if (count == 0) {
            if (!(config.duration_s > 0)) {
                throw UserError("--duration must be positive", 2);
            }
            count = static_cast<std::size_t>(std::llround(config.duration_s * config.shape.fps));
        }
        if (count == 0) {
            throw UserError("the run would send no frame; raise --duration or --frames", 2);
        }
        sizes = ShapeFrames(config.shape, count);
        char buf[160];
        std::snprintf(buf, sizeof buf,
                      "video-like, %.4g fps, %.4g kbit/s, keyframe every %d frames (%.3g x size)",
                      config.shape.fps, config.shape.bitrate_kbps, config.shape.gop,
                      config.shape.keyframe_ratio);
        r.frames_source = buf;
    }
    if (!(config.shape.fps > 0)) {
        throw UserError("--fps must be positive", 2);
    }
    const std::size_t real = sizes.size();
    r.stream_seconds = static_cast<double>(real) / config.shape.fps;
    const bool sender_bounded = config.latency_ms > 0;
    const std::uint32_t receiver_bound = config.ReceiverLatency();

    std::vector<FrameTrack> frames(real);
    std::vector<DatagramTrack> grams;
    grams.reserve(real * 4 + 16);

    SimClock clock;
    EncoderPtr enc = MakeEncoder();
    DecoderPtr dec = MakeDecoder();
    Channel channel(config.channel);

    std::vector<std::vector<std::uint8_t>> pending;
    CallbackSink sink(
        [&](std::span<const std::uint8_t> d) { pending.emplace_back(d.begin(), d.end()); });
    enc->SetFecSink(&sink);
    FecEncoderSetClock(enc.get(), &SimClock::Callback, &clock);
    FecDecoderSetClock(dec.get(), &SimClock::Callback, &clock);
    if (config.full_blocks && FecEncoderSetOption(enc.get(), WYVELLE_ENC_SHORT_BLOCKS, 0) != 1) {
        throw UserError("the library refused to send the filler units of short blocks");
    }
    enc->InitFecEnc(config.k, config.m, static_cast<int32_t>(kPacketPayload));
    FecEncoderSetLatency(enc.get(), config.latency_ms);
    FecDecoderSetLatency(dec.get(), receiver_bound);

    std::vector<std::uint8_t> buf(kPieceHeader + kMaxFrame);
    std::vector<std::uint8_t> expect(kMaxFrame);
    Clock::duration enc_time{}, dec_time{};
    std::uint64_t submitted_bytes = 0;
    std::uint64_t next_to_start = 0;
    std::uint64_t current = kNone;
    std::uint64_t unidentified = 0;
    auto frame_time = [&](std::size_t f) {
        return static_cast<double>(f) * 1000.0 / config.shape.fps;
    };

    auto check_frame = [&](const std::uint8_t* p, int32_t len) {
        if (len < 4) {
            ++unidentified;
            return;
        }
        const std::uint32_t index = ReadLe32(p);
        if (index >= real) {
            ++unidentified;
            return;
        }
        FrameTrack& t = frames[index];
        bool intact = static_cast<std::uint32_t>(len) == sizes[index];
        if (intact) {
            FillFrame(expect.data(), sizes[index], index, config.channel.seed);
            intact = std::memcmp(expect.data(), p, sizes[index]) == 0;
        }
        if (intact) {
            if (t.delivered_ms < 0) {
                t.delivered_ms = clock.now_ms;
            }
        } else {
            t.corrupted = true;
        }
    };

    // Every decoder call may make frames ready: they are taken at once, at the time of the call.
    auto take_frames = [&] {
        for (;;) {
            FecFrameInfo info{};
            info.dwSize = sizeof info;
            const auto t0 = Clock::now();
            const unsigned char* p = FecDecoderGetFrameInfo(dec.get(), &info);
            dec_time += Clock::now() - t0;
            if (!p) {
                break;
            }
            check_frame(p, info.nFrameLen);
        }
    };

    auto deliver = [&](const Delivery& d) {
        DatagramTrack& g = grams[d.seq];
        ++g.copies;
        if (!d.corrupted) {
            ++g.clean_copies;
        }
        const auto t0 = Clock::now();
        dec->OnRecvFecData(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()));
        dec_time += Clock::now() - t0;
        take_frames();
    };

    // Notes which frames a datagram carries (the reference for the loss without FEC) and puts
    // it on the channel.
    auto account = [&](const std::vector<std::uint8_t>& d) {
        const std::uint64_t seq = grams.size();
        DatagramTrack g;
        g.sent_ms = clock.now_ms;
        const DatagramView v = ParseDatagram(d);
        g.parity = v.has_parity;
        g.data = v.valid && !v.parity_only;
        g.filler = g.data && v.piece_count == 0;
        for (int i = 0; v.valid && i < v.piece_count; ++i) {
            if (v.pieces[i].sub_no == 0) {
                current = next_to_start++;
                if (current < real) {
                    frames[current].first_seq = seq;
                }
            }
            if (current == kNone) {
                continue;
            }
            if (g.first_frame == kNone) {
                g.first_frame = current;
            }
            g.last_frame = current;
            if (v.pieces[i].end && current < real) {
                frames[current].last_seq = seq;
            }
        }
        grams.push_back(g);
        channel.Send(d, deliver);
    };

    // Runs one encoder call and moves what it sent through the channel.
    auto encoder_call = [&](const auto& call) {
        const auto t0 = Clock::now();
        call();
        enc_time += Clock::now() - t0;
        std::vector<std::vector<std::uint8_t>> sent;
        sent.swap(pending);
        for (const auto& d : sent) {
            account(d);
        }
    };

    auto submit = [&](std::size_t f) {
        const std::size_t len = sizes[f];
        std::uint8_t* data = buf.data() + kPieceHeader;
        FillFrame(data, len, static_cast<std::uint32_t>(f), config.channel.seed);
        encoder_call([&] { enc->SendFrameData(data, static_cast<int32_t>(len), 0); });
        submitted_bytes += len;
        if (config.flush_each_frame) {
            // A zero-length frame with the flag set sends the open unit now.
            encoder_call([&] { enc->SendFrameData(data, 0, 1); });
        }
    };

    // Both polls at the current time; returns the earlier of their deadlines.
    auto poll = [&] {
        const std::uint32_t now = clock.Read();
        int32_t enc_wait = -1;
        encoder_call([&] { enc_wait = FecEncoderPoll(enc.get(), now); });
        const auto t0 = Clock::now();
        const int32_t dec_wait = FecDecoderPoll(dec.get(), now);
        dec_time += Clock::now() - t0;
        take_frames();
        struct Deadlines {
            double encoder, decoder;
        };
        return Deadlines{enc_wait < 0 ? kNever : static_cast<double>(now) + enc_wait,
                         dec_wait < 0 ? kNever : static_cast<double>(now) + dec_wait};
    };

    // Without a sender bound the stream ends where a following frame would have pushed the last
    // one's tail out; with one, once the sender holds nothing more. Then the sender sends what it
    // holds and the channel lets out what it still holds back. A receiver without a bound would
    // wait for the stream's progress for ever: it is told to give up what is missing within a
    // frame interval.
    auto end_stream = [&] {
        encoder_call([&] { FecEncoderFlush(enc.get()); });
        channel.Drain(deliver);
        if (receiver_bound == 0) {
            const double interval = std::ceil(1000.0 / config.shape.fps);
            FecDecoderSetLatency(
                dec.get(), static_cast<std::uint32_t>(
                               std::clamp(interval, 1.0, static_cast<double>(kMaxLatencyMs))));
        }
    };

    // The event loop: each step does what is due now (a frame's submission, the end of the
    // stream), lets both objects act on their deadlines, and moves the clock on to the next
    // event.
    auto last_report = Clock::now();
    const auto run_start = last_report;
    std::size_t next_frame = 0;
    bool ended = false;
    double end_at = kNever;
    int calls_at_once = 0;
    for (;;) {
        if (next_frame < real && frame_time(next_frame) <= clock.now_ms) {
            submit(next_frame++);
        } else if (!ended && clock.now_ms >= end_at) {
            end_stream();
            ended = true;
            end_at = clock.now_ms;
        }
        const auto deadlines = poll();
        if (next_frame == real && !ended) {
            end_at = sender_bounded ? (deadlines.encoder == kNever ? clock.now_ms : kNever)
                                    : frame_time(real);
        }
        double next = std::min(deadlines.encoder, deadlines.decoder);
        if (next_frame < real) {
            next = std::min(next, frame_time(next_frame));
        } else if (!ended) {
            next = std::min(next, end_at);
        }
        // A receiver that still waits minutes after the stream ended waits for nothing.
        if (next == kNever || (ended && next > end_at + 2.0 * kMaxLatencyMs)) {
            break;
        }
        if (next > clock.now_ms) {
            clock.now_ms = next;
            calls_at_once = 0;
        } else if (++calls_at_once > 16) {
            // An object that keeps asking to be called again at once gets a millisecond.
            clock.now_ms = std::floor(clock.now_ms) + 1;
            calls_at_once = 0;
        }
        if (progress && (next_frame & 63) == 0) {
            const auto t = Clock::now();
            if (t - last_report > std::chrono::milliseconds(100)) {
                last_report = t;
                progress(static_cast<double>(next_frame) / static_cast<double>(real));
            }
        }
    }
    r.run_seconds = std::chrono::duration<double>(Clock::now() - run_start).count();
    r.encoder.dwSize = sizeof r.encoder;
    r.decoder.dwSize = sizeof r.decoder;
    if (FecEncoderGetStats(enc.get(), &r.encoder) != 1 ||
        FecDecoderGetStats(dec.get(), &r.decoder) != 1) {
        throw UserError("the library gave no statistics");
    }
    enc.reset(); // the sink lives on this stack frame: release the encoder before it goes
    r.channel = channel.Stats();

    for (const DatagramTrack& g : grams) {
        if (g.filler) {
            ++r.filler_units_sent;
        }
        if (g.copies == 0) {
            if (g.data) {
                ++r.data_packets_lost;
            }
            if (g.parity) {
                ++r.parity_packets_lost;
            }
        }
    }
    for (std::size_t f = 0; f < real; ++f) {
        r.frame_bytes += sizes[f];
    }
    std::vector<double> fec_delay, sender_wait;
    for (std::size_t f = 0; f < real; ++f) {
        const FrameTrack& t = frames[f];
        bool damaged = t.first_seq == kNone || t.last_seq == kNone;
        for (std::uint64_t s = t.first_seq; !damaged && s <= t.last_seq; ++s) {
            damaged = grams[s].clean_copies == 0;
        }
        if (damaged) {
            ++r.frames_damaged_by_channel;
        }
        if (t.delivered_ms >= 0) {
            ++r.frames_delivered;
            fec_delay.push_back(t.delivered_ms - frame_time(f));
            if (t.last_seq != kNone) {
                sender_wait.push_back(grams[t.last_seq].sent_ms - frame_time(f));
            }
        } else if (t.corrupted) {
            ++r.frames_corrupted;
        } else {
            ++r.frames_dropped;
        }
    }
    r.frames_sent = real;
    r.frames_unidentified = unidentified;
    const double sent = static_cast<double>(std::max<std::uint64_t>(r.frames_sent, 1));
    const double datagrams = static_cast<double>(r.encoder.qwDatagrams);
    r.channel_loss = r.channel.offered ? static_cast<double>(r.channel.lost) /
                                             static_cast<double>(r.channel.offered)
                                       : 0;
    r.residual_frame_loss = static_cast<double>(r.frames_dropped + r.frames_corrupted) / sent;
    r.frame_loss_without_fec = static_cast<double>(r.frames_damaged_by_channel) / sent;
    const double frame_bytes = static_cast<double>(r.frame_bytes);
    r.overhead = r.frame_bytes ? static_cast<double>(r.encoder.qwBytes) / frame_bytes - 1.0 : 0;
    r.parity_overhead = r.encoder.qwDataPackets ? static_cast<double>(r.encoder.qwParityPackets) /
                                                      static_cast<double>(r.encoder.qwDataPackets)
                                                : 0;
    // Every datagram carries one data packet, but for the parity that travels alone.
    r.parity_only_datagrams =
        r.encoder.qwDatagrams - std::min(r.encoder.qwDatagrams, r.encoder.qwDataPackets);
    r.filler_overhead =
        r.frame_bytes
            ? static_cast<double>((r.parity_only_datagrams + r.filler_units_sent) * kBareDatagram) /
                  frame_bytes
            : 0;
    r.ms_per_packet = datagrams > 0 ? r.stream_seconds * 1000.0 / datagrams : 0;
    r.fec_delay_ms = Summarize(fec_delay);
    r.sender_hold_ms = Summarize(sender_wait);
    const double enc_s = std::chrono::duration<double>(enc_time).count();
    const double dec_s = std::chrono::duration<double>(dec_time).count();
    r.encode_mb_s = enc_s > 0 ? static_cast<double>(submitted_bytes) / enc_s / 1e6 : 0;
    r.decode_mb_s = dec_s > 0 ? static_cast<double>(submitted_bytes) / dec_s / 1e6 : 0;
    return r;
}

} // namespace wyv
