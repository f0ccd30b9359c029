// wyvelle send: a file (or stdin, kept in a temporary file first) announced with its size and
// digest, cut into frames, through the encoder, onto a connected socket, once or in passes.
#include "digest.h"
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
#include <unistd.h>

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
    if (config.repeat < 1) {
        throw UserError("--repeat must be 1 or more", 2);
    }
}

bool Stopping() {
    return StopSignals::Caught() != 0;
}

// The input as a file of known length: a regular file as it is, anything else copied first.
std::optional<File> InputFile(const SendConfig& config) {
    File in = OpenInput(config.input);
    struct stat st {};
    if (fstat(fileno(in.get()), &st) == 0 && S_ISREG(st.st_mode)) {
        return in;
    }
    return SpoolToTemporary(in.get(), ShownName(config.input), &Stopping);
}

std::uint64_t FileSize(std::FILE* f) {
    struct stat st {};
    return fstat(fileno(f), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
}

// Reads n bytes at offset; a file that became shorter is an error, not a short transfer.
void ReadAt(int fd, std::uint64_t offset, std::uint8_t* into, std::size_t n,
            const std::string& name) {
    for (std::size_t done = 0; done < n;) {
        const ssize_t got = pread(fd, into + done, n - done, static_cast<off_t>(offset + done));
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got <= 0) {
            if (got == 0) {
                errno = EIO;
            }
            ThrowReadError(name);
        }
        done += static_cast<std::size_t>(got);
    }
}

Digest DigestOf(int fd, std::uint64_t size, const std::string& name) {
    Hasher h;
    std::vector<std::uint8_t> chunk(1 << 16);
    for (std::uint64_t at = 0; at < size;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(size - at, chunk.size()));
        ReadAt(fd, at, chunk.data(), n, name);
        h.Add({chunk.data(), n});
        at += n;
    }
    return h.Finish();
}

class Sender {
public:
    Sender(const SendConfig& config, File input);
    int Run();

private:
    void OnDatagram(std::span<const std::uint8_t> datagram);
    void CountFailure(SendStatus status);
    void Pace(std::size_t bytes);
    // One pass over the file; false when a stop signal or the receiver's leaving ended it.
    bool SendPass(std::uint32_t pass);
    void SendFiller(std::uint32_t pass);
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
    // The last data frame of a pass went out: a receiver that leaves now may have it all.
    bool could_be_whole_ = false;
    bool receiver_gone_ = false;
};

Announcement Announce(const SendConfig& config, std::FILE* input) {
    Announcement a;
    a.id = RandomTransferId();
    a.bytes = FileSize(input);
    a.payload = static_cast<std::uint32_t>(config.frame_size - kTransferHeader);
    const std::optional<std::uint32_t> frames = FramesFor(a.bytes, a.payload);
    if (!frames) {
        throw UserError("the input is too large for --frame-size " +
                            std::to_string(config.frame_size) +
                            ": more frames than an index counts",
                        2);
    }
    a.frames = *frames;
    a.passes = config.carousel ? 0 : config.repeat;
    a.digest = DigestOf(fileno(input), a.bytes, ShownName(config.input));
    return a;
}

Sender::Sender(const SendConfig& config, File input)
    : config_(config), socket_(UdpSocket::Connect(config.target)), input_(std::move(input)),
      drop_rng_(DeriveSeed(config.seed, 7)),
      sink_([this](std::span<const std::uint8_t> d) { OnDatagram(d); }), encoder_(MakeEncoder()),
      framer_(config.frame_size, Announce(config, input_.get())) {
    const Announcement& a = framer_.announcement();
    stats_.peer = socket_.address();
    stats_.k = config.k;
    stats_.m = config.m;
    stats_.frames = a.frames;
    stats_.bytes = a.bytes;
    stats_.passes = a.passes;
    stats_.transfer_id = a.id;
    stats_.digest = DigestText(a.digest);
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
        progress_.Text(SendProgress(stats_, stats_.bytes));
    }
}

// A receiver closes its socket once its copy is whole, which it may be from the last data frame
// of a pass on: refusals after that are no fault, and nothing more needs sending.
void Sender::CountFailure(SendStatus status) {
    if (status == SendStatus::refused && could_be_whole_) {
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

bool Sender::SendPass(std::uint32_t pass) {
    const Announcement& a = framer_.announcement();
    Frame(framer_.Announce());
    for (std::uint32_t i = 0; i < a.frames; ++i) {
        if (Stopping() || receiver_gone_) {
            return false;
        }
        if (i > 0 && i % kAnnounceEvery == 0) {
            Frame(framer_.Announce());
        }
        const std::uint64_t offset = static_cast<std::uint64_t>(i) * a.payload;
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(a.payload, a.bytes - offset));
        ReadAt(fileno(input_.get()), offset, framer_.payload(), n, ShownName(config_.input));
        Frame(framer_.Data(i, n));
        stats_.bytes_sent += n;
        ++stats_.frames_sent;
    }
    could_be_whole_ = true;
    Frame(framer_.End(pass));
    ++stats_.passes_sent;
    return !Stopping() && !receiver_gone_;
}

// The filler that carries the last end mark again, until the receiver is seen gone.
void Sender::SendFiller(std::uint32_t pass) {
    for (std::size_t i = 0, n = FillerFrames(config_.k, config_.m); i < n && !receiver_gone_; ++i) {
        Frame(framer_.Filler(pass));
    }
}

void Sender::UpdateStats() {
    stats_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
}

// Runs while the caller's StopSignals watch.
int Sender::Run() {
    start_ = next_slot_ = Clock::now();
    const std::uint32_t passes = framer_.announcement().passes;
    std::uint32_t pass = 1;
    while (SendPass(pass) && (passes == 0 || pass < passes)) {
        ++pass;
    }
    if (stats_.passes_sent == pass && !receiver_gone_) {
        SendFiller(pass);
    }
    // What was framed still goes out; without the end mark the receiver knows it is not all.
    Flush();
    encoder_.reset();
    UpdateStats();
    stats_.signal = StopSignals::Caught();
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
    // A stop while a pipe is read into the temporary file, or while the digest is taken, ends
    // the run as one during the sending does.
    const StopSignals stop;
    std::optional<File> input = InputFile(config);
    if (!input) {
        SendStats s;
        s.signal = StopSignals::Caught();
        const Verdict v = SendVerdict(s);
        std::fprintf(stderr, "wyvelle send: stopped while reading the input\nwyvelle: %s\n",
                     v.reason.c_str());
        return v.exit_code;
    }
    return Sender(config, std::move(*input)).Run();
}

} // namespace wyv
