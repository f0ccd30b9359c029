// The transfer protocol of send and recv, on top of the library's frames: every frame starts with
// a 16-byte header naming its kind, its index and the byte offset of its data, so that the
// receiver can tell which frames it misses, where their bytes belonged and when the stream ended.
//
//   byte 0      kind: 'D' data, 'E' end mark, 'P' filler after the end mark
//   byte 1      version, 1
//   bytes 2-3   zero
//   bytes 4-7   data: the frame's index; end mark and filler: the number of data frames
//   bytes 8-15  data: the offset of its first byte; end mark and filler: the number of bytes
//
// (all little-endian). The filler carries the end mark again and pushes it through the
// receiver's reorder window, so that a lost end mark costs nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wyv {

inline constexpr std::size_t kTransferHeader = 16;
inline constexpr std::uint8_t kTransferVersion = 1;

enum class FrameKind : std::uint8_t { data = 'D', end = 'E', pad = 'P' };

struct TransferHeader {
    FrameKind kind = FrameKind::data;
    std::uint32_t index = 0;  // data: the frame's index; otherwise the count of data frames
    std::uint64_t offset = 0; // data: offset of its first byte; otherwise the count of bytes
};

void WriteTransferHeader(std::uint8_t* p, const TransferHeader& header);
// Nothing for a frame too short for the header, of another version or of an unknown kind.
std::optional<TransferHeader> ReadTransferHeader(std::span<const std::uint8_t> frame);

// Filler frames that follow the end mark for a code of k data and m parity packets per block:
// enough to close the end mark's block and to outlast the receiver's reorder window.
std::size_t FillerFrames(int k, int m);

// Cuts a byte stream into frames of at most frame_size bytes, header included. The buffer has
// the writable room the encoder wants in front of every frame, and each frame is built afresh,
// since the encoder overwrites what it is given.
class Framer {
public:
    explicit Framer(std::size_t frame_size);

    // Where the next data frame's payload goes: payload_room() bytes.
    std::uint8_t* payload() { return frame_ + kTransferHeader; }
    std::size_t payload_room() const { return room_; }
    // The data frame around the first `bytes` of payload(); bytes must be 1..payload_room().
    std::span<std::uint8_t> Data(std::size_t bytes);
    std::span<std::uint8_t> End();
    std::span<std::uint8_t> Filler();

    std::uint32_t frames() const { return frames_; }
    std::uint64_t bytes() const { return bytes_; }

private:
    std::vector<std::uint8_t> buffer_;
    std::uint8_t* frame_ = nullptr;
    std::size_t room_ = 0;
    std::uint32_t frames_ = 0;
    std::uint64_t bytes_ = 0;
};

// Frames that never arrived, first..last, and the bytes they held.
struct MissingRun {
    std::uint32_t first = 0;
    std::uint32_t last = 0;
    std::uint64_t offset = 0;
    std::uint64_t bytes = 0;
    bool operator==(const MissingRun&) const = default;
};

// How many frames the runs name.
std::uint64_t CountFrames(const std::vector<MissingRun>& runs);

enum class Fill { none, zeros };

// Puts the frames the decoder hands out back into the byte stream: data frames in order, each
// once; a frame that skips ahead marks the ones between it and the last as missing, and with
// Fill::zeros their bytes are written as zeros, so that every byte after them keeps its offset.
// The end mark ends the stream and names what is missing at its tail. Frames that contradict
// what came before (an offset that does not fit the frames between) are refused, not written.
class Reassembly {
public:
    using Write = std::function<void(std::span<const std::uint8_t>)>;

    Reassembly(Fill fill, Write write);

    // Takes one frame as the decoder handed it out. Ignored after the end.
    void Take(std::span<const std::uint8_t> frame);

    bool ended() const { return ended_; }
    std::uint32_t delivered() const { return delivered_; }
    std::uint64_t data_bytes() const { return data_bytes_; } // of delivered frames
    std::uint64_t written() const { return written_; }       // zeros included
    std::uint64_t malformed() const { return malformed_; }
    std::uint64_t stale() const { return stale_; } // a frame at or behind one already taken
    std::uint32_t total_frames() const { return total_frames_; } // from the end mark
    std::uint64_t total_bytes() const { return total_bytes_; }
    const std::vector<MissingRun>& missing() const { return missing_; }

private:
    bool FitsGap(std::uint32_t index, std::uint64_t offset) const;
    void MarkMissing(std::uint32_t upto, std::uint64_t offset);
    void TakeData(const TransferHeader& header, std::span<const std::uint8_t> payload);
    void TakeEnd(const TransferHeader& header);

    Fill fill_;
    Write write_;
    bool ended_ = false;
    std::uint32_t expected_ = 0;    // index of the next frame in order
    std::uint64_t next_offset_ = 0; // where its bytes start
    std::uint32_t delivered_ = 0;
    std::uint64_t data_bytes_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t malformed_ = 0;
    std::uint64_t stale_ = 0;
    std::uint32_t total_frames_ = 0;
    std::uint64_t total_bytes_ = 0;
    std::vector<MissingRun> missing_;
};

// "3,7-9,12": the runs of missing frames, cut with " ..." once the text passes max_chars.
std::string MissingText(const std::vector<MissingRun>& missing, std::size_t max_chars);

} // namespace wyv
