/*
 * Plays a datagram stream through a simulated link and converts loss models to and from a mean
 * loss rate. Time is counted in slots, one per datagram offered. Survivors wait in a heap ordered
 * by release slot, and each Send lets out what is due before the slot advances. Copies with a
 * later slot stay held, so Drain has to follow the last Send.
 */
#include "channel.h"

#include "wire.h"

#include <algorithm>
#include <cstdio>

namespace wyv {

double ChannelConfig::MeanLoss() const {
    switch (model) {
    case LossModel::none:
        return 0.0;
    case LossModel::uniform:
        return loss;
    case LossModel::gilbert: {
        // Long-run share of time in the bad state is p / (p + r). The defaults give 0.01 / 0.26,
        // about 3.85% loss. With both at 0 the channel counts as good.
        const double sum = ge_p + ge_r;
        const double bad = sum > 0 ? ge_p / sum : 0.0;
        return bad * ge_bad_loss + (1.0 - bad) * ge_good_loss;
    }
    case LossModel::periodic:
        return period > 0 ? 1.0 / period : 0.0;
    }
    return 0.0;
}

std::string ChannelConfig::Describe() const {
    char buf[256];
    switch (model) {
    case LossModel::none:
        std::snprintf(buf, sizeof buf, "no loss");
        break;
    case LossModel::uniform:
        std::snprintf(buf, sizeof buf, "uniform loss %.2f%%", loss * 100);
        break;
    case LossModel::gilbert:
        std::snprintf(buf, sizeof buf,
                      "Gilbert-Elliott bursts (p %.4g, r %.4g, bad-state loss %.3g, good-state "
                      "loss %.3g; mean loss %.2f%%, mean burst %.1f datagrams)",
                      ge_p, ge_r, ge_bad_loss, ge_good_loss, MeanLoss() * 100,
                      ge_r > 0 ? 1.0 / ge_r : 0.0);
        break;
    case LossModel::periodic:
        std::snprintf(buf, sizeof buf, "one datagram lost in every %d", period);
        break;
    }
    // Copied out here because buf is reused for the suffixes below.
    std::string text = buf;
    if (!fitted_from.empty()) {
        text += ", fitted to " + fitted_from;
    }
    if (reorder > 0) {
        text += ", reordering depth " + std::to_string(reorder);
    }
    if (duplicate > 0) {
        std::snprintf(buf, sizeof buf, ", duplicates %.2f%%", duplicate * 100);
        text += buf;
    }
    if (corrupt > 0) {
        std::snprintf(buf, sizeof buf, ", payload corruption %.2f%%", corrupt * 100);
        text += buf;
    }
    return text;
}

// Meant for parameters as given: WithMeanLoss may itself set ge_r to 0, so its result need not
// pass.
std::string GilbertError(const ChannelConfig& config) {
    if (config.ge_r == 0) {
        return "--ge-r 0 would keep the channel in its bad state for ever; give a chance above 0";
    }
    if (config.ge_bad_loss < config.ge_good_loss) {
        return "--ge-bad-loss is below --ge-good-loss: the bad state must lose at least as much "
               "as the good one";
    }
    return {};
}

ChannelConfig WithMeanLoss(ChannelConfig config, double loss) {
    switch (config.model) {
    case LossModel::none:
    case LossModel::uniform:
        config.model = loss > 0 ? LossModel::uniform : LossModel::none;
        config.loss = loss;
        break;
    case LossModel::gilbert: {
        // Keep the burst shape (r and the per-state losses); move how often bursts start.
        const double span = config.ge_bad_loss - config.ge_good_loss;
        // The mean cannot go below the good state's loss, and a span of 0 would divide by zero
        // below.
        if (loss <= config.ge_good_loss || span <= 0) {
            config.ge_p = 0;
        } else if (loss >= config.ge_bad_loss) {
            config.ge_p = 1;
            config.ge_r = 0;
        } else {
            // Solves p / (p + r) = bad for p. With r 0.25 and bad 0.2, p is 0.0625, and 0.0625 /
            // 0.3125 is 0.2 again.
            const double bad = (loss - config.ge_good_loss) / span;
            config.ge_p = config.ge_r * bad / (1.0 - bad);
            // A probability stops at 1, so the bursts must lengthen instead: r 0.25 and bad 0.9
            // would need p 2.25, so p becomes 1 and r 0.111.
            if (config.ge_p > 1) {
                config.ge_p = 1;
                config.ge_r = (1.0 - bad) / bad;
            }
        }
        break;
    }
    case LossModel::periodic:
        // Rounded to a whole period, so the result is approximate: 0.03 gives 33, or 3.03%.
        config.period = loss > 0 ? std::max(1, static_cast<int>(1.0 / loss + 0.5)) : 0;
        break;
    }
    return config;
}

// Separate generators keep the loss pattern of a seed unchanged when reordering, duplicates or
// corruption are altered.
Channel::Channel(const ChannelConfig& config)
    : config_(config), loss_(config, DeriveSeed(config.seed, 1), DeriveSeed(config.seed, 2)),
      reorder_rng_(DeriveSeed(config.seed, 3)), dup_rng_(DeriveSeed(config.seed, 4)),
      corrupt_rng_(DeriveSeed(config.seed, 5)) {}

void Channel::Damage(std::vector<std::uint8_t>& bytes) {
    // Only payload bytes: headers are left alone, so the damage is what an undetected bit error
    // in the data looks like, not a different stream.
    PacketSpan spans[kMaxDatagramPackets];
    const std::size_t packets = FindPackets(bytes, config_.datagram_tail, spans);
    // Must come before the draw, as packets - 1 would wrap around at 0; the same holds for len
    // below.
    if (packets == 0) {
        return;
    }
    const PacketSpan& which = spans[corrupt_rng_.UpTo(packets - 1)];
    if (which.len == 0) {
        return;
    }
    const std::size_t at = which.at + kFecHeader + corrupt_rng_.UpTo(which.len - 1);
    // The mask is 1 to 255, never 0, so the byte is sure to change.
    bytes[at] ^= static_cast<std::uint8_t>(1 + corrupt_rng_.UpTo(254));
}

void Channel::Hold(std::span<const std::uint8_t> datagram, std::uint64_t seq) {
    Held h;
    // At slot 10 a depth of 3 gives a release from 10 to 13; depth 0 leaves in the same Send.
    h.release = slot_ + reorder_rng_.UpTo(static_cast<std::uint64_t>(std::max(0, config_.reorder)));
    // Equal release slots come out in random order, so a depth of 1 already swaps neighbours.
    h.order = config_.reorder > 0 ? reorder_rng_.Next() : order_++;
    h.delivery.seq = seq;
    h.delivery.bytes.assign(datagram.begin(), datagram.end());
    if (corrupt_rng_.Chance(config_.corrupt)) {
        Damage(h.delivery.bytes);
        h.delivery.corrupted = true;
        ++stats_.corrupted;
    }
    held_.push(std::move(h));
}

void Channel::Release(std::uint64_t upto, const Sink& out) {
    while (!held_.empty() && held_.top().release <= upto) {
        // h refers into the heap, so pop comes after the sink, and the sink must not call Send or
        // Drain on this channel.
        const Held& h = held_.top();
        // A duplicate of the highest datagram is not reordered: for 0, 2, 1, 2 only the 1 counts.
        if (any_out_ && h.delivery.seq < highest_out_) {
            ++stats_.reordered;
        }
        if (!any_out_ || h.delivery.seq > highest_out_) {
            highest_out_ = h.delivery.seq;
        }
        any_out_ = true;
        ++stats_.delivered;
        out(h.delivery);
        held_.pop();
    }
}

void Channel::Send(std::span<const std::uint8_t> datagram, const Sink& out) {
    const std::uint64_t seq = stats_.offered++;
    if (loss_.Lose()) {
        ++stats_.lost;
    } else {
        Hold(datagram, seq);
        if (dup_rng_.Chance(config_.duplicate)) {
            ++stats_.duplicated;
            Hold(datagram, seq);
        }
    }
    // Runs after a loss too, since earlier datagrams may be due in this slot.
    Release(slot_, out);
    ++slot_;
}

void Channel::Drain(const Sink& out) {
    Release(UINT64_MAX, out);
}

} // namespace wyv
