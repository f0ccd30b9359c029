// How much of what decode holds for its application may leave now. The rule: never more than the
// application's socket has room for, since what does not fit is lost there, after every repair.
// Where that socket's queue can be read (it is on this machine), the room is what the kernel last
// reported less what was sent since (the application only ever makes more), and it is read again
// only once that is used up; where not, datagrams leave at the rate the link brought them, in
// bursts of at most kUnmeasuredBurst bytes, so that a block rebuilt at once is spread as its
// datagrams came.
#pragma once

#include "peer_queue.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace wyv {

// A third of a default receive buffer (net.core.rmem_default, 208 KiB), of datagram bytes: what an
// application that never raised its buffer takes at once, its own bookkeeping included.
inline constexpr std::uint64_t kUnmeasuredBurst = 64 << 10;
// Where the link is quiet, what is held still leaves at this rate.
inline constexpr double kUnmeasuredMinRate = 1e6; // bytes a second
// An application whose socket stays full this long is no longer waited for: what is held goes,
// and the kernel drops what does not fit (counted by its socket, and said).
inline constexpr std::chrono::milliseconds kApplicationStall{1000};

struct Allowance {
    std::size_t count = 0; // datagrams that may leave now, from the front of the queue
    bool forced = false;   // they go although the application's socket is full
};

class OutputPacer {
public:
    using Clock = std::chrono::steady_clock;

    explicit OutputPacer(Clock::time_point now) : last_refill_(now) {}

    // Bytes that arrived from the link: the pace of an unmeasured application.
    void Arrived(std::size_t bytes);
    // A reading of the application's socket queue, or none to be had.
    void Measured(const QueueState& queue);
    void Unmeasured() { measured_ = false; }
    bool measured() const { return measured_; }
    // Whether the room known from the last reading is too small for the first held datagram:
    // the queue is worth reading again.
    bool NeedsReading(std::span<const std::size_t> held) const;
    // How many of the held datagrams (their sizes, in order) may leave now.
    Allowance Decide(Clock::time_point now, std::span<const std::size_t> held);
    // The datagrams Decide allowed went out.
    void Sent(std::span<const std::size_t> sent);

private:
    void Refill(Clock::time_point now);

    double tokens_ = kUnmeasuredBurst; // bytes an unmeasured application may take now
    bool measured_ = false;
    std::uint64_t room_ = 0; // charge the application's socket takes, as far as is known
    bool empty_ = false;     // and whether it was empty when read: it takes any one datagram
    Clock::time_point last_refill_;
    std::optional<Clock::time_point> blocked_since_; // the application's socket full since
};

} // namespace wyv
