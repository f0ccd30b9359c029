#include "svg.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <sstream>

namespace wyv {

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
    const bool narrow = hi - lo <= 2;
    for (int d = static_cast<int>(std::ceil(lo)); d <= static_cast<int>(std::floor(hi)); ++d) {
        const double decade = std::pow(10.0, d);
        ticks.push_back(decade);
        if (narrow && d < static_cast<int>(std::floor(hi))) {
            ticks.push_back(2 * decade);
            ticks.push_back(5 * decade);
        }
    }
    return ticks;
}

// Draws the target line and its label across the plot area.
void DrawTarget(std::ostringstream& o, const PlotSpec& plot, double left, double right, double y) {
    o << "<g class=\"target\">\n<line x1=\"" << left << "\" y1=\"" << y << "\" x2=\"" << right
      << "\" y2=\"" << y << "\" stroke=\"#888888\" stroke-width=\"1\" stroke-dasharray=\"2 3\"/>\n"
      << "<text x=\"" << right - 4 << "\" y=\"" << y - 4
      << "\" text-anchor=\"end\" font-size=\"10\" "
      << "fill=\"#555555\">" << XmlEscape(plot.target_label) << "</text>\n</g>\n";
}

const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e",
                          "#8c564b", "#e377c2", "#17becf", "#bcbd22", "#7f7f7f"};

} // namespace

std::vector<double> LinearTicks(double max) {
    if (!(max > 0)) {
        return {0, 1};
    }
    const double decade = std::pow(10.0, std::floor(std::log10(max / 6)));
    double step = decade;
    for (double f : {1.0, 2.0, 5.0, 10.0}) {
        step = f * decade;
        if (step * 6 >= max) {
            break;
        }
    }
    std::vector<double> ticks;
    for (int i = 0;; ++i) {
        ticks.push_back(step * i);
        // A little slack, so that a maximum on a step is not pushed a step further by rounding.
        if (step * i >= max * (1 - 1e-9)) {
            return ticks;
        }
    }
}

std::string RenderPlot(const PlotSpec& plot, const std::vector<PlotCurve>& curves) {
    const double width = 760, height = 480;
    const double left = 80, right = 190, top = 50, bottom = 60;
    const double pw = width - left - right, ph = height - top - bottom;
    double x_max = 0;
    double x_min = 0; // smallest positive x
    for (const auto& c : curves) {
        for (const auto& p : c.points) {
            x_max = std::max(x_max, p.first);
            if (p.first > 0 && (x_min == 0 || p.first < x_min)) {
                x_min = p.first;
            }
        }
    }
    if (x_max <= 0) {
        x_max = 1;
    }
    // A logarithmic x axis covers whole decades, so its grid lines fall on round values.
    double x_lo = 0, x_hi = 1;
    if (plot.x_log) {
        x_lo = std::floor(std::log10(x_min > 0 ? x_min : x_max));
        x_hi = std::max(x_lo + 1, std::ceil(std::log10(x_max)));
    }
    const double lo = std::log10(plot.y_floor), hi = std::log10(plot.y_top);
    // Where the grid lines and tick labels go: on x round steps or the decades, on y the
    // decades.
    const std::vector<double> x_ticks = plot.x_log ? LogTicks(x_lo, x_hi) : LinearTicks(x_max);
    const double x_top = x_ticks.back();
    auto sx = [&](double x) {
        if (!plot.x_log) {
            return left + pw * x / x_top;
        }
        const double v = std::log10(std::max(x, std::pow(10.0, x_lo)));
        return left + pw * (v - x_lo) / (x_hi - x_lo);
    };
    auto sy = [&](double y) {
        const double v = std::log10(std::max(y, plot.y_floor));
        return top + ph * (hi - std::min(v, hi)) / (hi - lo);
    };
    const std::vector<double> y_ticks = LogTicks(lo, hi);

    std::ostringstream o;
    o.setf(std::ios::fixed);
    o.precision(1);
    o << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << width << "\" height=\"" << height
      << "\" viewBox=\"0 0 " << width << ' ' << height << "\" font-family=\"sans-serif\" "
      << "font-size=\"12\">\n"
      << "<title>" << XmlEscape(plot.title) << "</title>\n"
      << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << width / 2 << "\" y=\"24\" text-anchor=\"middle\" font-size=\"15\">"
      << XmlEscape(plot.title) << "</text>\n";
    o << "<g class=\"grid\" stroke=\"#dddddd\">\n";
    for (double v : y_ticks) {
        const double y = sy(v);
        o << "<line x1=\"" << left << "\" y1=\"" << y << "\" x2=\"" << left + pw << "\" y2=\"" << y
          << "\"/>\n";
    }
    for (double v : x_ticks) {
        const double x = sx(v);
        o << "<line x1=\"" << x << "\" y1=\"" << top << "\" x2=\"" << x << "\" y2=\"" << top + ph
          << "\"/>\n";
    }
    o << "</g>\n";
    o << "<g class=\"axes\" stroke=\"black\" fill=\"none\">\n"
      << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << pw << "\" height=\"" << ph
      << "\"/>\n</g>\n";
    o << "<g class=\"ticks\">\n";
    for (std::size_t i = 0; i < y_ticks.size(); ++i) {
        const double v = y_ticks[i];
        o << "<text x=\"" << left - 6 << "\" y=\"" << sy(v) + 4 << "\" text-anchor=\"end\">"
          << XmlEscape(i == 0 ? "\u2264" + Percent(v) : Percent(v)) << "</text>\n";
    }
    for (double v : x_ticks) {
        o << "<text x=\"" << sx(v) << "\" y=\"" << top + ph + 18 << "\" text-anchor=\"middle\">"
          << XmlEscape(Tick(plot.x_unit, v)) << "</text>\n";
    }
    o << "</g>\n";
    if (plot.target_y >= 0) {
        DrawTarget(o, plot, left, left + pw, sy(plot.target_y));
    }
    o << "<text x=\"" << left + pw / 2 << "\" y=\"" << height - 16 << "\" text-anchor=\"middle\">"
      << XmlEscape(plot.x_label) << "</text>\n"
      << "<text transform=\"translate(20 " << top + ph / 2 << ") rotate(-90)\" "
      << "text-anchor=\"middle\">" << XmlEscape(plot.y_label) << "</text>\n";

    for (std::size_t i = 0; i < curves.size(); ++i) {
        const PlotCurve& c = curves[i];
        const char* colour =
            c.dashed ? "#555555" : kColours[i % (sizeof kColours / sizeof *kColours)];
        o << "<polyline class=\"" << (c.dashed ? "baseline" : "curve") << "\" data-label=\""
          << XmlEscape(c.label) << "\" fill=\"none\" stroke=\"" << colour << "\" stroke-width=\"2\""
          << (c.dashed ? " stroke-dasharray=\"6 4\"" : "") << " points=\"";
        for (std::size_t j = 0; j < c.points.size(); ++j) {
            o << (j ? " " : "") << sx(c.points[j].first) << ',' << sy(c.points[j].second);
        }
        o << "\"/>\n";
        for (const auto& p : c.points) {
            o << "<circle cx=\"" << sx(p.first) << "\" cy=\"" << sy(p.second)
              << "\" r=\"3\" fill=\"" << (p.second > 0 ? colour : "white") << "\" stroke=\""
              << colour << "\"/>\n";
        }
        for (std::size_t j = 0; j < c.points.size() && j < c.point_labels.size(); ++j) {
            o << "<text class=\"point-label\" x=\"" << sx(c.points[j].first) + 5 << "\" y=\""
              << sy(c.points[j].second) - 5 << "\" font-size=\"10\" fill=\"" << colour << "\">"
              << XmlEscape(c.point_labels[j]) << "</text>\n";
        }
        const double ly = top + 10 + 20 * static_cast<double>(i);
        o << "<line x1=\"" << left + pw + 15 << "\" y1=\"" << ly << "\" x2=\"" << left + pw + 45
          << "\" y2=\"" << ly << "\" stroke=\"" << colour << "\" stroke-width=\"2\""
          << (c.dashed ? " stroke-dasharray=\"6 4\"" : "") << "/>\n"
          << "<text x=\"" << left + pw + 52 << "\" y=\"" << ly + 4 << "\">" << XmlEscape(c.label)
          << "</text>\n";
    }
    if (!plot.note.empty()) {
        o << "<text x=\"" << left + pw + 15 << "\" y=\"" << top + ph - 4 << "\" font-size=\"10\">"
          << XmlEscape(plot.note) << "</text>\n";
    }
    o << "</svg>\n";
    return o.str();
}

} // namespace wyv
