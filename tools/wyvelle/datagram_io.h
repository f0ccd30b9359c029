// Batched datagram I/O for the proxies: one recvmmsg or sendmmsg call moves many datagrams, and
// every buffer is allocated once, up front, so the pumps allocate nothing per datagram.
#pragma once

#include <sys/socket.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

namespace wyv {

// Up to `count` datagrams of up to `slot_bytes` bytes, each with `headroom` writable bytes in
// front of it (the encoder writes its piece header there).
class RecvBatch {
public:
    RecvBatch(std::size_t count, std::size_t slot_bytes, std::size_t headroom);

    // Takes what the socket holds, up to the batch size, without waiting; 0 when nothing is
    // queued. Throws UserError on a failure other than an interruption.
    std::size_t Receive(int fd);
    std::span<std::uint8_t> Datagram(std::size_t i) {
        return {base(i), static_cast<std::size_t>(msgs_[i].msg_len)};
    }
    // Datagrams the kernel dropped because the socket's buffer was full, as the socket counts
    // them (SO_RXQ_OVFL); call EnableDropCount on the socket first.
    std::uint64_t KernelDrops() const { return kernel_drops_; }
    // Datagrams longer than a slot: cut, and so thrown away.
    std::uint64_t Truncated() const { return truncated_; }

    static void EnableDropCount(int fd);

private:
    std::uint8_t* base(std::size_t i) { return buf_.data() + i * stride_ + headroom_; }

    std::size_t stride_;
    std::size_t headroom_;
    std::vector<std::uint8_t> buf_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> msgs_;
    std::vector<std::uint8_t> control_;
    std::size_t control_bytes_;
    std::uint64_t kernel_drops_ = 0;
    std::uint64_t truncated_ = 0;
};

// Datagrams copied into one arena and sent on a connected socket with sendmmsg once the batch
// is full or Flush is called.
class SendBatch {
public:
    SendBatch(int fd, std::size_t count, std::size_t arena_bytes);

    void Add(const std::uint8_t* p, std::size_t n) {
        if (n > arena_.size()) {
            ++errors_;
            return;
        }
        if (used_ + n > arena_.size() || count_ == msgs_.size()) {
            Flush();
        }
        std::uint8_t* dst = arena_.data() + used_;
        if (n > 0) {
            std::memcpy(dst, p, n);
        }
        iov_[count_] = {dst, n};
        used_ += n;
        ++count_;
    }
    void Flush();

    std::uint64_t Sent() const { return sent_; }
    std::uint64_t Refused() const { return refused_; } // the peer's port was closed
    std::uint64_t Errors() const { return errors_; }

private:
    int fd_;
    std::vector<std::uint8_t> arena_;
    std::vector<iovec> iov_;
    std::vector<mmsghdr> msgs_;
    std::size_t used_ = 0;
    std::size_t count_ = 0;
    std::uint64_t sent_ = 0;
    std::uint64_t refused_ = 0;
    std::uint64_t errors_ = 0;
};

} // namespace wyv
