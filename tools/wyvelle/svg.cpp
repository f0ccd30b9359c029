#include "svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace wyv {

// Each input character is looked at once, so the '&' of an inserted entity is not escaped again.
// Single quotes stay as they are, so an attribute holding the result must be delimited by double
// quotes.
std::string XmlEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

namespace {

// Takes a fraction: 0.1234 gives "12.3%". Below one percent the value is not rounded to a decimal,
// because 0.0004 would then read "0%" instead of "0.04%".
std::string Percent(double fraction) {
    char buf[32];
    const double pct = fraction * 100;
    if (pct >= 1 || pct == 0) {
        std::snprintf(buf, sizeof buf, "%g%%", std::round(pct * 10) / 10);
    } else {
        std::snprintf(buf, sizeof buf, "%g%%", pct);
    }
    return buf;
}

// One decimal below 10 and none from there on: 2.34 gives "2.3 ms", 23.4 gives "23 ms".
std::string Milliseconds(double ms) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g ms", ms < 10 ? std::round(ms * 10) / 10 : std::round(ms));
    return buf;
}

std::string Tick(AxisUnit unit, double v) {
    return unit == AxisUnit::milliseconds ? Milliseconds(v) : Percent(v);
}

// Tick values of a logarithmic axis from 10^lo to 10^hi: the decades, and 2 and 5 times each when
// the axis spans so few decades that they alone would leave it nearly bare.
std::vector<double> LogTicks(double lo, double hi) {
    std::vector<double> ticks;
    // lo and hi are exponents, so a difference of 2 means a factor of 100 between the axis ends.
    const bool narrow = hi - lo <= 2;
    // Rounding inwards keeps ticks on the axis when an end is not a whole decade: lo = -3.5 starts
    // at 10^-3.
    for (int d = static_cast<int>(std::ceil(lo)); d <= static_cast<int>(std::floor(hi)); ++d) {
        const double decade = std::pow(10.0, d);
        ticks.push_back(decade);
        // The last decade gets no 2 and 5, which would lie past the end of the axis. From -2 to 0
        // the ticks are 0.01, 0.02, 0.05, 0.1, 0.2, 0.5 and 1.
        if (narrow && d < static_cast<int>(std::floor(hi))) {
            ticks.push_back(2 * decade);
            ticks.push_back(5 * decade);
        }
    }
    return ticks;
}

const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e",
                          "#8c564b", "#e377c2", "#17becf", "#bcbd22", "#7f7f7f"};

} // namespace

namespace {

// A maximum this little past a round step ends the axis at that step: a measured 30.07% loss is
// drawn on an axis to 30%, not to 40%.
constexpr double kAxisSlack = 0.02;

} // namespace

std::vector<double> LinearTicks(double max) {
    if (!(max > 0)) {
        return {0, 1};
    }
    const double reach = max * (1 - kAxisSlack);
    const double decade = std::pow(10.0, std::floor(std::log10(max / 6)));
    double step = decade;
    for (double f : {1.0, 2.0, 5.0, 10.0}) {
        step = f * decade;
        if (step * 6 >= reach) {
            break;
        }
    }
    std::vector<double> ticks;
    for (int i = 0;; ++i) {
        ticks.push_back(step * i);
        if (step * i >= reach) {
            return ticks;
        }
    }
}

namespace {

// The page, and the plot area's margins on it; the legend goes into the right one.
constexpr double kWidth = 800, kHeight = 480;
constexpr double kLeft = 80, kRight = 230, kTop = 50, kBottom = 60;
constexpr double kPlotWidth = kWidth - kLeft - kRight;
constexpr double kPlotHeight = kHeight - kTop - kBottom;

// Both axes' scales: where a value lands on the page.
class PlotArea {
public:
    PlotArea(const PlotSpec& plot, const std::vector<PlotCurve>& curves);
    // Page coordinates for a data value. SVG's y grows downwards, so Y gives smaller results for
    // larger values.
    double X(double x) const;
    double Y(double y) const;
    // Where the grid lines and tick labels go: on x round steps or the decades, on y the
    // decades.
    const std::vector<double>& x_ticks() const { return x_ticks_; }
    const std::vector<double>& y_ticks() const { return y_ticks_; }

private:
    bool x_log_;
    double x_lo_ = 0, x_hi_ = 1; // decades of a logarithmic x axis
    double x_top_ = 1;           // end of a linear x axis
    // Smallest y shown, as a plain value, then the exponents of both ends of the y axis. y_floor_
    // must be above 0 and y_hi_ must differ from y_lo_, because Y divides by their distance.
    double y_floor_, y_lo_, y_hi_;
    std::vector<double> x_ticks_, y_ticks_;
};

PlotArea::PlotArea(const PlotSpec& plot, const std::vector<PlotCurve>& curves)
    : x_log_(plot.x_log), y_floor_(plot.y_floor), y_lo_(std::log10(plot.y_floor)),
      y_hi_(std::log10(plot.y_top)) {
    double x_max = 0;
    double x_min = 0; // smallest positive x
    auto take = [&](double x) {
        x_max = std::max(x_max, x);
        if (x > 0 && (x_min == 0 || x < x_min)) {
            x_min = x;
        }
    };
    for (const auto& c : curves) {
        for (const auto& p : c.points) {
            take(p.first);
        }
    }
    for (const PlotMark& m : plot.marks) {
        take(m.x);
    }
    if (x_max <= 0) {
        x_max = 1;
    }
    // A logarithmic x axis covers whole decades, so its grid lines fall on round values.
    if (x_log_) {
        x_lo_ = std::floor(std::log10(x_min > 0 ? x_min : x_max));
        x_hi_ = std::max(x_lo_ + 1, std::ceil(std::log10(x_max)));
        x_ticks_ = LogTicks(x_lo_, x_hi_);
    } else {
        x_ticks_ = LinearTicks(x_max);
        x_top_ = std::max(x_ticks_.back(), x_max);
    }
    y_ticks_ = LogTicks(y_lo_, y_hi_);
}

double PlotArea::X(double x) const {
    if (!x_log_) {
        return kLeft + kPlotWidth * x / x_top_;
    }
    // An x below the first decade, zero included, is drawn on the left edge.
    const double v = std::log10(std::max(x, std::pow(10.0, x_lo_)));
    return kLeft + kPlotWidth * (v - x_lo_) / (x_hi_ - x_lo_);
}

// Clamped at both ends, so no point leaves the plot area. With a floor of 1e-4 and a top of 1, y =
// 0.01 lies halfway down: 50 + 370 * 2 / 4 = 235.
double PlotArea::Y(double y) const {
    const double v = std::log10(std::max(y, y_floor_));
    return kTop + kPlotHeight * (y_hi_ - std::min(v, y_hi_)) / (y_hi_ - y_lo_);
}

// Leaves the svg element open; RenderPlot closes it after the last drawing. The white rectangle
// must come first, or it would cover what was drawn before it.
void DrawHeading(std::ostringstream& o, const PlotSpec& plot) {
    o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kWidth << "\" height=\"" << kHeight
      << "\" viewBox=\"0 0 " << kWidth << ' ' << kHeight
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n"
      << "<title>" << XmlEscape(plot.title) << "</title>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << kWidth / 2 << "\" y=\"24\" text-anchor=\"middle\" font-size=\"15\">"
      << XmlEscape(plot.title) << "</text>\n";
}

void DrawGrid(std::ostringstream& o, const PlotArea& area) {
    o << "<g class=\"grid\" stroke=\"#dddddd\">\n";
    for (double v : area.y_ticks()) {
        const double y = area.Y(v);
        o << "<line x1=\"" << kLeft << "\" y1=\"" << y << "\" x2=\"" << kLeft + kPlotWidth
          << "\" y2=\"" << y << "\"/>\n";
    }
    for (double v : area.x_ticks()) {
        const double x = area.X(v);
        o << "<line x1=\"" << x << "\" y1=\"" << kTop << "\" x2=\"" << x << "\" y2=\""
          << kTop + kPlotHeight << "\"/>\n";
    }
    o << "</g>\n";
    o << "<g class=\"axes\" stroke=\"black\" fill=\"none\">\n"
      << "<rect x=\"" << kLeft << "\" y=\"" << kTop << "\" width=\"" << kPlotWidth << "\" height=\""
      << kPlotHeight << "\"/>\n</g>\n";
}

void DrawTicks(std::ostringstream& o, const PlotSpec& plot, const PlotArea& area) {
    o << "<g class=\"ticks\">\n";
    const std::vector<double>& y_ticks = area.y_ticks();
    for (std::size_t i = 0; i < y_ticks.size(); ++i) {
        const double v = y_ticks[i];
        // The lowest label gets a "less than or equal" sign, since Y draws smaller values and
        // zeros on the floor too. The 4 units added to y move the text's baseline down to centre
        // it on its grid line.
        o << "<text x=\"" << kLeft - 6 << "\" y=\"" << area.Y(v) + 4 << "\" text-anchor=\"end\">"
          << XmlEscape(i == 0 ? "\u2264" + Percent(v) : Percent(v)) << "</text>\n";
    }
    for (double v : area.x_ticks()) {
        o << "<text x=\"" << area.X(v) << "\" y=\"" << kTop + kPlotHeight + 18
          << "\" text-anchor=\"middle\">" << XmlEscape(Tick(plot.x_unit, v)) << "</text>\n";
    }
    o << "</g>\n";
    o << "<text x=\"" << kLeft + kPlotWidth / 2 << "\" y=\"" << kHeight - 16
      << "\" text-anchor=\"middle\">" << XmlEscape(plot.x_label) << "</text>\n"
      << "<text transform=\"translate(20 " << kTop + kPlotHeight / 2 << ") rotate(-90)\" "
      << "text-anchor=\"middle\">" << XmlEscape(plot.y_label) << "</text>\n";
}

// The target line and its label, across the plot area.
void DrawTarget(std::ostringstream& o, const PlotSpec& plot, const PlotArea& area) {
    const double y = area.Y(plot.target_y), right = kLeft + kPlotWidth;
    o << "<g class=\"target\">\n<line x1=\"" << kLeft << "\" y1=\"" << y << "\" x2=\"" << right
      << "\" y2=\"" << y << "\" stroke=\"#888888\" stroke-width=\"1\" stroke-dasharray=\"2 3\"/>\n"
      << "<text x=\"" << right - 4 << "\" y=\"" << y - 4
      << "\" text-anchor=\"end\" font-size=\"10\" fill=\"#555555\">" << XmlEscape(plot.target_label)
      << "</text>\n</g>\n";
}

// A point's label where it lands on the page, before it is placed clear of the others.
struct PointLabel {
    double x = 0, y = 0; // the point
    std::string text;
    const char* colour = "";
};

// A label's box on the page: 10-pixel text at about 5.5 pixels a character, up and to the right
// of its point.
struct LabelBox {
    double left, top, right, bottom;
    bool Overlaps(const LabelBox& o) const {
        return left < o.right && o.left < right && top < o.bottom && o.top < bottom;
    }
};

constexpr double kLabelLine = 11; // pixels from one line of labels to the next
constexpr int kLabelTries = 12;   // lines a label may move down to find a free place

LabelBox BoxAt(const PointLabel& l, double dy) {
    const double left = l.x + 5, bottom = l.y - 5 + dy + 2;
    return {left, bottom - kLabelLine, left + 5.5 * static_cast<double>(l.text.size()), bottom};
}

// The labels of every curve, each once: one that another curve already put on the same point is
// left out, and one that would cover another moves down a line until it covers none.
void DrawPointLabels(std::ostringstream& o, const std::vector<PointLabel>& labels) {
    std::vector<const PointLabel*> drawn;
    std::vector<LabelBox> boxes;
    for (const PointLabel& l : labels) {
        const bool repeated = std::any_of(drawn.begin(), drawn.end(), [&](const PointLabel* d) {
            return d->text == l.text && std::fabs(d->x - l.x) < 0.5 && std::fabs(d->y - l.y) < 0.5;
        });
        if (l.text.empty() || repeated) {
            continue;
        }
        double dy = 0;
        for (int tries = 0; tries < kLabelTries; ++tries, dy += kLabelLine) {
            const LabelBox box = BoxAt(l, dy);
            if (std::none_of(boxes.begin(), boxes.end(),
                             [&](const LabelBox& b) { return b.Overlaps(box); })) {
                break;
            }
        }
        boxes.push_back(BoxAt(l, dy));
        drawn.push_back(&l);
        o << "<text class=\"point-label\" x=\"" << l.x + 5 << "\" y=\"" << l.y - 5 + dy
          << "\" font-size=\"10\" fill=\"" << l.colour << "\">" << XmlEscape(l.text) << "</text>\n";
    }
}

// Curve `index`: its line, its points (hollow where y is 0), its legend entry; its point labels
// are added to `labels`, which are drawn once every curve is.
void DrawCurve(std::ostringstream& o, const PlotCurve& c, std::size_t index, const PlotArea& area,
               std::vector<PointLabel>& labels) {
    const char* colour =
        c.dashed ? "#555555" : kColours[index % (sizeof kColours / sizeof *kColours)];
    const char* dashes = c.dashed ? " stroke-dasharray=\"6 4\"" : "";
    o << "<polyline class=\"" << (c.dashed ? "baseline" : "curve") << "\" data-label=\""
      << XmlEscape(c.label) << "\" fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\""
      << dashes << " points=\"";
    for (std::size_t j = 0; j < c.points.size(); ++j) {
        o << (j ? " " : "") << area.X(c.points[j].first) << ',' << area.Y(c.points[j].second);
    }
    o << "\"/>\n";
    for (const auto& p : c.points) {
        o << "<circle cx=\"" << area.X(p.first) << "\" cy=\"" << area.Y(p.second)
          << "\" r=\"3\" fill=\"" << (p.second > 0 ? colour : "white") << "\" stroke=\"" << colour
          << "\"/>\n";
    }
    for (std::size_t j = 0; j < c.points.size() && j < c.point_labels.size(); ++j) {
        labels.push_back(
            {area.X(c.points[j].first), area.Y(c.points[j].second), c.point_labels[j], colour});
    }
    const double lx = kLeft + kPlotWidth, ly = kTop + 10 + 20 * static_cast<double>(index);
    o << "<line x1=\"" << lx + 15 << "\" y1=\"" << ly << "\" x2=\"" << lx + 45 << "\" y2=\"" << ly
      << "\" stroke=\"" << colour << "\" stroke-width=\"2\"" << dashes << "/>\n"
      << "<text x=\"" << lx + 52 << "\" y=\"" << ly + 4 << "\">" << XmlEscape(c.label)
      << "</text>\n";
}

// The marks, in a group of their own, their labels placed with the curves' point labels.
void DrawMarks(std::ostringstream& o, const PlotSpec& plot, const PlotArea& area,
               std::vector<PointLabel>& labels) {
    o << "<g class=\"marks\" fill=\"none\" stroke=\"black\" stroke-width=\"1.5\">\n";
    for (const PlotMark& m : plot.marks) {
        const double x = area.X(m.x), y = area.Y(m.y);
        if (m.boxed) {
            o << "<rect class=\"mark\" x=\"" << x - 6 << "\" y=\"" << y - 6
              << "\" width=\"12\" height=\"12\"/>\n";
        } else {
            o << "<circle class=\"mark\" cx=\"" << x << "\" cy=\"" << y << "\" r=\"7\"/>\n";
        }
        labels.push_back({x, y, m.label, "black"});
    }
    o << "</g>\n";
}

} // namespace

std::string RenderPlot(const PlotSpec& plot, const std::vector<PlotCurve>& curves) {
    const PlotArea area(plot, curves);
    std::ostringstream o;
    o.setf(std::ios::fixed);
    o.precision(1);
    DrawHeading(o, plot);
    DrawGrid(o, area);
    DrawTicks(o, plot, area);
    if (plot.target_y >= 0) {
        DrawTarget(o, plot, area);
    }
    std::vector<PointLabel> labels;
    for (std::size_t i = 0; i < curves.size(); ++i) {
        DrawCurve(o, curves[i], i, area, labels);
    }
    if (!plot.marks.empty()) {
        DrawMarks(o, plot, area, labels);
    }
    DrawPointLabels(o, labels);
    if (!plot.note.empty()) {
        o << "<text x=\"" << kLeft + kPlotWidth + 15 << "\" y=\"" << kTop + kPlotHeight - 4
          << "\" font-size=\"10\">" << XmlEscape(plot.note) << "</text>\n";
    }
    if (!plot.marks.empty()) {
        // Its lines above the note, the last one lowest.
        std::vector<std::string> lines;
        std::istringstream in(plot.marks_note);
        for (std::string line; std::getline(in, line);) {
            lines.push_back(line);
        }
        double y = kTop + kPlotHeight - 4 - 14 * static_cast<double>(lines.size());
        for (const std::string& line : lines) {
            o << "<text x=\"" << kLeft + kPlotWidth + 15 << "\" y=\"" << y << "\" font-size=\"10\">"
              << XmlEscape(line) << "</text>\n";
            y += 14;
        }
    }
    o << "</svg>\n";
    return o.str();
}

} // namespace wyv
