#include "sim.h"

#include "errors.h"
#include "library.h"
#include "options.h"
#include "rng.h"
#include "sim_tally.h"
#include "wire.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace wyv {
namespace {

using Clock = std::chrono::steady_clock;
constexpr double kNever = std::numeric_limits<double>::infinity();
// Calls at one instant after which an object that keeps asking for more gets a millisecond.
constexpr int kCallsAtOnce = 16;
constexpr auto kProgressEvery = std::chrono::milliseconds(100);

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

void CheckConfig(const SimConfig& config) {
    if (config.k < 1 || config.k > kMaxCode || config.m < 1 || config.m > kMaxCode) {
        throw UserError("k and m must each lie in 1.." + std::to_string(kMaxCode) + " (got k = " +
                            std::to_string(config.k) + ", m = " + std::to_string(config.m) + ")",
                        2);
    }
    if (config.latency_ms > kMaxLatencyMs || config.ReceiverLatency() > kMaxLatencyMs + 1) {
        throw UserError("latency bounds must lie in 0.." + std::to_string(kMaxLatencyMs) + " ms",
                        2);
    }
}

std::string ShapeText(const VideoShape& shape) {
    char buf[160];
    if (shape.frame_size != 0) {
        std::snprintf(buf, sizeof buf, "messages, %u bytes each, %.4g a second", shape.frame_size,
                      shape.fps);
        return buf;
    }
    std::snprintf(buf, sizeof buf,
                  "video-like, %.4g fps, %.4g kbit/s, keyframe every %d frames (%.3g x size)",
                  shape.fps, shape.bitrate_kbps, shape.gop, shape.keyframe_ratio);
    return buf;
}

// The frame sizes of the run, from the trace or the shape; names their source in `source`.
std::vector<std::uint32_t> FrameSizes(const SimConfig& config, std::string& source) {
    if (!config.trace_path.empty()) {
        source = "trace " + config.trace_path;
        return ReadFrameTrace(config.trace_path);
    }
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
    source = ShapeText(config.shape);
    return ShapeFrames(config.shape, count);
}

std::size_t DatagramTail(const SimConfig& config) {
    const std::size_t trailer = config.trailer == "mac" ? WYVELLE_MAC_TRAILER
                                : config.trailer == "crc" || config.stream_header
                                    ? WYVELLE_CRC_TRAILER
                                    : 0;
    return (config.stream_header ? kStreamHeader : 0) + trailer;
}

ChannelConfig WithTail(ChannelConfig channel, std::size_t tail) {
    channel.datagram_tail = tail;
    return channel;
}

// The ratios of the report, from its counts.
void Derive(SimResult& r) {
    const double sent = static_cast<double>(std::max<std::uint64_t>(r.frames_sent, 1));
    const double frame_bytes = static_cast<double>(r.frame_bytes);
    const double datagrams = static_cast<double>(r.encoder.qwDatagrams);
    r.channel_loss = r.channel.offered ? static_cast<double>(r.channel.lost) /
                                             static_cast<double>(r.channel.offered)
                                       : 0;
    r.residual_frame_loss = static_cast<double>(r.frames_dropped + r.frames_corrupted) / sent;
    r.frame_loss_without_fec = static_cast<double>(r.frames_damaged_by_channel) / sent;
    r.overhead = r.frame_bytes ? static_cast<double>(r.encoder.qwBytes) / frame_bytes - 1.0 : 0;
    r.parity_overhead = r.encoder.qwDataPackets ? static_cast<double>(r.encoder.qwParityPackets) /
                                                      static_cast<double>(r.encoder.qwDataPackets)
                                                : 0;
    // Every datagram carries one data packet, but for the parity that travels alone.
    r.parity_only_datagrams =
        r.encoder.qwDatagrams - std::min(r.encoder.qwDatagrams, r.encoder.qwDataPackets);
    r.filler_overhead = r.frame_bytes ? static_cast<double>(r.bare_bytes) / frame_bytes : 0;
    r.wire_per_frame_byte = WirePerFrameByte(r.encoder.qwBytes, r.frame_bytes);
    r.ms_per_packet = datagrams > 0 ? r.stream_seconds * 1000.0 / datagrams : 0;
}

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

// One run: frames through the encoder, the channel and the decoder on a simulated clock. Every
// step does what is due now (a frame's submission, the end of the stream), lets both objects act
// on their deadlines, and moves the clock on to the next event.
class Simulation {
public:
    Simulation(const SimConfig& config, std::vector<std::uint32_t> sizes);
    SimResult Run(SimResult r, const ProgressFn& progress);

private:
    struct Deadlines {
        double encoder, decoder;
    };

    void UseTrailer(const SimConfig& config);
    bool Step();
    void MoveClock(double next);
    void Submit(std::size_t f);
    template <class Call> void EncoderCall(const Call& call);
    void Account(const std::vector<std::uint8_t>& datagram);
    void Deliver(const Delivery& d);
    void TakeFrames();
    void CheckFrame(const std::uint8_t* p, int32_t len);
    Deadlines Poll();
    void EndStream();
    void Collect(SimResult& r);

    const SimConfig& config_;
    const std::vector<std::uint32_t> sizes_;
    const std::uint32_t receiver_bound_;
    // What the stream header and trailer take at the end of every datagram.
    const std::size_t datagram_tail_;
    SimClock clock_;
    SimTally tally_;
    Channel channel_;
    std::vector<std::vector<std::uint8_t>> pending_; // what the encoder sent during a call
    CallbackSink sink_;
    EncoderPtr encoder_; // after the sink, so that it goes first
    DecoderPtr decoder_;
    std::vector<std::uint8_t> frame_;
    std::vector<std::uint8_t> expect_;
    Clock::duration encode_time_{};
    Clock::duration decode_time_{};
    std::uint64_t submitted_bytes_ = 0;
    std::size_t next_frame_ = 0;
    bool ended_ = false;
    double end_at_ = kNever;
    int calls_at_once_ = 0;
};

Simulation::Simulation(const SimConfig& config, std::vector<std::uint32_t> sizes)
    : config_(config), sizes_(std::move(sizes)), receiver_bound_(config.ReceiverLatency()),
      datagram_tail_(DatagramTail(config)), tally_(sizes_.size(), config.shape.fps),
      channel_(WithTail(config.channel, datagram_tail_)),
      sink_([this](std::span<const std::uint8_t> d) { pending_.emplace_back(d.begin(), d.end()); }),
      encoder_(MakeEncoder()), decoder_(MakeDecoder()), frame_(kPieceHeader + kMaxFrame),
      expect_(kMaxFrame) {
    encoder_->SetFecSink(&sink_);
    FecEncoderSetClock(encoder_.get(), &SimClock::Callback, &clock_);
    FecDecoderSetClock(decoder_.get(), &SimClock::Callback, &clock_);
    if (config.full_blocks &&
        FecEncoderSetOption(encoder_.get(), WYVELLE_ENC_SHORT_BLOCKS, 0) != 1) {
        throw UserError("the library refused to send the filler units of short blocks");
    }
    UseTrailer(config);
    encoder_->InitFecEnc(config.k, config.m, static_cast<int32_t>(kPacketPayload));
    FecEncoderSetLatency(encoder_.get(), config.latency_ms);
    FecDecoderSetLatency(decoder_.get(), receiver_bound_);
    // The first report starts the interval that the one at the end covers.
    FecLinkReport start{};
    start.dwSize = sizeof start;
    FecDecoderGetReport(decoder_.get(), &start);
}

// Both ends get the same trailer: the checksum, or a MAC under a key drawn from the seed (a
// simulation has nothing to keep secret).
void Simulation::UseTrailer(const SimConfig& config) {
    const bool crc = config.trailer == "crc";
    const bool mac = config.trailer == "mac";
    if (!crc && !mac && config.trailer != "none") {
        throw UserError("--trailer must be none, crc or mac (got '" + config.trailer + "')", 2);
    }
    std::uint8_t key[WYVELLE_KEY_SIZE];
    std::uint64_t state = DeriveSeed(config.channel.seed, 0x7EA1);
    for (std::size_t i = 0; i < sizeof key; i += 8) {
        const std::uint64_t v = SplitMix64(state);
        std::memcpy(key + i, &v, 8);
    }
    const int32_t header = config.stream_header ? 1 : 0;
    const int32_t trim = config.stream_header && config.trim_packets ? 1 : 0;
    if (config.all_parity && FecEncoderSetOption(encoder_.get(), WYVELLE_ENC_ALL_PARITY, 1) != 1) {
        throw UserError("the library refused to send all parity of short blocks");
    }
    if (FecEncoderSetOption(encoder_.get(), WYVELLE_ENC_TRAILER, crc ? 1 : 0) != 1 ||
        FecEncoderSetOption(encoder_.get(), WYVELLE_ENC_STREAM_HEADER, header) != 1 ||
        FecDecoderSetOption(decoder_.get(), WYVELLE_DEC_STREAM_HEADER, header) != 1 ||
        FecEncoderSetOption(encoder_.get(), WYVELLE_ENC_TRIM_PACKETS, trim) != 1 ||
        FecDecoderSetOption(decoder_.get(), WYVELLE_DEC_TRIM_PACKETS, trim) != 1 ||
        FecDecoderSetOption(decoder_.get(), WYVELLE_DEC_TRAILER, crc ? 1 : 0) != 1 ||
        FecEncoderSetKey(encoder_.get(), mac ? key : nullptr, sizeof key) != 1 ||
        FecDecoderSetKey(decoder_.get(), mac ? key : nullptr, sizeof key) != 1) {
        throw UserError("the library refused the datagram trailer");
    }
}

void Simulation::CheckFrame(const std::uint8_t* p, int32_t len) {
    const std::uint32_t index = len >= 4 ? ReadLe32(p) : std::numeric_limits<std::uint32_t>::max();
    if (index >= sizes_.size()) {
        tally_.Unidentified();
        return;
    }
    bool intact = static_cast<std::uint32_t>(len) == sizes_[index];
    if (intact) {
        FillFrame(expect_.data(), sizes_[index], index, config_.channel.seed);
        intact = std::memcmp(expect_.data(), p, sizes_[index]) == 0;
    }
    tally_.FrameOut(index, intact, clock_.now_ms);
}

// Every decoder call may make frames ready: they are taken at once, at the time of the call.
void Simulation::TakeFrames() {
    for (;;) {
        FecFrameInfo info{};
        info.dwSize = sizeof info;
        const auto t0 = Clock::now();
        const unsigned char* p = FecDecoderGetFrameInfo(decoder_.get(), &info);
        decode_time_ += Clock::now() - t0;
        if (!p) {
            return;
        }
        CheckFrame(p, info.nFrameLen);
    }
}

void Simulation::Deliver(const Delivery& d) {
    // With a trailer (the stream header has one always) the decoder drops a damaged copy at once:
    // for the tally it never arrived, so its packets count as lost like those the channel lost.
    if (!(d.corrupted && (config_.trailer != "none" || config_.stream_header))) {
        tally_.Arrived(d.seq, d.corrupted);
    }
    const auto t0 = Clock::now();
    decoder_->OnRecvFecData(d.bytes.data(), static_cast<uint32_t>(d.bytes.size()));
    decode_time_ += Clock::now() - t0;
    TakeFrames();
}

void Simulation::Account(const std::vector<std::uint8_t>& datagram) {
    tally_.Sent(ParseDatagram(datagram, datagram_tail_), clock_.now_ms);
    channel_.Send(datagram, [this](const Delivery& d) { Deliver(d); });
}

// Runs one encoder call and moves what it sent through the channel.
template <class Call> void Simulation::EncoderCall(const Call& call) {
    const auto t0 = Clock::now();
    call();
    encode_time_ += Clock::now() - t0;
    std::vector<std::vector<std::uint8_t>> sent;
    sent.swap(pending_);
    for (const auto& d : sent) {
        Account(d);
    }
}

void Simulation::Submit(std::size_t f) {
    const std::size_t len = sizes_[f];
    std::uint8_t* data = frame_.data() + kPieceHeader;
    FillFrame(data, len, static_cast<std::uint32_t>(f), config_.channel.seed);
    EncoderCall([&] { encoder_->SendFrameData(data, static_cast<int32_t>(len), 0); });
    submitted_bytes_ += len;
    if (config_.flush_each_frame) {
        // A zero-length frame with the flag set sends the open unit now.
        EncoderCall([&] { encoder_->SendFrameData(data, 0, 1); });
    }
}

// Both polls at the current time; returns their deadlines.
Simulation::Deadlines Simulation::Poll() {
    const std::uint32_t now = clock_.Read();
    int32_t encoder_wait = -1;
    EncoderCall([&] { encoder_wait = FecEncoderPoll(encoder_.get(), now); });
    const auto t0 = Clock::now();
    const int32_t decoder_wait = FecDecoderPoll(decoder_.get(), now);
    decode_time_ += Clock::now() - t0;
    TakeFrames();
    return {encoder_wait < 0 ? kNever : static_cast<double>(now) + encoder_wait,
            decoder_wait < 0 ? kNever : static_cast<double>(now) + decoder_wait};
}

// Without a sender bound the stream ends where a following frame would have pushed the last
// one's tail out; with one, once the sender holds nothing more. Then the sender sends what it
// holds and the channel lets out what it still holds back. A receiver without a bound would
// wait for the stream's progress for ever: it is told to give up what is missing within a frame
// interval.
void Simulation::EndStream() {
    EncoderCall([&] { FecEncoderFlush(encoder_.get()); });
    channel_.Drain([this](const Delivery& d) { Deliver(d); });
    if (receiver_bound_ == 0) {
        const double interval = std::ceil(1000.0 / config_.shape.fps);
        FecDecoderSetLatency(decoder_.get(),
                             static_cast<std::uint32_t>(
                                 std::clamp(interval, 1.0, static_cast<double>(kMaxLatencyMs))));
    }
    ended_ = true;
    end_at_ = clock_.now_ms;
}

bool Simulation::Step() {
    const std::size_t count = sizes_.size();
    if (next_frame_ < count && tally_.FrameTime(next_frame_) <= clock_.now_ms) {
        Submit(next_frame_++);
    } else if (!ended_ && clock_.now_ms >= end_at_) {
        EndStream();
    }
    const Deadlines deadlines = Poll();
    if (next_frame_ == count && !ended_) {
        end_at_ = config_.latency_ms > 0 ? (deadlines.encoder == kNever ? clock_.now_ms : kNever)
                                         : tally_.FrameTime(count);
    }
    double next = std::min(deadlines.encoder, deadlines.decoder);
    if (next_frame_ < count) {
        next = std::min(next, tally_.FrameTime(next_frame_));
    } else if (!ended_) {
        next = std::min(next, end_at_);
    }
    // A receiver that still waits minutes after the stream ended waits for nothing.
    if (next == kNever || (ended_ && next > end_at_ + 2.0 * kMaxLatencyMs)) {
        return false;
    }
    MoveClock(next);
    return true;
}

void Simulation::MoveClock(double next) {
    if (next > clock_.now_ms) {
        clock_.now_ms = next;
        calls_at_once_ = 0;
    } else if (++calls_at_once_ > kCallsAtOnce) {
        clock_.now_ms = std::floor(clock_.now_ms) + 1;
        calls_at_once_ = 0;
    }
}

void Simulation::Collect(SimResult& r) {
    r.encoder.dwSize = sizeof r.encoder;
    r.decoder.dwSize = sizeof r.decoder;
    r.link.dwSize = sizeof r.link;
    if (FecEncoderGetStats(encoder_.get(), &r.encoder) != 1 ||
        FecDecoderGetStats(decoder_.get(), &r.decoder) != 1 ||
        FecDecoderGetReport(decoder_.get(), &r.link) != 1) {
        throw UserError("the library gave no statistics");
    }
    r.channel = channel_.Stats();
    const TallyCounts c = tally_.Count();
    r.frames_sent = sizes_.size();
    r.frames_delivered = c.frames_delivered;
    r.frames_corrupted = c.frames_corrupted;
    r.frames_dropped = c.frames_dropped;
    r.frames_unidentified = c.frames_unidentified;
    r.frames_damaged_by_channel = c.frames_damaged_by_channel;
    r.data_packets_lost = c.data_packets_lost;
    r.parity_packets_lost = c.parity_packets_lost;
    r.filler_units_sent = c.filler_units_sent;
    r.bare_bytes = c.bare_bytes;
    r.fec_delay_ms = c.fec_delay_ms;
    r.sender_hold_ms = c.sender_hold_ms;
    for (std::uint32_t size : sizes_) {
        r.frame_bytes += size;
    }
    const double encode_s = std::chrono::duration<double>(encode_time_).count();
    const double decode_s = std::chrono::duration<double>(decode_time_).count();
    const double bytes = static_cast<double>(submitted_bytes_);
    r.encode_mb_s = encode_s > 0 ? bytes / encode_s / 1e6 : 0;
    r.decode_mb_s = decode_s > 0 ? bytes / decode_s / 1e6 : 0;
    Derive(r);
}

SimResult Simulation::Run(SimResult r, const ProgressFn& progress) {
    const auto run_start = Clock::now();
    auto last_report = run_start;
    while (Step()) {
        if (progress && (next_frame_ & 63) == 0 && Clock::now() - last_report > kProgressEvery) {
            last_report = Clock::now();
            progress(static_cast<double>(next_frame_) / static_cast<double>(sizes_.size()));
        }
    }
    r.run_seconds = std::chrono::duration<double>(Clock::now() - run_start).count();
    r.stream_seconds = static_cast<double>(sizes_.size()) / config_.shape.fps;
    Collect(r);
    return r;
}

} // namespace

SimResult RunSim(const SimConfig& config, const ProgressFn& progress) {
    CheckConfig(config);
    SimResult r;
    r.config = config;
    std::vector<std::uint32_t> sizes = FrameSizes(config, r.frames_source);
    if (!(config.shape.fps > 0)) {
        throw UserError("--fps must be positive", 2);
    }
    return Simulation(config, std::move(sizes)).Run(std::move(r), progress);
}

} // namespace wyv
