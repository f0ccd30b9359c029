// Number formats the reports share.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace wyv {

template <class... Args> std::string Printf(const char* format, Args... args) {
    const int n = std::snprintf(nullptr, 0, format, args...);
    std::string text(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
    std::snprintf(text.data(), text.size() + 1, format, args...);
    return text;
}

// A fraction as a percentage with two decimals: "1.25%".
inline std::string Pct(double fraction) {
    return Printf("%.2f%%", fraction * 100);
}

inline std::string Fixed(double v, int digits = 2) {
    return Printf("%.*f", digits, v);
}

// A latency bound: "20 ms", or "none" for 0.
inline std::string BoundText(std::uint32_t ms) {
    return ms ? std::to_string(ms) + " ms" : std::string("none");
}

inline std::string CodeText(int k, int m) {
    return std::to_string(k) + ":" + std::to_string(m);
}

} // namespace wyv
