// A small SVG line plot: linear x, logarithmic y, one polyline per curve.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace wyv {

struct PlotCurve {
    std::string label;
    std::vector<std::pair<double, double>> points; // (x, y); y of 0 is drawn on the floor
    bool dashed = false;
};

struct PlotSpec {
    std::string title;
    std::string x_label;
    std::string y_label;
    double y_floor = 1e-4; // lowest decade shown; also where zeros are drawn
    double y_top = 1.0;
};

std::string XmlEscape(const std::string& text);
// x and y are fractions, labelled as percentages.
std::string RenderPlot(const PlotSpec& plot, const std::vector<PlotCurve>& curves);

} // namespace wyv
