// wyvelle recv: datagrams from a bound socket through the decoder, the frames put back into the
// byte stream they were cut from.
#include "errors.h"
#include "files.h"
#include "library.h"
#include "progress.h"
#include "signals.h"
#include "socket.h"
#include "trailer.h"
#include "transfer.h"
#include "transfer_report.h"
#include "udp.h"

#include <chrono>
#include <vector>

namespace wyv {
namespace {

using Clock = std::chrono::steady_clock;

// Room for bursts while the decoder works.
constexpr int kReceiveBuffer = 8 << 20;
// Larger than any datagram UDP carries.
constexpr std::size_t kDatagramRoom = 65536;
// The longest wait for a datagram before a stop signal is looked at again.
constexpr int kWaitSliceMs = 100;

void CheckRecvConfig(const RecvConfig& config) {
    if (config.port < 0 || config.port > 65535) {
        throw UserError("bad port " + std::to_string(config.port) + ": expected 0..65535", 2);
    }
    if (!(config.idle_timeout_s > 0)) {
        throw UserError("--idle-timeout must be positive", 2);
    }
}

class Receiver {
public:
    explicit Receiver(const RecvConfig& config);
    int Run();

private:
    void Announce();
    // Waits for one datagram and takes what it completes; false once the link stayed idle.
    bool Step();
    bool Idle() const;
    void TakeFrames();
    void Write(std::span<const std::uint8_t> bytes);
    RecvStats Stats() const;

    const RecvConfig& config_;
    UdpSocket socket_;
    BufferSize buffer_;
    File output_;
    DecoderPtr decoder_;
    Reassembly reassembly_;
    std::vector<std::uint8_t> datagram_;
    std::uint64_t datagrams_ = 0;
    std::uint64_t received_bytes_ = 0;
    Clock::time_point first_;
    Clock::time_point last_;
    Clock::time_point started_ = Clock::now();
    ProgressBar progress_{true};
};

Receiver::Receiver(const RecvConfig& config)
    : config_(config), socket_(UdpSocket::Bind(config.bind, config.port)),
      buffer_(socket_.SetReceiveBuffer(kReceiveBuffer)), output_(OpenOutput(config.output)),
      decoder_(MakeDecoder()),
      reassembly_(config.fill, [this](std::span<const std::uint8_t> b) { Write(b); }),
      datagram_(kDatagramRoom) {
    ApplyTrailer(decoder_.get(),
                 ResolveTrailer(config.trailer, config.key_file, config.no_stream_header));
}

void Receiver::Announce() {
    std::fprintf(stderr, "wyvelle recv: listening on %s\n", socket_.address().c_str());
    if (buffer_.Capped()) {
        std::fprintf(stderr,
                     "wyvelle recv: the system caps the receive buffer at %d bytes (asked for %d; "
                     "see net.core.rmem_max), bursts may be lost\n",
                     buffer_.granted, buffer_.requested);
    }
    if (!config_.port_file.empty()) {
        ReplaceTextFile(config_.port_file, std::to_string(socket_.LocalPort()) + "\n");
    }
}

void Receiver::Write(std::span<const std::uint8_t> bytes) {
    if (std::fwrite(bytes.data(), 1, bytes.size(), output_.get()) != bytes.size()) {
        ThrowWriteError(config_.output);
    }
}

bool Receiver::Idle() const {
    const auto since = datagrams_ ? last_ : started_;
    return Clock::now() - since >= std::chrono::duration<double>(config_.idle_timeout_s);
}

bool Receiver::Step() {
    const WaitStatus ready = socket_.WaitReadable(kWaitSliceMs);
    if (ready == WaitStatus::timed_out) {
        return !Idle();
    }
    const std::optional<std::size_t> got =
        ready == WaitStatus::ready ? socket_.Receive(datagram_) : std::nullopt;
    if (!got) {
        return true;
    }
    last_ = Clock::now();
    if (datagrams_++ == 0) {
        first_ = last_;
    }
    received_bytes_ += *got;
    decoder_->OnRecvFecData(datagram_.data(), static_cast<uint32_t>(*got));
    TakeFrames();
    if (progress_.Due()) {
        progress_.Text(RecvProgress(Stats()));
    }
    return true;
}

void Receiver::TakeFrames() {
    while (!reassembly_.ended()) {
        int32_t len = 0;
        uint32_t stamp = 0;
        const unsigned char* p = decoder_->GetFrameData(&len, &stamp);
        if (!p) {
            return;
        }
        reassembly_.Take({p, static_cast<std::size_t>(len)});
    }
}

RecvStats Receiver::Stats() const {
    RecvStats s;
    s.address = socket_.address();
    s.idle_timeout_s = config_.idle_timeout_s;
    s.fill = config_.fill;
    s.datagrams = datagrams_;
    s.received_bytes = received_bytes_;
    s.delivered = reassembly_.delivered();
    s.written = reassembly_.written();
    s.missing = reassembly_.missing();
    s.end_seen = reassembly_.ended();
    s.total_frames = reassembly_.total_frames();
    s.total_bytes = reassembly_.total_bytes();
    s.malformed = reassembly_.malformed();
    s.stale = reassembly_.stale();
    s.seconds = std::chrono::duration<double>(last_ - first_).count();
    FecDecoderStats d{};
    d.dwSize = sizeof d;
    if (FecDecoderGetStats(decoder_.get(), &d) == 1) {
        s.trailer_missing = d.qwTrailerMissing;
        s.trailer_bad = d.qwTrailerBad;
    }
    return s;
}

int Receiver::Run() {
    const StopSignals stop;
    Announce();
    while (!reassembly_.ended() && !StopSignals::Caught() && Step()) {
    }
    std::fflush(output_.get());
    progress_.Finish();
    RecvStats stats = Stats();
    stats.signal = reassembly_.ended() ? 0 : StopSignals::Caught();
    std::fprintf(stderr, "%s\n", RecvSummary(stats).c_str());
    if (!config_.stats_json.empty()) {
        WriteTextFile(config_.stats_json, RecvJson(stats).dump(2) + "\n");
    }
    const Verdict verdict = RecvVerdict(stats);
    if (verdict.exit_code != 0) {
        std::fprintf(stderr, "wyvelle: %s\n", verdict.reason.c_str());
    }
    return verdict.exit_code;
}

} // namespace

int RunRecv(const RecvConfig& config) {
    CheckRecvConfig(config);
    return Receiver(config).Run();
}

} // namespace wyv
