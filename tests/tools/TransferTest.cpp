// The transfer protocol of send and recv without sockets: frames cut from a file, and the file put
// back together from what the decoder hands out, into a file or a stream, from one pass or many;
// and every frame that does not fit what the sender announced refused.
#include "transfer.h"
#include "transfer_report.h"
#include "wire.h"

#include "TestSeed.h"

#include <gtest/gtest.h>

#include <csignal>
#include <random>
#include <set>

namespace {

using namespace wyv;
using Bytes = std::vector<std::uint8_t>;

// Hashes the whole string in a single Add. The result goes into the announcement, so a copy put
// back together frame by frame is checked against the digest of the uncut input.
Digest DigestOf(const std::string& data) {
    Hasher h;
    h.Add({reinterpret_cast<const std::uint8_t*>(data.data()), data.size()});
    return h.Finish();
}

// The frames a sender of `data` makes, cut into frames of `payload` bytes, and forgeries of them.
struct Sent {
    std::string data;
    Announcement a;
    // Builds the announcement from the data itself, so that count, size and digest agree. The
    // result of FramesFor is dereferenced unchecked, so callers must pass a size and payload that
    // give a frame count. The id stays 7 unless given, so two Sent objects made with defaults look
    // like the same transfer to a receiver.
    Sent(std::string bytes, std::uint32_t payload, std::uint32_t passes = 1, std::uint64_t id = 7)
        : data(std::move(bytes)) {
        a.id = id;
        a.bytes = data.size();
        a.payload = payload;
        a.frames = *FramesFor(a.bytes, payload);
        a.passes = passes;
        a.digest = DigestOf(data);
    }
    // The frame methods below each build a local Framer, which is gone when they return, so the
    // bytes are copied into a vector the test can keep, alter and reorder.
    static Bytes Copy(std::span<const std::uint8_t> f) { return Bytes(f.begin(), f.end()); }
    Bytes Announce() const {
        Framer f(kTransferHeader + a.payload, a);
        return Copy(f.Announce());
    }
    // Frame i must lie inside the data. An offset beyond its end would make the subtraction for
    // the length wrap around to a huge value.
    Bytes Data(std::uint32_t i) const {
        Framer f(kTransferHeader + a.payload, a);
        // The index is widened before the multiplication, so that the product is not computed in
        // 32 bits.
        const std::size_t at = static_cast<std::size_t>(i) * a.payload;
        // The last frame carries only what is left. With 17 bytes in frames of 5, frame 3 starts
        // at 15 and gets min(5, 2) = 2 bytes.
        const std::size_t n = std::min<std::size_t>(a.payload, data.size() - at);
        std::copy_n(data.data() + at, n, f.payload());
        return Copy(f.Data(i, n));
    }
    // An end mark uses the frame count as its index and the file size as its offset, one step past
    // the last data frame, and carries the pass number as its payload.
    Bytes End(std::uint32_t pass = 1) const {
        Framer f(kTransferHeader + a.payload, a);
        return Copy(f.End(pass));
    }
    // Filler says the same as an end mark for the pass, but is padded to a full unit. A receiver
    // that missed the end mark can therefore finish on filler instead.
    Bytes Filler(std::uint32_t pass = 1) const {
        Framer f(kTransferHeader + a.payload, a);
        return Copy(f.Filler(pass));
    }
};

// Any frame at all, as a forger would write it.
Bytes Raw(FrameKind kind, std::uint32_t index, std::uint64_t offset, std::uint64_t id,
          const std::string& payload) {
    // The header is written as given and the payload appended, with no check that index, offset
    // and length agree. That is what lets the tests make frames a Framer would not produce from
    // the data.
    Bytes f(kTransferHeader);
    WriteTransferHeader(f.data(), {kind, index, offset, id});
    f.insert(f.end(), payload.begin(), payload.end());
    return f;
}

// Encodes a pass number as four little-endian bytes, the payload an end mark carries.
Bytes Pass(std::uint32_t pass) {
    Bytes p(4);
    WriteLe32(p.data(), pass);
    return p;
}

// The payload is a well-formed pass 1, so a refusal of this mark can only come from its index or
// offset.
Bytes RawEnd(std::uint32_t index, std::uint64_t offset, std::uint64_t id) {
    const Bytes p = Pass(1);
    return Raw(FrameKind::end, index, offset, id, std::string(p.begin(), p.end()));
}

// A file or a stream in memory.
class MemorySink final : public TransferSink {
public:
    // The flag picks between the two behaviours of Write and is fixed for the life of the sink.
    // Reassembly sees it through Seekable.
    explicit MemorySink(bool seekable) : seekable_(seekable) {}
    bool Seekable() const override { return seekable_; }
    void Write(std::uint64_t offset, std::span<const std::uint8_t> bytes) override {
        // A stream ignores the offset and appends. Bytes delivered out of order would show up as a
        // wrong string in the comparisons.
        if (!seekable_) {
            out.append(bytes.begin(), bytes.end());
            return;
        }
        // A write beyond the current end first grows the string with zeros, so a gap left by a
        // lost frame reads as zeros, as in a sparse file. A write at 10 into 5 bytes leaves 5 to 9
        // zero.
        if (out.size() < offset + bytes.size()) {
            out.resize(offset + bytes.size(), '\0');
        }
        // Bytes already present at this offset are overwritten, so the later of two writes to the
        // same place wins.
        std::copy(bytes.begin(), bytes.end(), out.begin() + static_cast<std::ptrdiff_t>(offset));
    }
    std::size_t Read(std::uint64_t offset, std::span<std::uint8_t> into) override {
        // Reading at or past the end gives 0 bytes. The check also keeps the subtraction below
        // from wrapping around.
        if (offset >= out.size()) {
            return 0;
        }
        // A range that runs over the end is cut short, so callers must use the returned count and
        // not the size of their buffer.
        const std::size_t n = std::min<std::size_t>(into.size(), out.size() - offset);
        std::copy_n(out.data() + offset, n, into.data());
        return n;
    }
    // Shrinking drops the tail and growing appends zeros.
    void Resize(std::uint64_t size) override { out.resize(size, '\0'); }
    std::string out;

private:
    bool seekable_;
};

struct Collected {
    // The sink must stay declared before the reassembly. Members are initialised in the order of
    // declaration, and the reassembly is constructed with the sink.
    MemorySink sink;
    Reassembly reassembly;
    Collected(bool seekable, Fill fill) : sink(seekable), reassembly(fill, sink) {}
    // Feeds the frames in the given order and calls Finish once after the last. Tests that look at
    // the state before Finish call Take themselves.
    void TakeAll(const std::vector<Bytes>& frames) {
        for (const Bytes& f : frames) {
            reassembly.Take(f);
        }
        reassembly.Finish();
    }
};

// What a copy holds when exactly the frames `taken` arrived.
std::string Expected(const Sent& s, const std::set<std::uint32_t>& taken, Fill fill) {
    // Built from the input alone, without the code under test. For the 17 letters a to q in frames
    // of 5 with frame 1 lost, Fill::none gives the 12 bytes abcdeklmnopq, and Fill::zeros gives 17
    // bytes with five zeros after abcde.
    std::string out;
    for (std::uint32_t i = 0; i < s.a.frames; ++i) {
        const std::size_t at = static_cast<std::size_t>(i) * s.a.payload;
        // substr stops at the end of the data, so the last part may be shorter than the payload.
        const std::string part = s.data.substr(at, s.a.payload);
        if (taken.count(i)) {
            out += part;
        } else if (fill == Fill::zeros) {
            // The zeros take the length of the part and not of the payload, so a lost short last
            // frame does not push the copy past the announced size.
            out += std::string(part.size(), '\0');
        }
    }
    return out;
}

TEST(TransferFrames, AnnouncementDataAndEndsReadAsWritten) {
    // Eight bytes in frames of 3 make abc, def and gh, so the last frame is short. The bytes of
    // the id all differ, which makes a swapped byte order visible.
    const Sent s("abcdefgh", 3, 2, 0x1122334455667788ull);
    const Bytes announce_frame = s.Announce();
    const auto announce = ReadTransferFrame(announce_frame);
    ASSERT_TRUE(announce);
    EXPECT_EQ(announce->header.kind, FrameKind::announce);
    const auto a = ReadAnnouncement(*announce);
    ASSERT_TRUE(a);
    EXPECT_EQ(*a, s.a);
    EXPECT_EQ(a->frames, 3u);
    const Bytes d = s.Data(2);
    // Frame 2 holds only the two bytes left over, and the frame is not padded to the full payload
    // size.
    ASSERT_EQ(d.size(), kTransferHeader + 2);
    const auto data = ReadTransferFrame(d);
    ASSERT_TRUE(data);
    EXPECT_EQ(data->header.index, 2u);
    EXPECT_EQ(data->header.offset, 6u);
    EXPECT_EQ(data->header.id, 0x1122334455667788ull);
    EXPECT_EQ(std::string(data->payload.begin(), data->payload.end()), "gh");
    // Both kinds must read the same: index 3 is the frame count, offset 8 the file size, and the
    // payload names pass 2.
    for (const Bytes& end : {s.End(2), s.Filler(2)}) {
        const auto e = ReadTransferFrame(end);
        ASSERT_TRUE(e);
        EXPECT_EQ(e->header.index, 3u);
        EXPECT_EQ(e->header.offset, 8u);
        EXPECT_EQ(ReadLe32(e->payload.data()), 2u);
    }
    // Filler fills a unit alone, so that each one moves the stream on by a whole data packet.
    EXPECT_EQ(s.Filler().size(), kUnitFrameBytes);
    // The header's layout, byte by byte.
    const Bytes expected = {'D', 2, 0, 0, 2,    0,    0,    0,    6,    0,    0,    0,
                            0,   0, 0, 0, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    // Byte 0 is the kind, byte 1 the version, bytes 4 to 7 the index 2, bytes 8 to 15 the offset 6
    // and bytes 16 to 23 the id, each number with its least significant byte first.
    EXPECT_EQ(Bytes(d.begin(), d.begin() + kTransferHeader), expected);

    struct Case {
        const char* name;
        Bytes frame;
        FrameRead why;
    };
    // Both start as valid data frames and differ in one header byte, so each refusal is tied to
    // that byte alone.
    Bytes v1 = s.Data(0), unknown = s.Data(0);
    v1[1] = 1;
    unknown[0] = 'X';
    const std::vector<Case> refused = {
        {"empty", {}, FrameRead::malformed},
        {"one byte short", Bytes(d.begin(), d.begin() + kTransferHeader - 1), FrameRead::malformed},
        {"version 1", v1, FrameRead::other_version},
        {"unknown kind", unknown, FrameRead::malformed},
    };
    for (const Case& c : refused) {
        // Starts as ok, which no row expects, so the check below fails if a refusal does not set
        // the reason.
        FrameRead why = FrameRead::ok;
        EXPECT_FALSE(ReadTransferFrame(c.frame, &why)) << c.name;
        EXPECT_EQ(why, c.why) << c.name;
    }
    // An announcement that does not hold together is none.
    Bytes frames_wrong = s.Announce(), payload_zero = s.Announce(), digest_unknown = s.Announce();
    // The index field of an announcement, at byte 4, carries the frame count. Eight bytes in
    // frames of 3 make 3 frames, so a count of 4 contradicts the size and payload.
    WriteLe32(frames_wrong.data() + 4, 4);
    // The payload size is the first number after the header. With zero no frame count could be
    // worked out from it.
    WriteLe32(payload_zero.data() + kTransferHeader, 0);
    digest_unknown[kTransferHeader + 8] = 9;
    Bytes cut = s.Announce();
    cut.pop_back();
    for (const Bytes& bad : {frames_wrong, payload_zero, digest_unknown, cut}) {
        const auto f = ReadTransferFrame(bad);
        // The header of each is still valid, so the frame itself reads. It is ReadAnnouncement
        // that has to refuse the contents.
        ASSERT_TRUE(f);
        EXPECT_FALSE(ReadAnnouncement(*f));
    }
    // One-byte frames for 2^40 bytes would need more indexes than 32 bits can number, so there is
    // no count.
    EXPECT_FALSE(FramesFor(1ull << 40, 1));
    // An empty file has no data frames, so its announcement alone describes it completely.
    EXPECT_EQ(FramesFor(0, 5), 0u);
    EXPECT_EQ(FramesFor(10, 5), 2u);
    // The count rounds up: 11 bytes in frames of 5 need a third frame for the one byte left over.
    EXPECT_EQ(FramesFor(11, 5), 3u);
}

// Each row: the frames in the order the decoder hands them out, and what the copy keeps, into a
// file and into a stream (with Fill::none and Fill::zeros each).
TEST(TransferReassembly, EventsOfARealLinkAndForgeries) {
    const Sent s("abcdefghijklmnopq", 5); // frames abcde fghij klmno pq
    // Has the same data and id as s but announces two passes, so a receiver has to treat the end
    // of the first pass as not final while frames are missing.
    const Sent two("abcdefghijklmnopq", 5, 2);
    const Sent other("0123456789", 5, 1, 99);
    const std::uint64_t id = s.a.id;
    Bytes forged_d1 = s.Data(1);
    // Flips the lowest bit of the first payload byte, turning f into g. Header and length stay
    // right, so the checks on a single frame cannot tell it from the real one.
    forged_d1[kTransferHeader] ^= 1;
    struct Case {
        const char* name;
        // The sender whose announcement the receiver is expected to hold. In the row where a
        // forged announcement comes first it does not, and the loop below takes another branch.
        Sent sent;
        std::vector<Bytes> frames;
        // The two differ where a later pass brings a frame the first one missed: a file can still
        // place it at its offset, a stream cannot go back.
        std::set<std::uint32_t> file, stream; // frames each keeps
        bool done;                            // as the last frame leaves it
        // Has three states: true when the copy matches, false when it is complete but differs, and
        // empty when frames are missing and there is no result to compare.
        std::optional<bool> digest;           // into a file
        TransferRefusals refused;
        // Counts frames that arrived again after being taken, for the file only. Repeats are not
        // refusals, so they do not show up in the counters above.
        std::uint64_t repeated;
    };
    const std::vector<Case> cases = {
        {"whole",
         s,
         {s.Announce(), s.Data(0), s.Data(1), s.Data(2), s.Data(3), s.End()},
         {0, 1, 2, 3},
         {0, 1, 2, 3},
         true,
         true,
         {},
         0},
        {"an empty file", Sent("", 5), {Sent("", 5).Announce()}, {}, {}, true, true, {}, 0},
        {"a frame lost",
         s,
         {s.Announce(), s.Data(0), s.Data(2), s.Data(3), s.End()},
         {0, 2, 3},
         {0, 2, 3},
         true,
         std::nullopt,
         {},
         0},
        {"the first and the last lost",
         s,
         {s.Announce(), s.Data(1), s.Data(2), s.End()},
         {1, 2},
         {1, 2},
         true,
         std::nullopt,
         {},
         0},
        {"the end mark lost, filler carries it",
         s,
         {s.Announce(), s.Data(0), s.Data(2), s.Filler(), s.Filler()},
         {0, 2},
         {0, 2},
         true,
         std::nullopt,
         {},
         0},
        // A file takes what the second pass brings; a stream has moved on.
        {"a later pass fills what one missed",
         two,
         {two.Announce(), two.Data(0), two.Data(2), two.Data(3), two.End(1), two.Announce(),
          two.Data(0), two.Data(1), two.Data(2), two.Data(3), two.End(2)},
         {0, 1, 2, 3},
         {0, 2, 3},
         true,
         true,
         {},
         1},
        {"a pass that misses again waits for the last",
         two,
         {two.Announce(), two.Data(0), two.End(1), two.Announce(), two.Data(0), two.Data(3)},
         {0, 3},
         {0},
         false,
         std::nullopt,
         {},
         1},
        {"replayed frames are taken once",
         s,
         {s.Announce(), s.Data(0), s.Data(0), s.Data(1), s.Data(0), s.Data(2), s.Data(3), s.End()},
         {0, 1, 2, 3},
         {0, 1, 2, 3},
         true,
         true,
         {},
         2},
        {"frames before the announcement are not taken",
         s,
         {s.Data(0), s.Announce(), s.Data(1), s.Data(2), s.Data(3), s.End()},
         {1, 2, 3},
         {1, 2, 3},
         true,
         std::nullopt,
         {.unannounced = 1},
         0},
        {"another transfer's frames and announcement are refused",
         s,
         {s.Announce(), other.Data(0), other.Announce(), s.Data(0), s.Data(1), s.Data(2), s.Data(3),
          s.End()},
         {0, 1, 2, 3},
         {0, 1, 2, 3},
         true,
         true,
         {.other_transfer = 2},
         0},
        {"a forged announcement ahead of the sender commits the receiver to it",
         s,
         {other.Announce(), s.Announce(), s.Data(0), s.Data(1), s.Data(2), s.Data(3), s.End()},
         {},
         {},
         false,
         std::nullopt,
         {.other_transfer = 6},
         0},
        {"the same transfer announced otherwise is refused",
         s,
         {s.Announce(), Sent("abcdefghijklmnopqr", 5).Announce(), s.Data(0), s.Data(1), s.Data(2),
          s.Data(3), s.End()},
         {0, 1, 2, 3},
         {0, 1, 2, 3},
         true,
         true,
         {.conflicting = 1},
         0},
        {"another version and malformed frames are refused",
         s,
         {Bytes{'D', 1, 0, 0, 0}, Bytes{'D', 2}, s.Announce(), s.Data(0), s.Data(1), s.Data(2),
          s.Data(3), s.End()},
         {0, 1, 2, 3},
         {0, 1, 2, 3},
         true,
         true,
         {.other_version = 1, .malformed = 1},
         0},
        // The forgeries: each is refused and the transfer goes on to its announced end.
        {"an end mark at index 0xFFFFFFFF",
         s,
         {s.Announce(), s.Data(0), RawEnd(0xFFFFFFFFu, 5, id), s.Data(1), s.Data(2), s.Data(3),
          s.End()},
         {0, 1, 2, 3},
         {0, 1, 2, 3},
         true,
         true,
         {.outside = 1},
         0},
        {"an end mark at the next index and offset",
         s,
         {s.Announce(), s.Data(0), RawEnd(1, 5, id), s.Data(1), s.Data(2), s.Data(3), s.End()},
         {0, 1, 2, 3},
         {0, 1, 2, 3},
         true,
         true,
         {.outside = 1},
         0},
        {"data at index 2^26",
         s,
         {s.Announce(), s.Data(0), Raw(FrameKind::data, 1u << 26, 5ull << 26, id, "zzzzz"),
          s.Data(1), s.Data(2), s.Data(3), s.End()},
         {0, 1, 2, 3},
         {0, 1, 2, 3},
         true,
         true,
         {.outside = 1},
         0},
        {"data at an offset its index does not give, or of another length",
         s,
         {s.Announce(), s.Data(0), Raw(FrameKind::data, 1, 6, id, "zzzzz"),
          Raw(FrameKind::data, 1, 5, id, "zzzzzz"), Raw(FrameKind::data, 3, 15, id, "zzz"),
          s.Data(1), s.Data(2), s.Data(3), s.End()},
         {0, 1, 2, 3},
         {0, 1, 2, 3},
         true,
         true,
         {.outside = 3},
         0},
        {"a forged frame inside the transfer",
         s,
         {s.Announce(), s.Data(0), forged_d1, s.Data(1), s.Data(2), s.Data(3), s.End()},
         {0, 1, 2, 3},
         {0, 1, 2, 3},
         true,
         false,
         {},
         1},
        {"nothing after the end",
         s,
         {s.Announce(), s.Data(0), s.End(), s.Data(1), s.Data(2), s.Data(3)},
         {0},
         {0},
         true,
         std::nullopt,
         {},
         0},
        {"a transfer cut off before its end",
         s,
         {s.Announce(), s.Data(0), s.Data(2)},
         {0, 2},
         {0, 2},
         false,
         std::nullopt,
         {},
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const bool seekable : {true, false}) {
            for (const Fill fill : {Fill::none, Fill::zeros}) {
                SCOPED_TRACE(std::string(seekable ? "file" : "stream") +
                             (fill == Fill::zeros ? ", zeros" : ""));
                // Each of the four combinations of sink and fill gets a fresh receiver, so nothing
                // taken in one run can count in the next.
                Collected got(seekable, fill);
                for (const Bytes& f : c.frames) {
                    // Finish is held back here, because done must be checked as the last frame
                    // leaves it.
                    got.reassembly.Take(f);
                }
                const Reassembly& r = got.reassembly;
                const std::set<std::uint32_t>& kept = seekable ? c.file : c.stream;
                // A stream that moved past frames a later pass brings is done with its first end.
                EXPECT_EQ(r.done(), c.done || (!seekable && r.last_pass() > 0));
                // Output, missing runs and digest are looked at only after Finish, once the
                // receiver knows that no more frames will come.
                got.reassembly.Finish();
                const TransferRefusals& x = r.refused();
                EXPECT_EQ(x.other_version, c.refused.other_version);
                EXPECT_EQ(x.malformed, c.refused.malformed);
                EXPECT_EQ(x.unannounced, c.refused.unannounced);
                EXPECT_EQ(x.other_transfer, c.refused.other_transfer);
                EXPECT_EQ(x.conflicting, c.refused.conflicting);
                EXPECT_EQ(x.outside, c.refused.outside);
                // The whole announcement is compared, not just the id, so a receiver holding a
                // forger's values goes into the branch below.
                const bool announced = r.announcement() && *r.announcement() == c.sent.a;
                if (!announced) {
                    // Nothing of the sender's, and no more than the forger announced.
                    EXPECT_LE(got.sink.out.size(), r.announcement() ? r.announcement()->bytes : 0);
                    // Every frame of the real sender has another id than the one committed to, so
                    // none of them may count as delivered.
                    EXPECT_EQ(r.delivered(), 0u);
                    EXPECT_FALSE(r.whole());
                    continue;
                }
                std::string expected = Expected(c.sent, kept, fill);
                // An empty optional does not equal false, so only the row with an expected
                // mismatch gets here, and not the rows with frames missing.
                if (c.digest == false) {
                    expected[5] ^= 1; // the forged frame's byte: taken, and caught by the digest
                }
                EXPECT_EQ(got.sink.out, expected);
                EXPECT_EQ(r.written(), got.sink.out.size());
                // For the empty file both sides are zero, so it is whole without a single data
                // frame.
                EXPECT_EQ(r.whole(), kept.size() == c.sent.a.frames);
                EXPECT_EQ(CountFrames(r.Missing()), c.sent.a.frames - kept.size());
                // The table gives digest and repeats for a file. A stream stops taking frames at
                // its first end, so its numbers can differ from these.
                if (seekable) {
                    EXPECT_EQ(r.digest_matches(), c.digest);
                    EXPECT_EQ(r.repeated(), c.repeated);
                }
                EXPECT_LE(got.sink.out.size(), c.sent.a.bytes) << "beyond the announced size";
            }
        }
    }
}

// A random file cut into frames, sent in up to three passes with frames lost at random in each:
// a file keeps every frame that arrived in any pass, a stream those of the first; with zeros
// every byte that arrived sits at its offset, without the copy is the file less the frames named
// missing, and it is whole with its digest only when nothing is.
TEST(TransferReassembly, RandomLossOverPassesKeepsOffsetsAgainstTheInput) {
    // The engine gives the same sequence for the same seed, so a failing round can be repeated by
    // using its seed again.
    std::mt19937_64 gen(TestSeed(424242));
    for (int round = 0; round < 60; ++round) {
        const std::size_t size = gen() % 20000;
        // The 1 keeps the payload from being zero, for which the frame count could not be worked
        // out. Sizes may be zero, so empty files are covered too.
        const std::uint32_t payload = 1 + static_cast<std::uint32_t>(gen() % 900);
        const std::uint32_t passes = 1 + static_cast<std::uint32_t>(gen() % 3);
        // Gives a loss between 0 and 0.59, so rounds without loss, where the copy must be whole,
        // can occur as well.
        const double loss = static_cast<double>(gen() % 60) / 100;
        std::string input(size, '\0');
        for (auto& ch : input) {
            ch = static_cast<char>(gen());
        }
        SCOPED_TRACE("size " + std::to_string(size) + ", payload " + std::to_string(payload) +
                     ", passes " + std::to_string(passes));
        const Sent s(input, payload, passes);
        std::vector<Bytes> frames;
        std::set<std::uint32_t> any_pass, first_pass;
        for (std::uint32_t pass = 1; pass <= passes; ++pass) {
            // Only data frames are dropped. An announcement and an end mark go out in each pass,
            // which is what lets the test expect done at the end of every round.
            frames.push_back(s.Announce());
            for (std::uint32_t i = 0; i < s.a.frames; ++i) {
                // Loss is drawn anew for each frame in each pass, so a frame missed in one pass
                // may come in another, which is where file and stream part ways.
                if (std::uniform_real_distribution<>(0, 1)(gen) < loss) {
                    continue;
                }
                frames.push_back(s.Data(i));
                any_pass.insert(i);
                if (pass == 1) {
                    first_pass.insert(i);
                }
            }
            frames.push_back(s.End(pass));
        }
        for (const bool seekable : {true, false}) {
            const std::set<std::uint32_t>& kept = seekable ? any_pass : first_pass;
            for (const Fill fill : {Fill::none, Fill::zeros}) {
                Collected got(seekable, fill);
                got.TakeAll(frames);
                const Reassembly& r = got.reassembly;
                EXPECT_EQ(got.sink.out, Expected(s, kept, fill));
                // Counts distinct frames. One that arrives in all three passes is delivered once.
                EXPECT_EQ(r.delivered(), kept.size());
                std::set<std::uint32_t> named;
                for (const MissingRun& run : r.Missing()) {
                    // A run includes its last frame, so 7 to 9 names three frames.
                    for (std::uint32_t f = run.first; f <= run.last; ++f) {
                        named.insert(f);
                    }
                }
                // Frames named missing and frames kept must add up to all of them, so a frame left
                // out of both, or counted in both, breaks the sum.
                EXPECT_EQ(named.size() + kept.size(), s.a.frames);
                EXPECT_EQ(r.whole(), named.empty());
                // An incomplete copy may have no digest result at all. That counts as no match
                // here, so the comparison holds in both cases.
                EXPECT_EQ(r.digest_matches().value_or(false), named.empty());
                EXPECT_TRUE(r.done());
            }
        }
    }
}

TEST(TransferReassembly, MissingTextNamesRunsAndStopsWhenLong) {
    EXPECT_EQ(MissingText({}, 100), "");
    // A run of one frame is written as a single number and a longer one as first and last with a
    // hyphen.
    EXPECT_EQ(MissingText({{3, 3, 0, 1}, {7, 9, 0, 1}, {12, 12, 0, 1}}, 100), "3,7-9,12");
    std::vector<MissingRun> many;
    // Every second frame is missing, which makes 500 runs that cannot be joined and a text far
    // longer than the limit.
    for (std::uint32_t f = 0; f < 1000; f += 2) {
        many.push_back({f, f, 0, 1});
    }
    const std::string text = MissingText(many, 50);
    // The limit of 50 is not exact: the text may run past it by a little, including the closing
    // dots, but must stay under 70 characters.
    EXPECT_LT(text.size(), 70u);
    EXPECT_EQ(text.substr(text.size() - 4), " ...");
}

} // namespace

namespace {

using wyv::kExitIncomplete;
using wyv::RecvStats;
using wyv::SendStats;

// A finished reception whose numbers agree: 10 frames of 1000 bytes make 10000. The cases below
// change only the fields that matter to them, so the verdict can be traced to the change.
RecvStats WholeStream() {
    RecvStats s;
    s.address = "127.0.0.1:5000";
    s.idle_timeout_s = 5;
    s.datagrams = 30;
    Announcement a;
    a.frames = 10;
    a.bytes = 10000;
    a.payload = 1000;
    s.announcement = a;
    s.delivered = 10;
    s.whole = true;
    s.digest_matches = true;
    s.last_pass = 1;
    return s;
}

// Exit status 0 only for a copy that is whole with the announced digest; every other end names
// its reason.
TEST(TransferVerdict, RecvSaysWhyACopyIsNotWhole) {
    struct Case {
        const char* name;
        // A plain function pointer is enough because none of the lambdas captures anything.
        void (*change)(RecvStats&);
        int exit_code;
        const char* reason; // part of the line
    };
    const std::vector<Case> cases = {
        {"whole", [](RecvStats&) {}, 0, ""},
        {"nothing arrived",
         [](RecvStats& s) {
             // The address is saved first, because the assignment below replaces the whole object
             // and the expected text still names it.
             const std::string address = s.address;
             s = RecvStats();
             s.address = address;
             s.idle_timeout_s = 2.5;
         },
         kExitIncomplete, "nothing arrived on 127.0.0.1:5000 within the idle timeout of 2.5 s"},
        {"no announcement",
         [](RecvStats& s) {
             s.announcement.reset();
             s.whole = false;
             s.digest_matches.reset();
         },
         kExitIncomplete, "no announcement of a transfer came in 30 datagrams"},
        {"an older sender",
         [](RecvStats& s) {
             s.announcement.reset();
             s.whole = false;
             // Equals the 30 datagrams of the base, so everything that arrived was of another
             // version. The verdict must say so instead of only reporting that no announcement
             // came.
             s.refused.other_version = 30;
         },
         kExitIncomplete, "another version of the transfer format"},
        {"no end mark",
         [](RecvStats& s) {
             s.whole = false;
             // Pass 0 stands for no end mark seen, which turns the reason from frames lost on the
             // way into a sender that fell silent.
             s.last_pass = 0;
             s.delivered = 7;
             // Frames 7 to 9 begin at byte 7 * 1000 and hold 3 * 1000 bytes, in line with the
             // announced payload.
             s.missing = {{7, 9, 7000, 3000}};
         },
         kExitIncomplete, "3 of 10 frames missing (7-9), no end mark (no datagram for 5 s)"},
        {"frames missing",
         [](RecvStats& s) {
             s.whole = false;
             s.delivered = 7;
             // Two runs, of two frames and of one, give the 3 in the expected line.
             s.missing = {{2, 3, 100, 50}, {9, 9, 400, 20}};
         },
         kExitIncomplete, "3 of 10 frames missing (2-3,9): the output lacks their bytes"},
        {"frames missing after a pass of several",
         [](RecvStats& s) {
             s.whole = false;
             s.announcement->passes = 3;
             // The delivered count stays at 10 here and the line still says 1 of 10, so the number
             // of missing frames comes from the runs.
             s.missing = {{2, 2, 100, 50}};
         },
         kExitIncomplete, "1 of 10 frames missing (2) after pass 1 of 3, then no datagram for 5 s"},
        {"frames missing, a stream of several passes",
         [](RecvStats& s) {
             s.whole = false;
             // With a stream, waiting for a later pass would not help, so the reason points to
             // file output instead.
             s.seekable = false;
             s.announcement->passes = 3;
             s.missing = {{2, 2, 100, 50}};
         },
         kExitIncomplete, "output in order takes nothing from a later pass: -o FILE does"},
        {"frames missing, filled",
         [](RecvStats& s) {
             s.whole = false;
             s.fill = wyv::Fill::zeros;
             s.missing = {{0, 0, 0, 50}};
         },
         kExitIncomplete, "1 of 10 frames missing (0): their bytes were written as zeros"},
        {"whole, another digest", [](RecvStats& s) { s.digest_matches = false; }, kExitIncomplete,
         "the copy's digest is not the one the sender announced"},
        {"interrupted",
         [](RecvStats& s) {
             s.whole = false;
             // A stop by signal gives 128 plus the signal number, the usual shell convention, in
             // place of the incomplete status.
             s.signal = SIGINT;
         },
         128 + SIGINT, "stopped by SIGINT after 10 frames, before the copy was whole"},
        {"terminated, nothing arrived",
         [](RecvStats& s) {
             // The signal must win over the absence of datagrams: the reason names SIGTERM and not
             // the idle timeout.
             s.datagrams = 0;
             s.whole = false;
             s.signal = SIGTERM;
         },
         128 + SIGTERM, "stopped by SIGTERM"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RecvStats s = WholeStream();
        c.change(s);
        const wyv::Verdict v = wyv::RecvVerdict(s);
        EXPECT_EQ(v.exit_code, c.exit_code);
        // An empty expected reason is found in any text, so for the successful rows it is the last
        // check of the loop that demands an empty one.
        EXPECT_NE(v.reason.find(c.reason), std::string::npos) << v.reason;
        EXPECT_EQ(v.reason.find('\n'), std::string::npos);
        EXPECT_EQ(v.reason.empty(), c.exit_code == 0);
    }
}

TEST(TransferVerdict, SendFailsOnRefusalsBeforeTheReceiverCouldBeWholeOnly) {
    struct Case {
        const char* name;
        void (*change)(SendStats&);
        int exit_code;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"clean", [](SendStats&) {}, 0, ""},
        {"dropped on purpose", [](SendStats& s) { s.dropped = 40; }, 0, ""},
        {"receiver gone once it could be whole", [](SendStats& s) { s.refused_after_end = 3; }, 0,
         ""},
        {"refused", [](SendStats& s) { s.refused = 12; }, kExitIncomplete,
         "127.0.0.1:5000 refused 12 datagrams: no receiver listened there"},
        {"send errors",
         [](SendStats& s) {
             s.errors = 2;
             s.first_error = "Network is unreachable";
         },
         kExitIncomplete, "2 datagrams could not be sent: Network is unreachable"},
        {"interrupted", [](SendStats& s) { s.signal = SIGTERM; }, 128 + SIGTERM,
         "stopped by SIGTERM after 6 frames, before the end mark"},
        {"a carousel stopped before its first pass ended",
         [](SendStats& s) {
             // Zero passes means sending without a planned end, so only a signal stops it. No pass
             // is complete here, so the stop still counts as a failure.
             s.passes = 0;
             s.signal = SIGINT;
         },
         128 + SIGINT, "stopped by SIGINT"},
        {"a carousel stopped after passes",
         [](SendStats& s) {
             s.passes = 0;
             // With four passes sent, a receiver had the chance to get everything, and a signal is
             // the normal way to stop, so the status is 0.
             s.passes_sent = 4;
             s.signal = SIGINT;
         },
         0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendStats s;
        s.peer = "127.0.0.1:5000";
        s.frames = 10;
        // Six of ten frames are sent in the base, and the clean row still gives 0: the verdict
        // does not fail on this count alone, but uses it in the text for a signal.
        s.frames_sent = 6;
        s.datagrams = 20;
        c.change(s);
        const wyv::Verdict v = wyv::SendVerdict(s);
        EXPECT_EQ(v.exit_code, c.exit_code);
        EXPECT_NE(v.reason.find(c.reason), std::string::npos) << v.reason;
        EXPECT_EQ(v.reason.empty(), c.exit_code == 0);
    }
}

TEST(TransferReport, ProgressLinesSayHowFarAndHowFast) {
    SendStats s;
    s.bytes_sent = 2500000;
    // 2.5 MB in 2 s are 20 Mbit in 2 s, hence 10.0 Mbit/s, and 2.5 of 10 MB are 25%.
    s.seconds = 2;
    EXPECT_EQ(wyv::SendProgress(s, 10000000), "wyvelle send:  25% of 10.0 MB, 10.0 Mbit/s");
    // A total of 0 means the size is not known, so the line gives the amount sent in place of a
    // percentage.
    EXPECT_EQ(wyv::SendProgress(s, 0), "wyvelle send: 2.5 MB sent, 10.0 Mbit/s");
    s.passes = 3;
    s.passes_sent = 1;
    // The bytes run on over the passes: 12.5 MB are one pass of 10 MB plus 2.5 MB of the second,
    // so 25% again. The rate uses all of them: 100 Mbit in 2 s.
    s.bytes_sent = 12500000;
    EXPECT_EQ(wyv::SendProgress(s, 10000000),
              "wyvelle send:  25% of 10.0 MB, pass 2 of 3, 50.0 Mbit/s");
    RecvStats r = WholeStream();
    r.written = 1500000;
    // The rate comes from the bytes received and not from those written: 8 Mbit in 4 s are 2.0
    // Mbit/s, where the 1.5 MB written would give 3.0.
    r.received_bytes = 1000000;
    r.seconds = 4;
    r.missing = {{1, 2, 0, 10}};
    EXPECT_EQ(
        wyv::RecvProgress(r),
        "wyvelle recv: 10 frames, 1.5 MB written, 2.0 Mbit/s from the link, 2 frames missing");
}

// The statistics say how long recv listened, also when nothing came.
TEST(TransferReport, RecvSaysHowLongItListened) {
    RecvStats r;
    r.address = "127.0.0.1:5000";
    r.idle_timeout_s = 1;
    r.listened_seconds = 1.02;
    const std::string line = wyv::RecvSummary(r);
    EXPECT_NE(line.find("listened 1.02 s"), std::string::npos) << line;
    const nlohmann::json j = wyv::RecvJson(r);
    EXPECT_DOUBLE_EQ(j["listened_seconds"].get<double>(), 1.02);
    // The fields must be there even when no announcement came, so a reader of the JSON can test
    // this flag first.
    EXPECT_FALSE(j["announced"].get<bool>());
}

// Missing frames are listed as runs, at most kMaxListedRuns of them, and counted all.
TEST(TransferReport, TheJsonListsMissingFramesAsRuns) {
    RecvStats r = WholeStream();
    r.whole = false;
    r.announcement->frames = 1u << 26;
    for (std::uint32_t f = 0; f < 2 * kMaxListedRuns; ++f) {
        // Only even frames are missing, so neighbouring runs cannot be joined, and there are twice
        // as many as may be listed.
        r.missing.push_back({2 * f, 2 * f, 0, 1});
    }
    // One more run covers 2^20 up to the last frame, 2^26 - 2^20 = 66060288 frames. It lies past
    // the listing limit, so the total is right only if unlisted runs are counted too.
    r.missing.push_back({1u << 20, (1u << 26) - 1, 0, 1});
    const nlohmann::json j = wyv::RecvJson(r);
    EXPECT_EQ(j["missing_runs"].size(), kMaxListedRuns);
    EXPECT_EQ(j["missing_runs_total"].get<std::size_t>(), 2 * kMaxListedRuns + 1);
    EXPECT_EQ(j["missing_frames"].get<std::uint64_t>(),
              2 * kMaxListedRuns + ((1u << 26) - (1u << 20)));
    // Each run is a pair of first and last frame, both included, and the list keeps the order from
    // the front: the second run is frame 2 alone.
    EXPECT_EQ(j["missing_runs"][1], nlohmann::json::array({2, 2}));
    // The size of the output is bounded by the runs listed, and does not grow with the millions of
    // frames missing.
    EXPECT_LT(j.dump().size(), 100000u);
}

} // namespace
