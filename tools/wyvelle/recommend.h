// Which k:m a sweep recommends at one channel loss, from what each code did there.
#pragma once

#include <string>
#include <vector>

namespace wyv {

struct CodeOutcome {
    int k = 0;
    int m = 0;
    double overhead = 0;      // wire bytes / frame bytes - 1
    double residual_loss = 0; // frames lost after FEC / frames sent
};

struct Recommendation {
    enum class Kind { none_meets, no_fec_needed, code };
    Kind kind = Kind::none_meets;
    int k = 0;
    int m = 0;
};

// Padding moves a code's overhead a little from run to run: overheads this close count as equal.
inline constexpr double kOverheadTie = 0.005;

// No FEC when the stream keeps within the target without it. Otherwise the cheapest code that
// keeps within it: the least overhead (to within kOverheadTie), then the lower residual loss, then
// the shorter block, which waits less for repairs.
Recommendation Recommend(const std::vector<CodeOutcome>& codes, double loss_without_fec,
                         double target);

// "8:2", "no FEC needed", or "none" when no code keeps within the target.
std::string RecommendationText(const Recommendation& r);

} // namespace wyv
