// The receive queue of the socket a connected UDP socket's datagrams land in, when that socket is
// on this machine: how full it is, how large, and how many datagrams it dropped. The kernel tells
// any user (sock_diag, as `ss -u -m` shows it), so decode can hand its application no more than
// the application's socket has room for, instead of guessing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

namespace wyv {

struct QueueState {
    std::uint32_t queued = 0;   // bytes the kernel charges for the datagrams waiting there
    std::uint32_t capacity = 0; // the socket's receive buffer: the kernel drops beyond it
    std::uint32_t drops = 0;    // datagrams the socket dropped since it was opened
};

// What the kernel charges a receiving socket for a datagram of `bytes` bytes: its buffer rounded
// up to a power of two, with the kernel's bookkeeping (measured on loopback: 1,316 bytes cost
// 2,304, 9,000 cost 16,640, 64 cost 832), rounded up where it is not exact.
std::uint64_t QueueCharge(std::size_t bytes);

class PeerQueue {
public:
    // Watches the socket that datagrams sent on `connected_fd` reach. Never throws: where the
    // kernel does not answer, Read() has nothing.
    explicit PeerQueue(int connected_fd);
    ~PeerQueue();
    PeerQueue(const PeerQueue&) = delete;
    PeerQueue& operator=(const PeerQueue&) = delete;

    // The queue now; nothing when no socket of this machine takes the datagrams (a peer on
    // another host, or none listening yet) or the kernel cannot say.
    std::optional<QueueState> Read();

private:
    int netlink_ = -1;
    std::uint8_t request_[128] = {}; // the request, laid out once
    std::uint32_t sequence_ = 0;
};

} // namespace wyv
