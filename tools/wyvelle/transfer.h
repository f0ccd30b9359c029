// The transfer protocol of send and recv, version 2, on top of the library's frames. Both ends
// are this tool, so the format is its own. Every frame starts with a 24-byte header:
//
//   byte 0       kind: 'A' announcement, 'D' data, 'E' end of a pass, 'P' filler after the last
//   byte 1       version, 2
//   bytes 2-3    zero
//   bytes 4-7    data: the frame's index; otherwise the number of data frames
//   bytes 8-15   data: the offset of its first byte; otherwise the number of bytes
//   bytes 16-23  the transfer's identity: 64 random bits, the same in every frame of every pass
//
// (all little-endian). The announcement opens every pass and comes again every kAnnounceEvery
// data frames; after its header:
//
//   bytes 0-3    the bytes every data frame carries, the last one fewer (at least 1)
//   bytes 4-7    the passes the sender makes: 1 or more, 0 until it is stopped
//   byte 8       the digest's algorithm: 1, BLAKE2b of 32 bytes
//   bytes 9-11   zero
//   bytes 12-43  the digest of all the bytes
//
// The end of a pass carries the pass's number (bytes 0-3, from 1), and so does the filler, which
// fills a unit alone and pushes the last end mark through the receiver's reorder window, so that a
// lost end mark costs nothing.
//
// The receiver trusts only what the sender committed to: the first announcement it takes fixes
// the transfer, and a frame that does not fit it (another transfer's, an index or offset beyond
// the announced size, a length other than the announced one, an end mark that names another
// size) is refused and counted. What it keeps is bounded by what arrived within that size, and the
// copy is only whole when every frame arrived and its digest is the announced one.
#pragma once

#include "digest.h"

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace wyv {

inline constexpr std::size_t kTransferHeader = 24;
inline constexpr std::uint8_t kTransferVersion = 2;
inline constexpr std::size_t kAnnouncementPayload = 44;
inline constexpr std::size_t kPassPayload = 4;
// Data frames between two announcements: a lost first one costs at most these, in one pass.
inline constexpr std::uint32_t kAnnounceEvery = 256;

enum class FrameKind : std::uint8_t { announce = 'A', data = 'D', end = 'E', pad = 'P' };

struct TransferHeader {
    FrameKind kind = FrameKind::data;
    std::uint32_t index = 0;  // data: the frame's index; otherwise the count of data frames
    std::uint64_t offset = 0; // data: offset of its first byte; otherwise the count of bytes
    std::uint64_t id = 0;
};

// What the sender commits to before its first data frame.
struct Announcement {
    std::uint64_t id = 0;
    std::uint64_t bytes = 0;
    std::uint32_t frames = 0;
    std::uint32_t payload = 0; // bytes a data frame carries, the last one fewer
    std::uint32_t passes = 1;  // 0: until the sender is stopped
    Digest digest{};
    bool operator==(const Announcement&) const = default;
};

// Data frames of `payload` bytes that `bytes` take; nothing when they would be more than an index
// counts.
std::optional<std::uint32_t> FramesFor(std::uint64_t bytes, std::uint32_t payload);

void WriteTransferHeader(std::uint8_t* p, const TransferHeader& header);

// A frame as read: its header and what follows it.
struct TransferFrame {
    TransferHeader header;
    std::span<const std::uint8_t> payload;
};
enum class FrameRead { ok, other_version, malformed };
// Nothing for a frame too short for the header, of another version or of an unknown kind; `why`
// says which.
std::optional<TransferFrame> ReadTransferFrame(std::span<const std::uint8_t> frame,
                                               FrameRead* why = nullptr);
// The announcement a frame of that kind carries; nothing when it is not one or does not hold
// together (frames that do not match bytes and payload, an unknown digest).
std::optional<Announcement> ReadAnnouncement(const TransferFrame& f);

// Filler frames that follow the last end mark for a code of k data and m parity packets per
// block: enough to close the end mark's block and to outlast the receiver's reorder window.
std::size_t FillerFrames(int k, int m);

// Builds the frames of one transfer, each afresh in a buffer with the writable room the encoder
// wants in front of it (the encoder overwrites what it is given).
class Framer {
public:
    Framer(std::size_t frame_size, const Announcement& announcement);

    // Where data frame `index`'s payload goes: payload_room() bytes.
    std::uint8_t* payload() { return frame_ + kTransferHeader; }
    std::size_t payload_room() const { return announcement_.payload; }
    // Data frame `index` around the first `bytes` of payload().
    std::span<std::uint8_t> Data(std::uint32_t index, std::size_t bytes);
    std::span<std::uint8_t> Announce();
    std::span<std::uint8_t> End(std::uint32_t pass);
    std::span<std::uint8_t> Filler(std::uint32_t pass);

    const Announcement& announcement() const { return announcement_; }

private:
    std::span<std::uint8_t> Frame(FrameKind kind, std::size_t payload_bytes);

    Announcement announcement_;
    std::vector<std::uint8_t> buffer_;
    std::uint8_t* frame_ = nullptr;
};

// Where the received bytes go: a file recv can write anywhere in (a frame missed in one pass takes
// its place when a later pass brings it), or a stream that takes bytes in order only.
class TransferSink {
public:
    virtual ~TransferSink() = default;
    virtual bool Seekable() const = 0;
    // Seekable: the bytes at `offset`. A stream: the next bytes, which belong at `offset`.
    virtual void Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) = 0;
    // Seekable only: reads back what was written; returns the bytes read.
    virtual std::size_t Read(std::uint64_t offset, std::span<std::uint8_t> into) = 0;
    // Seekable only: the file ends at `size`, zeros where nothing was written.
    virtual void Resize(std::uint64_t size) = 0;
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

// What the receiver refused, each for its reason; the order of the statistics.
struct TransferRefusals {
    std::uint64_t other_version = 0;  // another version of this format: an older or newer sender
    std::uint64_t malformed = 0;      // too short, an unknown kind, an announcement that does
                                      // not hold together
    std::uint64_t unannounced = 0;    // before any announcement
    std::uint64_t other_transfer = 0; // another transfer's identity
    std::uint64_t conflicting = 0;    // an announcement other than the first, of the same identity
    std::uint64_t outside = 0; // an index, offset, length or end that does not fit the announcement
    std::uint64_t Total() const {
        return other_version + malformed + unannounced + other_transfer + conflicting + outside;
    }
};

// Puts the frames the decoder hands out back into the bytes they were cut from. Into a file, every
// data frame goes to its offset as it comes, whatever pass brings it; the copy is whole once every
// frame is there, and then its digest is checked. Into a stream, frames go out in order: a frame
// that skips ahead marks the ones between as missing (with Fill::zeros their bytes are written as
// zeros, so that every byte after them keeps its offset), and the first end mark ends it.
class Reassembly {
public:
    Reassembly(Fill fill, TransferSink& sink);

    // Takes one frame as the decoder handed it out. Ignored once done.
    void Take(std::span<const std::uint8_t> frame);
    // Whether more frames can change nothing: the copy is whole, or the last pass (a stream: the
    // first) has ended.
    bool done() const { return done_; }
    // The end of the run, done or not: what is missing takes its final form (left out with
    // Fill::none, zeros with Fill::zeros) and the copy's length is settled.
    void Finish();

    const std::optional<Announcement>& announcement() const { return announcement_; }
    bool whole() const; // every frame arrived
    // Once whole: whether the copy's digest is the announced one.
    std::optional<bool> digest_matches() const { return digest_matches_; }
    std::uint32_t delivered() const { return delivered_; } // distinct data frames taken
    std::uint64_t data_bytes() const { return data_bytes_; }
    std::uint64_t written() const { return written_; }   // zeros included
    std::uint64_t repeated() const { return repeated_; } // a frame taken before, a later pass's
    std::uint64_t late() const { return late_; } // a stream's frame that came after its place
    std::uint32_t last_pass() const { return last_pass_; } // the last end mark's pass, or 0
    const TransferRefusals& refused() const { return refused_; }
    // The frames not taken, in runs: all of them until an announcement.
    std::vector<MissingRun> Missing() const;

private:
    bool Fits(const TransferHeader& h, std::size_t payload) const;
    void TakeAnnouncement(const TransferFrame& f);
    void TakeData(const TransferFrame& f);
    void TakeEnd(const TransferFrame& f);
    void Received(std::uint32_t index);
    void WriteGap(std::uint32_t upto);
    void CheckDigest();
    void Compact();

    Fill fill_;
    TransferSink& sink_;
    std::optional<Announcement> announcement_;
    // Frames taken, as runs first -> last: as many entries as gaps, never more than what came.
    std::map<std::uint32_t, std::uint32_t> received_;
    std::uint32_t next_ = 0; // a stream: the next frame in order
    Hasher hasher_;          // a stream: of every byte written in order
    bool done_ = false;
    bool finished_ = false;
    std::optional<bool> digest_matches_;
    std::uint32_t delivered_ = 0;
    std::uint64_t data_bytes_ = 0;
    std::uint64_t written_ = 0;
    std::uint64_t repeated_ = 0;
    std::uint64_t late_ = 0;
    std::uint32_t last_pass_ = 0;
    TransferRefusals refused_;
};

// "3,7-9,12": the runs of missing frames, cut with " ..." once the text passes max_chars.
std::string MissingText(const std::vector<MissingRun>& missing, std::size_t max_chars);

} // namespace wyv
