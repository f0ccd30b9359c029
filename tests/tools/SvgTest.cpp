// The plot's axes: round tick values on a linear axis, and the target line where it belongs.
#include "svg.h"

#include <gtest/gtest.h>

namespace {

using wyv::LinearTicks;

TEST(SvgAxis, LinearTicksAreRoundStepsThatReachTheMaximum) {
    struct Case {
        double max;
        std::vector<double> ticks;
    };
    const std::vector<Case> cases = {
        {0.3, {0, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3}},
        {0.287, {0, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3}},
        {0.2, {0, 0.05, 0.1, 0.15, 0.2}},
        {1, {0, 0.2, 0.4, 0.6, 0.8, 1}},
        {0.04, {0, 0.01, 0.02, 0.03, 0.04}},
        {0.013, {0, 0.005, 0.01, 0.015}},
        {0, {0, 1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max);
        const std::vector<double> got = LinearTicks(c.max);
        ASSERT_EQ(got.size(), c.ticks.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_NEAR(got[i], c.ticks[i], 1e-12);
        }
    }
}

TEST(SvgPlot, TargetLineSitsAtItsValue) {
    wyv::PlotSpec plot;
    plot.y_floor = 1e-4;
    plot.y_top = 1;
    plot.target_y = 0.01;
    plot.target_label = "target 1%";
    wyv::PlotCurve curve;
    curve.label = "k:m 8:2";
    curve.points = {{0, 0.001}, {0.1, 0.1}};
    const std::string svg = wyv::RenderPlot(plot, {curve});
    const auto at = svg.find("<g class=\"target\">");
    ASSERT_NE(at, std::string::npos) << svg;
    EXPECT_NE(svg.find("target 1%", at), std::string::npos);
    // 1% is two of the four decades down from the top: halfway down the plot area (50..420).
    EXPECT_NE(svg.find("y1=\"235.0\"", at), std::string::npos) << svg.substr(at, 200);

    plot.target_y = -1;
    EXPECT_EQ(wyv::RenderPlot(plot, {curve}).find("class=\"target\""), std::string::npos);
}

} // namespace
