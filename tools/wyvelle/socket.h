// UDP sockets as the commands use them: addresses written the way a user writes them, sockets
// that are connected or bound, buffer sizes the system may cap, errors as one clear line, and
// batches of datagrams moved with one call.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wyv {

struct HostPort {
    std::string host;
    std::string port;
};

// Splits HOST:PORT or [IPv6]:PORT; throws UserError (exit status 2) on a malformed address or a
// port outside 1..65535. A local address (one to bind) may take port 0, which lets the system pick
// one, and may leave the host out (":5000"): every IPv4 address of the machine, kAnyLocalHost.
HostPort SplitHostPort(const std::string& target, bool local = false);
inline constexpr const char* kAnyLocalHost = "0.0.0.0";

// Numeric text of an address: "127.0.0.1:5000" or "[::1]:5000".
std::string AddressText(const sockaddr* address);

// What the system made of a buffer size asked for. Linux reports twice the usable size, so a
// granted size below the one asked for means a cap (net.core.rmem_max / wmem_max).
struct BufferSize {
    int requested = 0;
    int granted = 0;
    bool Capped() const { return granted < requested; }
};

enum class SendStatus { sent, refused, failed };
enum class WaitStatus { ready, timed_out, interrupted };

class UdpSocket {
public:
    // Resolves HOST:PORT and connects to it, so that a datagram the peer refuses is reported.
    static UdpSocket Connect(const std::string& target);
    // Binds PORT (0: the system picks one) of a local address.
    static UdpSocket Bind(const std::string& address, int port);

    UdpSocket(UdpSocket&& other) noexcept;
    UdpSocket& operator=(UdpSocket&& other) noexcept;
    UdpSocket(const UdpSocket&) = delete;
    UdpSocket& operator=(const UdpSocket&) = delete;
    ~UdpSocket();

    int fd() const { return fd_; }
    // The peer of a connected socket, or the local address of a bound one, as AddressText.
    const std::string& address() const { return address_; }
    int LocalPort() const;

    // The forced variant, tried first, needs privileges; without them the system's cap applies.
    BufferSize SetReceiveBuffer(int bytes);
    BufferSize SetSendBuffer(int bytes);

    // Sends one datagram on a connected socket. A full queue is retried for a few milliseconds;
    // anything else loses the datagram, as the link would.
    SendStatus Send(std::span<const std::uint8_t> datagram);
    // Waits up to timeout_ms for a datagram to read; a signal ends the wait early.
    WaitStatus WaitReadable(int timeout_ms);
    // Reads one datagram into buffer; nothing when a signal came first or none was there.
    std::optional<std::size_t> Receive(std::span<std::uint8_t> buffer);

private:
    UdpSocket(int fd, std::string address) : fd_(fd), address_(std::move(address)) {}
    BufferSize SetBuffer(int force_option, int option, int bytes);

    int fd_ = -1;
    std::string address_;
};

// Batched I/O for the proxies: one recvmmsg or sendmmsg call moves many datagrams, and every
// buffer is allocated once, up front, so a pump allocates nothing per datagram.

// Up to `count` receive calls' worth of datagrams of up to `slot_bytes` bytes, each with
// `headroom` writable bytes in front of it (the encoder writes its piece header there). With
// EnableCoalescing on the socket, one slot may hold a run of datagrams that the kernel kept
// together (UDP GRO); they are handed out one by one, so slots then need 65,536 bytes.
class RecvBatch {
public:
    RecvBatch(std::size_t count, std::size_t slot_bytes, std::size_t headroom);

    // Takes what the socket holds, up to the batch size, without waiting, and returns how many
    // datagrams that was; 0 when nothing is queued. Throws UserError on a failure other than an
    // interruption.
    std::size_t Receive(int fd);
    // Datagram i of the last Receive, writable, with the headroom in front of the first of a
    // run; the bytes in front of a later one belong to the datagram before it.
    std::span<std::uint8_t> Datagram(std::size_t i) { return datagrams_[i]; }
    // Datagrams the kernel dropped because the socket's buffer was full, as the socket counts
    // them (SO_RXQ_OVFL); call EnableDropCount on the socket first.
    std::uint64_t KernelDrops() const { return kernel_drops_; }
    // Datagrams longer than a slot: cut, and so thrown away.
    std::uint64_t Truncated() const { return truncated_; }

    static void EnableDropCount(int fd);
    // Asks the kernel to pass runs of datagrams of one flow up together; false where it cannot.
    static bool EnableCoalescing(int fd);

private:
    std::uint8_t* base(std::size_t i) { return buf_.data() + i * stride_ + headroom_; }

    std::size_t stride_;
    std::size_t headroom_;
    std::vector<std::uint8_t> buf_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> msgs_;
    std::vector<std::uint8_t> control_;
    std::size_t control_bytes_;
    std::vector<std::span<std::uint8_t>> datagrams_;
    std::uint64_t kernel_drops_ = 0;
    std::uint64_t truncated_ = 0;
};

// Datagrams copied into one arena and sent on a connected socket with sendmmsg once the batch
// is full or Flush is called. With segmentation on, each run of datagrams of one size (the last
// may be shorter) goes down the stack as one buffer that the kernel or the network card cuts
// (UDP GSO): the cost per datagram of a send drops to a fraction. Where the system refuses it,
// the batch goes datagram by datagram from then on. A caller that paces what leaves sends only
// the front of the batch (Flush(n)); the rest stays queued, in order.
class SendBatch {
public:
    SendBatch(int fd, std::size_t count, std::size_t arena_bytes, bool segmentation = false);

    void Add(const std::uint8_t* p, std::size_t n) {
        if (n > arena_.size()) {
            ++errors_;
            return;
        }
        if (!HasRoom(n)) {
            Flush();
        }
        if (used_ + n > arena_.size() || count_ == sizes_.size()) {
            Compact();
        }
        if (n > 0) {
            std::memcpy(arena_.data() + used_, p, n);
        }
        sizes_[count_++] = n;
        used_ += n;
    }
    // Whether a datagram of n bytes can be queued without sending what is queued first.
    bool HasRoom(std::size_t n) const {
        return count_ - head_ < sizes_.size() && QueuedBytes() + n <= arena_.size();
    }
    // Sends everything queued, or only the first `count` datagrams.
    void Flush() { Flush(count_ - head_); }
    void Flush(std::size_t count);

    // The sizes of the datagrams queued, in order, and their bytes.
    std::span<const std::size_t> Queued() const { return {sizes_.data() + head_, count_ - head_}; }
    std::size_t QueuedBytes() const { return used_ - offset_of_head_; }
    std::size_t Capacity() const { return sizes_.size(); }
    std::size_t ArenaBytes() const { return arena_.size(); }

    std::uint64_t Sent() const { return sent_; }
    std::uint64_t Refused() const { return refused_; } // the peer's port was closed
    std::uint64_t Errors() const { return errors_; }
    bool Segmenting() const { return segmentation_; }

private:
    // Lays the queued datagrams from `first` up to `end` out as messages; returns how many.
    std::size_t Group(std::size_t first, std::size_t end);
    // Moves what is queued to the front of the arena and of the size list.
    void Compact();

    int fd_;
    bool segmentation_;
    std::vector<std::uint8_t> arena_;
    std::vector<std::size_t> sizes_;
    std::vector<std::size_t> offsets_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> msgs_;
    std::vector<std::size_t> msg_datagrams_; // datagrams each message carries
    std::vector<std::uint8_t> control_;
    std::size_t used_ = 0;  // arena bytes in use, from its start
    std::size_t count_ = 0; // datagrams in sizes_, from its start
    std::size_t head_ = 0;  // the first of them not sent yet
    std::size_t offset_of_head_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t refused_ = 0;
    std::uint64_t errors_ = 0;
};

} // namespace wyv
