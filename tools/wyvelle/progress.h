// A progress bar or a progress line on stderr, shown only when stderr is a terminal and the run
// has already taken more than a second.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace wyv {

class ProgressBar {
public:
    using Clock = std::chrono::steady_clock;

    explicit ProgressBar(bool enabled)
        : enabled_(enabled && isatty(STDERR_FILENO)), start_(Clock::now()) {}
    ~ProgressBar() { Finish(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    // Whether a line shown now would be seen: on a terminal, after the first second, at most ten
    // times a second. Cheap enough to ask for every datagram.
    bool Due() const {
        const auto now = Clock::now();
        return enabled_ && now - start_ >= std::chrono::seconds(1) &&
               now - last_ >= std::chrono::milliseconds(100);
    }

    void Update(double fraction) {
        if (!enabled_ || Clock::now() - start_ < std::chrono::seconds(1)) {
            return;
        }
        fraction = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
        const int width = 40;
        const int filled = static_cast<int>(fraction * width);
        std::string bar = "[";
        for (int i = 0; i < width; ++i) {
            bar += i < filled ? '=' : (i == filled ? '>' : ' ');
        }
        char pct[16];
        std::snprintf(pct, sizeof pct, "] %3d%%", static_cast<int>(fraction * 100));
        Show(bar + pct);
    }

    // A line of text in the bar's place; shown only when Due().
    void Text(const std::string& line) {
        if (Due()) {
            Show(line);
        }
    }

    void Finish() {
        if (shown_ > 0) {
            std::fprintf(stderr, "\r%*s\r", static_cast<int>(shown_), "");
            std::fflush(stderr);
            shown_ = 0;
        }
    }

private:
    void Show(const std::string& line) {
        // Pads over what a longer line before left behind.
        std::fprintf(stderr, "\r%-*s", static_cast<int>(shown_), line.c_str());
        std::fflush(stderr);
        shown_ = std::max(shown_, line.size());
        last_ = Clock::now();
    }

    bool enabled_;
    std::size_t shown_ = 0; // width of the widest line on screen; 0: nothing shown
    Clock::time_point start_;
    Clock::time_point last_{};
};

} // namespace wyv
