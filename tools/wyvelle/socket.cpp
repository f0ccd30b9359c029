/*
 * Wraps UDP sockets for single datagrams and for batches. An address is split and checked,
 * resolved, and then connected or bound by UdpSocket, which owns the descriptor and closes it.
 * RecvBatch and SendBatch only borrow a descriptor. RecvBatch fills fixed slots with one call and
 * exposes spans into them, which last until the next Receive. SendBatch queues datagrams back to
 * back in an arena, and its Flush groups them into messages, sends them and sorts out errors
 * before moving the head of the queue.
 */
#include "socket.h"

#include "errors.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/udp.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>

namespace wyv {
namespace {

// Reads errno as it stands, so it must run before another call can change it.
std::string Errno() {
    return std::strerror(errno);
}

void CheckPort(const std::string& text, const std::string& target, bool any_port) {
    // At most five digits keeps std::stoi within the range of int; "99999" still parses and then
    // fails the range check. Anything else becomes -1, which no caller accepts.
    const bool digits = !text.empty() && text.size() <= 5 &&
                        text.find_first_not_of("0123456789") == std::string::npos;
    const int port = digits ? std::stoi(text) : -1;
    if (port < (any_port ? 0 : 1) || port > 65535) {
        throw UserError("bad port '" + text + "' in '" + target + "': expected a number " +
                            (any_port ? "0" : "1") + "..65535",
                        2);
    }
}

using AddrInfo = std::unique_ptr<addrinfo, decltype(&freeaddrinfo)>;

// The first address getaddrinfo finds; error_prefix starts the message when there is none.
AddrInfo Resolve(const std::string& host, const std::string& port, int flags,
                 const std::string& error_prefix) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    // The port is already a number, so getaddrinfo must not look it up as a service name.
    hints.ai_flags = flags | AI_NUMERICSERV;
    addrinfo* found = nullptr;
    if (const int rc = getaddrinfo(host.c_str(), port.c_str(), &hints, &found); rc != 0) {
        throw UserError(error_prefix + gai_strerror(rc));
    }
    // The list must be released with freeaddrinfo, which the returned pointer now does, also when
    // the caller throws.
    return AddrInfo(found, &freeaddrinfo);
}

int OpenUdp(int family) {
    const int fd = socket(family, SOCK_DGRAM, 0);
    if (fd < 0) {
        throw UserError("cannot open a UDP socket: " + Errno());
    }
    return fd;
}

} // namespace

HostPort SplitHostPort(const std::string& target, bool local) {
    const std::string malformed = "bad address '" + target + "': expected HOST:PORT or [IPv6]:PORT";
    HostPort out;
    std::size_t colon;
    if (!target.empty() && target[0] == '[') {
        const std::size_t close = target.find(']');
        // For "[::1]:5000" the bracket closes at index 4 and the colon must stand at 5; the host
        // is then the three characters from index 1.
        if (close == std::string::npos || close + 1 >= target.size() || target[close + 1] != ':') {
            throw UserError(malformed, 2);
        }
        out.host = target.substr(1, close - 1);
        colon = close + 1;
    } else {
        colon = target.rfind(':');
        // A second colon means an IPv6 address without brackets, such as "::1:5000", where host
        // and port cannot be told apart.
        if (colon == std::string::npos || target.find(':') != colon) {
            throw UserError(malformed, 2);
        }
        out.host = target.substr(0, colon);
        if (out.host.empty() && local) {
            out.host = kAnyLocalHost;
        }
    }
    // Reached by ":5000" for an address that is not local, and by "[]:5000" in both cases, as only
    // the form without brackets has a default host.
    if (out.host.empty()) {
        throw UserError("bad address '" + target + "': the host is missing", 2);
    }
    out.port = target.substr(colon + 1);
    CheckPort(out.port, target, local);
    return out;
}

std::string AddressText(const sockaddr* address) {
    char host[NI_MAXHOST], serv[NI_MAXSERV];
    const bool v6 = address->sa_family == AF_INET6;
    const socklen_t len = v6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
    if (getnameinfo(address, len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
        return "?";
    }
    return v6 ? "[" + std::string(host) + "]:" + serv : std::string(host) + ":" + serv;
}

UdpSocket UdpSocket::Connect(const std::string& target) {
    const HostPort hp = SplitHostPort(target);
    const AddrInfo info = Resolve(hp.host, hp.port, 0, "cannot resolve '" + hp.host + "': ");
    // The socket object takes the descriptor before connect is tried, so the throw below closes
    // it. Bind does the same.
    UdpSocket s(OpenUdp(info->ai_family), AddressText(info->ai_addr));
    // On a UDP socket this sends nothing: it fixes the peer, so that send needs no address and the
    // peer's refusals come back as errors.
    if (connect(s.fd_, info->ai_addr, info->ai_addrlen) != 0) {
        throw UserError("cannot send to " + target + ": " + Errno());
    }
    return s;
}

UdpSocket UdpSocket::Bind(const std::string& address, int port) {
    if (port < 0 || port > 65535) {
        throw UserError("bad port " + std::to_string(port) + ": expected 0..65535", 2);
    }
    const std::string port_text = std::to_string(port);
    const AddrInfo info =
        Resolve(address, port_text, AI_PASSIVE, "cannot use bind address '" + address + "': ");
    UdpSocket s(OpenUdp(info->ai_family), {});
    if (bind(s.fd_, info->ai_addr, info->ai_addrlen) != 0) {
        throw UserError("cannot listen on UDP port " + port_text + " of " + address + ": " +
                        Errno());
    }
    // The address is read back from the kernel because port 0 is replaced by a real port during
    // bind.
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    getsockname(s.fd_, reinterpret_cast<sockaddr*>(&local), &local_len);
    s.address_ = AddressText(reinterpret_cast<sockaddr*>(&local));
    return s;
}

UdpSocket::UdpSocket(UdpSocket&& other) noexcept
    : fd_(other.fd_), address_(std::move(other.address_)) {
    // -1 marks an object that owns nothing; without it both destructors would close the same
    // descriptor.
    other.fd_ = -1;
}

UdpSocket& UdpSocket::operator=(UdpSocket&& other) noexcept {
    // Moving an object onto itself would otherwise close the descriptor it is meant to keep.
    if (this != &other) {
        if (fd_ >= 0) {
            close(fd_);
        }
        fd_ = other.fd_;
        address_ = std::move(other.address_);
        other.fd_ = -1;
    }
    return *this;
}

UdpSocket::~UdpSocket() {
    if (fd_ >= 0) {
        close(fd_);
    }
}

int UdpSocket::LocalPort() const {
    sockaddr_storage local{};
    socklen_t len = sizeof local;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &len) != 0) {
        return 0;
    }
    return ntohs(local.ss_family == AF_INET6
                     ? reinterpret_cast<const sockaddr_in6*>(&local)->sin6_port
                     : reinterpret_cast<const sockaddr_in*>(&local)->sin_port);
}

BufferSize UdpSocket::SetBuffer(int force_option, int option, int bytes) {
    if (setsockopt(fd_, SOL_SOCKET, force_option, &bytes, sizeof bytes) != 0) {
        setsockopt(fd_, SOL_SOCKET, option, &bytes, sizeof bytes);
    }
    // The size is read back through the plain option whichever call set it. If that read fails,
    // granted stays 0 and the buffer shows as capped.
    BufferSize size{bytes, 0};
    socklen_t len = sizeof size.granted;
    getsockopt(fd_, SOL_SOCKET, option, &size.granted, &len);
    return size;
}

BufferSize UdpSocket::SetReceiveBuffer(int bytes) {
    return SetBuffer(SO_RCVBUFFORCE, SO_RCVBUF, bytes);
}

BufferSize UdpSocket::SetSendBuffer(int bytes) {
    return SetBuffer(SO_SNDBUFFORCE, SO_SNDBUF, bytes);
}

SendStatus UdpSocket::Send(std::span<const std::uint8_t> datagram) {
    for (int attempt = 0;; ++attempt) {
        if (send(fd_, datagram.data(), datagram.size(), 0) >= 0) {
            return SendStatus::sent;
        }
        // Up to 20 pauses of 200 microseconds, so at least 4 ms in all before the datagram is
        // given up. A refusal is returned at once, without a retry.
        if ((errno == ENOBUFS || errno == EAGAIN || errno == EINTR) && attempt < 20) {
            std::this_thread::sleep_for(std::chrono::microseconds(200));
            continue;
        }
        return errno == ECONNREFUSED ? SendStatus::refused : SendStatus::failed;
    }
}

WaitStatus UdpSocket::WaitReadable(int timeout_ms) {
    pollfd pfd{fd_, POLLIN, 0};
    const int ready = poll(&pfd, 1, timeout_ms);
    if (ready < 0) {
        if (errno == EINTR) {
            return WaitStatus::interrupted;
        }
        throw UserError("cannot wait for datagrams: " + Errno());
    }
    // poll also counts a pending socket error as an event, so ready may lead to a receive call
    // that reports an error.
    return ready == 0 ? WaitStatus::timed_out : WaitStatus::ready;
}

std::optional<std::size_t> UdpSocket::Receive(std::span<std::uint8_t> buffer) {
    const ssize_t got = recv(fd_, buffer.data(), buffer.size(), 0);
    if (got < 0) {
        if (errno == EINTR || errno == EAGAIN) {
            return std::nullopt;
        }
        throw UserError("cannot receive: " + Errno());
    }
    // An empty datagram gives 0, which is distinct from nullopt, where nothing was read.
    return static_cast<std::size_t>(got);
}

namespace {

// The kernel's limits on one segmented send: segments, and the bytes of one IP datagram.
constexpr std::size_t kMaxSegments = 64;
constexpr std::size_t kMaxSegmentedBytes = 65000;
// CMSG_SPACE includes the header and its padding, so consecutive control blocks stay aligned.
constexpr std::size_t kSegmentControl = CMSG_SPACE(sizeof(std::uint16_t));
// Larger datagrams go alone: a segment must fit the path's MTU, or the send is refused.
constexpr std::size_t kMaxSegment = 1400;

} // namespace

// The stride rounds up to a multiple of 64: 2048 slot bytes with 16 of headroom make 2064, so
// 2112. The initializers follow the order of declaration, in which stride_ comes before buf_.
RecvBatch::RecvBatch(std::size_t count, std::size_t slot_bytes, std::size_t headroom)
    // Slots start on cache lines, headroom included.
    : stride_((slot_bytes + headroom + 63) / 64 * 64), headroom_(headroom), buf_(count * stride_),
      iov_(count), msgs_(count),
      control_bytes_(CMSG_SPACE(sizeof(std::uint32_t)) + CMSG_SPACE(sizeof(int))) {
    // Sized here and not in the initializer list, because control_ is declared before
    // control_bytes_ and would be built from an unset value.
    control_.resize(count * control_bytes_);
    // A coalesced slot holds at most one datagram per byte.
    datagrams_.reserve(count * std::min<std::size_t>(slot_bytes, 128));
    for (std::size_t i = 0; i < count; ++i) {
        // Each buffer starts after the headroom, so the kernel never writes there. These entries
        // stay valid between calls because buf_ is never resized.
        iov_[i] = {base(i), slot_bytes};
    }
}

void RecvBatch::EnableDropCount(int fd) {
    const int on = 1;
    // If this option is not set, no counter arrives with the datagrams and KernelDrops stays 0.
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

bool RecvBatch::EnableCoalescing(int fd) {
    const int on = 1;
    return setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on) == 0;
}

std::size_t RecvBatch::Receive(int fd) {
    datagrams_.clear();
    // The kernel overwrites the control length and flags of each header it fills, so every header
    // is rebuilt before each call. A stale, shorter control length would leave no space for the
    // next control messages.
    for (std::size_t i = 0; i < msgs_.size(); ++i) {
        msghdr& h = msgs_[i].msg_hdr;
        h = msghdr{};
        h.msg_iov = &iov_[i];
        h.msg_iovlen = 1;
        h.msg_control = control_.data() + i * control_bytes_;
        h.msg_controllen = control_bytes_;
    }
    const int got =
        recvmmsg(fd, msgs_.data(), static_cast<unsigned>(msgs_.size()), MSG_DONTWAIT, nullptr);
    if (got < 0) {
        // ECONNREFUSED tells of an earlier send on the same socket, not of this read, so it counts
        // as nothing received.
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) {
            return 0;
        }
        throw UserError(std::string("cannot receive: ") + std::strerror(errno));
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(got); ++i) {
        msghdr& h = msgs_[i].msg_hdr;
        std::size_t len = msgs_[i].msg_len;
        std::size_t segment = 0;
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                std::uint32_t v;
                std::memcpy(&v, CMSG_DATA(c), sizeof v);
                // The kernel reports a running total for the socket, so the value replaces the old
                // one and is not added to it.
                kernel_drops_ = v;
            } else if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                int v;
                std::memcpy(&v, CMSG_DATA(c), sizeof v);
                segment = v > 0 ? static_cast<std::size_t>(v) : 0;
            }
        }
        // Tested after the control messages, so a cut datagram still brings the drop counter up to
        // date.
        if (h.msg_flags & MSG_TRUNC) {
            ++truncated_;
            continue;
        }
        std::uint8_t* p = base(i);
        // No segment size, or one that covers the whole length, means a single datagram. An empty
        // one also goes this way; the loop below would hand out nothing for it.
        if (segment == 0 || segment >= len) {
            datagrams_.emplace_back(p, len);
            continue;
        }
        // Cuts a run apart: 3000 bytes with a segment of 1200 give 1200, 1200 and 600. The
        // capacity test keeps the vector from growing, so nothing is allocated here.
        for (std::size_t at = 0; at < len && datagrams_.size() < datagrams_.capacity();
             at += segment) {
            datagrams_.emplace_back(p + at, std::min(segment, len - at));
        }
    }
    return datagrams_.size();
}

// Every per-message array has room for count entries, as in the worst case each datagram is a
// message of its own. Nothing is sent on destruction, so the owner must call Flush first.
SendBatch::SendBatch(int fd, std::size_t count, std::size_t arena_bytes, bool segmentation)
    : fd_(fd), segmentation_(segmentation), arena_(arena_bytes), sizes_(count), offsets_(count),
      iov_(count), msgs_(count), msg_datagrams_(count), control_(count * kSegmentControl) {}

// Relies on offsets_ being set by Flush for the whole range. With segmentation, sizes 1200, 1200,
// 1200, 800, 1200 become two messages: the first four datagrams as 4400 bytes, then the last
// alone.
std::size_t SendBatch::Group(std::size_t first, std::size_t end) {
    std::size_t messages = 0;
    for (std::size_t i = first; i < end; ++messages) {
        const std::size_t size = sizes_[i];
        std::size_t j = i + 1, bytes = size;
        if (segmentation_ && size > 0 && size <= kMaxSegment) {
            // The kernel cuts the buffer at one fixed size, that of the first datagram, so a
            // larger one cannot join the run. An empty one cannot either, as it would leave no
            // trace in the bytes.
            while (j < end && j - i < kMaxSegments && bytes + sizes_[j] <= kMaxSegmentedBytes &&
                   sizes_[j] <= size && sizes_[j] > 0) {
                bytes += sizes_[j];
                // A shorter datagram can only end a run.
                if (sizes_[j++] < size) {
                    break;
                }
            }
        } else {
            j = i + 1;
        }
        mmsghdr& m = msgs_[messages];
        m = mmsghdr{};
        // Datagrams lie back to back in the arena, so one entry covers the whole run without
        // copying.
        iov_[messages] = {arena_.data() + offsets_[i], bytes};
        m.msg_hdr.msg_iov = &iov_[messages];
        m.msg_hdr.msg_iovlen = 1;
        msg_datagrams_[messages] = j - i;
        // A message with a single datagram carries no segment size and is an ordinary send.
        if (j - i > 1) {
            std::uint8_t* control = control_.data() + messages * kSegmentControl;
            m.msg_hdr.msg_control = control;
            m.msg_hdr.msg_controllen = kSegmentControl;
            cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr);
            c->cmsg_level = SOL_UDP;
            c->cmsg_type = UDP_SEGMENT;
            c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
            // Fits 16 bits, because only datagrams of up to kMaxSegment bytes start a run.
            const std::uint16_t segment = static_cast<std::uint16_t>(size);
            std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
        }
        i = j;
    }
    return messages;
}

// Needed when the live bytes would fit but the tail is used up: in an arena of 10000 with the head
// at 4000 and 9000 used, 2000 more fit only after the move. offsets_ is left alone, since Flush
// computes it anew.
void SendBatch::Compact() {
    const std::size_t queued = count_ - head_;
    // The old and new places may overlap, which memcpy does not allow.
    std::memmove(arena_.data(), arena_.data() + offset_of_head_, used_ - offset_of_head_);
    std::copy(sizes_.begin() + static_cast<std::ptrdiff_t>(head_),
              sizes_.begin() + static_cast<std::ptrdiff_t>(count_), sizes_.begin());
    used_ -= offset_of_head_;
    count_ = queued;
    head_ = 0;
    offset_of_head_ = 0;
}

void SendBatch::Flush(std::size_t count) {
    // A count beyond the queue is cut to what is queued.
    const std::size_t end = head_ + std::min(count, count_ - head_);
    for (std::size_t i = head_, at = offset_of_head_; i < end; at += sizes_[i++]) {
        offsets_[i] = at;
    }
    std::size_t done = head_; // datagrams sent or given up
    int retries = 0;
    while (done < end) {
        // Grouped anew on each round, because sendmmsg may take only some of the messages and
        // segmentation may have been switched off since.
        const std::size_t messages = Group(done, end);
        const int sent = sendmmsg(fd_, msgs_.data(), static_cast<unsigned>(messages), 0);
        // The result counts messages, so msg_datagrams_ turns it into datagrams. An error is
        // returned only when the first message failed, which is why the code below looks at entry
        // 0 alone.
        if (sent > 0) {
            for (int i = 0; i < sent; ++i) {
                done += msg_datagrams_[static_cast<std::size_t>(i)];
                sent_ += msg_datagrams_[static_cast<std::size_t>(i)];
            }
            retries = 0;
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        // No segmentation here (an old kernel, a device that cannot): one by one from now on.
        if (msg_datagrams_[0] > 1 &&
            (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP)) {
            // Nothing was sent, so done stays and the next round lays out the same datagrams one
            // per message. With one datagram in entry 0 this branch cannot be taken again.
            segmentation_ = false;
            continue;
        }
        // A closed port at the peer comes back as an error on a later send, which fails and
        // clears it: that datagram is tried once more. A full queue is worth a short wait.
        const std::size_t lost = msg_datagrams_[0];
        if (errno == ECONNREFUSED) {
            // Counts refusals, not datagrams; what is given up here is not added to errors_.
            ++refused_;
            if (++retries > 1) {
                done += lost;
                retries = 0;
            }
            continue;
        }
        // Waits up to 20 times for 100 microseconds, at least 2 ms in all, before the message
        // counts as an error. A successful send starts the count again.
        if ((errno == ENOBUFS || errno == EAGAIN) && retries < 20) {
            ++retries;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        // The whole message is dropped, so a failed run costs each datagram in it.
        errors_ += lost;
        done += lost;
        retries = 0;
    }
    // The head passes sent and lost datagrams alike; what lies beyond end stays queued.
    for (; head_ < end; ++head_) {
        offset_of_head_ += sizes_[head_];
    }
    // An empty queue starts over at the front of the arena, which spares the next Add a Compact.
    if (head_ == count_) {
        used_ = count_ = head_ = offset_of_head_ = 0;
    }
}

} // namespace wyv
