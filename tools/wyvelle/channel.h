// A simulated one-way datagram channel: loss (uniform, Gilbert-Elliott bursts or periodic),
// reordering, duplicates and payload corruption, all driven by one seed.
#pragma once

#include "loss_process.h"
#include "rng.h"

#include <cstdint>
#include <functional>
#include <queue>
#include <span>
#include <string>
#include <vector>

namespace wyv {

struct ChannelConfig {
    LossModel model = LossModel::uniform;
    double loss = 0.03;       // uniform: probability of losing a datagram
    double ge_p = 0.01;       // Gilbert-Elliott: chance of going from the good to the bad state
    double ge_r = 0.25;       // chance of going back from bad to good
    double ge_bad_loss = 1.0; // loss probability in the bad state
    double ge_good_loss = 0.0;
    int period = 0;         // periodic: the last datagram of every `period` is lost
    int reorder = 0;        // each datagram is held back 0..reorder datagram slots
    double duplicate = 0.0; // chance that a datagram arrives twice
    double corrupt = 0.0;   // chance that one payload byte of a delivered copy is changed
    std::uint64_t seed = 1;
    // What the stream header and trailer take at the end of every datagram (see FindPackets),
    // so that damage falls on packet bytes also when packets are cut short.
    std::size_t datagram_tail = 0;
    // Where the model's parameters came from when they were fitted to a receiver's statistics
    // (`sim --fit`): the file and what it counted.
    std::string fitted_from;

    // Long-run loss probability of the model, before reordering and duplicates.
    double MeanLoss() const;
    std::string Describe() const;
};

// What is wrong with a Gilbert-Elliott model's parameters, in terms of their options (--ge-r,
// ...), or empty: a bad state never left, or one that loses less than the good one.
std::string GilbertError(const ChannelConfig& config);

// Sets the model's free parameter so that its long-run loss equals `loss` (for sweeps).
ChannelConfig WithMeanLoss(ChannelConfig config, double loss);

struct Delivery {
    std::uint64_t seq = 0; // position of the datagram in the sender's order
    bool corrupted = false;
    std::vector<std::uint8_t> bytes;
};

struct ChannelStats {
    std::uint64_t offered = 0;
    std::uint64_t lost = 0;
    std::uint64_t duplicated = 0;
    std::uint64_t corrupted = 0;
    std::uint64_t delivered = 0;
    std::uint64_t reordered = 0; // copies that came out after a later datagram
};

class Channel {
public:
    using Sink = std::function<void(const Delivery&)>;

    explicit Channel(const ChannelConfig& config);

    // Offers the next datagram; every copy that leaves the channel now goes to `out`, in order.
    void Send(std::span<const std::uint8_t> datagram, const Sink& out);
    // Lets out everything still held back.
    void Drain(const Sink& out);
    const ChannelStats& Stats() const { return stats_; }

private:
    struct Held {
        std::uint64_t release = 0;
        std::uint64_t order = 0;
        Delivery delivery;
        bool operator>(const Held& other) const {
            return release != other.release ? release > other.release : order > other.order;
        }
    };

    void Hold(std::span<const std::uint8_t> datagram, std::uint64_t seq);
    void Release(std::uint64_t upto, const Sink& out);
    void Damage(std::vector<std::uint8_t>& bytes);

    ChannelConfig config_;
    LossProcess loss_;
    Rng reorder_rng_;
    Rng dup_rng_;
    Rng corrupt_rng_;
    std::uint64_t slot_ = 0;
    std::uint64_t order_ = 0;
    std::uint64_t highest_out_ = 0;
    bool any_out_ = false;
    std::priority_queue<Held, std::vector<Held>, std::greater<Held>> held_;
    ChannelStats stats_;
};

} // namespace wyv
