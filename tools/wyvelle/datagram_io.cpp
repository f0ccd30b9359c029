/*
 * Moves datagrams between sockets and preallocated buffers, a batch per system call. Receive fills
 * the slots and leaves the lengths that Datagram reads, so its spans hold only until the next
 * Receive. Flush works through the queued datagrams until each is sent or given up, then frees the
 * arena for reuse.
 */
#include "datagram_io.h"

#include "errors.h"

#include <cerrno>
#include <cstring>
#include <thread>

namespace wyv {

// The stride is rounded up to a multiple of 64: 1500 bytes without headroom take 1536.
RecvBatch::RecvBatch(std::size_t count, std::size_t slot_bytes, std::size_t headroom)
    // Slots start on cache lines, headroom included.
    : stride_((slot_bytes + headroom + 63) / 64 * 64), headroom_(headroom), buf_(count * stride_),
      iov_(count), msgs_(count), control_bytes_(CMSG_SPACE(sizeof(std::uint32_t))) {
    control_.resize(count * control_bytes_);
    for (std::size_t i = 0; i < count; ++i) {
        iov_[i] = {base(i), slot_bytes};
    }
}

void RecvBatch::EnableDropCount(int fd) {
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof on);
}

std::size_t RecvBatch::Receive(int fd) {
    for (std::size_t i = 0; i < msgs_.size(); ++i) {
        msghdr& h = msgs_[i].msg_hdr;
        // The kernel writes lengths and flags back into the header, so it is rebuilt for each
        // call.
        h = msghdr{};
        h.msg_iov = &iov_[i];
        h.msg_iovlen = 1;
        h.msg_control = control_.data() + i * control_bytes_;
        h.msg_controllen = control_bytes_;
    }
    const int got =
        recvmmsg(fd, msgs_.data(), static_cast<unsigned>(msgs_.size()), MSG_DONTWAIT, nullptr);
    if (got < 0) {
        if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR || errno == ECONNREFUSED) {
            return 0;
        }
        throw UserError(std::string("cannot receive: ") + std::strerror(errno));
    }
    const std::size_t n = static_cast<std::size_t>(got);
    for (std::size_t i = 0; i < n; ++i) {
        msghdr& h = msgs_[i].msg_hdr;
        if (h.msg_flags & MSG_TRUNC) {
            ++truncated_;
            // A cut datagram stays in the batch as an empty one, so indexes still match.
            msgs_[i].msg_len = 0;
        }
        for (cmsghdr* c = CMSG_FIRSTHDR(&h); c; c = CMSG_NXTHDR(&h, c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
                std::uint32_t v;
                std::memcpy(&v, CMSG_DATA(c), sizeof v);
                // Assigned, not added: the socket reports a running total.
                kernel_drops_ = v;
            }
        }
    }
    return n;
}

SendBatch::SendBatch(int fd, std::size_t count, std::size_t arena_bytes)
    : fd_(fd), arena_(arena_bytes), iov_(count), msgs_(count) {}

void SendBatch::Flush() {
    std::size_t done = 0;
    int retries = 0;
    while (done < count_) {
        // sendmmsg may take only part of the batch. If 3 of 5 went out, the next pass prepares and
        // sends the last 2.
        for (std::size_t i = done; i < count_; ++i) {
            msgs_[i].msg_hdr = msghdr{};
            msgs_[i].msg_hdr.msg_iov = &iov_[i];
            msgs_[i].msg_hdr.msg_iovlen = 1;
        }
        const int sent =
            sendmmsg(fd_, msgs_.data() + done, static_cast<unsigned>(count_ - done), 0);
        if (sent > 0) {
            done += static_cast<std::size_t>(sent);
            sent_ += static_cast<std::uint64_t>(sent);
            retries = 0;
            continue;
        }
        if (errno == EINTR) {
            continue;
        }
        // A closed port at the peer comes back as an error on a later send, which fails and
        // clears it: that datagram is tried once more. A full queue is worth a short wait.
        if (errno == ECONNREFUSED) {
            ++refused_;
            if (++retries > 1) {
                ++done;
                retries = 0;
            }
            continue;
        }
        // At most 20 waits of 100 microseconds, about 2 ms, before the datagram is counted as an
        // error and skipped, so a queue that stays full cannot hold the caller for good.
        if ((errno == ENOBUFS || errno == EAGAIN) && retries < 20) {
            ++retries;
            std::this_thread::sleep_for(std::chrono::microseconds(100));
            continue;
        }
        ++errors_;
        ++done;
        retries = 0;
    }
    // Only now may the arena be overwritten, since the iovecs point into it.
    used_ = 0;
    count_ = 0;
}

} // namespace wyv
