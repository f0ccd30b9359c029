// Short blocks: a sender that closes a block early sends only its real data packets, then the
// block's parity alone with the real data count in header byte 3 (bits 2 to 7); the missing data
// packets are zero units. A decoder with WYVELLE_DEC_SHORT_BLOCKS takes them as received; one
// without it never delivers anything wrong either.

#include "ExtDecoder.h"
#include "MarkSender.h"

#include "../rs/RsReference.h"

#include <gtest/gtest.h>

#include <map>
#include <ostream>
#include <set>

using namespace wyt;
using namespace wyt::ext;

namespace {

constexpr int kK = 4;
constexpr int kM = 2;

// One frame of `len` bytes in a unit of its own, as the only piece.
Bytes UnitWith(std::uint8_t number, std::uint32_t stamp, const Bytes& frame) {
    Piece p;
    p.mainNo = number;
    p.subNo = 0;
    p.end = true;
    p.timestamp = stamp;
    p.data = frame;
    return BuildUnit({p});
}

// Parity packet `index` (k or more) over data payloads given, zero units for the rest, by the
// reference code.
Bytes ReferenceParity(const std::vector<Bytes>& data, int k, int m, int index) {
    Bytes out(512);
    for (int j = 0; j < 512; ++j) {
        std::vector<std::uint8_t> column(static_cast<std::size_t>(k), 0);
        for (std::size_t i = 0; i < data.size(); ++i) {
            column[i] = data[i][static_cast<std::size_t>(j)];
        }
        out[static_cast<std::size_t>(j)] =
            rsref::Parity(column, m)[static_cast<std::size_t>(index - k)];
    }
    return out;
}

Bytes ShortParityDatagram(std::uint16_t block, int index, int v, const Bytes& payload) {
    Bytes d = BuildDatagram(kM, {BuildPacket(block, index, kK, kM, payload)});
    d[3] = static_cast<std::uint8_t>(1 | (v << 2));
    return d;
}

struct ShortRow {
    const char* name;
    int v;          // real data packets of block 0
    bool option;    // WYVELLE_DEC_SHORT_BLOCKS
    bool loseFirst; // data packet 0 of block 0 lost
    bool atOnce;    // block 1's frames come out as its data arrive
    int rebuilt;    // data packets rebuilt from parity (zero units included)
    bool firstOut;  // block 0's first frame comes out
    int givenUp;    // data packets given up (zero units included, when not known as such)
};

void PrintTo(const ShortRow& row, std::ostream* os) {
    *os << row.name;
}

const ShortRow kShortRows[] = {
    // Without the stream header nobody vouches for the count: a parity packet computed from a
    // data packet seen on the way could carry one and discard the block's later data. So the
    // zero units are taken only once nothing of the block's own can refute them any more: the
    // sender's data has gone on to a later block (had the block not been closed there, its next
    // data packet would have come first), or the block would be given up. Block 1's frames come
    // out as its data arrive.
    {"OnThreeZeroUnits", 1, true, false, true, 0, true, 0},
    {"OnOneZeroUnit", 3, true, false, true, 0, true, 0},
    // A lost real packet is rebuilt from the zero units and both parity packets, once the count
    // is taken.
    {"OnOneZeroUnitFirstLost", 3, true, true, true, 1, true, 0},
    // A block of which no data packet came: parity alone could be any stream's, so its count
    // waits for the sender's data to go on as well; then its lost packet is rebuilt from the
    // zero units and the parity.
    {"OnThreeZeroUnitsOnlyDataLost", 1, true, true, true, 1, true, 0},
    // Without the extension: a block short of three packets waits until the stream moves on;
    // one short of one is rebuilt from its parity, the zero unit as nothing.
    {"OffThreeZeroUnits", 1, false, false, false, 0, true, 3},
    {"OffOneZeroUnit", 3, false, false, true, 1, true, 0},
    {"OffThreeZeroUnitsOnlyDataLost", 1, false, true, false, 0, false, 4},
    {"OffOneZeroUnitFirstLost", 3, false, true, true, 2, true, 0},
};

class ShortBlock : public testing::TestWithParam<ShortRow> {};

// Block 0 closed early after v units, its parity by the reference code alone in datagrams with v
// in byte 3; block 1 full; then further blocks for the stream to move on.
TEST_P(ShortBlock, HandBuiltBlockClosedEarly) {
    const ShortRow& row = GetParam();
    // Block 0 and 9 full blocks: enough for the stream to move past block 0.
    const int total = row.v + 9 * kK;
    std::vector<Bytes> frames;
    std::vector<Bytes> units;
    for (int f = 0; f < total; ++f) {
        frames.push_back(stream::FrameBytes(static_cast<std::uint32_t>(f), 100));
        units.push_back(UnitWith(static_cast<std::uint8_t>(f + 1), 5000u + f, frames.back()));
    }
    const std::vector<Bytes> real(units.begin(), units.begin() + row.v);
    std::vector<Bytes> datagrams;
    for (int i = 0; i < row.v; ++i) {
        if (i > 0 || !row.loseFirst) {
            datagrams.push_back(BuildDatagram(kM, {BuildPacket(0, i, kK, kM, units[i])}));
        }
    }
    for (int p = kK; p < kK + kM; ++p) {
        datagrams.push_back(ShortParityDatagram(0, p, row.v, ReferenceParity(real, kK, kM, p)));
    }
    const std::size_t block1At = datagrams.size();
    // Blocks 1 on, data only, frame v + 4 (b - 1) + i in packet i of block b.
    for (int b = 1; b <= 9; ++b) {
        for (int i = 0; i < kK; ++i) {
            const int f = row.v + (b - 1) * kK + i;
            datagrams.push_back(BuildDatagram(
                kM, {BuildPacket(static_cast<std::uint16_t>(b), i, kK, kM, units[f])}));
        }
    }
    ASSERT_EQ(datagrams[block1At - 1][3], static_cast<std::uint8_t>(1 | (row.v << 2)));

    DecoderPtr dec = MakeDecoder();
    ASSERT_EQ(dec->SetOption(WYVELLE_DEC_SHORT_BLOCKS, row.option ? 1 : 0), 1);
    std::vector<OutFrame> out;
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        Feed(dec.get(), datagrams[i]);
        for (OutFrame& f : TakeAll(dec.get())) {
            out.push_back(std::move(f));
        }
        if (i == block1At + kK - 1) {
            // Block 1 is in.
            const std::size_t want = static_cast<std::size_t>(row.v + kK) - (row.firstOut ? 0 : 1);
            // Else block 0's frames up to its first gap.
            EXPECT_EQ(out.size(), row.atOnce      ? want
                                  : row.loseFirst ? 0
                                                  : static_cast<std::size_t>(row.v))
                << "frames out once block 1 is in";
        }
    }
    // Everything sent but a lost first frame, once, in order, byte for byte.
    std::vector<int> want;
    for (int f = 0; f < total; ++f) {
        if (f > 0 || row.firstOut) {
            want.push_back(f);
        }
    }
    ASSERT_EQ(out.size(), want.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].data, frames[static_cast<std::size_t>(want[i])]);
        EXPECT_EQ(out[i].info.dwTimestamp, 5000u + static_cast<std::uint32_t>(want[i]));
    }
    const FecDecoderStats st = Stats(dec.get());
    EXPECT_EQ(st.qwPacketsRebuilt, static_cast<std::uint64_t>(row.rebuilt));
    // Zero units known as such are neither taken nor given up; else they are missing data
    // packets like any other, given up unless rebuilt.
    EXPECT_EQ(st.qwPacketsGivenUp, static_cast<std::uint64_t>(row.givenUp));
}

INSTANTIATE_TEST_SUITE_P(Rows, ShortBlock, testing::ValuesIn(kShortRows),
                         [](const testing::TestParamInfo<ShortRow>& info) {
                             return std::string(info.param.name);
                         });

// Counts that are not believed: a block that holds a data packet from the count on, a count of k
// or more, a count on a datagram that also carries a data packet. And a data packet that comes
// later under a zero unit's index refutes the count (which waits, nobody vouching for it): its
// bytes never come out while the block is short of its other packets.
TEST(ShortBlocks, CountsNotBelievedAndDataUnderAZeroUnit) {
    std::vector<Bytes> units;
    for (int f = 0; f < 16; ++f) {
        units.push_back(UnitWith(static_cast<std::uint8_t>(f + 1), 7000u + f,
                                 stream::FrameBytes(static_cast<std::uint32_t>(f), 50)));
    }
    // Parity of block 0 as a sender that filled it would send: right, whatever count it carries.
    const Bytes full = ReferenceParity({units[0], units[1], units[2], units[3]}, kK, kM, kK);
    const Bytes full5 = ReferenceParity({units[0], units[1], units[2], units[3]}, kK, kM, kK + 1);
    struct Case {
        const char* name;
        std::vector<Bytes> datagrams;
        std::size_t outAtEnd; // frames out after all datagrams
        std::uint64_t duplicates;
        std::uint64_t rebuilt;
    };
    const auto data = [&](int block, int i, int f) {
        return BuildDatagram(kM, {BuildPacket(static_cast<std::uint16_t>(block), i, kK, kM,
                                              units[static_cast<std::size_t>(f)])});
    };
    // Block 0 holds data 0 to 2 when a count of 2 comes: not believed, and the parity that
    // carries it is not taken for this block's either (a sender's count never contradicts its
    // own data), so nothing rebuilds data 3: block 0 waits, and block 1 behind it.
    const std::vector<Bytes> heldAbove = {data(0, 0, 0), data(0, 1, 1), data(0, 2, 2),
                                          ShortParityDatagram(0, kK, 2, full), data(1, 0, 4)};
    // Counts of k and of 63: block 0 keeps waiting for its data, and block 1 behind it.
    const std::vector<Bytes> tooLarge = {data(0, 0, 0), ShortParityDatagram(0, kK, kK, full),
                                         ShortParityDatagram(0, kK + 1, 63, full5), data(1, 0, 4)};
    // The count rides with a data packet of block 1: not read.
    Bytes both =
        BuildDatagram(kM, {BuildPacket(0, kK, kK, kM, full), BuildPacket(1, 0, kK, kM, units[4])});
    both[3] = static_cast<std::uint8_t>(1 | (1 << 2));
    const std::vector<Bytes> withData = {data(0, 0, 0), both};
    // Block 1 closed after one packet, while block 0 has not come yet; then a data packet with
    // other bytes under block 1's index 2, a zero unit: a duplicate. Block 0 comes last.
    const Bytes zeroParity = ReferenceParity({units[4]}, kK, kM, kK);
    const std::vector<Bytes> underZero = {data(1, 0, 4), ShortParityDatagram(1, kK, 1, zeroParity),
                                          data(1, 2, 9), data(0, 0, 0),
                                          data(0, 1, 1), data(0, 2, 2),
                                          data(0, 3, 3)};
    const Case cases[] = {
        {"HeldAboveTheCount", heldAbove, 3, 0, 0},
        {"CountOfKOrMore", tooLarge, 1, 0, 0},
        {"CountBesideData", withData, 1, 0, 0},
        {"DataUnderAZeroUnit", underZero, 5, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderPtr dec = MakeDecoder();
        std::vector<OutFrame> out;
        for (const Bytes& d : c.datagrams) {
            Feed(dec.get(), d);
            for (OutFrame& f : TakeAll(dec.get())) {
                out.push_back(std::move(f));
            }
        }
        ASSERT_EQ(out.size(), c.outAtEnd);
        // Block 0's frames in order, then block 1's: frame f of unit f.
        for (std::size_t i = 0; i < out.size(); ++i) {
            const std::uint32_t serial = Le32(&out[i].data[0]);
            EXPECT_EQ(out[i].data, stream::FrameBytes(serial, 50));
            if (i > 0) {
                EXPECT_GT(serial, Le32(&out[i - 1].data[0]));
            }
            EXPECT_NE(serial, 9u) << "the data under a zero unit came out";
        }
        const FecDecoderStats st = Stats(dec.get());
        EXPECT_EQ(st.qwPacketsDuplicated, c.duplicates);
        EXPECT_EQ(st.qwPacketsRebuilt, c.rebuilt);
    }
}

// Parity of another block closed early (another stream's, replayed), with its count, reaching a
// block of this stream while it fills: never believed once this block's data disagree with it,
// never rebuilding anything from it, never making a block of it alone. The block's own data
// all come out, once, and nothing else.
TEST(ShortBlocks, AnotherStreamsCountIsRefuted) {
    std::vector<Bytes> ours, theirs;
    for (int f = 0; f < 12; ++f) {
        ours.push_back(UnitWith(static_cast<std::uint8_t>(f + 1), 100u + f,
                                stream::FrameBytes(static_cast<std::uint32_t>(f), 60)));
        theirs.push_back(UnitWith(static_cast<std::uint8_t>(f + 1), 900u + f,
                                  stream::FrameBytes(1000u + f, 60)));
    }
    const auto data = [&](int block, int i) {
        return BuildDatagram(kM, {BuildPacket(static_cast<std::uint16_t>(block), i, kK, kM,
                                              ours[static_cast<std::size_t>(block * kK + i)])});
    };
    // Their block 1, closed after v units: its parity, by the reference code.
    const auto foreign = [&](int v, int index) {
        const std::vector<Bytes> real(theirs.begin() + kK, theirs.begin() + kK + v);
        return ShortParityDatagram(1, index, v, ReferenceParity(real, kK, kM, index));
    };
    struct Case {
        const char* name;
        std::vector<Bytes> datagrams;
    };
    const Case cases[] = {
        // All of our data below the count in: checked at once, and refuted.
        {"CheckedAtOnce",
         {data(0, 0), data(1, 0), foreign(1, 4), foreign(1, 5), data(0, 1), data(0, 2), data(0, 3),
          data(1, 1), data(1, 2), data(1, 3), data(2, 0), data(2, 1), data(2, 2), data(2, 3)}},
        // One of ours below the count missing: exactly k packets rebuild nothing; with the
        // second parity packet to spare the rows do not agree.
        {"NoRebuildFromIt",
         {data(0, 0), data(1, 0), foreign(2, 4), foreign(2, 5), data(0, 1), data(0, 2), data(0, 3),
          data(1, 1), data(1, 2), data(1, 3), data(2, 0), data(2, 1), data(2, 2), data(2, 3)}},
        // Before any of our data: it waits, then our data under a zero unit refutes it.
        {"BeforeOurData",
         {data(0, 0), foreign(1, 4), foreign(1, 5), data(0, 1), data(1, 1), data(1, 0), data(0, 2),
          data(0, 3), data(1, 2), data(1, 3), data(2, 0), data(2, 1), data(2, 2), data(2, 3)}},
        // Alone, with nothing of ours in the block for long: no block is made of it.
        {"Alone",
         {data(0, 0), foreign(1, 4), foreign(1, 5), data(0, 1), data(0, 2), data(0, 3), data(1, 0),
          data(1, 1), data(1, 2), data(1, 3), data(2, 0), data(2, 1), data(2, 2), data(2, 3)}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DecoderPtr dec = MakeDecoder();
        std::vector<OutFrame> out;
        for (const Bytes& d : c.datagrams) {
            Feed(dec.get(), d);
            for (OutFrame& f : TakeAll(dec.get())) {
                out.push_back(std::move(f));
            }
        }
        ASSERT_EQ(out.size(), 12u);
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].data, stream::FrameBytes(static_cast<std::uint32_t>(i), 60));
            EXPECT_EQ(out[i].info.dwTimestamp, 100u + i);
        }
        EXPECT_EQ(Stats(dec.get()).qwPacketsRebuilt, 0u);
    }
}

// A restarted sender whose first block is closed early and loses its first data packet: its
// parity arrives while the new stream is still being confirmed and is held with it, once
// inside the window (same k and m), once before a fresh engine (another m). The counts stay
// with the held packets, so the block is repaired when the stream is taken up.
TEST(ShortBlocks, ACountHeldForANewStreamIsKept) {
    for (const int newM : {kM, kM + 1}) {
        SCOPED_TRACE(newM);
        MarkSender a(kK, kM);
        for (std::uint32_t f = 0; f < 12; ++f) {
            a.Send(UnitFrame(f));
        }
        a.Flush();
        MarkSender b(kK, newM);
        for (std::uint32_t f = 100; f < 102; ++f) {
            b.Send(UnitFrame(f));
        }
        b.Flush();
        for (std::uint32_t f = 102; f < 130; ++f) {
            b.Send(UnitFrame(f));
        }
        b.Flush();
        ASSERT_EQ(b.datagrams()[2].shortData, 2);
        DecoderPtr dec = MakeDecoder();
        std::vector<OutFrame> out;
        for (const MarkSender* s : {&a, &b}) {
            for (const DatagramInfo& d : s->datagrams()) {
                const Bytes kept =
                    s == &b ? Without(d, [](int blk, int i) { return blk == 0 && i == 0; })
                            : d.bytes;
                if (!kept.empty()) {
                    Feed(dec.get(), kept);
                }
                for (OutFrame& f : TakeAll(dec.get())) {
                    out.push_back(std::move(f));
                }
            }
        }
        ASSERT_EQ(out.size(), 12u + 30u);
        for (std::size_t i = 0; i < out.size(); ++i) {
            EXPECT_EQ(out[i].data, UnitFrame(static_cast<std::uint32_t>(i < 12 ? i : 88 + i)));
        }
        EXPECT_EQ(Stats(dec.get()).qwPacketsRebuilt, 1u);
    }
}

// A live stream whose sender flushes often (every block it closes early is short), through
// reordering within 2n positions, losses parity can repair, replays of its short-block parity
// datagrams, stray datagrams, and then a restarted sender with replays of the old stream's
// parity datagrams in it. With the extension every frame comes out, without it every frame that
// comes out is one sent, once, in order, byte for byte, and the stream's tail comes out.
class ShortStream : public testing::TestWithParam<bool> {};

TEST_P(ShortStream, RestartsReplaysReorderingAndStrays) {
    const bool option = GetParam();
    const std::uint32_t seed = TestSeed(2024);
    std::mt19937 rng(seed);
    MarkSender a(kK, kM);
    MarkSender b(kK, kM);
    std::vector<Bytes> frames;
    const auto send = [&](MarkSender& s) {
        const std::uint32_t serial = static_cast<std::uint32_t>(frames.size());
        frames.push_back(stream::FrameBytes(serial, 8 + rng() % 1200));
        s.Send(frames.back());
        if (rng() % 5 == 0) {
            s.Flush();
        }
    };
    for (int f = 0; f < 300; ++f) {
        send(a);
    }
    a.Flush();
    const std::size_t aFrames = frames.size();
    for (int f = 0; f < 300; ++f) {
        send(b);
    }
    b.Flush();
    const std::size_t tailFrom = frames.size();
    const std::size_t tailDatagrams = b.datagrams().size();
    for (int f = 0; f < 60; ++f) {
        frames.push_back(stream::FrameBytes(static_cast<std::uint32_t>(frames.size()), 499));
        b.Send(frames.back());
    }
    b.Flush();

    // The channel: both streams in order, each datagram up to 2n - 1 positions late, one loss
    // in a block now and then (a block closed early keeps its zero units: one loss repairs).
    struct Item {
        double key;
        Bytes bytes;
    };
    std::vector<Item> items;
    std::vector<std::pair<double, Bytes>> shortParity; // where it was sent, and its bytes
    std::set<std::pair<int, int>> lossy;               // (stream, block) with a loss already
    // Real data packets per block: a block closed after one has nothing left to show whose it
    // is once that one is lost, so it is not repaired.
    std::map<std::pair<int, int>, int> real;
    for (int which = 0; which < 2; ++which) {
        for (const DatagramInfo& d : (which == 0 ? a : b).datagrams()) {
            if (!d.parityOnly) {
                ++real[{which, d.packets.back().first}];
            }
        }
    }
    double pos = 0;
    std::vector<std::pair<double, int>> newBlockAt; // where the new stream's data went out
    const auto channel = [&](const MarkSender& s, int which, std::size_t cleanFrom) {
        for (std::size_t i = 0; i < s.datagrams().size(); ++i) {
            const DatagramInfo& d = s.datagrams()[i];
            const bool clean = i >= cleanFrom;
            pos += 1;
            if (which == 1 && !d.parityOnly) {
                newBlockAt.push_back({pos, d.packets.back().first});
            }
            if (d.parityOnly && d.shortData != 0 && which == 0) {
                shortParity.push_back({pos, d.bytes});
            }
            const bool data = !d.parityOnly;
            const std::pair<int, int> key{which, d.packets.back().first};
            if (!clean && data && real[key] >= 2 && rng() % 12 == 0 && lossy.insert(key).second) {
                continue;
            }
            const double late = clean ? 0 : static_cast<double>(rng() % (2 * (kK + kM)));
            items.push_back({pos + late, d.bytes});
            if (!clean && rng() % 40 == 0) {
                Bytes stray(521 + rng() % 600);
                for (std::uint8_t& x : stray) {
                    x = static_cast<std::uint8_t>(rng());
                }
                items.push_back({pos + 0.5, stray});
            }
        }
    };
    // The old stream's last datagrams are not held back: the new stream is taken up after two
    // of its packets, and what of the old one comes later than that is late.
    channel(a, 0, a.datagrams().size() - 2 * (kK + kM));
    const double restartAt = pos;
    channel(b, 1, tailDatagrams);
    // Replays of the old stream's short-block parity: some while the old stream goes on, some
    // after the restart. Those after the restart come where the new stream is not about to
    // fill the same block numbers: behind it, or beyond the blocks it may open. (Parity of the
    // old stream under numbers the new one is filling just then cannot be told from the new
    // stream's; that holds for every parity packet, with or without a count.)
    ASSERT_GT(shortParity.size(), 10u);
    const auto newBlock = [&](double at) {
        int block = -1;
        for (const auto& [p, blk] : newBlockAt) {
            if (p <= at) {
                block = blk;
            }
        }
        return block;
    };
    int afterRestart = 0;
    for (std::size_t i = 0; i < shortParity.size(); i += 2) {
        const auto& [at, bytes] = shortParity[i];
        items.push_back({at + 20 + static_cast<double>(rng() % 200), bytes});
        const int block = Le16(&bytes[5]);
        const double when =
            restartAt + 1 + static_cast<double>(rng() % static_cast<unsigned>(pos - restartAt));
        const int current = newBlock(when);
        // Nor while the new stream is being taken up: a packet that does not fit it may
        // reset what is held of it, whatever packet that is.
        const bool takingUp = when < restartAt + 4 * (kK + kM);
        if (!takingUp && (block < current - 4 || block > current + 40)) {
            items.push_back({when, bytes});
            ++afterRestart;
        }
    }
    ASSERT_GT(afterRestart, 10);
    std::stable_sort(items.begin(), items.end(),
                     [](const Item& x, const Item& y) { return x.key < y.key; });

    DecoderPtr dec = MakeDecoder();
    ASSERT_EQ(dec->SetOption(WYVELLE_DEC_SHORT_BLOCKS, option ? 1 : 0), 1);
    std::vector<OutFrame> out;
    for (const Item& it : items) {
        Feed(dec.get(), it.bytes);
        for (OutFrame& f : TakeAll(dec.get())) {
            out.push_back(std::move(f));
        }
    }
    std::vector<bool> seen(frames.size(), false);
    long last = -1;
    for (const OutFrame& f : out) {
        ASSERT_GE(f.data.size(), 4u);
        const std::uint32_t serial = Le32(&f.data[0]);
        ASSERT_LT(serial, frames.size());
        EXPECT_EQ(f.data, frames[serial]) << "frame " << serial;
        EXPECT_FALSE(seen[serial]) << "frame " << serial << " twice";
        EXPECT_GT(static_cast<long>(serial), last) << "frame " << serial << " out of order";
        seen[serial] = true;
        last = serial;
    }
    std::size_t missing = 0;
    for (std::size_t i = 0; i < frames.size(); ++i) {
        const bool owed = option || i >= tailFrom;
        if (owed && !seen[i] && missing++ < 5) {
            ADD_FAILURE() << "frame " << i << (i < aFrames ? " (old stream)" : "")
                          << " never came out";
        }
    }
    EXPECT_EQ(missing, 0u);
    const FecDecoderStats st = Stats(dec.get());
    std::printf("%zu of %zu frames out, %llu rebuilt, %llu given up, %llu restarts\n", out.size(),
                frames.size(), static_cast<unsigned long long>(st.qwPacketsRebuilt),
                static_cast<unsigned long long>(st.qwPacketsGivenUp),
                static_cast<unsigned long long>(st.qwStreamRestarts));
    EXPECT_EQ(st.qwStreamRestarts, 1u);
    EXPECT_GT(st.qwPacketsRebuilt, 0u);
}

INSTANTIATE_TEST_SUITE_P(Option, ShortStream, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("On") : std::string("Off");
                         });

} // namespace
