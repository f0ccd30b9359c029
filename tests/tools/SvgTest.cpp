// The plot's axes: round tick values on a linear axis, and the target line where it belongs.
#include "svg.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <regex>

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
        // A measured loss a little past a sweep's last one does not add a step to the axis.
        {0.3007, {0, 0.05, 0.1, 0.15, 0.2, 0.25, 0.3}},
        {0.31, {0, 0.1, 0.2, 0.3, 0.4}},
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

struct DrawnLabel {
    double x, y;
    std::string text;
};

std::vector<DrawnLabel> PointLabels(const std::string& svg) {
    std::vector<DrawnLabel> out;
    const std::regex text(
        R"re(<text class="point-label" x="([0-9.]+)" y="([0-9.]+)"[^>]*>([^<]*)<)re");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), text); it != std::sregex_iterator();
         ++it) {
        out.push_back({std::stod((*it)[1]), std::stod((*it)[2]), (*it)[3]});
    }
    return out;
}

// Curves of a latency sweep meet where bounds never fire: the label they share is drawn once, and
// labels that would cover each other are moved apart.
TEST(SvgPlot, PointLabelsAreDrawnOnceAndClearOfEachOther) {
    wyv::PlotSpec plot;
    plot.x_log = true;
    plot.x_unit = wyv::AxisUnit::milliseconds;
    plot.y_floor = 0.1;
    plot.y_top = 1;
    std::vector<wyv::PlotCurve> curves;
    for (const char* code : {"4:1", "8:2", "16:4"}) {
        wyv::PlotCurve c;
        c.label = code;
        c.points = {{5, 0.4}, {33.3, 0.3}};
        c.point_labels = {"5 ms", "no bound, 50 ms"};
        curves.push_back(c);
    }
    // Another curve's point right beside the shared one, with a label of its own.
    wyv::PlotCurve near;
    near.label = "8:4";
    near.points = {{33.4, 0.301}};
    near.point_labels = {"20 ms"};
    curves.push_back(near);
    const std::vector<DrawnLabel> labels = PointLabels(wyv::RenderPlot(plot, curves));
    std::map<std::string, int> count;
    for (const DrawnLabel& l : labels) {
        ++count[l.text];
    }
    EXPECT_EQ(count["no bound, 50 ms"], 1);
    EXPECT_EQ(count["5 ms"], 1);
    EXPECT_EQ(count["20 ms"], 1);
    for (std::size_t i = 0; i < labels.size(); ++i) {
        for (std::size_t j = i + 1; j < labels.size(); ++j) {
            const bool apart_x =
                labels[i].x + 5.5 * static_cast<double>(labels[i].text.size()) <= labels[j].x ||
                labels[j].x + 5.5 * static_cast<double>(labels[j].text.size()) <= labels[i].x;
            const bool apart_y = std::fabs(labels[i].y - labels[j].y) >= 11;
            EXPECT_TRUE(apart_x || apart_y) << labels[i].text << " covers " << labels[j].text;
        }
    }
}

} // namespace
