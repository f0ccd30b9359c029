/*
 * Builds the frames of a transfer on the sending side and puts them back into a file or stream on
 * the receiving side. Framer writes each frame into one reused buffer, so a frame must be handed
 * on before the next is built. Reassembly::Take parses a frame, sorts it by kind and checks it
 * against the first announcement; data then goes to the sink and its index into received_, the map
 * of runs that whole(), Missing() and Compact() work from. The digest is checked as soon as the
 * last gap closes, and Finish, called at the end of the run, settles what is still missing.
 */
#include "transfer.h"

#include "wire.h"

#include <algorithm>
#include <cstring>
#include <limits>

namespace wyv {
namespace {

// The most data one frame carries: the largest frame the stream takes, less the header.
constexpr std::uint64_t kMaxPayload = kMaxFrame - kTransferHeader;
// Bytes read back at a time to check the digest or to close the gaps of a copy.
constexpr std::size_t kChunk = 64 << 10;

// Guards the cast to FrameKind in ReadTransferFrame: a kind added to the enum but not here is
// refused as malformed.
bool KnownKind(std::uint8_t kind) {
    return kind == static_cast<std::uint8_t>(FrameKind::announce) ||
           kind == static_cast<std::uint8_t>(FrameKind::data) ||
           kind == static_cast<std::uint8_t>(FrameKind::end) ||
           kind == static_cast<std::uint8_t>(FrameKind::pad);
}

} // namespace

std::optional<std::uint32_t> FramesFor(std::uint64_t bytes, std::uint32_t payload) {
    if (payload == 0) {
        return std::nullopt;
    }
    // Rounds up without adding to bytes first, which could overflow: 2500 bytes at 1000 a frame
    // give 2 + 1 = 3, and 0 bytes give 0 frames.
    const std::uint64_t frames = bytes / payload + (bytes % payload != 0 ? 1 : 0);
    // With the count held to 32 bits, the highest index is one below the maximum, so index + 1
    // cannot wrap in the code that works with runs.
    if (frames > std::numeric_limits<std::uint32_t>::max()) {
        return std::nullopt;
    }
    return static_cast<std::uint32_t>(frames);
}

void WriteTransferHeader(std::uint8_t* p, const TransferHeader& header) {
    p[0] = static_cast<std::uint8_t>(header.kind);
    p[1] = kTransferVersion;
    p[2] = p[3] = 0;
    WriteLe32(p + 4, header.index);
    WriteLe64(p + 8, header.offset);
    WriteLe64(p + 16, header.id);
}

std::optional<TransferFrame> ReadTransferFrame(std::span<const std::uint8_t> frame,
                                               FrameRead* why) {
    FrameRead result = FrameRead::ok;
    // The size test comes first so that frame[1] exists. Length and kind are judged only for this
    // version: two bytes with another version count as other_version, ten bytes with this one as
    // malformed.
    if (frame.size() < 2 || (frame[1] == kTransferVersion && frame.size() < kTransferHeader) ||
        (frame[1] == kTransferVersion && !KnownKind(frame[0]))) {
        result = FrameRead::malformed;
    } else if (frame[1] != kTransferVersion) {
        result = FrameRead::other_version;
    }
    if (why) {
        *why = result;
    }
    if (result != FrameRead::ok) {
        return std::nullopt;
    }
    // The payload is a view into the caller's frame and lasts no longer than that buffer.
    return TransferFrame{{static_cast<FrameKind>(frame[0]), ReadLe32(frame.data() + 4),
                          ReadLe64(frame.data() + 8), ReadLe64(frame.data() + 16)},
                         frame.subspan(kTransferHeader)};
}

std::optional<Announcement> ReadAnnouncement(const TransferFrame& f) {
    const std::span<const std::uint8_t> p = f.payload;
    if (f.header.kind != FrameKind::announce || p.size() < kAnnouncementPayload ||
        p[8] != kDigestBlake2b256 || p[9] != 0 || p[10] != 0 || p[11] != 0) {
        return std::nullopt;
    }
    Announcement a;
    a.id = f.header.id;
    a.bytes = f.header.offset;
    a.frames = f.header.index;
    a.payload = ReadLe32(p.data());
    a.passes = ReadLe32(p.data() + 4);
    std::copy_n(p.data() + 12, kDigestSize, a.digest.begin());
    // The count is worked out again and must agree: 2500 bytes at 1000 a frame must announce 3. A
    // payload of 0 yields no count and is refused here too, so later code can rely on frames,
    // bytes and payload fitting together.
    const std::optional<std::uint32_t> frames = FramesFor(a.bytes, a.payload);
    if (a.payload > kMaxPayload || !frames || *frames != a.frames) {
        return std::nullopt;
    }
    return a;
}

std::size_t FillerFrames(int k, int m) {
    return 10 * static_cast<std::size_t>(k) + 2 * static_cast<std::size_t>(m) + 8;
}

// frame_ points into buffer_, which must therefore be declared before it and never be resized. The
// room of kPieceHeader bytes stays free in front of every frame.
Framer::Framer(std::size_t frame_size, const Announcement& announcement)
    : announcement_(announcement),
      // Filler frames fill a unit of their own, which may be longer than a data frame.
      buffer_(kPieceHeader +
              std::max({frame_size, kUnitFrameBytes, kTransferHeader + kAnnouncementPayload})),
      frame_(buffer_.data() + kPieceHeader) {}

// Headers of all kinds but data carry the totals, which Fits compares on the receiving side. Only
// the header is written, so the caller fills the payload before or after.
std::span<std::uint8_t> Framer::Frame(FrameKind kind, std::size_t payload_bytes) {
    const Announcement& a = announcement_;
    WriteTransferHeader(frame_, {kind, a.frames, a.bytes, a.id});
    return {frame_, kTransferHeader + payload_bytes};
}

// Writes the header alone: the caller has already put the bytes at payload(). The index is widened
// before multiplying, as index 5,000,000 at 1000 bytes gives an offset beyond 32 bits.
std::span<std::uint8_t> Framer::Data(std::uint32_t index, std::size_t bytes) {
    WriteTransferHeader(frame_, {FrameKind::data, index,
                                 static_cast<std::uint64_t>(index) * announcement_.payload,
                                 announcement_.id});
    return {frame_, kTransferHeader + bytes};
}

// Overwrites the payload area, as End and Filler do, so it must not come between filling payload()
// and calling Data. Clearing it first zeroes bytes 9 to 11, which ReadAnnouncement insists on.
std::span<std::uint8_t> Framer::Announce() {
    std::uint8_t* p = frame_ + kTransferHeader;
    std::memset(p, 0, kAnnouncementPayload);
    WriteLe32(p, announcement_.payload);
    WriteLe32(p + 4, announcement_.passes);
    p[8] = kDigestBlake2b256;
    std::copy(announcement_.digest.begin(), announcement_.digest.end(), p + 12);
    return Frame(FrameKind::announce, kAnnouncementPayload);
}

std::span<std::uint8_t> Framer::End(std::uint32_t pass) {
    WriteLe32(frame_ + kTransferHeader, pass);
    return Frame(FrameKind::end, kPassPayload);
}

std::span<std::uint8_t> Framer::Filler(std::uint32_t pass) {
    // Clears what earlier frames left in the buffer; it must come before the pass and the header
    // are written.
    std::memset(frame_, 0, kUnitFrameBytes);
    WriteLe32(frame_ + kTransferHeader, pass);
    return Frame(FrameKind::pad, kUnitFrameBytes - kTransferHeader);
}

Reassembly::Reassembly(Fill fill, TransferSink& sink) : fill_(fill), sink_(sink) {}

void Reassembly::Take(std::span<const std::uint8_t> frame) {
    if (done_) {
        return;
    }
    FrameRead why = FrameRead::ok;
    const std::optional<TransferFrame> f = ReadTransferFrame(frame, &why);
    if (!f) {
        ++(why == FrameRead::other_version ? refused_.other_version : refused_.malformed);
        return;
    }
    // Announcements go first because they alone are taken while announcement_ is empty;
    // TakeAnnouncement compares their identity itself.
    if (f->header.kind == FrameKind::announce) {
        TakeAnnouncement(*f);
    } else if (!announcement_) {
        ++refused_.unannounced;
    } else if (f->header.id != announcement_->id) {
        ++refused_.other_transfer;
    } else if (f->header.kind == FrameKind::data) {
        TakeData(*f);
    } else {
        // Filler lands here along with end marks, so it can end a pass whose end mark was lost.
        TakeEnd(*f);
    }
}

void Reassembly::TakeAnnouncement(const TransferFrame& f) {
    const std::optional<Announcement> a = ReadAnnouncement(f);
    if (!a) {
        ++refused_.malformed;
    } else if (!announcement_) {
        announcement_ = a;
        // An empty transfer has no data frame to set off the check in TakeData, so it is completed
        // here.
        if (a->frames == 0) {
            CheckDigest();
        }
    } else if (a->id != announcement_->id) {
        ++refused_.other_transfer;
    } else if (*a != *announcement_) {
        ++refused_.conflicting;
    }
}

// A data frame must be where the announcement puts its index, and as long; an end as long as the
// whole.
bool Reassembly::Fits(const TransferHeader& h, std::size_t payload) const {
    const Announcement& a = *announcement_;
    // The minimum payload lets TakeEnd read the pass number without a check of its own.
    if (h.kind != FrameKind::data) {
        return h.index == a.frames && h.offset == a.bytes && payload >= kPassPayload;
    }
    if (h.index >= a.frames || h.offset != static_cast<std::uint64_t>(h.index) * a.payload) {
        return false;
    }
    // For 2500 bytes at 1000 a frame, index 2 must hold 2500 - 2000 = 500 bytes and the others
    // 1000. The index test above keeps the subtraction from going below zero.
    const std::uint64_t length = h.index + 1 == a.frames ? a.bytes - h.offset : a.payload;
    return payload == length;
}

void Reassembly::TakeData(const TransferFrame& f) {
    const TransferHeader& h = f.header;
    if (!Fits(h, f.payload.size())) {
        ++refused_.outside;
        return;
    }
    // Only the last run that starts at or before the index can hold it. With runs 0-4 and 8-9,
    // index 3 is a repeat since 4 >= 3, while index 6 is new.
    const auto at = received_.upper_bound(h.index);
    if (at != received_.begin() && std::prev(at)->second >= h.index) {
        ++repeated_;
        return;
    }
    if (!sink_.Seekable()) {
        // A stream has moved past a frame that comes after its place.
        if (h.index < next_) {
            ++late_;
            return;
        }
        // The gap goes out before the payload, so that the stream and its hash both see the bytes
        // in order.
        WriteGap(h.index);
        hasher_.Add(f.payload);
        next_ = h.index + 1;
    }
    // The index is recorded only after the write returns, and the digest check comes last because
    // it reads a file back.
    sink_.Write(h.offset, f.payload);
    written_ += f.payload.size();
    data_bytes_ += f.payload.size();
    ++delivered_;
    Received(h.index);
    if (whole()) {
        CheckDigest();
    }
}

void Reassembly::TakeEnd(const TransferFrame& f) {
    if (!Fits(f.header, f.payload.size())) {
        ++refused_.outside;
        return;
    }
    const std::uint32_t pass = ReadLe32(f.payload.data());
    // The maximum keeps a mark of an earlier pass that arrives late from lowering the number.
    last_pass_ = std::max(last_pass_, pass);
    // With 3 passes, a file goes on after mark 2 and stops at mark 3; with 0, no end mark stops
    // it, only a whole copy.
    const std::uint32_t passes = announcement_->passes;
    // A stream cannot take what a later pass would bring; a file waits for the last pass.
    if (!sink_.Seekable() || (passes != 0 && pass >= passes)) {
        done_ = true;
    }
}

// The index must not be in a run yet; TakeData sees to that. With runs 0-2 and 4-6, index 3 joins
// both into 0-6, index 7 extends the second to 4-7, and index 10 starts a run of its own.
void Reassembly::Received(std::uint32_t index) {
    // Runs first -> last; the new frame joins the run before it, the run after it, or both.
    auto next = received_.upper_bound(index);
    const bool joins_next = next != received_.end() && next->first == index + 1;
    if (next != received_.begin()) {
        const auto before = std::prev(next);
        if (before->second + 1 == index) {
            before->second = joins_next ? next->second : index;
            if (joins_next) {
                received_.erase(next);
            }
            return;
        }
    }
    const std::uint32_t last = joins_next ? next->second : index;
    // A run's first frame is its map key and cannot be changed in place: for index 4 before run
    // 5-8, that entry is removed and 4-8 put in.
    if (joins_next) {
        received_.erase(next);
    }
    received_.emplace(index, last);
}

// Passes over frames next_ to upto - 1: with next_ 2, upto 4 and 1000 bytes a frame, zeros fill
// bytes 2000 to 3999. The end is capped at the announced size for a short last frame.
void Reassembly::WriteGap(std::uint32_t upto) {
    if (upto <= next_) {
        return;
    }
    const Announcement& a = *announcement_;
    const std::uint64_t from = static_cast<std::uint64_t>(next_) * a.payload;
    const std::uint64_t to =
        std::min<std::uint64_t>(static_cast<std::uint64_t>(upto) * a.payload, a.bytes);
    // Moves on even when no zeros are written, so that a frame from inside the gap counts as late
    // afterwards.
    next_ = upto;
    if (fill_ != Fill::zeros) {
        return;
    }
    static const std::uint8_t zeros[4096] = {};
    for (std::uint64_t at = from; at < to;) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(to - at, 4096));
        sink_.Write(at, {zeros, n});
        hasher_.Add({zeros, n});
        written_ += n;
        at += n;
    }
}

bool Reassembly::whole() const {
    if (!announcement_) {
        return false;
    }
    // Received joins neighbouring runs, so a complete set is exactly one run from 0 to frames - 1.
    return announcement_->frames == 0 || (received_.size() == 1 && received_.begin()->first == 0 &&
                                          received_.begin()->second + 1 == announcement_->frames);
}

void Reassembly::CheckDigest() {
    // Set whatever the result: a copy with the wrong digest takes no more frames either.
    done_ = true;
    // A stream is whole only if no frame was skipped, as late ones are never recorded; hasher_ has
    // then seen every byte.
    if (!sink_.Seekable()) {
        digest_matches_ = hasher_.Finish() == announcement_->digest;
        return;
    }
    // What the file holds now, read back: the bytes on the disk are what must match.
    Hasher check;
    std::vector<std::uint8_t> chunk(kChunk);
    bool short_read = false;
    for (std::uint64_t at = 0; at < announcement_->bytes && !short_read;) {
        const std::size_t n =
            static_cast<std::size_t>(std::min<std::uint64_t>(announcement_->bytes - at, kChunk));
        const std::size_t got = sink_.Read(at, {chunk.data(), n});
        check.Add({chunk.data(), got});
        // Ends the loop on a short read, which would otherwise repeat forever once Read returns 0.
        short_read = got != n;
        at += got;
    }
    digest_matches_ = !short_read && check.Finish() == announcement_->digest;
}

void Reassembly::Finish() {
    // A second pass through Compact would read from places the first has already moved, as
    // received_ keeps the original indices.
    if (finished_ || !announcement_) {
        return;
    }
    finished_ = true;
    if (whole()) {
        return;
    }
    if (!sink_.Seekable()) {
        if (fill_ == Fill::zeros) {
            // Fills the tail after the last frame taken; gaps before it were filled as frames
            // came.
            WriteGap(announcement_->frames);
        }
    } else if (fill_ == Fill::zeros) {
        sink_.Resize(announcement_->bytes);
        written_ = announcement_->bytes;
    } else {
        Compact();
    }
}

// Moves every run of frames that arrived down over the gaps before it: the copy is then the
// bytes that arrived, in order, as a stream without zeros would be.
void Reassembly::Compact() {
    const Announcement& a = *announcement_;
    std::vector<std::uint8_t> chunk(kChunk);
    // Runs ascend, so to never exceeds at and no unread byte is overwritten. With 1000 bytes a
    // frame and runs 0-1 and 4-4, bytes 4000 to 4999 move to 2000 and the file ends at 3000.
    std::uint64_t to = 0;
    for (const auto& [first, last] : received_) {
        const std::uint64_t from = static_cast<std::uint64_t>(first) * a.payload;
        const std::uint64_t end =
            std::min<std::uint64_t>((static_cast<std::uint64_t>(last) + 1) * a.payload, a.bytes);
        for (std::uint64_t at = from; at < end;) {
            const std::size_t n =
                static_cast<std::size_t>(std::min<std::uint64_t>(end - at, kChunk));
            const std::size_t got = sink_.Read(at, {chunk.data(), n});
            if (got == 0) {
                break;
            }
            // Up to the first gap the bytes are already in place and need no write.
            if (to != at) {
                sink_.Write(to, {chunk.data(), got});
            }
            to += got;
            at += got;
        }
    }
    sink_.Resize(to);
    written_ = to;
}

// The runs come out ascending and inclusive: with 0-2 and 5 received of 8 frames, they are 3-4 and
// 6-7. A stream's late frames stay in them.
std::vector<MissingRun> Reassembly::Missing() const {
    std::vector<MissingRun> runs;
    if (!announcement_) {
        return runs;
    }
    const Announcement& a = *announcement_;
    auto add = [&](std::uint32_t first, std::uint32_t last) {
        const std::uint64_t offset = static_cast<std::uint64_t>(first) * a.payload;
        const std::uint64_t end =
            std::min<std::uint64_t>((static_cast<std::uint64_t>(last) + 1) * a.payload, a.bytes);
        runs.push_back({first, last, offset, end - offset});
    };
    std::uint32_t next = 0;
    for (const auto& [first, last] : received_) {
        if (first > next) {
            add(next, first - 1);
        }
        next = last + 1;
    }
    if (a.frames > next) {
        add(next, a.frames - 1);
    }
    return runs;
}

std::uint64_t CountFrames(const std::vector<MissingRun>& runs) {
    std::uint64_t n = 0;
    for (const MissingRun& run : runs) {
        // Both ends count, so 3 to 7 is 5 frames; widening first keeps the sum from wrapping.
        n += static_cast<std::uint64_t>(run.last) - run.first + 1;
    }
    return n;
}

std::string MissingText(const std::vector<MissingRun>& missing, std::size_t max_chars) {
    std::string text;
    for (const MissingRun& run : missing) {
        // Tested before each run, so the text may pass the limit by one run. For 3, 7-9 and 12
        // with a limit of 4, the result is "3,7-9 ...".
        if (text.size() > max_chars) {
            return text + " ...";
        }
        text += (text.empty() ? "" : ",") + std::to_string(run.first) +
                (run.last > run.first ? "-" + std::to_string(run.last) : "");
    }
    return text;
}

} // namespace wyv
