#include "peer_queue.h"

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cstring>
#include <span>

namespace wyv {

std::uint64_t QueueCharge(std::size_t bytes) {
    const std::uint64_t rounded = std::bit_ceil(static_cast<std::uint64_t>(bytes) + 512) + 256;
    return std::max<std::uint64_t>(rounded, bytes + 1024);
}

namespace {

struct Request {
    nlmsghdr header;
    inet_diag_req_v2 diag;
};

// The address as the diag request wants it: network byte order, IPv4 in the first word.
void CopyAddress(const sockaddr_storage& a, __be16& port, __be32 (&address)[4]) {
    if (a.ss_family == AF_INET6) {
        const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
        port = v6->sin6_port;
        std::memcpy(address, &v6->sin6_addr, sizeof address);
    } else {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
        port = v4->sin_port;
        std::memcpy(address, &v4->sin_addr, sizeof v4->sin_addr);
    }
}

// Netlink lays messages and their attributes out on 4-byte boundaries.
constexpr std::size_t Align(std::size_t n) {
    return (n + 3) & ~std::size_t{3};
}

// An attribute's header, as the kernel's struct rtattr.
struct Attribute {
    std::uint16_t length; // header included
    std::uint16_t type;
};

// The queue figures of one socket's diag message: its fixed part, then attributes.
std::optional<QueueState> Meminfo(std::span<const std::uint8_t> message) {
    for (std::size_t at = Align(sizeof(inet_diag_msg)); at + sizeof(Attribute) <= message.size();) {
        Attribute a;
        std::memcpy(&a, message.data() + at, sizeof a);
        if (a.length < sizeof a || at + a.length > message.size()) {
            break;
        }
        if (a.type == INET_DIAG_SKMEMINFO && a.length >= sizeof a + SK_MEMINFO_VARS * 4) {
            std::uint32_t m[SK_MEMINFO_VARS];
            std::memcpy(m, message.data() + at + sizeof a, sizeof m);
            return QueueState{m[SK_MEMINFO_RMEM_ALLOC], m[SK_MEMINFO_RCVBUF], m[SK_MEMINFO_DROPS]};
        }
        at += Align(a.length);
    }
    return std::nullopt;
}

} // namespace

PeerQueue::PeerQueue(int connected_fd) {
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(connected_fd, reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(connected_fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
        return;
    }
    netlink_ = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (netlink_ < 0) {
        return;
    }
    // The socket a datagram from `local` to `peer` would land in, looked up as the datagram
    // would be: source first.
    Request r{};
    r.header.nlmsg_len = sizeof r;
    r.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    r.header.nlmsg_flags = NLM_F_REQUEST;
    r.diag.sdiag_family = static_cast<std::uint8_t>(peer.ss_family);
    r.diag.sdiag_protocol = IPPROTO_UDP;
    r.diag.idiag_ext = 1u << (INET_DIAG_SKMEMINFO - 1);
    r.diag.idiag_states = ~0u;
    CopyAddress(local, r.diag.id.idiag_sport, r.diag.id.idiag_src);
    CopyAddress(peer, r.diag.id.idiag_dport, r.diag.id.idiag_dst);
    r.diag.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    r.diag.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    static_assert(sizeof r <= sizeof request_);
    std::memcpy(request_, &r, sizeof r);
}

PeerQueue::~PeerQueue() {
    if (netlink_ >= 0) {
        close(netlink_);
    }
}

std::optional<QueueState> PeerQueue::Read() {
    if (netlink_ < 0) {
        return std::nullopt;
    }
    // A fresh sequence number, so that a late answer to an earlier request is not taken for
    // this one's.
    Request r;
    std::memcpy(&r, request_, sizeof r);
    r.header.nlmsg_seq = ++sequence_;
    if (send(netlink_, &r, sizeof r, 0) != static_cast<ssize_t>(sizeof r)) {
        return std::nullopt;
    }
    alignas(nlmsghdr) std::uint8_t answer[1024];
    for (;;) {
        // The kernel answers within send(): what is not there now will not come.
        const ssize_t got = recv(netlink_, answer, sizeof answer, MSG_DONTWAIT);
        if (got <= 0) {
            return std::nullopt;
        }
        const std::span<const std::uint8_t> all(answer, static_cast<std::size_t>(got));
        for (std::size_t at = 0; at + sizeof(nlmsghdr) <= all.size();) {
            nlmsghdr h;
            std::memcpy(&h, all.data() + at, sizeof h);
            if (h.nlmsg_len < sizeof h || at + h.nlmsg_len > all.size()) {
                break;
            }
            if (h.nlmsg_seq == sequence_) {
                // NLMSG_ERROR: no such socket here.
                return h.nlmsg_type == SOCK_DIAG_BY_FAMILY
                           ? Meminfo(
                                 all.subspan(at + Align(sizeof h), h.nlmsg_len - Align(sizeof h)))
                           : std::nullopt;
            }
            at += Align(h.nlmsg_len);
        }
    }
}

} // namespace wyv
