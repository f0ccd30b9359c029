// wyvelle send: a file or stdin cut into frames, through the encoder, onto a connected socket.
#include "errors.h"
#include "files.h"
#include "library.h"
#include "progress.h"
#include "rng.h"
#include "signals.h"
#include "socket.h"
#include "trailer.h"
#include "transfer.h"
#include "transfer_report.h"
#include "udp.h"
#include "wire.h"

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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
    void CountFailure(SendStatus status);
    void Pace(std::size_t bytes);
    bool SendInput();
    void SendEnd();
    void Frame(std::span<std::uint8_t> frame);
    void Flush();
    void UpdateStats();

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
    ProgressBar progress_{true};
    std::uint64_t input_bytes_ = 0; // size of a regular file, else 0
    bool end_sent_ = false;
    bool receiver_gone_ = false; // refused after the end mark: nothing more to send
};

std::uint64_t RegularFileSize(std::FILE* f) {
    struct stat st {};
    return fstat(fileno(f), &st) == 0 && S_ISREG(st.st_mode)
               ? static_cast<std::uint64_t>(st.st_size)
               : 0;
}

Sender::Sender(const SendConfig& config)
    : config_(config), socket_(UdpSocket::Connect(config.target)), input_(OpenInput(config.input)),
      drop_rng_(DeriveSeed(config.seed, 7)),
      sink_([this](std::span<const std::uint8_t> d) { OnDatagram(d); }), encoder_(MakeEncoder()),
      framer_(config.frame_size) {
    input_bytes_ = RegularFileSize(input_.get());
    stats_.peer = socket_.address();
    stats_.k = config.k;
    stats_.m = config.m;
    encoder_->SetFecSink(&sink_);
    ApplyTrailer(encoder_.get(),
                 ResolveTrailer(config.trailer, config.key_file, config.no_stream_header));
    encoder_->InitFecEnc(config.k, config.m, static_cast<int32_t>(kPacketPayload));
}

void Sender::OnDatagram(std::span<const std::uint8_t> datagram) {
    if (receiver_gone_) {
        return;
    }
    ++stats_.datagrams;
    stats_.wire_bytes += datagram.size();
    if (drop_rng_.Chance(config_.drop)) {
        ++stats_.dropped;
        return;
    }
    Pace(datagram.size());
    CountFailure(socket_.Send(datagram));
    if (progress_.Due()) {
        UpdateStats();
        progress_.Text(SendProgress(stats_, input_bytes_));
    }
}

// A receiver closes its socket once it has the end mark, so refusals after it are no fault.
void Sender::CountFailure(SendStatus status) {
    if (status == SendStatus::refused && end_sent_) {
        ++stats_.refused_after_end;
        receiver_gone_ = true;
    } else if (status == SendStatus::refused) {
        ++stats_.refused;
    } else if (status == SendStatus::failed && stats_.errors++ == 0) {
        stats_.first_error = std::strerror(errno);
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

void Sender::Frame(std::span<std::uint8_t> frame) {
    encoder_->SendFrameData(frame.data(), static_cast<int32_t>(frame.size()), 0);
}

// A frame of length 0 with the flag set sends the unit still open.
void Sender::Flush() {
    encoder_->SendFrameData(framer_.payload(), 0, 1);
}

// Reads the input into frames until its end; false when a stop signal came first.
bool Sender::SendInput() {
    const std::size_t room = framer_.payload_room();
    while (!StopSignals::Caught()) {
        const std::size_t got = std::fread(framer_.payload(), 1, room, input_.get());
        if (got > 0) {
            Frame(framer_.Data(got));
        }
        if (got == room) {
            continue;
        }
        if (std::ferror(input_.get()) && !(errno == EINTR && StopSignals::Caught())) {
            ThrowReadError(config_.input);
        }
        if (std::feof(input_.get())) {
            return true;
        }
        std::clearerr(input_.get());
    }
    return false;
}

// The end mark, then the filler that carries it again, until the receiver is seen gone.
void Sender::SendEnd() {
    Frame(framer_.End());
    end_sent_ = true;
    for (std::size_t i = 0, n = FillerFrames(config_.k, config_.m); i < n && !receiver_gone_; ++i) {
        Frame(framer_.Filler());
    }
    Flush();
}

void Sender::UpdateStats() {
    stats_.frames = framer_.frames();
    stats_.bytes = framer_.bytes();
    stats_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
}

int Sender::Run() {
    const StopSignals stop;
    start_ = next_slot_ = Clock::now();
    const bool whole = SendInput();
    if (whole) {
        SendEnd();
    } else {
        // What was read still goes out; without the end mark the receiver knows it is not all.
        Flush();
    }
    encoder_.reset();
    UpdateStats();
    stats_.signal = whole ? 0 : StopSignals::Caught();
    progress_.Finish();
    std::fprintf(stderr, "%s\n", SendSummary(stats_).c_str());
    if (!config_.stats_json.empty()) {
        WriteTextFile(config_.stats_json, SendJson(stats_).dump(2) + "\n");
    }
    const Verdict verdict = SendVerdict(stats_);
    if (verdict.exit_code != 0) {
        std::fprintf(stderr, "wyvelle: %s\n", verdict.reason.c_str());
    }
    return verdict.exit_code;
}

} // namespace

int RunSend(const SendConfig& config) {
    CheckSendConfig(config);
    return Sender(config).Run();
}

} // namespace wyv
