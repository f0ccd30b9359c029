/*
 * Produces the list of frame sizes in bytes, either computed from a video's rate and keyframe
 * pattern or read from a text file with one size a line. Both ways keep each size within
 * kMinSimFrame..kMaxFrame and report bad input as a UserError.
 */
#include "frames.h"

#include "errors.h"
#include "rng.h"
#include "wire.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace wyv {

std::vector<std::uint32_t> ShapeFrames(const VideoShape& shape, std::size_t count) {
    // The comparisons are negated so that a NaN, which fails every comparison, is refused as well.
    if (!(shape.fps > 0) || !(shape.bitrate_kbps > 0) || shape.gop < 1 ||
        !(shape.keyframe_ratio >= 1) || !(shape.jitter >= 0 && shape.jitter < 1)) {
        throw UserError("frame shape needs fps > 0, bitrate > 0, gop >= 1, keyframe ratio >= 1 "
                        "and 0 <= jitter < 1",
                        2);
    }
    // A fixed size overrides the bitrate, keyframe and jitter settings.
    if (shape.frame_size != 0) {
        if (shape.frame_size < kMinSimFrame || shape.frame_size > kMaxFrame) {
            throw UserError("frames must have " + std::to_string(kMinSimFrame) + " to " +
                                std::to_string(kMaxFrame) + " bytes",
                            2);
        }
        return std::vector<std::uint32_t>(count, shape.frame_size);
    }
    // Kilobits per second to bytes a frame: 8000 kbps at 50 fps is 20000.
    const double mean = shape.bitrate_kbps * 1000.0 / 8.0 / shape.fps;
    // Keeps the average over a gop at mean. With mean 20000, gop 10 and ratio 6, other is 200000 /
    // 15 = 13333 and key is 80000; nine others and one key make 200000 again.
    const double other =
        shape.gop == 1 ? mean : mean * shape.gop / (shape.gop - 1 + shape.keyframe_ratio);
    const double key = shape.gop == 1 ? mean : other * shape.keyframe_ratio;
    // Tested with the jitter at its highest, so the answer does not depend on the seed.
    const double largest = key * (1.0 + shape.jitter);
    if (largest > static_cast<double>(kMaxFrame)) {
        std::ostringstream msg;
        msg << "keyframes of up to " << static_cast<long long>(largest)
            << " bytes exceed the largest frame the stream carries (" << kMaxFrame
            << " bytes); lower --bitrate or --keyframe-ratio, or raise --fps";
        throw UserError(msg.str(), 2);
    }
    Rng rng(DeriveSeed(shape.seed, 100));
    std::vector<std::uint32_t> sizes(count);
    for (std::size_t i = 0; i < count; ++i) {
        const double base = (i % static_cast<std::size_t>(shape.gop) == 0) ? key : other;
        // A draw of 0.75 with jitter 0.2 scales the base by 1.1; a draw of 0.5 leaves it as it is.
        const double size = base * (1.0 + shape.jitter * (2.0 * rng.Uniform() - 1.0));
        // Very small frames are lifted to kMinSimFrame, so at a low bitrate the average can exceed
        // the one asked for.
        sizes[i] = static_cast<std::uint32_t>(std::clamp(
            std::lround(size), static_cast<long>(kMinSimFrame), static_cast<long>(kMaxFrame)));
    }
    return sizes;
}

std::vector<std::uint32_t> ReadFrameTrace(const std::string& path) {
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) {
        throw UserError("cannot read frame trace '" + path + "': it is a directory");
    }
    std::ifstream in(path);
    if (!in) {
        throw UserError("cannot read frame trace '" + path + "': " + std::strerror(errno));
    }
    std::vector<std::uint32_t> sizes;
    std::string line;
    for (int number = 1; std::getline(in, line); ++number) {
        const auto hash = line.find('#');
        // Cutting the comment first makes a line that holds only a comment count as blank.
        if (hash != std::string::npos) {
            line.erase(hash);
        }
        std::istringstream fields(line);
        long long size = 0;
        // Only the first field counts. When it is no number, a second look tells a blank line,
        // which is skipped, from a wrong word, which is an error.
        if (!(fields >> size)) {
            std::string rest;
            if (std::istringstream(line) >> rest) {
                throw UserError(path + " line " + std::to_string(number) +
                                ": expected a frame size in bytes, found '" + rest + "'");
            }
            continue;
        }
        // The size is read as a signed 64-bit number, so -5 is reported here and does not wrap to
        // a large value.
        if (size < static_cast<long long>(kMinSimFrame) ||
            size > static_cast<long long>(kMaxFrame)) {
            throw UserError(path + " line " + std::to_string(number) + ": frame size " +
                            std::to_string(size) + " is outside " + std::to_string(kMinSimFrame) +
                            ".." + std::to_string(kMaxFrame) + " bytes");
        }
        sizes.push_back(static_cast<std::uint32_t>(size));
    }
    // getline stops at the end and on a read error alike; bad() tells them apart, so a broken read
    // does not pass for a shorter trace.
    if (in.bad()) {
        throw UserError("cannot read frame trace '" + path + "'");
    }
    if (sizes.empty()) {
        throw UserError("frame trace '" + path + "' lists no frames");
    }
    return sizes;
}

} // namespace wyv
