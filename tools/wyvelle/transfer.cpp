/*
 * Numbers the frames of a byte stream on the sending side and puts their data in order on the
 * receiving side. Framer writes a header with a running frame index and byte offset, building
 * every frame in one buffer; Reassembly compares each header with the index and offset it expects
 * next, writes the payload and records gaps as missing runs. Output is strictly sequential, so a
 * frame that arrives after its place was passed is dropped.
 */
#include "transfer.h"

#include "wire.h"

#include <algorithm>
#include <cstring>

namespace wyv {
namespace {

// The most data one frame carries: the largest frame the stream takes, less the header.
constexpr std::uint64_t kMaxPayload = kMaxFrame - kTransferHeader;

bool KnownKind(std::uint8_t kind) {
    return kind == static_cast<std::uint8_t>(FrameKind::data) ||
           kind == static_cast<std::uint8_t>(FrameKind::end) ||
           kind == static_cast<std::uint8_t>(FrameKind::pad);
}

} // namespace

// Needs 16 bytes at p: kind, version, two zero bytes, a 32-bit index and a 64-bit offset, both
// little-endian.
void WriteTransferHeader(std::uint8_t* p, const TransferHeader& header) {
    p[0] = static_cast<std::uint8_t>(header.kind);
    p[1] = kTransferVersion;
    p[2] = p[3] = 0;
    WriteLe32(p + 4, header.index);
    WriteLe64(p + 8, header.offset);
}

std::optional<TransferHeader> ReadTransferHeader(std::span<const std::uint8_t> frame) {
    // The size is tested first, as the other tests read the frame's bytes. Checking the kind here
    // means the cast below yields a listed FrameKind.
    if (frame.size() < kTransferHeader || frame[1] != kTransferVersion || !KnownKind(frame[0])) {
        return std::nullopt;
    }
    return TransferHeader{static_cast<FrameKind>(frame[0]), ReadLe32(frame.data() + 4),
                          ReadLe64(frame.data() + 8)};
}

std::size_t FillerFrames(int k, int m) {
    return 10 * static_cast<std::size_t>(k) + 2 * static_cast<std::size_t>(m) + 8;
}

// frame_ points into buffer_, leaving kPieceHeader bytes free before it, so buffer_ must not be
// resized. frame_size must be at least kTransferHeader, or the unsigned subtraction wraps.
Framer::Framer(std::size_t frame_size)
    // Filler frames fill a unit of their own, which may be longer than a data frame.
    : buffer_(kPieceHeader + std::max(frame_size, kUnitFrameBytes)),
      frame_(buffer_.data() + kPieceHeader), room_(frame_size - kTransferHeader) {}

// Writes only the header and leaves the payload area alone; bytes must fit in the room after it.
// The counts are raised afterwards, so the header holds what came before this frame. The returned
// span is valid until the next frame is built over it.
std::span<std::uint8_t> Framer::Data(std::size_t bytes) {
    WriteTransferHeader(frame_, {FrameKind::data, frames_, bytes_});
    ++frames_;
    bytes_ += bytes;
    return {frame_, kTransferHeader + bytes};
}

// Carries the totals: after data frames of 1000 and 500 bytes, index 2 and offset 1500.
std::span<std::uint8_t> Framer::End() {
    WriteTransferHeader(frame_, {FrameKind::end, frames_, bytes_});
    return {frame_, kTransferHeader};
}

// Carries the same totals as the end frame, and Reassembly treats it as one, so filler may be sent
// only after the last data. The buffer is cleared before the header is written, or the header
// would be wiped.
std::span<std::uint8_t> Framer::Filler() {
    std::memset(frame_, 0, kUnitFrameBytes);
    WriteTransferHeader(frame_, {FrameKind::pad, frames_, bytes_});
    return {frame_, kUnitFrameBytes};
}

Reassembly::Reassembly(Fill fill, Write write) : fill_(fill), write_(std::move(write)) {}

void Reassembly::Take(std::span<const std::uint8_t> frame) {
    if (ended_) {
        return;
    }
    const std::optional<TransferHeader> header = ReadTransferHeader(frame);
    if (!header) {
        ++malformed_;
    } else if (header->kind == FrameKind::data) {
        TakeData(*header, frame.subspan(kTransferHeader));
    } else {
        TakeEnd(*header);
    }
}

// Frames expected_..index-1 held offset - next_offset_ bytes: at least one each, at most what a
// frame can carry.
bool Reassembly::FitsGap(std::uint32_t index, std::uint64_t offset) const {
    // Tested before the subtractions, which are unsigned and would wrap.
    if (index < expected_ || offset < next_offset_) {
        return false;
    }
    const std::uint64_t frames = index - expected_;
    const std::uint64_t bytes = offset - next_offset_;
    // With no frames between, the offset must match exactly. If frame 3 at offset 3000 is expected
    // and frame 5 at 5000 arrives, two frames held 2000 bytes, which passes if two payloads can
    // hold them.
    return bytes >= frames && bytes <= frames * kMaxPayload;
}

// Call only after FitsGap has accepted the same values. It leaves expected_ and next_offset_ for
// the caller to advance.
void Reassembly::MarkMissing(std::uint32_t upto, std::uint64_t offset) {
    if (upto == expected_) {
        return;
    }
    missing_.push_back({expected_, upto - 1, next_offset_, offset - next_offset_});
    if (fill_ == Fill::zeros) {
        static const std::uint8_t zeros[4096] = {};
        for (std::uint64_t left = offset - next_offset_; left > 0;) {
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, 4096));
            write_({zeros, n});
            // Counts zeros as well as data, whereas data_bytes_ counts received payload only.
            written_ += n;
            left -= n;
        }
    }
}

void Reassembly::TakeData(const TransferHeader& header, std::span<const std::uint8_t> payload) {
    // Tested before the gap, so duplicates and late frames count as stale, not malformed.
    if (header.index < expected_) {
        ++stale_;
        return;
    }
    if (payload.empty() || !FitsGap(header.index, header.offset)) {
        ++malformed_;
        return;
    }
    MarkMissing(header.index, header.offset);
    write_(payload);
    written_ += payload.size();
    data_bytes_ += payload.size();
    ++delivered_;
    expected_ = header.index + 1;
    next_offset_ = header.offset + payload.size();
}

// Frames lost at the tail show up here: an end index of 10 while 8 is expected marks 8 and 9
// missing. A header that does not fit leaves the stream open for a later end or filler frame.
void Reassembly::TakeEnd(const TransferHeader& header) {
    if (!FitsGap(header.index, header.offset)) {
        ++malformed_;
        return;
    }
    MarkMissing(header.index, header.offset);
    total_frames_ = header.index;
    total_bytes_ = header.offset;
    expected_ = header.index;
    next_offset_ = header.offset;
    ended_ = true;
}

std::uint64_t CountFrames(const std::vector<MissingRun>& runs) {
    std::uint64_t n = 0;
    for (const MissingRun& run : runs) {
        // Both ends belong to the run, so 3 to 4 counts as two.
        n += run.last - run.first + 1;
    }
    return n;
}

std::string MissingText(const std::vector<MissingRun>& missing, std::size_t max_chars) {
    std::string text;
    for (const MissingRun& run : missing) {
        // Tested before each run is added, so the text can pass max_chars by one run and the dots.
        // Runs 3 to 4 and 9 give "3-4,9".
        if (text.size() > max_chars) {
            return text + " ...";
        }
        text += (text.empty() ? "" : ",") + std::to_string(run.first) +
                (run.last > run.first ? "-" + std::to_string(run.last) : "");
    }
    return text;
}

} // namespace wyv
