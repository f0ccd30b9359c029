// Frame sizes for the simulator: shaped like a video stream (a large keyframe every so many
// frames, smaller frames between, some jitter), or read from a size trace.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace wyv {

struct VideoShape {
    double fps = 30;
    double bitrate_kbps = 2000;
    int gop = 60;              // a keyframe every `gop` frames
    double keyframe_ratio = 6; // keyframe size / other frame size
    double jitter = 0.2;       // sizes vary by up to this fraction either way
    std::uint64_t seed = 1;
    // Message-like traffic instead (telemetry, a constant-rate transport stream): every frame
    // this many bytes, at fps frames a second; 0 for the video shape.
    std::uint32_t frame_size = 0;
};

// Smallest frame the simulator sends: it carries its own index so that deliveries can be checked.
inline constexpr std::size_t kMinSimFrame = 8;

// Throws UserError when the shape asks for frames the stream cannot carry.
std::vector<std::uint32_t> ShapeFrames(const VideoShape& shape, std::size_t count);

// A text file with one frame size in bytes per line; '#' starts a comment. Throws UserError.
std::vector<std::uint32_t> ReadFrameTrace(const std::string& path);

} // namespace wyv
