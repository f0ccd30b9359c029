#include "Harness.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

using namespace wyt;

namespace {

struct EncoderDeleter {
    void operator()(IFecEncoder* e) const { DestroyFecEncoder(e); }
};
using EncoderPtr = std::unique_ptr<IFecEncoder, EncoderDeleter>;

EncoderPtr MakeEncoder(CollectingSink& sink, int k, int m, int packSize = 512) {
    EncoderPtr enc(CreateFecEncoder());
    EXPECT_NE(enc, nullptr);
    enc->SetFecSink(&sink);
    enc->InitFecEnc(k, m, packSize);
    return enc;
}

void Send(IFecEncoder* enc, const Bytes& frame, int flag = 0) {
    FrameBuffer buf(frame);
    enc->SendFrameData(buf.data(), static_cast<int32_t>(frame.size()), flag);
}

// Sends a zero-length frame with a flag: pushes out the open unit and nothing else.
void Flush(IFecEncoder* enc) {
    unsigned char headroom[6];
    enc->SendFrameData(headroom + 6, 0, 1);
}

// The data packet of a datagram: its last packet.
const FecPacket& DataOf(const Datagram& g) {
    return g.packets.back();
}

bool SameHeaderWord(const FecPacket& p, int block, int index, int k, int m) {
    return p.block == block && p.index == index && p.k == k && p.m == m;
}

TEST(Encoder, ThousandByteFrameBecomesPiecesOf505_505_8) {
    CollectingSink sink;
    EncoderPtr enc = MakeEncoder(sink, 4, 2);
    const Bytes frame = PatternFrame(1000, 1);
    FrameBuffer buf(frame);
    const std::uint32_t before = NowMs();
    enc->SendFrameData(buf.data(), 1000, 0);
    const std::uint32_t after = NowMs();

    ASSERT_EQ(sink.datagrams.size(), 2u); // the third unit stays open
    for (int u = 0; u < 2; ++u) {
        ASSERT_EQ(sink.datagrams[u].size(), 521u);
        const Datagram g = ParseDatagram(sink.datagrams[u]);
        ASSERT_EQ(g.packets.size(), 1u);
        EXPECT_TRUE(SameHeaderWord(g.packets[0], 0, u, 4, 2));
        const Unit unit = ParseUnit(g.packets[0].payload);
        ASSERT_EQ(unit.count, 1);
        EXPECT_EQ(unit.sizes[0], 505);
        EXPECT_EQ(unit.sizes[1], 0);
        EXPECT_EQ(unit.sizes[2], 0);
        const Piece& pc = unit.pieces[0];
        EXPECT_EQ(pc.mainNo, 1);
        EXPECT_EQ(pc.subNo, u);
        EXPECT_FALSE(pc.end);
        EXPECT_LE(pc.timestamp - before, after - before);
        EXPECT_EQ(pc.data, Bytes(frame.begin() + 499 * u, frame.begin() + 499 * (u + 1)));
    }
    // The caller's buffer holds the headers: in front, and over frame bytes 493-498 and 992-997.
    const std::uint8_t* raw = buf.storage().data() + 6;
    EXPECT_EQ(raw[-6], 1);
    EXPECT_EQ(raw[-5], 0);
    EXPECT_EQ(raw[493], 1);
    EXPECT_EQ(raw[494], 1);
    EXPECT_EQ(raw[992], 1);
    EXPECT_EQ(raw[993], 0x82);
    EXPECT_LE(Le32(raw + 994) - before, after - before);
    EXPECT_EQ(Bytes(raw + 998, raw + 1000), Bytes(frame.begin() + 998, frame.end()));
    // Everything else of the frame is untouched.
    EXPECT_EQ(Bytes(raw, raw + 493), Bytes(frame.begin(), frame.begin() + 493));
    EXPECT_EQ(Bytes(raw + 499, raw + 992), Bytes(frame.begin() + 499, frame.begin() + 992));
    EXPECT_EQ(buf.storage()[6 + 1000], 0xEE); // guard after the frame

    Flush(enc.get());
    ASSERT_EQ(sink.datagrams.size(), 3u);
    const Datagram g = ParseDatagram(sink.datagrams[2]);
    EXPECT_EQ(g.flags, 3);
    const Unit unit = ParseUnit(DataOf(g).payload);
    ASSERT_EQ(unit.count, 1);
    EXPECT_EQ(unit.sizes[0], 8);
    EXPECT_EQ(unit.used, 15);
    EXPECT_EQ(unit.pieces[0].subNo, 2);
    EXPECT_TRUE(unit.pieces[0].end);
    EXPECT_EQ(unit.pieces[0].data, Bytes(frame.begin() + 998, frame.end()));
    EXPECT_EQ(Bytes(DataOf(g).payload.begin() + 15, DataOf(g).payload.end()), Bytes(512 - 15, 0));
}

TEST(Encoder, ThreeTenByteFramesShareOneUnit) {
    CollectingSink sink;
    EncoderPtr enc = MakeEncoder(sink, 4, 2);
    std::vector<Bytes> frames;
    for (int i = 0; i < 3; ++i) {
        frames.push_back(PatternFrame(10, 100 + i));
        Send(enc.get(), frames.back());
        EXPECT_EQ(sink.datagrams.size(), i < 2 ? 0u : 1u);
    }
    const Datagram g = ParseDatagram(sink.datagrams[0]);
    ASSERT_EQ(sink.datagrams[0].size(), 521u);
    EXPECT_EQ(g.flags, 1);
    const Bytes& payload = DataOf(g).payload;
    const Unit unit = ParseUnit(payload);
    ASSERT_EQ(unit.count, 3);
    EXPECT_EQ(payload[0], 3);
    EXPECT_EQ(unit.sizes[0], 16);
    EXPECT_EQ(unit.sizes[1], 16);
    EXPECT_EQ(unit.sizes[2], 16);
    EXPECT_EQ(unit.used, 55);
    EXPECT_EQ(Bytes(payload.begin() + 55, payload.end()), Bytes(512 - 55, 0));
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(unit.pieces[i].mainNo, i + 1);
        EXPECT_EQ(unit.pieces[i].subNo, 0);
        EXPECT_TRUE(unit.pieces[i].end);
        EXPECT_EQ(unit.pieces[i].data, frames[i]);
    }
}

TEST(Encoder, FrameFlagSendsTheOpenUnitFirst) {
    struct Case {
        int flag;
        bool unitOpen;
        bool extraDatagram;
        std::uint8_t byte3;
    };
    const Case cases[] = {
        {1, true, true, 3},  {2, true, true, 1},   {3, true, true, 3},   {-1, true, true, 3},
        {0, true, false, 0}, {1, false, false, 0}, {2, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "flag " << c.flag << " open " << c.unitOpen);
        CollectingSink sink;
        EncoderPtr enc = MakeEncoder(sink, 4, 2);
        const Bytes first = PatternFrame(87, 7); // a 93-byte piece: 100 bytes of the unit
        if (c.unitOpen) {
            Send(enc.get(), first);
        }
        ASSERT_TRUE(sink.datagrams.empty());
        const Bytes second = PatternFrame(20, 8);
        Send(enc.get(), second, c.flag);
        ASSERT_EQ(sink.datagrams.size(), c.extraDatagram ? 1u : 0u);
        if (c.extraDatagram) {
            const Datagram g = ParseDatagram(sink.datagrams[0]);
            EXPECT_EQ(g.flags, c.byte3);
            const Unit unit = ParseUnit(DataOf(g).payload);
            ASSERT_EQ(unit.count, 1);
            EXPECT_EQ(unit.sizes[0], 93);
            EXPECT_EQ(unit.pieces[0].data, first);
        }
        // The second frame waits in a unit of its own (or after the first when not flushed).
        const std::size_t had = sink.datagrams.size();
        Flush(enc.get());
        ASSERT_EQ(sink.datagrams.size(), had + 1);
        const Unit last = ParseUnit(DataOf(ParseDatagram(sink.datagrams.back())).payload);
        ASSERT_FALSE(last.pieces.empty());
        EXPECT_EQ(last.pieces.back().data, second);
        EXPECT_EQ(last.pieces.size(), (c.unitOpen && !c.extraDatagram) ? 2u : 1u);
        EXPECT_EQ(last.pieces.back().mainNo, c.unitOpen ? 2 : 1);
    }
}

TEST(Encoder, DatagramHeaderCarriesVersionTagFlagAndParityCount) {
    struct Case {
        int m;
        bool setTag;
        std::uint16_t tag;
        int flag;
    };
    const Case cases[] = {
        {2, false, 0, 0}, {2, true, 0xBEEF, 0}, {32, true, 0x0102, 1}, {1, true, 0xFFFF, 0}};
    for (const Case& c : cases) {
        CollectingSink sink;
        EncoderPtr enc = MakeEncoder(sink, 4, c.m);
        if (c.setTag) {
            enc->SetStreamTag(c.tag);
        }
        Send(enc.get(), PatternFrame(499, 3), c.flag); // one full unit
        ASSERT_EQ(sink.datagrams.size(), 1u);
        const Bytes& d = sink.datagrams[0];
        EXPECT_EQ(d[0], 3);
        EXPECT_EQ(d[1], c.tag & 0xFF);
        EXPECT_EQ(d[2], c.tag >> 8);
        EXPECT_EQ(d[3], c.flag ? 3 : 1);
        EXPECT_EQ(d[4], c.m);
    }
}

// Which parity packets the block engine hands out with each data packet: one from every block
// whose parity is still going out, oldest first, row by row.
std::vector<std::vector<std::pair<int, int>>> ParityPlan(int k, int m, int dataPackets) {
    struct Group {
        int block;
        int next;
    };
    std::vector<Group> groups;
    std::vector<std::vector<std::pair<int, int>>> plan;
    for (int j = 0; j < dataPackets; ++j) {
        if (j % k == 0 && j > 0) {
            groups.push_back({j / k - 1, 0});
        }
        std::vector<std::pair<int, int>> out;
        for (Group& g : groups) {
            out.emplace_back(g.block, k + g.next++);
        }
        std::erase_if(groups, [m](const Group& g) { return g.next == m; });
        plan.push_back(out);
    }
    return plan;
}

TEST(Encoder, EveryParityPacketLeavesAndNoDatagramCarriesTwo) {
    struct Shape {
        int k;
        int m;
    };
    const Shape shapes[] = {{4, 2}, {2, 3}, {2, 4}, {1, 3}, {1, 1}, {3, 3}, {1, 32}, {32, 32}};
    for (const Shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << "k " << s.k << " m " << s.m);
        CollectingSink sink;
        EncoderPtr enc = MakeEncoder(sink, s.k, s.m);
        // Every parity packet, as for decoders of this library (the default keeps some home
        // with m > k: EncoderOriginalTest.cpp).
        ASSERT_EQ(FecEncoderSetOption(enc.get(), WYVELLE_ENC_ORIGINAL_DECODERS, 0), 1);
        const int units = 6 * s.k + 5;
        for (int i = 0; i < units; ++i) {
            Send(enc.get(), PatternFrame(499, i));
        }
        const auto plan = ParityPlan(s.k, s.m, units);
        std::size_t d = 0;
        for (int j = 0; j < units; ++j) {
            const auto& parity = plan[j];
            // Further parity packets first, each alone; the first rides with the data packet.
            for (std::size_t t = 1; t < parity.size(); ++t, ++d) {
                ASSERT_LT(d, sink.datagrams.size());
                ASSERT_EQ(sink.datagrams[d].size(), 521u);
                const Datagram g = ParseDatagram(sink.datagrams[d]);
                EXPECT_TRUE(
                    SameHeaderWord(g.packets[0], parity[t].first, parity[t].second, s.k, s.m))
                    << "datagram " << d;
                EXPECT_EQ(g.parityCount, s.m);
            }
            ASSERT_LT(d, sink.datagrams.size());
            const Datagram g = ParseDatagram(sink.datagrams[d]);
            ASSERT_EQ(sink.datagrams[d].size(), parity.empty() ? 521u : 1037u) << "datagram " << d;
            if (!parity.empty()) {
                EXPECT_TRUE(
                    SameHeaderWord(g.packets[0], parity[0].first, parity[0].second, s.k, s.m))
                    << "datagram " << d;
            }
            EXPECT_TRUE(SameHeaderWord(DataOf(g), j / s.k, j % s.k, s.k, s.m)) << "datagram " << d;
            EXPECT_EQ(ParseUnit(DataOf(g).payload).pieces[0].data, PatternFrame(499, j));
            ++d;
        }
        EXPECT_EQ(d, sink.datagrams.size());
        // Every finished block whose parity has had time to leave sent all m rows exactly once.
        std::vector<int> rows(units / s.k + 1, 0);
        for (const Bytes& raw : sink.datagrams) {
            for (const FecPacket& p : ParseDatagram(raw).packets) {
                if (p.IsParity()) {
                    ++rows[p.block];
                }
            }
        }
        for (int b = 0; b + (s.m + s.k - 1) / s.k + 1 < units / s.k; ++b) {
            EXPECT_EQ(rows[b], s.m) << "block " << b;
        }
    }
}

TEST(Encoder, FourTwoLayoutAsDescribed) {
    CollectingSink sink;
    EncoderPtr enc = MakeEncoder(sink, 4, 2);
    for (int i = 0; i < 12; ++i) {
        Send(enc.get(), PatternFrame(499, i));
    }
    ASSERT_EQ(sink.datagrams.size(), 12u);
    for (int i = 0; i < 12; ++i) {
        const Datagram g = ParseDatagram(sink.datagrams[i]);
        const int n = i + 1; // datagrams counted from 1
        const bool parity = n == 5 || n == 6 || n == 9 || n == 10;
        ASSERT_EQ(g.packets.size(), parity ? 2u : 1u) << n;
        if (parity) {
            EXPECT_EQ(g.packets[0].block, n < 9 ? 0 : 1);
            EXPECT_EQ(g.packets[0].index, (n == 5 || n == 9) ? 4 : 5);
        }
    }
}

TEST(Encoder, InitRepeatAndZeroSizeRules) {
    // The same configuration again with a packet size rebuilds everything, once the old stream
    // has sent what it holds: the open unit, fillers to the end of the block, all its parity.
    {
        CollectingSink sink;
        EncoderPtr enc = MakeEncoder(sink, 8, 2);
        for (int i = 0; i < 3; ++i) {
            Send(enc.get(), PatternFrame(499, i));
        }
        Send(enc.get(), PatternFrame(10, 9)); // stays open until the InitFecEnc
        enc->InitFecEnc(8, 2, 512);
        ASSERT_EQ(sink.datagrams.size(), 3u + 1u + 4u + 2u);
        const Unit tail = ParseUnit(DataOf(ParseDatagram(sink.datagrams[3])).payload);
        ASSERT_EQ(tail.count, 1);
        EXPECT_EQ(tail.pieces[0].data, PatternFrame(10, 9));
        for (int i = 4; i < 8; ++i) {
            const Datagram f = ParseDatagram(sink.datagrams[i]);
            EXPECT_TRUE(SameHeaderWord(DataOf(f), 0, i, 8, 2));
            EXPECT_EQ(DataOf(f).payload, Bytes(512, 0)) << "filler " << i;
        }
        for (int i = 8; i < 10; ++i) {
            ASSERT_EQ(sink.datagrams[i].size(), 521u);
            EXPECT_TRUE(SameHeaderWord(ParseDatagram(sink.datagrams[i]).packets[0], 0, i, 8, 2));
        }
        Send(enc.get(), PatternFrame(499, 4));
        ASSERT_EQ(sink.datagrams.size(), 11u);
        const Datagram g = ParseDatagram(sink.datagrams[10]);
        EXPECT_TRUE(SameHeaderWord(DataOf(g), 0, 0, 8, 2));
        const Unit unit = ParseUnit(DataOf(g).payload);
        ASSERT_EQ(unit.count, 1);
        EXPECT_EQ(unit.pieces[0].mainNo, 1);
        EXPECT_EQ(unit.pieces[0].data, PatternFrame(499, 4));
    }
    // Packet size 0 with the same k and m changes nothing: numbering and open unit survive.
    {
        CollectingSink sink;
        EncoderPtr enc = MakeEncoder(sink, 8, 2);
        Send(enc.get(), PatternFrame(499, 0));
        Send(enc.get(), PatternFrame(10, 1));
        enc->InitFecEnc(8, 2, 0);
        Flush(enc.get());
        ASSERT_EQ(sink.datagrams.size(), 2u);
        const Datagram g = ParseDatagram(sink.datagrams[1]);
        EXPECT_TRUE(SameHeaderWord(DataOf(g), 0, 1, 8, 2));
        const Unit unit = ParseUnit(DataOf(g).payload);
        ASSERT_EQ(unit.count, 1);
        EXPECT_EQ(unit.pieces[0].mainNo, 2);
        EXPECT_EQ(unit.pieces[0].data, PatternFrame(10, 1));
    }
    // Packet size 0 with another m sends the old tail, then leaves an engine that refuses.
    {
        CollectingSink sink;
        EncoderPtr enc = MakeEncoder(sink, 8, 2);
        Send(enc.get(), PatternFrame(10, 1));
        enc->InitFecEnc(8, 3, 0);
        ASSERT_EQ(sink.datagrams.size(), 1u + 7u + 2u); // tail, fillers, parity
        for (const Bytes& d : sink.datagrams) {
            EXPECT_EQ(d[4], 2);
        }
        for (int i = 0; i < 20; ++i) {
            Send(enc.get(), PatternFrame(700, i), i % 2);
        }
        EXPECT_EQ(sink.datagrams.size(), 10u);
        enc->InitFecEnc(8, 3, 512); // a real size makes it ready again
        Send(enc.get(), PatternFrame(499, 5));
        ASSERT_EQ(sink.datagrams.size(), 11u);
        EXPECT_TRUE(SameHeaderWord(DataOf(ParseDatagram(sink.datagrams[10])), 0, 0, 8, 3));
    }
}

TEST(Encoder, RefusedConfigurationsAcceptFramesAndSendNothing) {
    struct Config {
        int k, m, p;
    };
    const Config configs[] = {
        {0, 2, 512},      {8, 0, 512},  {33, 2, 512}, {8, 33, 512}, {8, 2, 0},
        {8, 2, 513},      {-1, 2, 512}, {8, -1, 512}, {8, 2, -512}, {INT_MAX, INT_MAX, 512},
        {INT_MIN, 2, 512}};
    for (const Config& c : configs) {
        SCOPED_TRACE(testing::Message() << c.k << "," << c.m << "," << c.p);
        CollectingSink sink;
        EncoderPtr enc = MakeEncoder(sink, c.k, c.m, c.p);
        for (int i = 0; i < 30; ++i) {
            Send(enc.get(), PatternFrame(100 + 97 * i, i), i % 3 == 0);
        }
        EXPECT_TRUE(sink.datagrams.empty());
    }
    // Never configured at all.
    CollectingSink sink;
    EncoderPtr enc(CreateFecEncoder());
    enc->SetFecSink(&sink);
    for (int i = 0; i < 10; ++i) {
        Send(enc.get(), PatternFrame(1000, i), 1);
    }
    EXPECT_TRUE(sink.datagrams.empty());
}

TEST(Encoder, SmallerPacketSizeCutsUnits) {
    CollectingSink sink;
    EncoderPtr enc = MakeEncoder(sink, 2, 1, 64);
    Send(enc.get(), PatternFrame(499, 1));
    ASSERT_EQ(sink.datagrams.size(), 1u);
    ASSERT_EQ(sink.datagrams[0].size(), 5u + 4u + 64u);
    const Bytes& d = sink.datagrams[0];
    EXPECT_EQ(Le16(&d[5 + 4 + 1]) & 0x3FF, 505);
}

TEST(Encoder, CloseDiscardsTheOpenUnitAndInitStartsAfresh) {
    CollectingSink sink;
    EncoderPtr enc = MakeEncoder(sink, 8, 2);
    for (int i = 0; i < 9; ++i) { // one block and one packet of the next
        Send(enc.get(), PatternFrame(499, i));
    }
    Send(enc.get(), PatternFrame(50, 1)); // open unit
    const std::size_t sent = sink.datagrams.size();
    enc->CloseFecEnc();
    EXPECT_EQ(sink.datagrams.size(), sent);
    Send(enc.get(), PatternFrame(700, 2), 1);
    Flush(enc.get());
    EXPECT_EQ(sink.datagrams.size(), sent); // closed: frames are lost
    enc->InitFecEnc(8, 2, 0);               // same values, no size: still closed
    Send(enc.get(), PatternFrame(499, 3));
    EXPECT_EQ(sink.datagrams.size(), sent);
    enc->InitFecEnc(8, 2, 512);
    Send(enc.get(), PatternFrame(499, 4));
    ASSERT_EQ(sink.datagrams.size(), sent + 1);
    const Datagram g = ParseDatagram(sink.datagrams.back());
    ASSERT_EQ(g.packets.size(), 1u); // no parity of the old stream
    EXPECT_TRUE(SameHeaderWord(DataOf(g), 0, 0, 8, 2));
    EXPECT_EQ(ParseUnit(DataOf(g).payload).pieces[0].mainNo, 1);
}

TEST(Encoder, EmptyAndNegativeFramesUseAFrameNumberOnly) {
    CollectingSink sink;
    EncoderPtr enc = MakeEncoder(sink, 4, 2);
    Send(enc.get(), PatternFrame(10, 1)); // number 1
    for (int len : {0, -1, -600, INT_MIN}) {
        Bytes storage(64, 0x5A);
        enc->SendFrameData(storage.data() + 32, len, 0);
        EXPECT_EQ(storage, Bytes(64, 0x5A)) << len;
    }
    // 251 more empty frames: the counter wraps from 255 to 0.
    for (int i = 0; i < 251; ++i) {
        enc->SendFrameData(nullptr, 0, 0);
    }
    Send(enc.get(), PatternFrame(10, 2)); // number (1 + 4 + 251 + 1) mod 256 = 1
    Send(enc.get(), PatternFrame(10, 3));
    ASSERT_EQ(sink.datagrams.size(), 1u);
    const Unit unit = ParseUnit(DataOf(ParseDatagram(sink.datagrams[0])).payload);
    ASSERT_EQ(unit.count, 3);
    EXPECT_EQ(unit.pieces[0].mainNo, 1);
    EXPECT_EQ(unit.pieces[1].mainNo, 1);
    EXPECT_EQ(unit.pieces[2].mainNo, 2);
}

TEST(Encoder, FramesNeedingMoreThan128PiecesAreRefusedWhole) {
    struct Case {
        int openData; // frame bytes already in the open unit (-1: none open)
        int flag;
        int length;
        bool accepted;
    };
    // A unit at 491 bytes leaves 21 bytes of room: 15 frame bytes in the first piece.
    const Case cases[] = {
        {-1, 0, 63872, true},   {-1, 0, 63873, false},   {478, 0, 63388, true},
        {478, 0, 63389, false}, {478, 1, 63872, true},   {478, 1, 63873, false},
        {-1, 0, 200000, false}, {-1, 0, INT_MAX, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.openData << " " << c.flag << " " << c.length);
        CollectingSink sink;
        EncoderPtr enc = MakeEncoder(sink, 8, 2);
        const Bytes open = c.openData >= 0 ? PatternFrame(c.openData, 1) : Bytes();
        if (c.openData >= 0) {
            Send(enc.get(), open);
        }
        ASSERT_TRUE(sink.datagrams.empty());
        // Lengths beyond what the encoder could take are never read: 300000 bytes stand in.
        const std::size_t len = c.length > 300000 ? 300000u : static_cast<unsigned>(c.length);
        const Bytes frame = PatternFrame(len, 2);
        FrameBuffer buf(frame);
        const Bytes before = buf.storage();
        const int bigNo = c.openData >= 0 ? 2 : 1;
        enc->SendFrameData(buf.data(), c.length, c.flag);
        // A nonzero flag sends the open unit whether or not the frame itself is taken.
        const bool flushed = c.flag != 0 && c.openData >= 0;
        if (!c.accepted) {
            ASSERT_EQ(sink.datagrams.size(), flushed ? 1u : 0u);
            if (flushed) {
                const Datagram g = ParseDatagram(sink.datagrams[0]);
                EXPECT_EQ(g.flags, 3);
                const Unit unit = ParseUnit(DataOf(g).payload);
                ASSERT_EQ(unit.count, 1);
                EXPECT_EQ(unit.pieces[0].data, open);
            }
            EXPECT_TRUE(buf.storage() == before);
        } else {
            // Collect the pieces of the frame.
            Flush(enc.get());
            int pieces = 0;
            Bytes joined;
            for (const Bytes& raw : sink.datagrams) {
                for (const Piece& pc : ParseUnit(DataOf(ParseDatagram(raw)).payload).pieces) {
                    if (pc.mainNo != bigNo) {
                        continue;
                    }
                    EXPECT_EQ(pc.subNo, pieces);
                    ++pieces;
                    joined.insert(joined.end(), pc.data.begin(), pc.data.end());
                    EXPECT_EQ(pc.end, joined.size() == frame.size());
                }
            }
            EXPECT_EQ(pieces, 128);
            EXPECT_TRUE(joined == frame);
        }
        // The frame number is used either way, and a refused frame without a flag leaves the
        // open unit as it was.
        const std::size_t had = sink.datagrams.size();
        Send(enc.get(), PatternFrame(10, 3));
        Flush(enc.get());
        ASSERT_EQ(sink.datagrams.size(), had + 1);
        const Unit unit = ParseUnit(DataOf(ParseDatagram(sink.datagrams.back())).payload);
        // An accepted frame was followed by the flush, a frame of its own.
        EXPECT_EQ(unit.pieces.back().mainNo, bigNo + (c.accepted ? 2 : 1));
        if (!c.accepted && c.openData >= 0 && !flushed) {
            ASSERT_EQ(unit.count, 2);
            EXPECT_EQ(unit.pieces[0].data, open);
        } else if (!c.accepted) {
            EXPECT_EQ(unit.count, 1);
        }
    }
}

// The flag's flush does not depend on the frame: a refused frame with a flag still pushes out
// the tail of the frame before it, and that tail reaches a decoder at once.
TEST(Encoder, RefusedFrameWithAFlagStillSendsTheOpenUnit) {
    for (int flag : {1, 2, -1}) {
        SCOPED_TRACE(testing::Message() << "flag " << flag);
        CollectingSink sink;
        EncoderPtr enc = MakeEncoder(sink, 4, 2);
        const Bytes tail = PatternFrame(600, 4); // 499 bytes leave at once, 101 wait
        Send(enc.get(), tail);
        ASSERT_EQ(sink.datagrams.size(), 1u);
        const Bytes big = PatternFrame(70000, 5);
        FrameBuffer buf(big);
        const Bytes before = buf.storage();
        enc->SendFrameData(buf.data(), 70000, flag);
        EXPECT_TRUE(buf.storage() == before); // nothing of the refused frame was written
        ASSERT_EQ(sink.datagrams.size(), 2u); // the tail, and nothing of the refused frame
        const Datagram g = ParseDatagram(sink.datagrams[1]);
        EXPECT_EQ(g.flags, (flag & 1) ? 3 : 1);
        EXPECT_TRUE(SameHeaderWord(DataOf(g), 0, 1, 4, 2));
        const Unit unit = ParseUnit(DataOf(g).payload);
        ASSERT_EQ(unit.count, 1);
        EXPECT_EQ(unit.pieces[0].mainNo, 1);
        EXPECT_EQ(unit.pieces[0].subNo, 1);
        EXPECT_TRUE(unit.pieces[0].end);
        EXPECT_EQ(unit.pieces[0].data, Bytes(tail.begin() + 499, tail.end()));

        IFecDecoder* dec = CreateFecDecoder();
        for (const Bytes& d : sink.datagrams) {
            dec->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
        }
        const std::vector<Frame> got = DrainFrames(dec);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].data, tail);
        DestroyFecDecoder(dec);

        // The refused frame used number 2: the next one is 3, in a fresh unit.
        Send(enc.get(), PatternFrame(10, 6));
        Flush(enc.get());
        ASSERT_EQ(sink.datagrams.size(), 3u);
        const Unit next = ParseUnit(DataOf(ParseDatagram(sink.datagrams[2])).payload);
        ASSERT_EQ(next.count, 1);
        EXPECT_EQ(next.pieces[0].mainNo, 3);
    }
}

TEST(Encoder, NullSinkStillNumbersUnits) {
    CollectingSink sink;
    EncoderPtr enc = MakeEncoder(sink, 4, 2);
    Send(enc.get(), PatternFrame(499, 0));
    enc->SetFecSink(nullptr);
    Send(enc.get(), PatternFrame(499, 1));
    Send(enc.get(), PatternFrame(499, 2));
    enc->SetFecSink(&sink);
    Send(enc.get(), PatternFrame(499, 3));
    ASSERT_EQ(sink.datagrams.size(), 2u);
    EXPECT_EQ(DataOf(ParseDatagram(sink.datagrams[1])).index, 3);
}

// A sink that sends a frame of its own from inside the callback: the lock is re-entrant and the
// outer call carries on with consistent state.
class ReentrantSink : public IFecSink {
public:
    int32_t OnSendFecData(const unsigned char* pData, int32_t nLen) override {
        datagrams.emplace_back(pData, pData + nLen);
        if (!inside && encoder != nullptr && datagrams.size() == 1) {
            inside = true;
            Send(encoder, PatternFrame(499, 77));
            inside = false;
        }
        return -1;
    }
    IFecEncoder* encoder = nullptr;
    bool inside = false;
    std::vector<Bytes> datagrams;
};

TEST(Encoder, SinkMayCallBackIntoTheEncoder) {
    ReentrantSink sink;
    EncoderPtr enc(CreateFecEncoder());
    sink.encoder = enc.get();
    enc->SetFecSink(&sink);
    enc->InitFecEnc(4, 2, 512);
    Send(enc.get(), PatternFrame(998, 5)); // two full units
    ASSERT_EQ(sink.datagrams.size(), 3u);
    std::vector<int> indices;
    std::vector<int> frames;
    for (const Bytes& raw : sink.datagrams) {
        indices.push_back(DataOf(ParseDatagram(raw)).index);
        frames.push_back(ParseUnit(DataOf(ParseDatagram(raw)).payload).pieces.at(0).mainNo);
    }
    EXPECT_EQ(indices, (std::vector<int>{0, 1, 2}));
    // The inner frame went out whole between the two pieces of the outer one.
    EXPECT_EQ(frames, (std::vector<int>{1, 2, 1}));
    EXPECT_EQ(ParseUnit(DataOf(ParseDatagram(sink.datagrams[1])).payload).pieces[0].data,
              PatternFrame(499, 77));
    // As the header says: the receiver cannot rejoin the outer frame that the inner one cut,
    // and hands out the inner one only.
    Send(enc.get(), PatternFrame(10, 6), 1);
    IFecDecoder* dec = CreateFecDecoder();
    for (const Bytes& raw : sink.datagrams) {
        dec->OnRecvFecData(raw.data(), static_cast<uint32_t>(raw.size()));
    }
    const std::vector<Frame> got = DrainFrames(dec);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].data, PatternFrame(499, 77));
    DestroyFecDecoder(dec);
}

TEST(Encoder, DestroyReleasesWithoutSendingAndAcceptsNull) {
    DestroyFecEncoder(nullptr);
    DestroyFecDecoder(nullptr);
    CollectingSink sink;
    IFecEncoder* enc = CreateFecEncoder();
    ASSERT_NE(enc, nullptr);
    enc->SetFecSink(&sink);
    enc->InitFecEnc(4, 2, 512);
    Send(enc, PatternFrame(100, 1));
    DestroyFecEncoder(enc);
    EXPECT_TRUE(sink.datagrams.empty());
    DestroyFecEncoder(CreateFecEncoder()); // never configured
}

// The application reaches the methods through the table of virtual methods, slot by slot.
TEST(Encoder, SlotsReachTheirMethods) {
    CollectingSink sink;
    IFecEncoder* enc = CreateFecEncoder();
    void** table = *reinterpret_cast<void***>(enc);
    using SetSink = void (*)(IFecEncoder*, IFecSink*);
    using SetTag = void (*)(IFecEncoder*, uint16_t);
    using Init = void (*)(IFecEncoder*, int32_t, int32_t, int32_t);
    using SendFrame = void (*)(IFecEncoder*, unsigned char*, int32_t, int32_t);
    using Close = void (*)(IFecEncoder*);
    reinterpret_cast<SetSink>(table[0])(enc, &sink);
    reinterpret_cast<SetTag>(table[1])(enc, 0x1234);
    reinterpret_cast<Init>(table[2])(enc, 4, 2, 512);
    FrameBuffer buf(PatternFrame(499, 1));
    reinterpret_cast<SendFrame>(table[3])(enc, buf.data(), 499, 1);
    ASSERT_EQ(sink.datagrams.size(), 1u);
    EXPECT_EQ(Le16(&sink.datagrams[0][1]), 0x1234);
    Send(enc, PatternFrame(10, 2));
    reinterpret_cast<Close>(table[4])(enc);
    Flush(enc);
    EXPECT_EQ(sink.datagrams.size(), 1u);
    DestroyFecEncoder(enc);
}

} // namespace
