// wyvelle send: a file or stdin cut into frames, through the encoder, onto a connected socket.
#include "errors.h"
#include "files.h"
#include "library.h"
#include "rng.h"
#include "socket.h"
#include "transfer.h"
#include "transfer_report.h"
#include "udp.h"
#include "wire.h"

#include <chrono>
#include <thread>

namespace wyv {
namespace {

using Clock = std::chrono::steady_clock;

void CheckSendConfig(const SendConfig& config) {
    if (config.k < 1 || config.k > kMaxCode || config.m < 1 || config.m > kMaxCode) {
        throw UserError("k and m must each lie in 1.." + std::to_string(kMaxCode), 2);
    }
    if (config.frame_size <= kTransferHeader || config.frame_size > kMaxFrame) {
        throw UserError("--frame-size must lie in " + std::to_string(kTransferHeader + 1) + ".." +
                            std::to_string(kMaxFrame),
                        2);
    }
    if (!(config.drop >= 0 && config.drop < 1)) {
        throw UserError("--drop must lie in [0, 1)", 2);
    }
}

class Sender {
public:
    explicit Sender(const SendConfig& config);
    int Run();

private:
    void OnDatagram(std::span<const std::uint8_t> datagram);
    void Pace(std::size_t bytes);
    void SendInput();
    void SendEnd();
    void Frame(std::span<std::uint8_t> frame, int flag = 0);

    const SendConfig& config_;
    UdpSocket socket_;
    File input_;
    Rng drop_rng_;
    SendStats stats_;
    Clock::time_point start_;
    Clock::time_point next_slot_;
    CallbackSink sink_;
    EncoderPtr encoder_; // after the sink, so that it goes first

    Framer framer_;
};

Sender::Sender(const SendConfig& config)
    : config_(config), socket_(UdpSocket::Connect(config.target)), input_(OpenInput(config.input)),
      drop_rng_(DeriveSeed(config.seed, 7)),
      sink_([this](std::span<const std::uint8_t> d) { OnDatagram(d); }), encoder_(MakeEncoder()),
      framer_(config.frame_size) {
    stats_.peer = socket_.address();
    stats_.k = config.k;
    stats_.m = config.m;
    encoder_->SetFecSink(&sink_);
    encoder_->InitFecEnc(config.k, config.m, static_cast<int32_t>(kPacketPayload));
}

void Sender::OnDatagram(std::span<const std::uint8_t> datagram) {
    ++stats_.datagrams;
    stats_.wire_bytes += datagram.size();
    if (drop_rng_.Chance(config_.drop)) {
        ++stats_.dropped;
        return;
    }
    Pace(datagram.size());
    const SendStatus sent = socket_.Send(datagram);
    if (sent != SendStatus::sent) {
        ++(sent == SendStatus::refused ? stats_.refused : stats_.errors);
    }
}

// Each datagram gets its share of the wire at --rate; a sender that fell behind catches up.
void Sender::Pace(std::size_t bytes) {
    if (config_.rate_mbps <= 0) {
        return;
    }
    next_slot_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(
        static_cast<double>(bytes) * 8.0 / (config_.rate_mbps * 1e6)));
    if (next_slot_ > Clock::now()) {
        std::this_thread::sleep_until(next_slot_);
    }
}

void Sender::Frame(std::span<std::uint8_t> frame, int flag) {
    encoder_->SendFrameData(frame.data(), static_cast<int32_t>(frame.size()), flag);
}

void Sender::SendInput() {
    const std::size_t room = framer_.payload_room();
    for (;;) {
        const std::size_t got = std::fread(framer_.payload(), 1, room, input_.get());
        if (got > 0) {
            Frame(framer_.Data(got));
        }
        if (got < room) {
            if (std::ferror(input_.get())) {
                ThrowReadError(config_.input);
            }
            if (std::feof(input_.get())) {
                return;
            }
        }
    }
}

// The end mark, then the filler that carries it again; the flag on the last call sends the unit
// still open.
void Sender::SendEnd() {
    Frame(framer_.End());
    for (std::size_t i = 0, n = FillerFrames(config_.k, config_.m); i < n; ++i) {
        Frame(framer_.Filler());
    }
    encoder_->SendFrameData(framer_.payload(), 0, 1);
}

int Sender::Run() {
    start_ = next_slot_ = Clock::now();
    SendInput();
    SendEnd();
    encoder_.reset();
    stats_.frames = framer_.frames();
    stats_.bytes = framer_.bytes();
    stats_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    std::fprintf(stderr, "%s\n", SendSummary(stats_).c_str());
    if (!config_.stats_json.empty()) {
        WriteTextFile(config_.stats_json, SendJson(stats_).dump(2) + "\n");
    }
    return 0;
}

} // namespace

int RunSend(const SendConfig& config) {
    CheckSendConfig(config);
    return Sender(config).Run();
}

} // namespace wyv
