#include "Harness.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

using namespace wyt;

namespace {

// Gives the object back through DestroyFecDecoder, the counterpart of CreateFecDecoder, instead of
// a plain delete. unique_ptr calls this for a non-null pointer only.
struct DecoderDeleter {
    void operator()(IFecDecoder* d) const { DestroyFecDecoder(d); }
};
using DecoderPtr = std::unique_ptr<IFecDecoder, DecoderDeleter>;

// Feeds a decoder hand-made data packets of one stream (k = 4, m = 2 unless told), in order.
class Feeder {
public:
    explicit Feeder(IFecDecoder* dec, int k = 4, int m = 2) : dec_(dec), k_(k), m_(m) {}
    // The running number gives both the block and the place in it: with k = 4 the sixth packet has
    // next_ = 5, so it goes out as block 1, index 1. Each datagram carries this one data packet
    // and no parity, so a packet left out with Skip cannot be rebuilt.
    void Unit(const Bytes& unit) {
        const Bytes d = BuildDatagram(
            m_, {BuildPacket(static_cast<std::uint16_t>(next_ / k_), next_ % k_, k_, m_, unit)});
        ++next_;
        dec_->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
    }
    void Pieces(const std::vector<Piece>& pieces) { Unit(BuildUnit(pieces)); }
    // The next data packet is never sent.
    void Skip() { ++next_; }

private:
    // Not owned: the decoder must outlive the feeder, so the tests declare the DecoderPtr first.
    IFecDecoder* dec_;
    int k_;
    int m_;
    int next_ = 0;
};

// The frame number is cut to one byte, so 256 would become 0; callers keep within 0 to 255.
Piece MakePiece(int mainNo, int subNo, bool end, std::uint32_t ts, const Bytes& data) {
    Piece p;
    p.mainNo = static_cast<std::uint8_t>(mainNo);
    p.subNo = subNo;
    p.end = end;
    p.timestamp = ts;
    p.data = data;
    return p;
}

// What the first full datagram logs on a decoder without an engine. The first two messages are
// those of InitFecDec itself, as ExplicitInitReturnsOne shows; the third belongs to the restart
// that a newly seen parity count causes.
const std::vector<std::string> kStartup = {msg::kClose, msg::kInit, msg::kRestart};

TEST(Decoder, FirstDatagramStartsTheEngine) {
    LogCapture log;
    DecoderPtr dec(CreateFecDecoder());
    Feeder feed(dec.get());
    const Bytes frame = PatternFrame(40, 1);
    feed.Pieces({MakePiece(1, 0, true, 0xA1B2C3D4, frame)});
    // The capture began before the decoder was created, so an exact match also shows that creation
    // logs nothing and that the engine starts with the datagram.
    EXPECT_EQ(log.Messages(), kStartup);
    const std::vector<Frame> frames = DrainFrames(dec.get());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, frame);
    EXPECT_EQ(frames[0].timestamp, 0xA1B2C3D4u);
}

TEST(Decoder, DatagramLengthsAndTheirMessages) {
    struct Case {
        std::size_t length;
        std::vector<std::string> messages; // after the restart for a new parity count
        int frames;                        // frames that come out
    };
    const Case cases[] = {
        {4, {msg::kTooShort}, 0},
        {0, {msg::kTooShort}, 0},
        {5, {msg::kClose, msg::kInit, msg::kRestart, msg::kNoPacket}, 0},
        {520, {msg::kClose, msg::kInit, msg::kRestart, msg::kNoPacket}, 0},
        {521, {msg::kClose, msg::kInit, msg::kRestart}, 1},
        {1036, {msg::kClose, msg::kInit, msg::kRestart}, 1},
        {1037, {msg::kClose, msg::kInit, msg::kRestart}, 2},
        // No encoder puts more than two packets in a datagram: three are nobody's stream, and
        // would let one datagram bring a window of forged packets.
        {1600, {msg::kClose, msg::kInit, msg::kRestart, msg::kTooManyPackets}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        DecoderPtr dec(CreateFecDecoder());
        LogCapture log;
        // Three data packets back to back, each with a one-piece frame; the length cuts it.
        Bytes d = BuildDatagram(2, {});
        for (int i = 0; i < 3; ++i) {
            const Bytes unit = BuildUnit({MakePiece(i + 1, 0, true, 10u + i, PatternFrame(20, i))});
            const Bytes p = BuildPacket(0, i, 4, 2, unit);
            d.insert(d.end(), p.begin(), p.end());
        }
        d.resize(c.length);
        dec->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
        EXPECT_EQ(log.Messages(), c.messages);
        const std::vector<Frame> frames = DrainFrames(dec.get());
        ASSERT_EQ(frames.size(), static_cast<std::size_t>(c.frames));
        for (int i = 0; i < c.frames; ++i) {
            EXPECT_EQ(frames[i].data, PatternFrame(20, i));
            EXPECT_EQ(frames[i].timestamp, 10u + i);
        }
    }
}

TEST(Decoder, ShortDatagramDoesNotTouchTheParityCount) {
    DecoderPtr dec(CreateFecDecoder());
    LogCapture log;
    const Bytes tiny = {3, 0, 0, 1};
    dec->OnRecvFecData(tiny.data(), 4);
    Feeder feed(dec.get());
    feed.Pieces({MakePiece(1, 0, true, 5, PatternFrame(9, 9))});
    // The order is the point: the startup messages come after kTooShort, so the four bytes started
    // no engine and the parity count still counts as new when the full datagram arrives.
    const std::vector<std::string> expected = {msg::kTooShort, msg::kClose, msg::kInit,
                                               msg::kRestart};
    EXPECT_EQ(log.Messages(), expected);
    EXPECT_EQ(DrainFrames(dec.get()).size(), 1u);
    // A null pointer is treated as a short datagram.
    log.Clear();
    // A length of 600 is enough for a header and a packet, so the message can only come from a
    // check of the pointer itself.
    dec->OnRecvFecData(nullptr, 600);
    EXPECT_EQ(log.Messages(), std::vector<std::string>{msg::kTooShort});
}

TEST(Decoder, GetFrameDataWritesOutputsOnlyWhenItShould) {
    DecoderPtr dec(CreateFecDecoder());
    int32_t len = 1234;
    uint32_t ts = 5678;
    EXPECT_EQ(dec->GetFrameData(&len, &ts), nullptr);
    EXPECT_EQ(len, 1234); // no engine: neither output written
    EXPECT_EQ(ts, 5678u);
    Feeder feed(dec.get());
    // The piece has no end mark, so an engine now runs but has no finished frame. In that state
    // the length is set to 0 and the timestamp keeps its old value, whereas without an engine both
    // keep theirs.
    feed.Pieces({MakePiece(1, 0, false, 1, PatternFrame(30, 1))});
    EXPECT_EQ(dec->GetFrameData(&len, &ts), nullptr);
    EXPECT_EQ(len, 0);
    EXPECT_EQ(ts, 5678u);
}

TEST(Decoder, FrameOfThreeUnitsComesOutWithTheLastTimestamp) {
    DecoderPtr dec(CreateFecDecoder());
    Feeder feed(dec.get());
    // A 512-byte unit less its 7-byte header and a 6-byte piece header leaves 499 bytes of frame
    // data, so 1000 bytes need three units: 499 + 499 + 2. The reads between them return null and
    // must not disturb the part already collected.
    const Bytes frame = PatternFrame(1000, 3);
    const Bytes a(frame.begin(), frame.begin() + 499);
    const Bytes b(frame.begin() + 499, frame.begin() + 998);
    const Bytes c(frame.begin() + 998, frame.end());
    int32_t len = -1;
    uint32_t ts = 0;
    feed.Pieces({MakePiece(1, 0, false, 100, a)});
    EXPECT_EQ(dec->GetFrameData(&len, &ts), nullptr);
    feed.Pieces({MakePiece(1, 1, false, 101, b)});
    EXPECT_EQ(dec->GetFrameData(&len, &ts), nullptr);
    feed.Pieces({MakePiece(1, 2, true, 102, c)});
    const unsigned char* p = dec->GetFrameData(&len, &ts);
    ASSERT_NE(p, nullptr);
    ASSERT_EQ(len, 1000);
    EXPECT_EQ(Bytes(p, p + len), frame);
    EXPECT_EQ(ts, 102u);
    EXPECT_EQ(dec->GetFrameData(&len, &ts), nullptr);
}

TEST(Decoder, ThreeFramesOfOneUnitComeOutOneByOne) {
    DecoderPtr dec(CreateFecDecoder());
    Feeder feed(dec.get());
    // A unit has three size fields, so this one is full in pieces though not in bytes. The fourth
    // frame is fed before anything is read, so the reads must go through all three pieces and then
    // on to the next unit.
    feed.Pieces({MakePiece(1, 0, true, 11, PatternFrame(10, 1)),
                 MakePiece(2, 0, true, 22, PatternFrame(10, 2)),
                 MakePiece(3, 0, true, 33, PatternFrame(10, 3))});
    feed.Pieces({MakePiece(4, 0, true, 44, PatternFrame(10, 4))});
    const std::vector<Frame> frames = DrainFrames(dec.get());
    ASSERT_EQ(frames.size(), 4u);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(frames[i].data, PatternFrame(10, i + 1));
        EXPECT_EQ(frames[i].timestamp, 11u * (i + 1));
    }
}

TEST(Decoder, LostFirstPieceDropsTheWholeFrame) {
    LogCapture log;
    DecoderPtr dec(CreateFecDecoder());
    Feeder feed(dec.get());
    feed.Pieces({MakePiece(4, 0, true, 1, PatternFrame(50, 4))});
    // Frame 5 starts in a unit that never reaches the decoder: its place holds an empty unit.
    feed.Unit(Bytes(512, 0));
    feed.Pieces({MakePiece(5, 1, false, 2, PatternFrame(499, 51))});
    // Frame 6 shares its unit with the tail of the broken frame 5. Its SubNo 0 starts a frame
    // afresh, so dropping the one must not cost the other.
    feed.Pieces({MakePiece(5, 2, true, 3, PatternFrame(70, 52)),
                 MakePiece(6, 0, true, 4, PatternFrame(60, 6))});
    const std::vector<Frame> frames = DrainFrames(dec.get());
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].data, PatternFrame(50, 4));
    EXPECT_EQ(frames[1].data, PatternFrame(60, 6));
    EXPECT_EQ(frames[1].timestamp, 4u);
    std::vector<std::string> expected = kStartup;
    // The arguments are the piece's frame number, the frame being followed, the piece's SubNo, the
    // SubNo due next and the end flag. After frame 4 the decoder stands at frame 4, next SubNo 1.
    // The first mismatch resets both to 0, which is why the second message shows 0 and 0.
    expected.push_back(msg::OutOfSequence(5, 4, 1, 1, 0));
    expected.push_back(msg::OutOfSequence(5, 0, 2, 0, 1));
    EXPECT_EQ(log.Messages(), expected);
}

TEST(Decoder, PieceSequenceRules) {
    struct Case {
        const char* name;
        std::vector<Piece> pieces;
        std::vector<int> frames; // lengths of the frames that come out
        std::vector<std::string> messages;
    };
    const Bytes d10 = PatternFrame(10, 1);
    // SubNo 0 begins a new frame whatever came before, so the first case loses 20 collected bytes
    // silently and only the 3-byte frame comes out. A piece of six bytes is a bare header and ends
    // an empty frame, which is neither delivered nor reported. In the last case the second piece
    // has just the numbers that are due, 7 and 1, and is refused because the end mark has already
    // closed frame 7.
    const Case cases[] = {
        {"SubNo 0 mid-frame restarts without a message",
         {MakePiece(7, 0, false, 1, d10), MakePiece(7, 1, false, 1, d10),
          MakePiece(8, 0, true, 1, PatternFrame(3, 3))},
         {3},
         {}},
        {"end piece of another frame completes nothing",
         {MakePiece(7, 0, false, 1, d10), MakePiece(9, 1, true, 1, d10)},
         {},
         {msg::OutOfSequence(9, 7, 1, 1, 1)}},
        {"skipped SubNo drops the frame",
         {MakePiece(7, 0, false, 1, d10), MakePiece(7, 2, true, 1, d10)},
         {},
         {msg::OutOfSequence(7, 7, 2, 1, 1)}},
        {"six-byte piece completes no frame", {MakePiece(7, 0, true, 1, Bytes())}, {}, {}},
        {"a finished frame is never extended",
         {MakePiece(7, 0, true, 1, d10), MakePiece(7, 1, true, 1, d10)},
         {10},
         {msg::OutOfSequence(7, 7, 1, 1, 1)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderPtr dec(CreateFecDecoder());
        Feeder feed(dec.get());
        LogCapture log;
        // One piece per datagram puts the pieces in consecutive data packets, so a refusal comes
        // from the piece numbers and not from a gap between packets.
        for (const Piece& p : c.pieces) {
            feed.Pieces({p});
        }
        std::vector<int> lengths;
        for (const Frame& f : DrainFrames(dec.get())) {
            lengths.push_back(static_cast<int>(f.data.size()));
        }
        EXPECT_EQ(lengths, c.frames);
        std::vector<std::string> expected = kStartup;
        expected.insert(expected.end(), c.messages.begin(), c.messages.end());
        EXPECT_EQ(log.Messages(), expected);
    }
}

// Frame numbers repeat every 256 frames and data packets go missing: a piece with the expected
// numbers that is not in the very next data packet belongs to another frame.
TEST(Decoder, FrameGoesOnOnlyInTheVeryNextDataPacket) {
    DecoderPtr dec(CreateFecDecoder());
    Feeder feed(dec.get());
    LogCapture log;
    const Bytes d10 = PatternFrame(10, 1);
    feed.Pieces({MakePiece(7, 0, false, 1, d10)});
    feed.Skip(); // lost for good: its block has no parity
    feed.Pieces({MakePiece(7, 1, true, 2, d10)});
    // The gap is at index 1 of block 0. These packets have running numbers 3 to 22 and so reach
    // block 5, which makes the decoder give up waiting for the lost packet and deliver what
    // follows it.
    for (int i = 0; i < 20; ++i) {
        feed.Pieces({MakePiece(8 + i, 0, true, 3, PatternFrame(3, i))});
    }
    const std::vector<Frame> frames = DrainFrames(dec.get());
    ASSERT_EQ(frames.size(), 20u);
    for (int i = 0; i < 20; ++i) {
        EXPECT_EQ(frames[i].data, PatternFrame(3, i));
    }
    std::vector<std::string> expected = kStartup;
    // Frame and SubNo both match what is due (7 and 7, 1 and 1), so only the missing packet
    // between the two pieces can explain the refusal.
    expected.push_back(msg::OutOfSequence(7, 7, 1, 1, 1));
    EXPECT_EQ(log.Messages(), expected);
}

TEST(Decoder, ShortPieceIsSkippedAndFrameKept) {
    DecoderPtr dec(CreateFecDecoder());
    Feeder feed(dec.get());
    LogCapture log;
    // Piece sizes 16, 5, 16: the middle "piece" is shorter than its header.
    Bytes unit = BuildUnit({MakePiece(1, 0, false, 1, PatternFrame(10, 1)),
                            MakePiece(0, 0, false, 0, Bytes()),
                            MakePiece(1, 1, true, 9, PatternFrame(10, 2))});
    // Cut the middle piece to 5 bytes by moving the third one down by one byte.
    PutLe16(&unit[3], 5);
    // The pieces start after the 7-byte unit header, so the third moves from offset 29 to 28.
    // Source and destination overlap by 15 bytes, hence memmove. Byte 44, the last of its old
    // place, is then cleared.
    std::memmove(&unit[7 + 16 + 5], &unit[7 + 16 + 6], 16);
    unit[7 + 16 + 5 + 16] = 0;
    feed.Unit(unit);
    const std::vector<Frame> frames = DrainFrames(dec.get());
    ASSERT_EQ(frames.size(), 1u);
    Bytes expected = PatternFrame(10, 1);
    const Bytes second = PatternFrame(10, 2);
    expected.insert(expected.end(), second.begin(), second.end());
    EXPECT_EQ(frames[0].data, expected);
    // The 5-byte piece is reported but does not disturb the sequence: SubNo 1 still follows SubNo
    // 0, and the frame takes the timestamp of its end piece.
    EXPECT_EQ(frames[0].timestamp, 9u);
    std::vector<std::string> messages = kStartup;
    messages.push_back(msg::kShortPiece);
    EXPECT_EQ(log.Messages(), messages);
}

TEST(Decoder, UnitSizeFields) {
    // 505 in one piece fits exactly; 300 + 206 is one byte too many and is reported each time the
    // unit is looked at, until the next data packet replaces it.
    DecoderPtr dec(CreateFecDecoder());
    Feeder feed(dec.get());
    LogCapture log;
    feed.Pieces({MakePiece(1, 0, true, 1, PatternFrame(499, 1))});
    std::vector<Frame> frames = DrainFrames(dec.get());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, PatternFrame(499, 1));

    // Built by hand with two pieces whose sizes each look possible: 7 + 300 + 206 = 513, one more
    // than the 512 bytes of the unit. Only a check of the sum finds this.
    Bytes bad(512, 0);
    bad[0] = 2;
    PutLe16(&bad[1], 300);
    PutLe16(&bad[3], 206);
    bad[7] = 2; // a plausible piece header
    bad[8] = 0x80;
    feed.Unit(bad);
    int32_t len = 0;
    uint32_t ts = 0;
    EXPECT_EQ(dec->GetFrameData(&len, &ts), nullptr);
    EXPECT_EQ(dec->GetFrameData(&len, &ts), nullptr);
    feed.Pieces({MakePiece(3, 0, true, 3, PatternFrame(8, 3))});
    frames = DrainFrames(dec.get());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, PatternFrame(8, 3));
    std::vector<std::string> expected = kStartup;
    // The count is exact: one bad unit gives three reports over the two empty reads and the step
    // on to frame 3. A change in how often the decoder looks at a unit shows up here.
    for (int i = 0; i < 3; ++i) {
        expected.push_back(msg::BadSizes(512, 300, 206, 0));
    }
    EXPECT_EQ(log.Messages(), expected);
}

TEST(Decoder, SixtyThousandByteFrameGrowsTheBuffer) {
    DecoderPtr dec(CreateFecDecoder());
    Feeder feed(dec.get(), 8, 2);
    const Bytes frame = PatternFrame(60000, 60);
    std::size_t pos = 0;
    int sub = 0;
    // 60000 bytes make 121 pieces: 120 of 499 bytes and a last one of 120, with SubNo 0 to 120.
    // Reading after each piece but the last checks that the unfinished frame survives every read
    // while it grows.
    while (pos < frame.size()) {
        const std::size_t take = std::min<std::size_t>(499, frame.size() - pos);
        const bool end = pos + take == frame.size();
        const std::uint32_t ts = 600u + static_cast<std::uint32_t>(sub);
        feed.Pieces(
            {MakePiece(9, sub, end, ts, Bytes(frame.begin() + pos, frame.begin() + pos + take))});
        ++sub;
        pos += take;
        if (!end) {
            int32_t len = 0;
            uint32_t ts = 0;
            ASSERT_EQ(dec->GetFrameData(&len, &ts), nullptr);
        }
    }
    const std::vector<Frame> frames = DrainFrames(dec.get());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_TRUE(frames[0].data == frame);
    // The loop raises sub once more after the end piece, so the last SubNo is sub - 1 = 120 and
    // the expected timestamp 720.
    EXPECT_EQ(frames[0].timestamp, 600u + static_cast<std::uint32_t>(sub - 1));
}

TEST(Decoder, CloseThenMoreDatagramsUntilInit) {
    DecoderPtr dec(CreateFecDecoder());
    LogCapture log;
    Feeder feed(dec.get());
    feed.Pieces({MakePiece(1, 0, true, 1, PatternFrame(10, 1))});
    dec->CloseFecDec();
    int32_t len = 77;
    uint32_t ts = 88;
    EXPECT_EQ(dec->GetFrameData(&len, &ts), nullptr); // the queued frame went with the engine
    EXPECT_EQ(len, 77);
    // Both datagrams are complete, yet after CloseFecDec a datagram no longer starts an engine by
    // itself as it does on a new decoder. Each logs kNoEngine and its frame is lost; frame 4, sent
    // after InitFecDec, is the only one to come out.
    feed.Pieces({MakePiece(2, 0, true, 2, PatternFrame(10, 2))});
    feed.Pieces({MakePiece(3, 0, true, 3, PatternFrame(10, 3))});
    std::vector<std::string> expected = kStartup;
    expected.insert(expected.end(), {msg::kClose, msg::kNoEngine, msg::kNoEngine});
    EXPECT_EQ(log.Messages(), expected);
    EXPECT_EQ(dec->InitFecDec(), 1);
    // A fresh engine takes the datagrams of a stream again.
    Feeder again(dec.get());
    again.Pieces({MakePiece(4, 0, true, 4, PatternFrame(10, 4))});
    const std::vector<Frame> frames = DrainFrames(dec.get());
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].data, PatternFrame(10, 4));
}

TEST(Decoder, NewBlockShapeWithTheSameParityCountRestarts) {
    DecoderPtr dec(CreateFecDecoder());
    LogCapture log;
    Feeder first(dec.get(), 4, 2);
    first.Pieces({MakePiece(1, 0, true, 1, PatternFrame(10, 1))});
    // Block numbering starts again, as a new encoder does. Not even its first packet (block 0,
    // index 0) replaces the stream alone, as anyone may send one: four datagrams of the new
    // shape do, and none of them is lost meanwhile.
    Feeder second(dec.get(), 3, 2);
    for (int f = 2; f <= 5; ++f) {
        second.Pieces(
            {MakePiece(f - 1, 0, true, 2, PatternFrame(10, static_cast<std::uint32_t>(f)))});
    }
    std::vector<std::string> expected = kStartup;
    expected.insert(expected.end(), kStartup.begin(), kStartup.end());
    EXPECT_EQ(log.Messages(), expected);
    const std::vector<Frame> frames = DrainFrames(dec.get());
    // The old stream's last frame was still queued: it comes out before the new stream's.
    ASSERT_EQ(frames.size(), 5u);
    for (int f = 1; f <= 5; ++f) {
        EXPECT_EQ(frames[static_cast<std::size_t>(f - 1)].data,
                  PatternFrame(10, static_cast<std::uint32_t>(f)));
    }
}

TEST(Decoder, ExplicitInitReturnsOne) {
    DecoderPtr dec(CreateFecDecoder());
    LogCapture log;
    EXPECT_EQ(dec->InitFecDec(), 1);
    EXPECT_EQ(log.Messages(), (std::vector<std::string>{msg::kClose, msg::kInit}));
    // The parity count was never seen: the first datagram still restarts.
    Feeder feed(dec.get());
    feed.Pieces({MakePiece(1, 0, true, 1, PatternFrame(10, 1))});
    // Two messages from the explicit InitFecDec and three from the restart.
    EXPECT_EQ(log.Messages().size(), 5u);
    EXPECT_EQ(DrainFrames(dec.get()).size(), 1u);
}

// Three pieces per datagram, each out of sequence, give three messages per datagram. A decoder
// writes at most 32 messages a second, its start included; the rest are held back, and the first
// message of a later second comes after one line with their count. The messages that go out are
// the first ones, in order and word for word as without the bound.
TEST(Decoder, LogIsBoundedPerSecondAndReportsWhatItHeldBack) {
    constexpr int kBound = 32;
    constexpr int kDatagrams = 100;
    LogCapture log;
    DecoderPtr dec(CreateFecDecoder());
    Feeder feed(dec.get());
    std::vector<std::string> all = kStartup; // what an unbounded log would show
    int mainNo = 1;
    const auto feedDatagram = [&] {
        std::vector<Piece> pieces;
        // SubNo 0 is left out, so no frame can begin and each of the three pieces is refused. The
        // decoder stays at frame 0, SubNo 0, so the messages differ only in the piece's own
        // numbers.
        for (int sub = 1; sub <= 3; ++sub) {
            pieces.push_back(MakePiece(mainNo, sub, sub == 3, 1, PatternFrame(20, sub)));
            all.push_back(msg::OutOfSequence(mainNo, 0, sub, 0, sub == 3 ? 1 : 0));
        }
        mainNo = mainNo % 250 + 1;
        feed.Pieces(pieces);
        EXPECT_TRUE(DrainFrames(dec.get()).empty());
    };
    // Well inside one second: the whole burst takes a few milliseconds.
    for (int i = 0; i < kDatagrams; ++i) {
        feedDatagram();
    }
    ASSERT_EQ(all.size(), 3u + 3u * kDatagrams);
    // 303 messages arise, and the first 32 go out: the 3 of the startup and 29 about pieces.
    std::vector<std::string> expected(all.begin(), all.begin() + kBound);
    EXPECT_EQ(log.Messages(), expected);

    // Longer than a full second, so the next message falls into a later one wherever in its second
    // the burst began.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    feedDatagram();
    // The list now has 306 entries. Less the 3 just added and the 32 already written, 271 were
    // held back, and their count must come before the new messages.
    expected.push_back(msg::HeldBack(static_cast<int>(all.size()) - 3 - kBound));
    expected.insert(expected.end(), all.end() - 3, all.end());
    EXPECT_EQ(log.Messages(), expected);

    // The bound is per decoder object: another one starts with its own second.
    log.Clear();
    DecoderPtr other(CreateFecDecoder());
    Feeder otherFeed(other.get());
    otherFeed.Pieces({MakePiece(1, 0, true, 5, PatternFrame(10, 1))});
    EXPECT_EQ(log.Messages(), kStartup);
}

TEST(Decoder, SlotsReachTheirMethods) {
    IFecDecoder* dec = CreateFecDecoder();
    // Calls through the object's table of virtual functions, as a caller compiled against the
    // interface does, on platforms where the object starts with that table's address and the
    // object pointer is passed as the first argument. Reordering the virtual methods or inserting
    // one among them shifts the slots and breaks such callers; slots 0, 2 and 3 are checked here.
    void** table = *reinterpret_cast<void***>(dec);
    using Recv = void (*)(IFecDecoder*, const unsigned char*, uint32_t);
    using Get = const unsigned char* (*)(IFecDecoder*, int32_t*, uint32_t*);
    using Init = int32_t (*)(IFecDecoder*);
    EXPECT_EQ(reinterpret_cast<Init>(table[0])(dec), 1);
    const Bytes d = BuildDatagram(
        2, {BuildPacket(0, 0, 4, 2, BuildUnit({MakePiece(1, 0, true, 42, PatternFrame(10, 1))}))});
    reinterpret_cast<Recv>(table[2])(dec, d.data(), static_cast<uint32_t>(d.size()));
    int32_t len = 0;
    uint32_t ts = 0;
    const unsigned char* p = reinterpret_cast<Get>(table[3])(dec, &len, &ts);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(Bytes(p, p + len), PatternFrame(10, 1));
    EXPECT_EQ(ts, 42u);
    DestroyFecDecoder(dec);
}

} // namespace
