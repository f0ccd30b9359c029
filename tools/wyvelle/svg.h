// A small SVG line plot: one polyline per curve, each axis linear or logarithmic.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace wyv {

struct PlotCurve {
    std::string label;
    std::vector<std::pair<double, double>> points; // (x, y); y of 0 is drawn on the floor
    bool dashed = false;
    // Empty, or one short text per point; the plot draws a text once where several curves put it
    // on one spot, and moves a label that would cover another.
    std::vector<std::string> point_labels;
};

// A point singled out on the plot, ringed (or boxed) and named beside it.
struct PlotMark {
    double x = 0, y = 0;
    std::string label;
    bool boxed = false;
};

// How an axis' tick values read: fractions as percentages, or milliseconds.
enum class AxisUnit { fraction, milliseconds };

struct PlotSpec {
    std::string title;
    std::string x_label;
    std::string y_label;
    AxisUnit x_unit = AxisUnit::fraction;
    // A logarithmic x axis spans the decades around the data; a linear one runs from 0 to the
    // largest x, or to the round step just past it.
    bool x_log = false;
    double y_floor = 1e-4; // lowest decade shown; also where zeros are drawn
    double y_top = 1.0;
    std::string note; // a line of small print under the legend
    // A dashed horizontal line at this y, named by target_label; none when negative.
    double target_y = -1;
    std::string target_label;
    // Drawn over the curves, with lines under the legend ('\n' apart) that say what rings and
    // boxes mean.
    std::vector<PlotMark> marks;
    std::string marks_note;
};

std::string XmlEscape(const std::string& text);
// Tick values of a linear axis from 0 that reaches `max`: steps of 1, 2 or 5 times a power of ten,
// at most seven ticks.
std::vector<double> LinearTicks(double max);
// y is a fraction, labelled as a percentage, on a logarithmic axis.
std::string RenderPlot(const PlotSpec& plot, const std::vector<PlotCurve>& curves);

} // namespace wyv
