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
    int depth = 1;            // blocks each spread over: k * depth packets fill together
};

struct Recommendation {
    enum class Kind { none_meets, no_fec_needed, code };
    Kind kind = Kind::none_meets;
    int k = 0;
    int m = 0;
    int depth = 1;
};

// Padding moves a code's overhead a little from run to run: overheads this close count as equal.
inline constexpr double kOverheadTie = 0.005;

// No FEC when the stream keeps within the target without it. Otherwise the cheapest code that
// keeps within it: the least overhead (to within kOverheadTie), then the lower residual loss, then
// the fewer packets that fill together (k * depth), which wait less for repairs, then the lower
// depth.
Recommendation Recommend(const std::vector<CodeOutcome>& codes, double loss_without_fec,
                         double target);

// "8:2", "no FEC needed", or "none" when no code keeps within the target.
std::string RecommendationText(const Recommendation& r);

} // namespace wyv
