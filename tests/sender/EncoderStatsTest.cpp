// The encoder's statistics, its options (short blocks, frame marks, large frames), its C sink
// and its clock.

#include "EncoderExt.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <functional>
#include <map>

using namespace wyt;

namespace {

// ---- Statistics ------------------------------------------------------------------------------

// The counters worked out from the datagrams and from what the test asked for.
struct Tally {
    // These four follow the calls the test makes. Those on the next two lines come from the bytes
    // in Count(), so a wrong counter cannot agree with itself.
    std::uint64_t framesTaken = 0, framesRefused = 0, largeFrames = 0, flushes = 0;
    std::uint64_t datagrams = 0, bytes = 0, dataPackets = 0, parityPackets = 0;
    std::uint64_t fillerUnits = 0, shortBlocks = 0;
    // The lone parity datagram before, for telling one short block from the next.
    int lastShortBlock = -1, lastShortCount = 0;

    // What only a flush sends, with m <= k: a unit that is not full (or a filler), and parity
    // alone.
    enum Kind { kFull, kNotFull, kLoneParity };
    // Counts one datagram of a k:m stream and says what kind it is.
    Kind Count(const Bytes& raw, int k) {
        const Datagram g = ParseDatagram(raw);
        ++datagrams;
        bytes += raw.size();
        bool flushed = false;
        for (const FecPacket& p : g.packets) {
            // Parity is skipped before ParseUnit(): its bytes are not laid out as a unit, so no
            // piece count or fill can be read from them.
            if (p.IsParity()) {
                ++parityPackets;
                continue;
            }
            ++dataPackets;
            const Unit u = ParseUnit(p.payload);
            // A filler is a data packet whose unit holds no piece. It also passes the test for a
            // unit that is not full on the next line, so a datagram with a filler is put down to a
            // flush.
            fillerUnits += u.count == 0;
            // A unit counts as full with 3 pieces, or with 492 or more bytes used. Anything below
            // both limits would have stayed open, so only a flush can have sent it.
            flushed = flushed || (u.count < 3 && u.used < 492);
        }
        const int count = ShortCount(raw);
        if (IsLoneParity(g)) {
            // All lone parity of one short block shows the same block number and count, so the
            // block is counted at its first such datagram only. The k - count units that were not
            // sent count as fillers: k = 8 with a count of 2 adds 6.
            if (count != 0 && (g.packets[0].block != lastShortBlock || count != lastShortCount)) {
                ++shortBlocks;
                fillerUnits += static_cast<std::uint64_t>(k - count);
            }
            // A lone parity packet of a full block has count 0 and sets this to -1, so the next
            // short block is counted as new even if the number matches.
            lastShortBlock = count != 0 ? g.packets[0].block : -1;
            lastShortCount = count;
            return kLoneParity;
        }
        // A datagram with data ends the run of lone parity. Without this reset, a later short
        // block with the same number and count would be taken for the one before.
        lastShortBlock = -1;
        return flushed ? kNotFull : kFull;
    }
};

// Compares every counter but leaves out dwSize, which is no counter. The tally must have counted
// all datagrams sent so far, so take() has to run before this.
void ExpectStats(const FecEncoderStats& s, const Tally& t) {
    EXPECT_EQ(s.dwReserved, 0u);
    EXPECT_EQ(s.qwFramesTaken, t.framesTaken);
    EXPECT_EQ(s.qwFramesRefused, t.framesRefused);
    EXPECT_EQ(s.qwDatagrams, t.datagrams);
    EXPECT_EQ(s.qwBytes, t.bytes);
    EXPECT_EQ(s.qwDataPackets, t.dataPackets);
    EXPECT_EQ(s.qwParityPackets, t.parityPackets);
    EXPECT_EQ(s.qwFillerUnits, t.fillerUnits);
    EXPECT_EQ(s.qwShortBlocks, t.shortBlocks);
    EXPECT_EQ(s.qwFlushes, t.flushes);
    EXPECT_EQ(s.qwLargeFrames, t.largeFrames);
}

// A random mix of everything that counts, on shapes with m <= k, where a datagram shows whether
// a flush sent it.
TEST(EncoderStats, CountersMatchTheStreamCountedFromItsDatagrams) {
    struct Shape {
        int k, m;
    };
    const std::uint32_t base = TestSeed(7171);
    for (const Shape s : {Shape{8, 4}, Shape{4, 2}, Shape{16, 16}, Shape{1, 1}}) {
        // Each shape runs with three seeds in a row. The trace names the shape and the seed, which
        // is what it takes to repeat a failing run.
        for (std::uint32_t seed = base; seed < base + 3; ++seed) {
            SCOPED_TRACE(testing::Message() << "k " << s.k << " m " << s.m << " seed " << seed);
            CollectingSink sink;
            FakeClock clock;
            EncoderPtr enc = MakeClockedEncoder(&sink, s.k, s.m, &clock);
            CFecEncoder* ext = Ext(enc.get());
            // With a bound of 15 and a clock that moves 0 to 5 per step, a unit left open comes
            // due after a few steps, so the bound makes flushes of its own among those asked for.
            ext->SetLatency(15);
            std::mt19937 rng(seed);
            Tally t;
            // The test's own copy of the encoder's state: running decides whether a frame is taken
            // or refused, and large whether one of 70,000 bytes is. Both must change wherever the
            // encoder's state does, or the tally drifts.
            bool running = true;
            bool large = false;
            std::size_t counted = 0;
            // Counts what the last call sent, and returns how many flushes sent some of it. A
            // flush sends the open unit (and fillers) if any, then parity alone; one call may
            // make two, when the bound sends only what is due and the frame's flag then sends
            // the unit that stayed open.
            auto take = [&] {
                std::uint64_t flushes = 0;
                // Starts at kFull on each call, so a flush in this call is not joined to one that
                // ended the call before.
                Tally::Kind before = Tally::kFull;
                for (; counted < sink.datagrams.size(); ++counted) {
                    const Tally::Kind kind = t.Count(sink.datagrams[counted], s.k);
                    // A flush starts where a datagram only a flush sends follows a full one, or
                    // where an open unit follows lone parity. Not full, lone, lone is one flush;
                    // lone, not full, lone is two; an open unit followed by fillers is still one.
                    flushes += kind != Tally::kFull &&
                               (before == Tally::kFull ||
                                (kind == Tally::kNotFull && before == Tally::kLoneParity));
                    before = kind;
                }
                return flushes;
            };
            for (int step = 0; step < 400; ++step) {
                clock.now += rng() % 6;
                // Picks the step, in percent: 60 frames, 5 frames of 70,000 bytes, 7 flushes, 10
                // polls, 7 option changes, 4 new configurations, 2 closes and 5 empty frames with
                // the flag.
                const unsigned r = rng() % 100;
                if (r < 60) {
                    const unsigned kind = rng() % 10;
                    // Half the frames have 0 to 59 bytes and share units, four in ten have 200 to
                    // 1499, and one in ten has 2000 to 19999 and runs over many units. A frame of
                    // 0 bytes counts as taken too.
                    const std::size_t len = kind < 5   ? rng() % 60
                                            : kind < 9 ? 200 + rng() % 1300
                                                       : 2000 + rng() % 18000;
                    SendFrame(enc.get(), PatternFrame(len, seed + step), rng() % 8 == 0 ? 1 : 0);
                    ++(running ? t.framesTaken : t.framesRefused);
                    t.flushes += take();
                } else if (r < 65) {
                    SendFrame(enc.get(), PatternFrame(70000, step)); // more than 128 pieces
                    // At 499 bytes a piece, 70,000 bytes need 141 pieces, so the frame is taken
                    // only with large frames on. It then counts once as taken and once as large,
                    // however many chunks carry it.
                    ++(running && large ? t.framesTaken : t.framesRefused);
                    t.largeFrames += running && large ? 1 : 0;
                    t.flushes += take();
                } else if (r < 72) {
                    ext->Flush();
                    t.flushes += take();
                } else if (r < 82) {
                    // The extra 0 to 19 often takes the clock past the bound of 15, so that Poll()
                    // finds an open unit due.
                    clock.now += rng() % 20;
                    ext->Poll(clock.now);
                    t.flushes += take();
                } else if (r < 86) {
                    EXPECT_EQ(ext->SetOption(WYVELLE_ENC_SHORT_BLOCKS, static_cast<int>(rng() % 2)),
                              1);
                } else if (r < 89) {
                    large = rng() % 2 != 0;
                    EXPECT_EQ(ext->SetOption(WYVELLE_ENC_LARGE_FRAMES, large ? 1 : 0), 1);
                } else if (r < 93) {
                    enc->InitFecEnc(s.k, s.m, 512); // the old tail goes first, fillers and all
                    running = true;
                    // The datagrams of the old tail are counted, but the number of flushes is
                    // dropped on purpose: the tail sent by InitFecEnc does not count in qwFlushes.
                    take();
                } else if (r < 95) {
                    enc->CloseFecEnc();
                    // Until the next InitFecEnc every frame counts as refused, the empty one with
                    // the flag included. The large frames option is not touched by a close, so
                    // large keeps its value.
                    running = false;
                } else {
                    SendFrame(enc.get(), Bytes(), 1); // just the flag's flush
                    ++(running ? t.framesTaken : t.framesRefused);
                    t.flushes += take();
                }
                // Comparing every 50 steps shows roughly where a counter went wrong, not just that
                // it did by step 400.
                if (step % 50 == 49) {
                    ExpectStats(StatsOf(enc.get()), t);
                }
            }
            ExpectStats(StatsOf(enc.get()), t);
            // With k = 1 a single data packet fills the block, so no block can be closed short and
            // the count stays 0.
            if (s.k > 1) {
                EXPECT_GT(t.shortBlocks, 0u);
            }
            EXPECT_GT(t.flushes, 10u);
        }
    }
}

// GetStats() reads dwSize as the room the caller has. Below 8 it returns 0 and writes nothing;
// from 8 on it clears dwReserved and writes each 8-byte counter that fits whole. A size of 44
// leaves 36 bytes for counters, so four are written and the last 4 bytes stay as they were.
TEST(EncoderStats, FillsOnlyWholeFieldsWithinTheCallersSize) {
    CollectingSink sink;
    FakeClock clock;
    EncoderPtr enc = MakeClockedEncoder(&sink, 4, 2, &clock);
    for (int i = 0; i < 20; ++i) {
        SendFrame(enc.get(), PatternFrame(700, i));
    }
    // The reference for the byte comparisons below. Nothing is sent after this, so every later
    // GetStats() must give the same counters.
    const FecEncoderStats full = StatsOf(enc.get());
    ASSERT_GT(full.qwDatagrams, 0u);
    struct Case {
        std::uint32_t size;
        std::int32_t result;
        std::size_t filled; // bytes from offset 8 on that are written
    };
    constexpr std::uint32_t kSize = sizeof(FecEncoderStats);
    const Case cases[] = {
        {0, 0, 0},
        {7, 0, 0},
        {8, 1, 0},
        {12, 1, 0},
        {16, 1, 8},
        {8 + 8 * 4 + 4, 1, 32},
        {kSize - 1, 1, kSize - 16},
        {kSize, 1, kSize - 8},
        {kSize + 24, 1, kSize - 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "dwSize " << c.size);
        // Aligned because it is passed as a FecEncoderStats. The 32 spare bytes hold the largest
        // size tried, kSize + 24, and 8 more, so a write past the structure lands in the buffer
        // and is seen.
        alignas(FecEncoderStats) unsigned char buf[sizeof(FecEncoderStats) + 32];
        // The pattern marks every byte the call leaves alone. It must be set before dwSize goes
        // into the first 4 bytes, which is the only input the call reads from here.
        std::memset(buf, 0xAB, sizeof buf);
        std::memcpy(buf, &c.size, 4);
        EXPECT_EQ(Ext(enc.get())->GetStats(reinterpret_cast<FecEncoderStats*>(buf)), c.result);
        EXPECT_EQ(Le32(buf), c.size) << "dwSize is the caller's";
        if (c.result == 1) {
            EXPECT_EQ(Le32(buf + 4), 0u) << "dwReserved";
        } else {
            EXPECT_EQ(Le32(buf + 4), 0xABABABABu);
        }
        EXPECT_EQ(std::memcmp(buf + 8, reinterpret_cast<const unsigned char*>(&full) + 8, c.filled),
                  0);
        // Starts right behind the last counter expected, so this catches a counter written in part
        // as well as a write beyond the caller's size.
        for (std::size_t i = 8 + c.filled; i < sizeof buf; ++i) {
            ASSERT_EQ(buf[i], 0xAB) << "byte " << i << " written";
        }
    }
    EXPECT_EQ(Ext(enc.get())->GetStats(nullptr), 0);
}

TEST(EncoderStats, CountersStayAcrossInitAndCloseAndCountOnlyWhatReachesASink) {
    CollectingSink sink;
    FakeClock clock;
    EncoderPtr enc = MakeClockedEncoder(&sink, 4, 2, &clock);
    for (int i = 0; i < 6; ++i) {
        SendFrame(enc.get(), PatternFrame(499, i));
    }
    const FecEncoderStats a = StatsOf(enc.get());
    // Each frame of 499 bytes fills a unit, and with m no larger than k the parity rides with the
    // data, so 6 frames make 6 datagrams: all of block 0 and half of block 1.
    EXPECT_EQ(a.qwDatagrams, 6u);
    // The close has to come first: InitFecEnc on a running encoder sends the old tail, and the
    // counters would then differ for that reason alone.
    enc->CloseFecEnc();
    enc->InitFecEnc(4, 2, 512);
    FecEncoderStats b = StatsOf(enc.get());
    // Compares the whole structure, so a counter that was reset and one that moved on both fail
    // here.
    EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0);
    // Datagrams built without a sink are dropped, not sent: only the frames count.
    enc->SetFecSink(nullptr);
    for (int i = 0; i < 6; ++i) {
        SendFrame(enc.get(), PatternFrame(499, i));
    }
    b = StatsOf(enc.get());
    EXPECT_EQ(b.qwFramesTaken, a.qwFramesTaken + 6);
    EXPECT_EQ(b.qwDatagrams, a.qwDatagrams);
    EXPECT_EQ(b.qwDataPackets, a.qwDataPackets);
    EXPECT_EQ(b.qwBytes, a.qwBytes);
}

// ---- Options ---------------------------------------------------------------------------------

TEST(EncoderOptions, TakesKnownOptionsWithValuesZeroOrOne) {
    CollectingSink sink;
    FakeClock clock;
    EncoderPtr enc = MakeClockedEncoder(&sink, 4, 2, &clock);
    CFecEncoder* ext = Ext(enc.get());
    for (int option :
         {WYVELLE_ENC_SHORT_BLOCKS, WYVELLE_ENC_FRAME_MARKS, WYVELLE_ENC_LARGE_FRAMES,
          WYVELLE_ENC_TRAILER, WYVELLE_ENC_STREAM_HEADER, WYVELLE_ENC_ORIGINAL_DECODERS}) {
        SCOPED_TRACE(option);
        EXPECT_EQ(ext->SetOption(option, 1), 1);
        EXPECT_EQ(ext->SetOption(option, 0), 1);
        // 256 is there because its low byte is 0: cut to one byte, it would pass for a valid
        // value.
        for (int value : {2, -1, 256}) {
            EXPECT_EQ(ext->SetOption(option, value), 0);
        }
    }
    for (int option : {0, 11, -1, 1000}) {
        EXPECT_EQ(ext->SetOption(option, 1), 0) << option;
        EXPECT_EQ(ext->SetOption(option, 0), 0) << option;
    }
}

// Bits 10 and up of the size field of every piece of the stream, in order.
std::vector<int> PieceMarks(const std::vector<Bytes>& datagrams) {
    std::vector<int> marks;
    for (const Bytes& raw : datagrams) {
        for (const FecPacket& p : ParseDatagram(raw).packets) {
            if (p.IsParity()) {
                continue;
            }
            // The low two bits of a unit's first byte give its number of pieces, and the 16-bit
            // size fields follow from offset 1, at 1, 3 and 5. The shift drops the ten bits of
            // size and leaves the marks. Fillers have no pieces and add nothing.
            for (int i = 0; i < (p.payload[0] & 3); ++i) {
                marks.push_back(Le16(&p.payload[1 + 2 * static_cast<std::size_t>(i)]) >> 10);
            }
        }
    }
    return marks;
}

TEST(EncoderOptions, FrameMarksCarryTheFlagInBit10OfEveryPiece) {
    struct Sent {
        std::size_t len;
        int flag;
    };
    // Only the lowest bit of the flag shows in the mark: 3 and -1 give 1, and 2 gives 0, so the
    // marks expected per frame are 1, 0, 1, 0, 1, 1, 0.
    const Sent frames[] = {{10, 1}, {10, 0}, {1000, 3}, {499, 2}, {30, -1}, {2500, 1}, {5, 0}};
    for (int marks : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "frame marks " << marks);
        CollectingSink sink;
        FakeClock clock;
        EncoderPtr enc = MakeClockedEncoder(&sink, 4, 2, &clock);
        EXPECT_EQ(Ext(enc.get())->SetOption(WYVELLE_ENC_FRAME_MARKS, marks), 1);
        enc->CloseFecEnc(); // the option stays
        enc->InitFecEnc(4, 2, 512);
        std::vector<int> want;
        std::vector<Bytes> sent;
        for (const Sent& f : frames) {
            sent.push_back(PatternFrame(f.len, static_cast<std::uint32_t>(f.len)));
            SendFrame(enc.get(), sent.back(), f.flag);
            // A piece holds at most 499 bytes, and every piece of a frame repeats its mark. 1000
            // bytes make 1 + 999 / 499 = 3 pieces and 2500 make 6, so the seven frames give 14
            // marks.
            const int pieces = f.len <= 499 ? 1 : 1 + static_cast<int>((f.len - 1) / 499);
            want.insert(want.end(), static_cast<std::size_t>(pieces), marks != 0 ? f.flag & 1 : 0);
        }
        Ext(enc.get())->Flush();
        EXPECT_EQ(PieceMarks(sink.datagrams), want);
        // The pieces are the frames all the same, to a decoder that reads ten bits.
        std::vector<Bytes> got;
        // More frames follow so that the decoder gets past the ones under test. Those of them it
        // delivers are cut off by the resize() below.
        for (int i = 0; i < 40; ++i) {
            SendFrame(enc.get(), PatternFrame(499, 1000 + i));
        }
        for (const Frame& f : DecodeAll(sink.datagrams)) {
            got.push_back(f.data);
        }
        ASSERT_GE(got.size(), sent.size());
        got.resize(sent.size());
        EXPECT_TRUE(got == sent);
    }
}

// A frame as the stream carries it: its number, bytes and the marks of its pieces.
struct WireFrame {
    std::uint8_t number = 0;
    Bytes data;
    std::vector<int> marks;
};

// Puts frames together from the data packets alone, without a decoder, so the marks and numbers
// can be checked as sent. It needs every datagram in the order sent, as nothing is recovered from
// parity. A frame whose end piece is not there is left out of the result.
std::vector<WireFrame> WireFrames(const std::vector<Bytes>& datagrams) {
    std::vector<WireFrame> out;
    WireFrame open;
    bool inFrame = false;
    for (const Bytes& raw : datagrams) {
        for (const FecPacket& p : ParseDatagram(raw).packets) {
            if (p.IsParity()) {
                continue;
            }
            const Unit u = ParseUnit(p.payload);
            for (int i = 0; i < u.count; ++i) {
                const Piece& pc = u.pieces[static_cast<std::size_t>(i)];
                if (pc.subNo == 0) {
                    open = WireFrame{pc.mainNo, {}, {}};
                    inFrame = true;
                }
                // Pieces of two frames may share a unit but never interleave: each piece must
                // belong to the frame opened last, and none may come after that frame's end.
                EXPECT_TRUE(inFrame && pc.mainNo == open.number) << "a piece out of its frame";
                open.data.insert(open.data.end(), pc.data.begin(), pc.data.end());
                open.marks.push_back(Le16(&p.payload[1 + 2 * static_cast<std::size_t>(i)]) >> 10);
                if (pc.end) {
                    out.push_back(open);
                    inFrame = false;
                }
            }
        }
    }
    return out;
}

TEST(EncoderOptions, LargeFramesGoAsRunsOfChunksUpToTheLimit) {
    constexpr int kMore = 2, kContinues = 4, kFlagMark = 1; // bits 11, 12 and 10, shifted down
    struct Case {
        const char* what;
        std::size_t len;
        std::size_t before; // a small frame first, left in the open unit (0: none)
        int flag;
        int marks;
        std::vector<std::size_t> chunks; // empty: refused
    };
    // 63,872 is 128 pieces of 499 bytes, the most one frame number can carry. 63,388 is 484 less
    // and fits whatever the open unit already holds, so a split uses that size: 200,000 bytes make
    // three chunks of 63,388 and one of 9,836.
    const Case cases[] = {
        {"63,388 bytes always fit", 63388, 0, 0, 0, {63388}},
        {"63,872 bytes fit an empty unit", 63872, 0, 0, 0, {63872}},
        {"one byte more", 63873, 0, 0, 0, {63388, 485}},
        {"four chunks", 200000, 0, 0, 0, {63388, 63388, 63388, 9836}},
        {"after a frame in the open unit", 63873, 100, 0, 0, {63388, 485}},
        {"flag 1 with frame marks", 200000, 100, 1, 1, {63388, 63388, 63388, 9836}},
        {"more than the limit", WYVELLE_LARGE_FRAME_MAX + 1, 0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CollectingSink sink;
        FakeClock clock;
        EncoderPtr enc = MakeClockedEncoder(&sink, 8, 4, &clock);
        EXPECT_EQ(Ext(enc.get())->SetOption(WYVELLE_ENC_LARGE_FRAMES, 1), 1);
        EXPECT_EQ(Ext(enc.get())->SetOption(WYVELLE_ENC_FRAME_MARKS, c.marks), 1);
        const Bytes small = PatternFrame(c.before, 3);
        if (c.before > 0) {
            SendFrame(enc.get(), small);
        }
        const Bytes frame = PatternFrame(c.len, 4);
        // The buffer is kept here, rather than calling SendFrame(), so that the frame and the 6
        // bytes in front of it can be looked at after the call.
        FrameBuffer buf(frame);
        enc->SendFrameData(buf.data(), static_cast<int32_t>(frame.size()), c.flag);
        if (c.chunks.empty()) {
            EXPECT_TRUE(Bytes(buf.storage().begin(), buf.storage().begin() + 6) == Bytes(6, 0xEE))
                << "the bytes in front are left untouched";
            EXPECT_TRUE(std::equal(frame.begin(), frame.end(), buf.data()))
                << "the frame is left untouched";
        }
        // This small frame shows which number the encoder goes on with after the chunks, or after
        // a refusal.
        const Bytes after = PatternFrame(10, 5);
        SendFrame(enc.get(), after);
        Ext(enc.get())->Flush();

        const std::vector<WireFrame> got = WireFrames(sink.datagrams);
        const std::size_t first = c.before > 0 ? 1 : 0;
        ASSERT_EQ(got.size(), first + c.chunks.size() + 1);
        // Frame numbers start at 1, so the frame under test has number 2 when a small one went
        // first.
        const std::uint8_t firstNumber = static_cast<std::uint8_t>(1 + first);
        std::size_t offset = 0;
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            SCOPED_TRACE(testing::Message() << "chunk " << i);
            const WireFrame& w = got[first + i];
            EXPECT_EQ(w.number, static_cast<std::uint8_t>(firstNumber + i));
            ASSERT_EQ(w.data.size(), c.chunks[i]);
            EXPECT_TRUE(std::equal(w.data.begin(), w.data.end(), frame.begin() + offset));
            offset += w.data.size();
            // For four chunks with flag 1 and frame marks, the marks are 3, 7, 7 and 5: the flag
            // on all, more to come on all but the last, a continuation on all but the first.
            // Without the flag they are 2, 6, 6 and 4. A frame in one chunk has neither of the
            // chunk bits.
            int want = c.marks != 0 && (c.flag & 1) != 0 ? kFlagMark : 0;
            if (c.chunks.size() > 1) {
                want |= (i + 1 < c.chunks.size() ? kMore : 0) | (i > 0 ? kContinues : 0);
            }
            for (int m : w.marks) {
                ASSERT_EQ(m, want);
            }
        }
        // The frame number is used once per chunk, or once for a refused frame.
        const WireFrame& last = got.back();
        EXPECT_EQ(last.data, after);
        // After four chunks that began at 1 this is 5; after a refused frame it is 2.
        EXPECT_EQ(last.number, static_cast<std::uint8_t>(firstNumber +
                                                         (c.chunks.empty() ? 1 : c.chunks.size())));
        const FecEncoderStats s = StatsOf(enc.get());
        // Only a frame split into chunks counts as large: 63,872 bytes with the option on still go
        // as one ordinary frame.
        EXPECT_EQ(s.qwLargeFrames, c.chunks.size() > 1 ? 1u : 0u);
        EXPECT_EQ(s.qwFramesRefused, c.chunks.empty() ? 1u : 0u);
        // A decoder without the option delivers the chunks as frames of their own.
        std::vector<Bytes> want;
        if (c.before > 0) {
            want.push_back(small);
        }
        for (std::size_t i = 0; i < c.chunks.size(); ++i) {
            want.push_back(got[first + i].data);
        }
        want.push_back(after);
        for (int i = 0; i < 100; ++i) {
            SendFrame(enc.get(), PatternFrame(499, 100 + i));
        }
        std::vector<Bytes> delivered;
        for (const Frame& f : DecodeAll(sink.datagrams)) {
            delivered.push_back(f.data);
        }
        ASSERT_GE(delivered.size(), want.size());
        delivered.resize(want.size());
        EXPECT_TRUE(delivered == want);
    }
}

TEST(EncoderOptions, LargeFramesUpToTheLimitAndOnlyWithTheOption) {
    for (int option : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "large frames " << option);
        CollectingSink sink;
        FakeClock clock;
        EncoderPtr enc = MakeClockedEncoder(&sink, 8, 4, &clock);
        Ext(enc.get())->SetOption(WYVELLE_ENC_LARGE_FRAMES, option);
        const Bytes frame = PatternFrame(WYVELLE_LARGE_FRAME_MAX, 6);
        SendFrame(enc.get(), frame);
        Ext(enc.get())->Flush();
        const std::vector<WireFrame> got = WireFrames(sink.datagrams);
        if (option == 0) {
            EXPECT_TRUE(got.empty()) << "refused whole, as without the option";
            EXPECT_EQ(StatsOf(enc.get()).qwFramesRefused, 1u);
            continue;
        }
        // Rounds up: 200,000 bytes give 263,387 / 63,388 = 4 chunks. This holds only for frames
        // that have to be split; for 63,872 bytes it would give 2, though they go as one.
        const std::size_t chunks = (frame.size() + 63387) / 63388;
        ASSERT_EQ(got.size(), chunks);
        Bytes joined;
        for (std::size_t i = 0; i < chunks; ++i) {
            // Numbers run on through the wrap from 255 to 0.
            EXPECT_EQ(got[i].number, static_cast<std::uint8_t>(1 + i));
            joined.insert(joined.end(), got[i].data.begin(), got[i].data.end());
        }
        EXPECT_TRUE(joined == frame);
        EXPECT_EQ(got.back().data.size(), frame.size() - 63388 * (chunks - 1));
    }
}

// ---- Sink function and clock -----------------------------------------------------------------

struct FunctionSink {
    std::vector<Bytes> datagrams;
    // Static, since the encoder takes a plain function and a context pointer; the context leads
    // back to the object. The bytes are copied at once, so nothing here relies on the encoder's
    // buffer after the return.
    static int32_t WYVELLE_CALL Take(void* context, const unsigned char* p, int32_t n) {
        static_cast<FunctionSink*>(context)->datagrams.emplace_back(p, p + n);
        return 0;
    }
};

TEST(EncoderSinks, ASinkFunctionAndAnIFecSinkReplaceEachOther) {
    CollectingSink object;
    FunctionSink function;
    FakeClock clock;
    EncoderPtr enc = MakeClockedEncoder(&object, 4, 2, &clock);
    CFecEncoder* ext = Ext(enc.get());
    SendFrame(enc.get(), PatternFrame(499, 0)); // data packet 0 to the object
    ext->SetSinkFunction(&FunctionSink::Take, &function);
    SendFrame(enc.get(), PatternFrame(499, 1)); // 1 and 2 to the function
    SendFrame(enc.get(), PatternFrame(499, 2));
    enc->SetFecSink(nullptr); // removes the function too
    SendFrame(enc.get(), PatternFrame(499, 3));
    ext->SetSinkFunction(&FunctionSink::Take, &function);
    enc->SetFecSink(&object);
    SendFrame(enc.get(), PatternFrame(499, 4)); // 4 to the object
    ext->SetSinkFunction(&FunctionSink::Take, &function);
    ext->SetSinkFunction(nullptr, &function); // removes every sink
    SendFrame(enc.get(), PatternFrame(499, 5));
    // Numbers the data packets through the blocks of 4: block 1, index 0 is 4. The data packet is
    // the last in its datagram, behind any parity that rides with it.
    auto serials = [](const std::vector<Bytes>& datagrams) {
        std::vector<int> out;
        for (const Bytes& raw : datagrams) {
            const FecPacket d = ParseDatagram(raw).packets.back();
            out.push_back(d.block * 4 + d.index);
        }
        return out;
    };
    // Units built while no sink is set still use up their packet numbers: the fifth frame arrives
    // as 4, not 3, although frame 3 reached nobody.
    EXPECT_EQ(serials(object.datagrams), (std::vector<int>{0, 4}));
    EXPECT_EQ(serials(function.datagrams), (std::vector<int>{1, 2}));
    EXPECT_EQ(StatsOf(enc.get()).qwDatagrams, 4u);
}

TEST(EncoderSinks, TheClockStampsEveryPieceAndNullRestoresTheLibrarysClock) {
    CollectingSink sink;
    FakeClock clock;
    clock.now = 0xDEAD0000u;
    EncoderPtr enc = MakeClockedEncoder(&sink, 4, 2, &clock);
    // 1000 bytes split into 499, 499 and 2. The first two fill their units and leave; the last 2
    // bytes stay in the open unit with the fake clock's stamp.
    SendFrame(enc.get(), PatternFrame(1000, 1)); // two units leave
    ASSERT_EQ(sink.datagrams.size(), 2u);
    for (const Bytes& raw : sink.datagrams) {
        EXPECT_EQ(ParseUnit(ParseDatagram(raw).packets.back().payload).pieces.at(0).timestamp,
                  0xDEAD0000u);
    }
    Ext(enc.get())->SetClock(nullptr, &clock);
    const std::uint32_t from = NowMs();
    SendFrame(enc.get(), PatternFrame(1000, 2));
    const std::uint32_t to = NowMs();
    ASSERT_EQ(sink.datagrams.size(), 4u);
    // Only the last datagram is read: the one before it starts with the 2 bytes left from the
    // first frame, which still carry the fake clock's time.
    const std::uint32_t stamp =
        ParseUnit(ParseDatagram(sink.datagrams.back()).packets.back().payload)
            .pieces.at(0)
            .timestamp;
    // The unsigned differences hold even if the millisecond clock wraps in between: from
    // 0xFFFFFFFE, a stamp of 1 and an end of 2 give 3 <= 4, where a direct comparison with from
    // would fail.
    EXPECT_LE(stamp - from, to - from);
}

} // namespace
