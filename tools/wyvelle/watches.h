// Conditions a long-running command warns about as they happen, rather than leaving them to a
// counter in its statistics: a link whose every datagram the decoder's checks refuse (a wrong key
// looks like silence otherwise), and a peer whose port refuses what is sent to it. Each warns when
// the condition starts, again every kWarnAgainAfter while it lasts, and no more once it ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

namespace wyv {

// How long datagrams must have been refused, with none passing, before the link is called refused:
// long enough that a burst of stray traffic is not, short enough that a mismatched key shows
// within a status interval or two.
inline constexpr std::chrono::seconds kRefusedLinkAfter{2};
// A condition that lasts is said again this often.
inline constexpr std::chrono::seconds kWarnAgainAfter{60};

enum class Warning { none, started, lasting, ended };

// Datagrams keep arriving but none passes the decoder's checks (trailer, stream header).
class AuthenticityWatch {
public:
    using Clock = std::chrono::steady_clock;

    // From the totals so far: every datagram handed to the decoder, and those its checks refused.
    // `ended` means datagrams pass again after a warning.
    Warning Update(Clock::time_point now, std::uint64_t datagrams, std::uint64_t refused);
    // Datagrams refused since the last one that passed.
    std::uint64_t RefusedInARow() const { return refused_ - refused_at_pass_; }
    // How long nothing passed while datagrams were refused.
    Clock::duration RefusedFor(Clock::time_point now) const;

private:
    std::uint64_t passed_ = 0;
    std::uint64_t refused_ = 0;
    std::uint64_t refused_at_pass_ = 0;
    std::optional<Clock::time_point> first_refused_; // since the last datagram that passed
    Clock::time_point last_refused_{};
    std::optional<Clock::time_point> warned_;
};

// A peer's port refuses datagrams (ICMP port unreachable: nothing listens there).
class RefusalWatch {
public:
    using Clock = std::chrono::steady_clock;

    // From the total of refused datagrams so far; `ended` once none was refused for
    // kRefusedLinkAfter after a warning.
    Warning Update(Clock::time_point now, std::uint64_t refused);

private:
    std::uint64_t refused_ = 0;
    Clock::time_point last_refused_{};
    std::optional<Clock::time_point> warned_;
};

} // namespace wyv
