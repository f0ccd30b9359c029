/*
 * Decides datagram by datagram whether the configured model loses it; the slot count and the good
 * or bad state carry over between calls.
 */
#include "loss_process.h"

#include "channel.h"

namespace wyv {

LossProcess::LossProcess(const ChannelConfig& config, std::uint64_t loss_seed,
                         std::uint64_t state_seed)
    : model_(config.model), loss_(config.loss), ge_p_(config.ge_p), ge_r_(config.ge_r),
      ge_bad_loss_(config.ge_bad_loss), ge_good_loss_(config.ge_good_loss), period_(config.period),
      loss_rng_(loss_seed), state_rng_(state_seed) {}

bool LossProcess::Lose() {
    const std::uint64_t slot = slot_++;
    switch (model_) {
    case LossModel::none:
        return false;
    case LossModel::uniform:
        return loss_rng_.Chance(loss_);
    case LossModel::gilbert: {
        // The loss is drawn in the current state before that state may change, so a change first
        // affects the next datagram.
        const bool lost = loss_rng_.Chance(bad_state_ ? ge_bad_loss_ : ge_good_loss_);
        bad_state_ = bad_state_ ? !state_rng_.Chance(ge_r_) : state_rng_.Chance(ge_p_);
        return lost;
    }
    case LossModel::periodic:
        // Slots count from 0: period 4 loses slots 3 and 7. A period of 0 or less loses none.
        return period_ > 0 && (slot + 1) % static_cast<std::uint64_t>(period_) == 0;
    }
    return false;
}

} // namespace wyv
