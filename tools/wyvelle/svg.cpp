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

const char* kColours[] = {"#1f77b4", "#d62728", "#2ca02c", "#9467bd", "#ff7f0e",
                          "#8c564b", "#e377c2", "#17becf", "#bcbd22", "#7f7f7f"};

} // namespace

std::string RenderPlot(const PlotSpec& plot, const std::vector<PlotCurve>& curves) {
    const double width = 760, height = 480;
    const double left = 80, right = 190, top = 50, bottom = 60;
    const double pw = width - left - right, ph = height - top - bottom;
    double x_max = 0;
    for (const auto& c : curves) {
        for (const auto& p : c.points) {
            x_max = std::max(x_max, p.first);
        }
    }
    if (x_max <= 0) {
        x_max = 1;
    }
    const double lo = std::log10(plot.y_floor), hi = std::log10(plot.y_top);
    auto sx = [&](double x) { return left + pw * x / x_max; };
    auto sy = [&](double y) {
        const double v = std::log10(std::max(y, plot.y_floor));
        return top + ph * (hi - std::min(v, hi)) / (hi - lo);
    };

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
    // Grid: a line per decade on y, five steps on x.
    o << "<g class=\"grid\" stroke=\"#dddddd\">\n";
    for (int d = static_cast<int>(std::ceil(lo)); d <= static_cast<int>(std::floor(hi)); ++d) {
        const double y = sy(std::pow(10.0, d));
        o << "<line x1=\"" << left << "\" y1=\"" << y << "\" x2=\"" << left + pw << "\" y2=\"" << y
          << "\"/>\n";
    }
    for (int i = 0; i <= 5; ++i) {
        const double x = left + pw * i / 5;
        o << "<line x1=\"" << x << "\" y1=\"" << top << "\" x2=\"" << x << "\" y2=\"" << top + ph
          << "\"/>\n";
    }
    o << "</g>\n";
    o << "<g class=\"axes\" stroke=\"black\" fill=\"none\">\n"
      << "<rect x=\"" << left << "\" y=\"" << top << "\" width=\"" << pw << "\" height=\"" << ph
      << "\"/>\n</g>\n";
    o << "<g class=\"ticks\">\n";
    for (int d = static_cast<int>(std::ceil(lo)); d <= static_cast<int>(std::floor(hi)); ++d) {
        const double v = std::pow(10.0, d);
        o << "<text x=\"" << left - 6 << "\" y=\"" << sy(v) + 4 << "\" text-anchor=\"end\">"
          << XmlEscape(d == static_cast<int>(std::ceil(lo)) ? "\u2264" + Percent(v) : Percent(v))
          << "</text>\n";
    }
    for (int i = 0; i <= 5; ++i) {
        const double v = x_max * i / 5;
        o << "<text x=\"" << left + pw * i / 5 << "\" y=\"" << top + ph + 18
          << "\" text-anchor=\"middle\">" << XmlEscape(Percent(v)) << "</text>\n";
    }
    o << "</g>\n";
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
        const double ly = top + 10 + 20 * static_cast<double>(i);
        o << "<line x1=\"" << left + pw + 15 << "\" y1=\"" << ly << "\" x2=\"" << left + pw + 45
          << "\" y2=\"" << ly << "\" stroke=\"" << colour << "\" stroke-width=\"2\""
          << (c.dashed ? " stroke-dasharray=\"6 4\"" : "") << "/>\n"
          << "<text x=\"" << left + pw + 52 << "\" y=\"" << ly + 4 << "\">" << XmlEscape(c.label)
          << "</text>\n";
    }
    o << "<text x=\"" << left + pw + 15 << "\" y=\"" << top + ph - 4 << "\" font-size=\"10\">"
      << "hollow: no frame lost</text>\n";
    o << "</svg>\n";
    return o.str();
}

} // namespace wyv
