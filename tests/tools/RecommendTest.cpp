// The sweep's recommendation at one loss: no FEC where the stream needs none, else the cheapest
// code within the target, ties going to the lower residual loss.
#include "recommend.h"

#include <gtest/gtest.h>

namespace {

using wyv::CodeOutcome;
using wyv::Recommend;
using wyv::RecommendationText;

TEST(SweepRecommendation, CheapestWithinTheTargetTiesByResidualLoss) {
    struct Case {
        const char* name;
        // Each outcome is k, m, the cost and the residual loss: {8, 2, 0.27, 0.005} is 8:2 at a
        // cost of 0.27 with 0.5% loss left.
        std::vector<CodeOutcome> codes;
        // At 0.008 the loss is already within the target of 0.01, so no code is chosen.
        double without_fec;
        const char* expected;
    };
    const double target = 0.01;
    // Costs of 0.270, 0.272 and 0.268 count as a tie, so 8:2 wins with the lowest residual loss,
    // 0.001, although 16:4 is cheaper. 0.25 against 0.30 is no tie: 16:4 wins although 8:2 leaves
    // no loss.
    const std::vector<Case> cases = {
        {"no loss needs no FEC", {{4, 1, 0.30, 0}, {8, 2, 0.27, 0}}, 0, "no FEC needed"},
        {"loss within the target needs no FEC", {{4, 1, 0.30, 0}}, 0.008, "no FEC needed"},
        {"cheapest that meets the target",
         {{4, 1, 0.30, 0.02}, {8, 2, 0.27, 0.005}, {8, 4, 0.52, 0}},
         0.2,
         "8:2"},
        {"a tie goes to the lower residual loss",
         {{4, 1, 0.270, 0.009}, {8, 2, 0.272, 0.001}, {16, 4, 0.268, 0.004}},
         0.2,
         "8:2"},
        {"equal loss in a tie goes to the shorter block",
         {{16, 4, 0.268, 0.002}, {8, 2, 0.272, 0.002}},
         0.2,
         "8:2"},
        {"outside the tie the cheaper code wins",
         {{8, 2, 0.30, 0}, {16, 4, 0.25, 0.009}},
         0.2,
         "16:4"},
        {"none meets the target", {{4, 1, 0.30, 0.05}, {8, 2, 0.27, 0.02}}, 0.3, "none"},
        {"exactly the target counts", {{8, 2, 0.27, 0.01}}, 0.3, "8:2"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(RecommendationText(Recommend(c.codes, c.without_fec, target)), c.expected)
            << c.name;
    }
}

} // namespace
