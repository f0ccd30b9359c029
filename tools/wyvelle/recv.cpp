// wyvelle recv: datagrams from a bound socket through the decoder, the frames put back into the
// bytes they were cut from (transfer.h).
#include "errors.h"
#include "files.h"
#include "library.h"
#include "link_stats.h"
#include "progress.h"
#include "refusals.h"
#include "signals.h"
#include "socket.h"
#include "trailer.h"
#include "transfer.h"
#include "transfer_report.h"
#include "udp.h"
#include "watches.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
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
// How often the decoder's refusals are looked at for a warning.
constexpr auto kWatchEvery = std::chrono::milliseconds(100);

// Port 0 passes and lets the system pick one. The timeout test is negated so that NaN fails it as
// well.
void CheckRecvConfig(const RecvConfig& config) {
    if (config.port < 0 || config.port > 65535) {
        throw UserError("bad port " + std::to_string(config.port) + ": expected 0..65535", 2);
    }
    if (!(config.idle_timeout_s > 0)) {
        throw UserError("--idle-timeout must be positive", 2);
    }
}

// The output as the transfer writes it: a regular file (not opened to append) at any offset from
// where it stood, anything else (a pipe, a terminal, /dev/null) in order.
class OutputSink final : public TransferSink {
public:
    // Each early return leaves seekable_ false, which selects writing in order through the FILE.
    // Otherwise the current offset becomes the start of the copy: with the file at 100, offset 0
    // of the transfer lands on byte 100 and what stood before it is kept.
    OutputSink(std::FILE* f, std::string name) : file_(f), fd_(fileno(f)), name_(std::move(name)) {
        struct stat st {};
        const int flags = fcntl(fd_, F_GETFL);
        const off_t at = lseek(fd_, 0, SEEK_CUR);
        // Append mode is ruled out because Linux then lets pwrite add to the end whatever offset
        // it is given. A pipe already fails the regular file test.
        if (fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode) || flags < 0 || (flags & O_APPEND) ||
            at < 0) {
            return;
        }
        // The copy is read back for its digest: a file open to write only (a shell's > file) is
        // opened again to read.
        read_fd_ =
            (flags & O_ACCMODE) == O_RDWR
                ? fd_
                : open(("/proc/self/fd/" + std::to_string(fd_)).c_str(), O_RDONLY | O_CLOEXEC);
        // If the file cannot be opened for reading, the sink falls back to writing in order.
        seekable_ = read_fd_ >= 0;
        base_ = static_cast<std::uint64_t>(at);
    }
    ~OutputSink() override {
        // Only a descriptor opened here is closed; fd_ belongs to the FILE the caller passed in.
        if (read_fd_ >= 0 && read_fd_ != fd_) {
            close(read_fd_);
        }
    }
    OutputSink(const OutputSink&) = delete;
    OutputSink& operator=(const OutputSink&) = delete;

    bool Seekable() const override { return seekable_; }
    void Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        // The offset is ignored here, so the caller has to hand over the bytes in order when
        // Seekable is false.
        if (!seekable_) {
            if (std::fwrite(bytes.data(), 1, bytes.size(), file_) != bytes.size()) {
                ThrowWriteError(name_);
            }
            return;
        }
        // pwrite may take only part of the bytes or be interrupted by a signal. An interrupted
        // call adds nothing to done and is tried again from the same place.
        for (std::size_t done = 0; done < bytes.size();) {
            const ssize_t n = pwrite(fd_, bytes.data() + done, bytes.size() - done,
                                     static_cast<off_t>(base_ + offset + done));
            if (n < 0 && errno != EINTR) {
                ThrowWriteError(name_);
            }
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        // Pieces may be written out of order, so the end is the furthest byte reached, not the
        // last one written.
        end_ = std::max(end_, offset + bytes.size());
    }
    // A result shorter than the request means the file ended or a read failed; nothing is thrown.
    std::size_t Read(std::uint64_t offset, std::span<std::uint8_t> into) override {
        std::size_t done = 0;
        while (done < into.size()) {
            const ssize_t n = pread(read_fd_, into.data() + done, into.size() - done,
                                    static_cast<off_t>(base_ + offset + done));
            if (n == 0 || (n < 0 && errno != EINTR)) {
                break;
            }
            done += n > 0 ? static_cast<std::size_t>(n) : 0;
        }
        return done;
    }
    // Sizes count from base_: with a start at 100, a size of 50 leaves a file of 150 bytes. Meant
    // for a seekable sink only.
    void Resize(std::uint64_t size) override {
        if (ftruncate(fd_, static_cast<off_t>(base_ + size)) != 0) {
            ThrowWriteError(name_);
        }
        end_ = size;
    }
    // Leaves the file's offset after the copy, for whoever writes to it next (a shell's stdout).
    void Close() {
        // pwrite does not move the file offset, so it is set by hand. In the other mode the FILE
        // may still hold buffered bytes, and a full disk may show only at this flush.
        if (seekable_) {
            lseek(fd_, static_cast<off_t>(base_ + end_), SEEK_SET);
        } else if (std::fflush(file_) != 0) {
            ThrowWriteError(name_);
        }
    }

private:
    std::FILE* file_;
    int fd_;
    // Equal to fd_ when that is open for reading and writing, a descriptor of its own otherwise,
    // or -1 without one.
    int read_fd_ = -1;
    std::string name_;
    bool seekable_ = false;
    std::uint64_t base_ = 0;
    // One past the furthest byte of the copy, counted from base_ like the offsets passed in.
    std::uint64_t end_ = 0;
};

// Owns everything one transfer needs. The order of the members matters: sink_ uses the FILE in
// output_ and reassembly_ is given sink_, so they are built in that order and destroyed in
// reverse.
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
    void Watch();
    RecvStats Stats() const;

    // A reference, so the configuration has to outlive the receiver.
    const RecvConfig& config_;
    UdpSocket socket_;
    BufferSize buffer_;
    File output_;
    OutputSink sink_;
    DecoderPtr decoder_;
    Reassembly reassembly_;
    std::vector<std::uint8_t> datagram_;
    std::uint64_t datagrams_ = 0;
    std::uint64_t received_bytes_ = 0;
    Clock::time_point first_;
    Clock::time_point last_;
    Clock::time_point started_ = Clock::now();
    Clock::time_point watched_{};
    AuthenticityWatch authentic_;
    ProgressBar progress_{true};
};

Receiver::Receiver(const RecvConfig& config)
    : config_(config), socket_(UdpSocket::Bind(config.bind, config.port)),
      buffer_(socket_.SetReceiveBuffer(kReceiveBuffer)), output_(OpenOutput(config.output)),
      sink_(output_.get(), ShownName(config.output)), decoder_(MakeDecoder()),
      reassembly_(config.fill, sink_), datagram_(kDatagramRoom) {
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

// Before the first datagram last_ holds no arrival time, so the silence is measured from the
// start. After that any received datagram restarts it, including one the decoder refuses.
bool Receiver::Idle() const {
    const auto since = datagrams_ ? last_ : started_;
    return Clock::now() - since >= std::chrono::duration<double>(config_.idle_timeout_s);
}

bool Receiver::Step() {
    const WaitStatus ready = socket_.WaitReadable(kWaitSliceMs);
    // Called before the timeout check, so a quiet link is watched too.
    Watch();
    if (ready == WaitStatus::timed_out) {
        // Idleness is tested only after an empty slice, so the end may come up to about one slice
        // later than the timeout.
        return !Idle();
    }
    const std::optional<std::size_t> got =
        ready == WaitStatus::ready ? socket_.Receive(datagram_) : std::nullopt;
    // An interrupted wait also ends here. Returning true sends Run back to its loop condition,
    // where a stop signal is noticed.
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

// One datagram can complete several frames, for instance by filling a gap that held later ones
// back, so the decoder is drained until it returns null or the transfer is done.
void Receiver::TakeFrames() {
    while (!reassembly_.done()) {
        int32_t len = 0;
        uint32_t stamp = 0;
        const unsigned char* p = decoder_->GetFrameData(&len, &stamp);
        if (!p) {
            return;
        }
        reassembly_.Take({p, static_cast<std::size_t>(len)});
    }
}

// A wrong key looks like a silent link otherwise.
void Receiver::Watch() {
    const auto now = Clock::now();
    if (now - watched_ < kWatchEvery) {
        return;
    }
    watched_ = now;
    FecDecoderStats d{};
    d.dwSize = sizeof d;
    FecDecoderGetStats(decoder_.get(), &d);
    const Warning w = authentic_.Update(now, d.qwDatagrams, Refused(d));
    if (const std::string text = RefusedLinkText(w, authentic_, d, now); !text.empty()) {
        // Ends the progress line first so that the warning gets a line of its own.
        progress_.Finish();
        std::fprintf(stderr, "wyvelle recv: warning: %s\n", text.c_str());
    }
}

RecvStats Receiver::Stats() const {
    RecvStats s;
    s.address = socket_.address();
    s.idle_timeout_s = config_.idle_timeout_s;
    s.fill = config_.fill;
    s.seekable = sink_.Seekable();
    s.datagrams = datagrams_;
    s.received_bytes = received_bytes_;
    s.announcement = reassembly_.announcement();
    s.delivered = reassembly_.delivered();
    s.written = reassembly_.written();
    s.missing = reassembly_.Missing();
    s.whole = reassembly_.whole();
    s.digest_matches = reassembly_.digest_matches();
    s.last_pass = reassembly_.last_pass();
    s.repeated = reassembly_.repeated();
    s.late = reassembly_.late();
    s.refused = reassembly_.refused();
    // Both times are equal after a single datagram, and also before any, so the span is then 0
    // seconds. Code that divides by it has to expect that.
    s.seconds = std::chrono::duration<double>(last_ - first_).count();
    s.listened_seconds = std::chrono::duration<double>(Clock::now() - started_).count();
    FecDecoderStats d{};
    d.dwSize = sizeof d;
    // If the decoder gives no statistics, its fields in s keep their defaults.
    if (FecDecoderGetStats(decoder_.get(), &d) == 1) {
        s.datagrams_refused = Refused(d);
        s.datagrams_refused_text = RefusedText(d);
        AddRefusals(s.decoder_json, d);
        AddLinkCounts(s.decoder_json, d);
    }
    return s;
}

int Receiver::Run() {
    const StopSignals stop;
    Announce();
    // The blocking step comes last, so neither a finished transfer nor a caught signal waits for
    // another datagram.
    while (!reassembly_.done() && !StopSignals::Caught() && Step()) {
    }
    // The reassembly finishes while the sink is still usable, and Close comes after it because it
    // places the file offset by the final size. The statistics are taken last and so cover both.
    reassembly_.Finish();
    sink_.Close();
    progress_.Finish();
    RecvStats stats = Stats();
    // A signal that arrives once the transfer is complete does not count as an interruption.
    stats.signal = reassembly_.done() ? 0 : StopSignals::Caught();
    std::fprintf(stderr, "%s\n", RecvSummary(stats).c_str());
    if (!config_.stats_json.empty()) {
        // Written before the verdict, so a failed transfer leaves its statistics as well.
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
    // Checked first, so a bad value is reported before a port is bound or the output is opened.
    CheckRecvConfig(config);
    return Receiver(config).Run();
}

} // namespace wyv
