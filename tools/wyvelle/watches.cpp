/*
 * Turns running totals of refused datagrams into occasional warnings. The caller polls Update with
 * the current time and totals; a change since the last call counts as happening now. Both watches
 * leave the spacing of repeated warnings to Repeat, and clearing warned_ makes the next trouble
 * start afresh.
 */
#include "watches.h"

namespace wyv {
namespace {

// Said when it starts, then again every kWarnAgainAfter.
Warning Repeat(std::optional<std::chrono::steady_clock::time_point>& warned,
               std::chrono::steady_clock::time_point now) {
    if (!warned) {
        warned = now;
        return Warning::started;
    }
    if (now - *warned >= kWarnAgainAfter) {
        warned = now;
        return Warning::lasting;
    }
    return Warning::none;
}

} // namespace

Warning AuthenticityWatch::Update(Clock::time_point now, std::uint64_t datagrams,
                                  std::uint64_t refused) {
    // Both totals must come from the same moment, with refused no larger than datagrams, or the
    // unsigned difference wraps.
    const std::uint64_t passed = datagrams - refused;
    if (passed != passed_) {
        passed_ = passed;
        refused_ = refused;
        refused_at_pass_ = refused;
        first_refused_.reset();
        const bool said = warned_.has_value();
        warned_.reset();
        return said ? Warning::ended : Warning::none;
    }
    if (refused != refused_) {
        refused_ = refused;
        last_refused_ = now;
        if (!first_refused_) {
            first_refused_ = now;
        }
    }
    if (!first_refused_) {
        return Warning::none;
    }
    // Refusals that stopped coming are no refused link, only past traffic.
    if (now - last_refused_ >= kRefusedLinkAfter) {
        first_refused_.reset();
        refused_at_pass_ = refused_;
        warned_.reset();
        return Warning::none;
    }
    return now - *first_refused_ >= kRefusedLinkAfter ? Repeat(warned_, now) : Warning::none;
}

AuthenticityWatch::Clock::duration AuthenticityWatch::RefusedFor(Clock::time_point now) const {
    return first_refused_ ? now - *first_refused_ : Clock::duration::zero();
}

Warning RefusalWatch::Update(Clock::time_point now, std::uint64_t refused) {
    if (refused != refused_) {
        refused_ = refused;
        last_refused_ = now;
        // Unlike AuthenticityWatch, this warns at the very first refusal.
        return Repeat(warned_, now);
    }
    if (warned_ && now - last_refused_ >= kRefusedLinkAfter) {
        warned_.reset();
        return Warning::ended;
    }
    return Warning::none;
}

} // namespace wyv
