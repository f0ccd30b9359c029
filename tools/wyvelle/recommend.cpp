/*
 * Chooses one code from a sweep's outcomes in two passes, the first fixing the lowest overhead
 * that meets the target and the second ranking the codes close to it, and puts the choice into
 * words.
 */
#include "recommend.h"

#include "format.h"

#include <algorithm>
#include <tuple>

namespace wyv {

Recommendation Recommend(const std::vector<CodeOutcome>& codes, double loss_without_fec,
                         double target) {
    if (loss_without_fec <= target) {
        return {Recommendation::Kind::no_fec_needed};
    }
    double cheapest = -1;
    for (const CodeOutcome& c : codes) {
        if (c.residual_loss <= target && (cheapest < 0 || c.overhead < cheapest)) {
            cheapest = c.overhead;
        }
    }
    // The limit is fixed before ranking because closeness does not carry over: 0.250 ties with
    // 0.254 and 0.254 with 0.258, but 0.250 not with 0.258. Comparing pairs with a tolerance would
    // make the result depend on the order of the codes.
    const CodeOutcome* best = nullptr;
    for (const CodeOutcome& c : codes) {
        if (c.residual_loss > target || c.overhead > cheapest + kOverheadTie) {
            continue;
        }
        const int fill = c.k * c.depth, best_fill = best ? best->k * best->depth : 0;
        if (!best || std::tie(c.residual_loss, fill, c.depth, c.overhead) <
                         std::tie(best->residual_loss, best_fill, best->depth, best->overhead)) {
            best = &c;
        }
    }
    // Reached when the list is empty or no code met the target; the default result says
    // none_meets.
    if (!best) {
        return {};
    }
    return {Recommendation::Kind::code, best->k, best->m, best->depth};
}

std::string RecommendationText(const Recommendation& r) {
    switch (r.kind) {
    case Recommendation::Kind::no_fec_needed:
        return "no FEC needed";
    case Recommendation::Kind::code:
        return CodeText(r.k, r.m);
    case Recommendation::Kind::none_meets:
        break;
    }
    return "none";
}

} // namespace wyv
