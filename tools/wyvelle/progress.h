// A progress bar on stderr, shown only when stderr is a terminal and the run has already taken
// more than a second.
#pragma once

#include <chrono>
#include <cstdio>
#include <unistd.h>

namespace wyv {

class ProgressBar {
public:
    explicit ProgressBar(bool enabled)
        : enabled_(enabled && isatty(STDERR_FILENO)), start_(std::chrono::steady_clock::now()) {}
    ~ProgressBar() { Finish(); }

    void Update(double fraction) {
        if (!enabled_ || std::chrono::steady_clock::now() - start_ < std::chrono::seconds(1)) {
            return;
        }
        fraction = fraction < 0 ? 0 : fraction > 1 ? 1 : fraction;
        const int width = 40;
        const int filled = static_cast<int>(fraction * width);
        std::fprintf(stderr, "\r[");
        for (int i = 0; i < width; ++i) {
            std::fputc(i < filled ? '=' : (i == filled ? '>' : ' '), stderr);
        }
        std::fprintf(stderr, "] %3d%%", static_cast<int>(fraction * 100));
        std::fflush(stderr);
        shown_ = true;
    }

    void Finish() {
        if (shown_) {
            std::fprintf(stderr, "\r%60s\r", "");
            std::fflush(stderr);
            shown_ = false;
        }
    }

private:
    bool enabled_;
    bool shown_ = false;
    std::chrono::steady_clock::time_point start_;
};

} // namespace wyv
