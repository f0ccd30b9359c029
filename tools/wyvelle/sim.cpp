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
constexpr std::uint32_t kPadIndex = 0xFFFFFFFFu;
constexpr std::uint64_t kNone = std::numeric_limits<std::uint64_t>::max();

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
    std::uint32_t bytes = 0;
    std::uint16_t copies = 0;
    std::uint16_t clean_copies = 0;
    bool parity = false;
    bool data = false;
};

} // namespace

SimResult RunSim(const SimConfig& config, const ProgressFn& progress) {
    CheckCode(config.k, config.m);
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
    // Filler after the last frame moves it through the sender's open unit, the parity lag of
    // the last block and the receiver's reorder window.
    const std::size_t pads = 10 * static_cast<std::size_t>(config.k) + 2 * config.m + 8;
    const std::size_t total = real + pads;
    r.stream_seconds = static_cast<double>(real) / config.shape.fps;

    std::vector<FrameTrack> frames(real);
    std::vector<DatagramTrack> grams;
    grams.reserve(real * 4 + pads + 16);

    EncoderPtr enc = MakeEncoder();
    DecoderPtr dec = MakeDecoder();
    Channel channel(config.channel);

    std::vector<std::vector<std::uint8_t>> pending;
    CallbackSink sink(
        [&](std::span<const std::uint8_t> d) { pending.emplace_back(d.begin(), d.end()); });
    enc->SetFecSink(&sink);
    enc->InitFecEnc(config.k, config.m, static_cast<int32_t>(kPacketPayload));

    std::vector<std::uint8_t> buf(kPieceHeader + kMaxFrame);
    std::vector<std::uint8_t> expect(kMaxFrame);
    Clock::duration enc_time{}, dec_time{};
    std::uint64_t submitted_bytes = 0;
    std::uint64_t next_to_start = 0;
    std::uint64_t current = kNone;
    std::uint64_t unidentified = 0;
    // Simulated milliseconds: frame f is submitted at f * 1000 / fps, and whatever the encoder
    // and the channel do in a call happens at the time of that call.
    double now_ms = 0;
    auto frame_time = [&](std::size_t f) {
        return static_cast<double>(f) * 1000.0 / config.shape.fps;
    };

    auto check_frame = [&](const std::uint8_t* p, int32_t len) {
        if (len < 4) {
            ++unidentified;
            return;
        }
        const std::uint32_t index = ReadLe32(p);
        if (index == kPadIndex && static_cast<std::size_t>(len) == kUnitFrameBytes) {
            return;
        }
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
                t.delivered_ms = now_ms;
            }
        } else {
            t.corrupted = true;
        }
    };

    auto deliver = [&](const Delivery& d) {
        DatagramTrack& g = grams[d.seq];
        ++g.copies;
        if (!d.corrupted) {
            ++g.clean_copies;
        }
        auto t0 = Clock::now();
        dec->OnRecvFecData(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()));
        auto t1 = Clock::now();
        dec_time += t1 - t0;
        for (;;) {
            int32_t len = 0;
            uint32_t stamp = 0;
            t0 = Clock::now();
            const unsigned char* p = dec->GetFrameData(&len, &stamp);
            dec_time += Clock::now() - t0;
            if (!p) {
                break;
            }
            check_frame(p, len);
        }
    };

    auto account = [&](std::vector<std::uint8_t>& d) {
        const std::uint64_t seq = grams.size();
        DatagramTrack g;
        g.bytes = static_cast<std::uint32_t>(d.size());
        g.sent_ms = now_ms;
        const DatagramView v = ParseDatagram(d);
        g.parity = v.has_parity;
        g.data = v.valid && !v.parity_only;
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

    auto last_report = Clock::now();
    const auto run_start = last_report;
    for (std::size_t f = 0; f < total; ++f) {
        const bool pad = f >= real;
        const std::size_t len = pad ? kUnitFrameBytes : sizes[f];
        std::uint8_t* data = buf.data() + kPieceHeader;
        FillFrame(data, len, pad ? kPadIndex : static_cast<std::uint32_t>(f), config.channel.seed);
        pending.clear();
        now_ms = frame_time(f);
        const auto t0 = Clock::now();
        enc->SendFrameData(data, static_cast<int32_t>(len), 0);
        enc_time += Clock::now() - t0;
        submitted_bytes += len;
        if (config.flush_each_frame && !pad) {
            // A zero-length frame with the flag set sends the open unit now.
            const auto t1 = Clock::now();
            enc->SendFrameData(data, 0, 1);
            enc_time += Clock::now() - t1;
        }
        for (auto& d : pending) {
            account(d);
        }
        if (progress && (f & 63) == 0) {
            const auto now = Clock::now();
            if (now - last_report > std::chrono::milliseconds(100)) {
                last_report = now;
                progress(static_cast<double>(f) / static_cast<double>(total));
            }
        }
    }
    // A zero-length frame with the flag set sends the unit still open.
    pending.clear();
    now_ms = frame_time(total);
    enc->SendFrameData(buf.data() + kPieceHeader, 0, 1);
    for (auto& d : pending) {
        account(d);
    }
    channel.Drain(deliver);
    r.run_seconds = std::chrono::duration<double>(Clock::now() - run_start).count();
    enc.reset(); // the sink lives on this stack frame: release the encoder before it goes

    // Everything up to the datagram with the last real frame's last piece is the stream proper.
    std::uint64_t end_seq = 0;
    for (const auto& t : frames) {
        if (t.last_seq != kNone) {
            end_seq = std::max(end_seq, t.last_seq + 1);
        }
    }
    std::uint64_t data_sent = 0; // datagrams of the stream proper
    for (std::uint64_t s = 0; s < end_seq; ++s) {
        const DatagramTrack& g = grams[s];
        ++data_sent;
        r.wire_bytes += g.bytes;
        if (g.parity) {
            ++r.parity_packets_sent;
        }
        if (g.data) {
            ++r.data_packets_sent;
        }
        if (g.copies == 0) {
            ++r.datagrams_lost;
            if (g.data) {
                ++r.data_packets_lost;
            }
            if (g.parity) {
                ++r.parity_packets_lost;
            }
        } else if (g.clean_copies == 0) {
            ++r.datagrams_corrupted;
        }
        if (g.copies > 1) {
            r.datagrams_duplicated += g.copies - 1u;
        }
    }
    r.datagrams_sent = data_sent;
    r.datagrams_reordered = channel.Stats().reordered;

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
    // A lost data packet was rebuilt if any frame with a piece in it came through whole: the
    // decoder never hands out a frame with a gap.
    for (std::uint64_t s = 0; s < end_seq; ++s) {
        const DatagramTrack& g = grams[s];
        if (g.copies != 0 || !g.data || g.first_frame == kNone) {
            continue;
        }
        for (std::uint64_t f = g.first_frame; f <= g.last_frame && f < real; ++f) {
            if (frames[f].delivered_ms >= 0) {
                ++r.data_packets_rebuilt;
                break;
            }
        }
    }
    r.frames_unidentified = unidentified;
    const double sent = static_cast<double>(std::max<std::uint64_t>(r.frames_sent, 1));
    r.channel_loss =
        data_sent ? static_cast<double>(r.datagrams_lost) / static_cast<double>(data_sent) : 0;
    r.residual_frame_loss = static_cast<double>(r.frames_dropped + r.frames_corrupted) / sent;
    r.frame_loss_without_fec = static_cast<double>(r.frames_damaged_by_channel) / sent;
    r.overhead = r.frame_bytes
                     ? static_cast<double>(r.wire_bytes) / static_cast<double>(r.frame_bytes) - 1.0
                     : 0;
    r.parity_overhead = r.data_packets_sent ? static_cast<double>(r.parity_packets_sent) /
                                                  static_cast<double>(r.data_packets_sent)
                                            : 0;
    r.ms_per_packet = data_sent ? r.stream_seconds * 1000.0 / static_cast<double>(data_sent) : 0;
    r.fec_delay_ms = Summarize(fec_delay);
    r.sender_hold_ms = Summarize(sender_wait);
    const double enc_s = std::chrono::duration<double>(enc_time).count();
    const double dec_s = std::chrono::duration<double>(dec_time).count();
    r.encode_mb_s = enc_s > 0 ? static_cast<double>(submitted_bytes) / enc_s / 1e6 : 0;
    r.decode_mb_s = dec_s > 0 ? static_cast<double>(submitted_bytes) / dec_s / 1e6 : 0;
    return r;
}

} // namespace wyv
