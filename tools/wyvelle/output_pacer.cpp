/*
 * Works out how many held datagrams may leave, from the socket's known room or from a byte budget.
 * Decide only plans; Sent must follow with what really went, or the same room is granted twice.
 */
#include "output_pacer.h"

#include <algorithm>

namespace wyv {

void OutputPacer::Arrived(std::size_t bytes) {
    tokens_ = std::min(tokens_ + static_cast<double>(bytes), static_cast<double>(kUnmeasuredBurst));
}

void OutputPacer::Refill(Clock::time_point now) {
    const double seconds = std::chrono::duration<double>(now - last_refill_).count();
    last_refill_ = now;
    if (seconds > 0) {
        tokens_ =
            std::min(tokens_ + seconds * kUnmeasuredMinRate, static_cast<double>(kUnmeasuredBurst));
    }
}

void OutputPacer::Measured(const QueueState& queue) {
    measured_ = true;
    // Stays at 0 when the queue is over its capacity, where the unsigned subtraction would wrap.
    room_ = queue.capacity > queue.queued ? queue.capacity - queue.queued : 0;
    empty_ = queue.queued == 0;
}

bool OutputPacer::NeedsReading(std::span<const std::size_t> held) const {
    return measured_ && !held.empty() && QueueCharge(held.front()) > room_ && !empty_;
}

Allowance OutputPacer::Decide(Clock::time_point now, std::span<const std::size_t> held) {
    Refill(now);
    Allowance a;
    if (!measured_) {
        // Bytes the link brought pay for bytes out; a datagram larger than what is left goes on
        // credit, so that none waits for ever.
        for (double left = tokens_; a.count < held.size() && left > 0; ++a.count) {
            left -= static_cast<double>(held[a.count]);
        }
        blocked_since_.reset();
        return a;
    }
    // An empty queue takes any datagram; a fuller one what fits beside what waits.
    for (std::uint64_t room = room_; a.count < held.size(); ++a.count) {
        const std::uint64_t charge = QueueCharge(held[a.count]);
        // With room 5000 and datagrams of 1316 bytes, each charged 2340, two go and the third
        // finds 320 left.
        if (charge > room && !(a.count == 0 && empty_)) {
            break;
        }
        // An oversized datagram let into an empty queue uses up the room instead of wrapping it.
        room -= std::min(room, charge);
    }
    if (a.count > 0 || held.empty()) {
        blocked_since_.reset();
        return a;
    }
    if (!blocked_since_) {
        blocked_since_ = now;
    } else if (now - *blocked_since_ >= kApplicationStall) {
        blocked_since_.reset();
        // The clock restarts, so a socket that stays full gets another whole kApplicationStall
        // before the next forced release.
        return {held.size(), true};
    }
    return a;
}

void OutputPacer::Sent(std::span<const std::size_t> sent) {
    for (const std::size_t bytes : sent) {
        if (measured_) {
            room_ -= std::min(room_, QueueCharge(bytes));
            empty_ = false;
        } else {
            // May go below zero: 1000 less 1316 leaves -316, and nothing more leaves until Arrived
            // or Refill has paid that back.
            tokens_ -= static_cast<double>(bytes);
        }
    }
}

} // namespace wyv
