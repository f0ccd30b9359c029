/*
 * Builds the validators the commands attach to their options. Most go through Check, which parses
 * the text, then tests for a whole number, then the range, and returns the first complaint or an
 * empty string, which CLI11 takes as a pass. Seed works on the digits alone, since a double cannot
 * hold every 64-bit number.
 */
#include "options.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <optional>

namespace wyv {
namespace {

std::optional<double> ParseNumber(const std::string& text) {
    // strtod skips leading blanks, so " 5" would pass without this test.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) {
        return std::nullopt;
    }
    char* end = nullptr;
    errno = 0;
    const double v = std::strtod(text.c_str(), &end);
    // The whole text must be used up, which refuses "5x"; "inf", "nan" and an overflowing "1e999"
    // fail as not finite.
    if (end != text.c_str() + text.size() || !std::isfinite(v)) {
        return std::nullopt;
    }
    return v;
}

// Digits, after a sign at most: what an integer option can take.
bool IsWhole(const std::string& text) {
    const std::size_t digits = text[0] == '-' || text[0] == '+' ? 1 : 0;
    return text.size() > digits &&
           text.find_first_not_of("0123456789", digits) == std::string::npos;
}

// The message for `text` against the rule, or "" when it passes.
std::string Check(const std::string& text, bool whole, double lo, double hi,
                  const std::string& range) {
    const std::optional<double> v = ParseNumber(text);
    if (!v) {
        return "'" + text + "' is not a number";
    }
    // "1e3" and "2.0" are numbers but not written as whole ones, so they stop here.
    if (whole && !IsWhole(text)) {
        return "'" + text + "' is not a whole number";
    }
    if (!(*v >= lo && *v <= hi)) {
        return text + " is not " + range;
    }
    return "";
}

CLI::Validator Rule(bool whole, double lo, double hi, const std::string& range) {
    return CLI::Validator([=](std::string& text) { return Check(text, whole, lo, hi, range); },
                          range);
}

std::string Range(double lo, double hi) {
    return "in " + NumberText(lo) + ".." + NumberText(hi);
}

} // namespace

std::string ValueError(const std::string& text, bool whole, double lo, double hi) {
    return Check(text, whole, lo, hi, Range(lo, hi));
}

std::string NumberText(double v) {
    char buf[32];
    // Whole values print in full, 1000000000 rather than 1e+09; the limit keeps them within 15
    // digits and so within the buffer.
    if (v == std::floor(v) && std::fabs(v) < 1e15) {
        std::snprintf(buf, sizeof buf, "%.0f", v);
    } else {
        std::snprintf(buf, sizeof buf, "%g", v);
    }
    return buf;
}

CLI::Validator NumberIn(double lo, double hi) {
    return Rule(false, lo, hi, Range(lo, hi));
}

CLI::Validator WholeIn(double lo, double hi) {
    return Rule(true, lo, hi, Range(lo, hi));
}

CLI::Validator Positive() {
    return CLI::Validator(
        [](std::string& text) {
            // Check's range includes its ends, so 0 passes it and is refused separately. An empty
            // result also means the text parsed, so the dereference below holds.
            const std::string out = Check(text, false, 0, HUGE_VAL, "above 0");
            return out.empty() && *ParseNumber(text) == 0 ? text + " is not above 0" : out;
        },
        "above 0");
}

CLI::Validator Seed() {
    return CLI::Validator(
        [](std::string& text) {
            const bool digits =
                !text.empty() && text.find_first_not_of("0123456789") == std::string::npos;
            errno = 0;
            // strtoull would accept "-1" and wrap it, hence the digits test. 18446744073709551615
            // passes; one more sets ERANGE.
            if (!digits || (std::strtoull(text.c_str(), nullptr, 10), errno == ERANGE)) {
                return "'" + text + "' is not a whole number that fits 64 bits";
            }
            return std::string();
        },
        "64-bit");
}

CLI::Validator NotNegative() {
    return Rule(false, 0, HUGE_VAL, "0 or more");
}

CLI::Option* AddFileOption(CLI::App* app, const std::string& name, std::string& path,
                           const std::string& help) {
    return app->add_option(name, path, help)->type_name("FILE");
}

} // namespace wyv
