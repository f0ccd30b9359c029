// The transfer protocol of send and recv without sockets: frames cut from a byte stream, and the
// stream put back together from what the decoder hands out, with every byte at its offset.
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

// Builds a frame as it travels: a buffer of exactly the header's size, the header written into it,
// then the data appended. The data comes as a std::string, so it may hold zero bytes.
Bytes Frame(FrameKind kind, std::uint32_t index, std::uint64_t offset, const std::string& data) {
    Bytes f(kTransferHeader);
    WriteTransferHeader(f.data(), {kind, index, offset});
    f.insert(f.end(), data.begin(), data.end());
    return f;
}

// The offset is the place of the frame's first data byte in the whole stream, so Data(1, 3, "de")
// is the one that fits behind Data(0, 0, "abc").
Bytes Data(std::uint32_t index, std::uint64_t offset, const std::string& data) {
    return Frame(FrameKind::data, index, offset, data);
}

// An end mark has no payload and uses the two number fields for totals: End(2, 5) closes a stream
// of two data frames with five bytes together.
Bytes End(std::uint32_t frames, std::uint64_t bytes) {
    return Frame(FrameKind::end, frames, bytes, "");
}

// Filler carries the same totals as an end mark, so it can close a stream in its place. Its 100
// zero bytes must not turn up in the output.
Bytes Filler(std::uint32_t frames, std::uint64_t bytes) {
    return Frame(FrameKind::pad, frames, bytes, std::string(100, '\0'));
}

// Joins a Reassembly to the string it writes into. The callback captures this, so a copied or
// moved object would still append to the string of the old one; construct it where it is used.
struct Collected {
    std::string out;
    Reassembly reassembly;
    explicit Collected(Fill fill)
        : reassembly(fill,
                     [this](std::span<const std::uint8_t> b) { out.append(b.begin(), b.end()); }) {}
};

// Compares the header with literal bytes before reading it back, so that a writer and a reader
// that agree on a changed layout still fail.
TEST(TransferHeader, ReadsWhatWasWrittenAndRefusesTheRest) {
    std::uint8_t p[kTransferHeader];
    WriteTransferHeader(p, {FrameKind::pad, 0x01020304u, 0x1122334455667788ull});
    // Kind, version, two zero bytes, then the numbers with their lowest byte first: index
    // 0x01020304 stands as 04 03 02 01, and the offset begins with 88.
    const Bytes expected = {'P',  1,    0,    0,    0x04, 0x03, 0x02, 0x01,
                            0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11};
    EXPECT_EQ(Bytes(p, p + kTransferHeader), expected);
    const auto h = ReadTransferHeader(expected);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->kind, FrameKind::pad);
    EXPECT_EQ(h->index, 0x01020304u);
    EXPECT_EQ(h->offset, 0x1122334455667788ull);

    struct Case {
        const char* name;
        Bytes frame;
    };
    // Each copy differs from the valid header in one byte, so a refusal can come from that byte
    // alone.
    Bytes wrong_version = expected, wrong_kind = expected;
    wrong_version[1] = 2;
    wrong_kind[0] = 'X';
    const std::vector<Case> refused = {
        {"empty", {}},
        {"one byte short", Bytes(expected.begin(), expected.end() - 1)},
        {"other version", wrong_version},
        {"unknown kind", wrong_kind},
    };
    for (const Case& c : refused) {
        EXPECT_FALSE(ReadTransferHeader(c.frame)) << c.name;
    }
}

TEST(TransferFramer, FramesCarryIndexOffsetAndTheEndCarriesTotals) {
    // Ten bytes of room per frame: payloads of 10, 10 and 3 start at offsets 0, 10 and 20 and add
    // up to 23.
    Framer framer(kTransferHeader + 10);
    ASSERT_EQ(framer.payload_room(), 10u);
    std::vector<TransferHeader> seen;
    for (std::size_t n : {10u, 10u, 3u}) {
        // The payload is written straight into the framer's own buffer, and Data(n) then puts the
        // header to it. The letter follows the number of frames so far: a, b, c.
        std::fill_n(framer.payload(), n, static_cast<std::uint8_t>('a' + seen.size()));
        const auto f = framer.Data(n);
        ASSERT_EQ(f.size(), kTransferHeader + n);
        EXPECT_EQ(f[kTransferHeader], 'a' + seen.size());
        seen.push_back(*ReadTransferHeader(f));
    }
    EXPECT_EQ(seen[0].index, 0u);
    EXPECT_EQ(seen[0].offset, 0u);
    EXPECT_EQ(seen[2].index, 2u);
    EXPECT_EQ(seen[2].offset, 20u);
    // Both kinds give the totals, 3 frames and 23 bytes. Filler still reads 3 after End, so
    // neither of them counts as a frame of the stream.
    for (const auto& f : {framer.End(), framer.Filler()}) {
        const auto h = ReadTransferHeader(f);
        ASSERT_TRUE(h);
        EXPECT_EQ(h->index, 3u);
        EXPECT_EQ(h->offset, 23u);
    }
    EXPECT_EQ(framer.End().size(), kTransferHeader);
    // Filler fills a unit alone, so that each one moves the stream on by a whole data packet.
    EXPECT_EQ(framer.Filler().size(), kUnitFrameBytes);
    EXPECT_EQ(ReadTransferHeader(framer.Filler())->kind, FrameKind::pad);
}

// Each row: the frames in the order the decoder hands them out, and what must come of them.
TEST(TransferReassembly, EventsOfARealLink) {
    struct Case {
        const char* name;
        std::vector<Bytes> frames;
        std::string none;  // written with Fill::none
        std::string zeros; // written with Fill::zeros
        // A run is first frame, last frame, offset and byte count. With frame 0 one byte long and
        // frame 4 at offset 7, the loss is {1, 3, 1, 6}: frames 1 to 3, six bytes from offset 1.
        std::vector<MissingRun> missing;
        bool ended;
        // Stale counts data frames whose index has already been passed, malformed those refused
        // for their form or for contradicting the stream. In the restart case the two repeated
        // data frames are stale, while End(0, 0) is malformed because frames have already been
        // delivered. What follows an accepted end counts as neither.
        std::uint64_t stale, malformed;
    };
    // Built by count, since a literal with zero bytes would be cut at the first one.
    const std::string z3(3, '\0'), z2(2, '\0');
    // Why some frames are refused: Data(1, 9, "zz") should start at 3, where frame 0 ended;
    // Data(2, 3, "q") leaves no byte for frame 1 before it; End(1, 2) names fewer bytes than the
    // three delivered; and a data frame without data is refused as well.
    const std::vector<Case> cases = {
        {"whole stream",
         {Data(0, 0, "abc"), Data(1, 3, "de"), End(2, 5)},
         "abcde",
         "abcde",
         {},
         true,
         0,
         0},
        {"empty stream", {End(0, 0)}, "", "", {}, true, 0, 0},
        {"a frame lost in the middle",
         {Data(0, 0, "abc"), Data(2, 5, "fg"), End(3, 7)},
         "abcfg",
         "abc" + z2 + "fg",
         {{1, 1, 3, 2}},
         true,
         0,
         0},
        {"the first and the last lost",
         {Data(1, 3, "de"), End(3, 7)},
         "de",
         z3 + "de" + z2,
         {{0, 0, 0, 3}, {2, 2, 5, 2}},
         true,
         0,
         0},
        {"a burst of frames lost",
         {Data(0, 0, "a"), Data(4, 7, "h"), End(5, 8)},
         "ah",
         std::string("a") + std::string(6, '\0') + "h",
         {{1, 3, 1, 6}},
         true,
         0,
         0},
        {"the end mark lost, filler carries it",
         {Data(0, 0, "abc"), Filler(1, 3), Filler(1, 3)},
         "abc",
         "abc",
         {},
         true,
         0,
         0},
        {"replayed and late frames are written once",
         {Data(0, 0, "abc"), Data(0, 0, "abc"), Data(1, 3, "de"), Data(0, 0, "abc"), End(2, 5)},
         "abcde",
         "abcde",
         {},
         true,
         2,
         0},
        {"a sender restarted from its first frame is not mixed in",
         {Data(0, 0, "abc"), Data(1, 3, "de"), Data(0, 0, "XYZ"), Data(1, 3, "UV"), End(0, 0),
          End(2, 5)},
         "abcde",
         "abcde",
         {},
         true,
         2,
         1},
        {"nothing after the end",
         {Data(0, 0, "abc"), End(1, 3), Data(1, 3, "xyz"), End(9, 99)},
         "abc",
         "abc",
         {},
         true,
         0,
         0},
        {"a stray frame whose offset does not fit is refused",
         {Data(0, 0, "abc"), Data(1, 9, "zz"), Data(2, 3, "q"), Data(1, 3, "de"), End(2, 5)},
         "abcde",
         "abcde",
         {},
         true,
         0,
         2},
        {"an end mark that contradicts the data is refused",
         {Data(0, 0, "abc"), End(0, 0), End(1, 2), End(1, 3)},
         "abc",
         "abc",
         {},
         true,
         0,
         2},
        {"short and foreign frames are refused",
         {Bytes{'D', 1}, Data(0, 0, ""), End(0, 0)},
         "",
         "",
         {},
         true,
         0,
         2},
        {"a stream cut off before its end",
         {Data(0, 0, "abc"), Data(2, 5, "fg")},
         "abcfg",
         "abc" + z2 + "fg",
         {{1, 1, 3, 2}},
         false,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each fill mode starts from a fresh Reassembly but shares the expected counters and
        // missing runs: the mode may change the bytes written and nothing else that is checked
        // here.
        for (Fill fill : {Fill::none, Fill::zeros}) {
            Collected got(fill);
            for (const Bytes& f : c.frames) {
                got.reassembly.Take(f);
            }
            const Reassembly& r = got.reassembly;
            EXPECT_EQ(got.out, fill == Fill::none ? c.none : c.zeros);
            // Zeros put in for lost frames count as written too.
            EXPECT_EQ(r.written(), got.out.size());
            EXPECT_EQ(r.missing(), c.missing);
            EXPECT_EQ(r.ended(), c.ended);
            EXPECT_EQ(r.stale(), c.stale);
            EXPECT_EQ(r.malformed(), c.malformed);
        }
    }
}

// A random byte stream cut by the framer, frames lost at random: with zeros every byte that
// arrived sits at its offset in a stream of the sent length; without, the output is the input
// less exactly the frames named missing.
TEST(TransferReassembly, RandomLossKeepsOffsetsAgainstTheInput) {
    // One generator draws sizes, contents and losses for all rounds, so a failing round can be
    // repeated only by running those before it.
    std::mt19937_64 gen(TestSeed(424242));
    for (int round = 0; round < 50; ++round) {
        // The size may be 0; then the loop below cuts no frame and the closing frame alone
        // describes the stream.
        const std::size_t size = gen() % 20000;
        // One to 900 payload bytes per frame: with no room at all the loop below would not
        // advance.
        const std::size_t frame = kTransferHeader + 1 + gen() % 900;
        const double loss = static_cast<double>(gen() % 60) / 100;
        std::string input(size, '\0');
        for (auto& ch : input) {
            ch = static_cast<char>(gen());
        }
        SCOPED_TRACE("size " + std::to_string(size) + ", frame " + std::to_string(frame));
        Framer framer(frame);
        Collected none(Fill::none), zeros(Fill::zeros);
        std::string expect_none, expect_zeros;
        std::set<std::uint32_t> lost;
        // The step is the full room, and just the last frame may be shorter: 2000 bytes with room
        // for 900 go as 900, 900 and 200.
        for (std::size_t at = 0; at < size; at += framer.payload_room()) {
            const std::size_t n = std::min(framer.payload_room(), size - at);
            std::copy_n(input.data() + at, n, framer.payload());
            const auto f = framer.Data(n);
            if (std::uniform_real_distribution<>(0, 1)(gen) < loss) {
                // The framer has already counted this frame, hence the minus one. A lost frame
                // uses up its index and offset like any other, which is what leaves a gap to
                // detect.
                lost.insert(framer.frames() - 1);
                expect_zeros.append(n, '\0');
                continue;
            }
            expect_none.append(input, at, n);
            expect_zeros.append(input, at, n);
            const Bytes copy(f.begin(), f.end());
            none.reassembly.Take(copy);
            zeros.reassembly.Take(copy);
        }
        // One stream is closed by an end mark and the other by filler, so both ways run in each
        // round. Frames lost at the very end can be noticed only from these totals, as no later
        // data frame shows the gap.
        none.reassembly.Take(framer.End());
        zeros.reassembly.Take(framer.Filler());
        EXPECT_EQ(none.out, expect_none);
        EXPECT_EQ(zeros.out, expect_zeros);
        EXPECT_EQ(zeros.out.size(), size);
        std::set<std::uint32_t> named;
        for (const MissingRun& run : none.reassembly.missing()) {
            // Runs include their last frame, hence the <=.
            for (std::uint32_t f = run.first; f <= run.last; ++f) {
                named.insert(f);
            }
        }
        EXPECT_EQ(named, lost);
        EXPECT_EQ(CountFrames(none.reassembly.missing()), lost.size());
        // Delivered and lost frames together must account for each frame cut, so none is counted
        // twice or forgotten.
        EXPECT_EQ(none.reassembly.delivered() + lost.size(), framer.frames());
        EXPECT_EQ(zeros.reassembly.total_bytes(), size);
    }
}

// A run of one frame is written as a single number, a longer one as first-last. Offsets and byte
// counts do not appear in the text.
TEST(TransferReassembly, MissingTextNamesRunsAndStopsWhenLong) {
    EXPECT_EQ(MissingText({}, 100), "");
    EXPECT_EQ(MissingText({{3, 3, 0, 1}, {7, 9, 0, 1}, {12, 12, 0, 1}}, 100), "3,7-9,12");
    std::vector<MissingRun> many;
    // Every second frame, 500 runs in all, none of which touches its neighbour, so they cannot be
    // joined into a shorter text.
    for (std::uint32_t f = 0; f < 1000; f += 2) {
        many.push_back({f, f, 0, 1});
    }
    const std::string text = MissingText(many, 50);
    // The limit of 50 says where to stop adding runs; the test leaves some room above it for the
    // last run and the closing dots.
    EXPECT_LT(text.size(), 70u);
    EXPECT_EQ(text.substr(text.size() - 4), " ...");
}

} // namespace

namespace {

using wyv::kExitIncomplete;
using wyv::RecvStats;
using wyv::SendStats;

// The starting point of the table below: ten frames, all delivered, with the end seen. Each case
// changes just the fields that make its stream differ.
RecvStats WholeStream() {
    RecvStats s;
    s.address = "127.0.0.1:5000";
    s.idle_timeout_s = 5;
    s.datagrams = 30;
    s.delivered = s.total_frames = 10;
    s.end_seen = true;
    return s;
}

// Exit status 0 only for a stream that arrived whole; every other end names its reason.
TEST(TransferVerdict, RecvSaysWhyAStreamIsIncomplete) {
    struct Case {
        const char* name;
        void (*change)(RecvStats&);
        int exit_code;
        const char* reason; // part of the line
    };
    // The numbers in the reasons come from the runs: {2, 3} and {9, 9} are two frames and one, so
    // 3 of 10 are missing.
    const std::vector<Case> cases = {
        {"whole", [](RecvStats&) {}, 0, ""},
        {"nothing arrived",
         [](RecvStats& s) {
             // Kept aside because the assignment below resets the whole struct, the address
             // included, and the reason has to name it.
             const std::string address = s.address;
             s = RecvStats();
             s.address = address;
             s.idle_timeout_s = 2.5;
         },
         kExitIncomplete, "nothing arrived on 127.0.0.1:5000 within the idle timeout of 2.5 s"},
        {"no end mark",
         [](RecvStats& s) {
             s.end_seen = false;
             s.delivered = 7;
         },
         kExitIncomplete, "stopped after 7 frames without its end mark"},
        {"frames missing",
         [](RecvStats& s) {
             s.delivered = 7;
             s.missing = {{2, 3, 100, 50}, {9, 9, 400, 20}};
         },
         kExitIncomplete, "3 of 10 frames missing (2-3,9): the output lacks their bytes"},
        {"frames missing, filled",
         [](RecvStats& s) {
             s.delivered = 9;
             s.fill = wyv::Fill::zeros;
             s.missing = {{0, 0, 0, 50}};
         },
         kExitIncomplete, "1 of 10 frames missing (0): their bytes were written as zeros"},
        {"interrupted",
         [](RecvStats& s) {
             // A signal takes the place of the missing end mark as the reason, and the exit status
             // becomes 128 plus the signal's number, as shells report it.
             s.end_seen = false;
             s.signal = SIGINT;
         },
         128 + SIGINT, "stopped by SIGINT after 10 frames, before the end of the stream"},
        {"terminated, nothing arrived",
         [](RecvStats& s) {
             // Both reasons would fit here, no data and a signal; the signal must win.
             s.datagrams = 0;
             s.end_seen = false;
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
        // An empty expected text is found in any string, so for the whole stream this line proves
        // nothing; the check on empty() below does.
        EXPECT_NE(v.reason.find(c.reason), std::string::npos) << v.reason;
        EXPECT_EQ(v.reason.find('\n'), std::string::npos);
        EXPECT_EQ(v.reason.empty(), c.exit_code == 0);
    }
}

TEST(TransferVerdict, SendFailsOnRefusalsBeforeTheEndOnly) {
    struct Case {
        const char* name;
        void (*change)(SendStats&);
        int exit_code;
        const char* reason;
    };
    // Datagrams dropped on purpose and refusals after the end mark leave the status at 0: by then
    // the receiver may have all it needs and have closed its socket.
    const std::vector<Case> cases = {
        {"clean", [](SendStats&) {}, 0, ""},
        {"dropped on purpose", [](SendStats& s) { s.dropped = 40; }, 0, ""},
        {"receiver gone after the end mark", [](SendStats& s) { s.refused_after_end = 3; }, 0, ""},
        {"refused", [](SendStats& s) { s.refused = 12; }, kExitIncomplete,
         "127.0.0.1:5000 refused 12 datagrams: no receiver listened there"},
        {"send errors",
         [](SendStats& s) {
             s.errors = 2;
             s.first_error = "Network is unreachable";
         },
         kExitIncomplete, "2 datagrams could not be sent: Network is unreachable"},
        {"interrupted", [](SendStats& s) { s.signal = SIGTERM; }, 128 + SIGTERM,
         "stopped by SIGTERM after 10 frames, before the end mark"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SendStats s;
        s.peer = "127.0.0.1:5000";
        s.frames = 10;
        s.datagrams = 20;
        c.change(s);
        const wyv::Verdict v = wyv::SendVerdict(s);
        EXPECT_EQ(v.exit_code, c.exit_code);
        EXPECT_NE(v.reason.find(c.reason), std::string::npos) << v.reason;
        EXPECT_EQ(v.reason.empty(), c.exit_code == 0);
    }
}

// Units are decimal: 2500000 bytes in 2 s are 20000000 bits, so 10.0 Mbit/s, and a quarter of
// 10000000 bytes. A total of 0 means the size is not known, and the line then gives the amount
// sent in place of a percentage.
TEST(TransferReport, ProgressLinesSayHowFarAndHowFast) {
    SendStats s;
    s.bytes = 2500000;
    s.seconds = 2;
    EXPECT_EQ(wyv::SendProgress(s, 10000000), "wyvelle send:  25% of 10.0 MB, 10.0 Mbit/s");
    EXPECT_EQ(wyv::SendProgress(s, 0), "wyvelle send: 2.5 MB sent, 10.0 Mbit/s");
    RecvStats r = WholeStream();
    // Written and received differ on purpose: the rate comes from the received bytes, 1000000 * 8
    // / 4 s = 2.0 Mbit/s, and the MB figure from the written ones.
    r.written = 1500000;
    r.received_bytes = 1000000;
    r.seconds = 4;
    r.missing = {{1, 2, 0, 10}};
    EXPECT_EQ(
        wyv::RecvProgress(r),
        "wyvelle recv: 10 frames, 1.5 MB written, 2.0 Mbit/s from the link, 2 frames missing");
}

} // namespace
