// Which datagrams a loss model takes, one decision per datagram in the order sent: what the
// simulated channel loses and what the proxies' --drop throws away.
#pragma once

#include "rng.h"

#include <cstdint>

namespace wyv {

enum class LossModel { none, uniform, gilbert, periodic };

struct ChannelConfig;

class LossProcess {
public:
    // The chances come from `config` (its model and that model's parameters); whether a datagram
    // is lost is drawn from loss_seed, the Gilbert-Elliott state's changes from state_seed, so
    // that the uniform model's pattern for a seed does not depend on the state's draws.
    LossProcess(const ChannelConfig& config, std::uint64_t loss_seed, std::uint64_t state_seed);
    bool Lose();

private:
    LossModel model_;
    double loss_;
    double ge_p_, ge_r_, ge_bad_loss_, ge_good_loss_;
    int period_;
    Rng loss_rng_;
    Rng state_rng_;
    bool bad_state_ = false;
    std::uint64_t slot_ = 0;
};

} // namespace wyv
