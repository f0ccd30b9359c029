// InitFecEnc on a running encoder: before it switches, it sends what the old configuration
// holds: the open unit, filler units (no piece, all zeros) up to the end of the last block, and
// then every parity packet still due, each alone in a datagram with the old m in byte 4.

#include "Harness.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>
#include <utility>

using namespace wyt;

namespace {

struct EncoderDeleter {
    void operator()(IFecEncoder* e) const { DestroyFecEncoder(e); }
};
using EncoderPtr = std::unique_ptr<IFecEncoder, EncoderDeleter>;

EncoderPtr MakeEncoder(IFecSink& sink, int k, int m, int packSize = 512) {
    EncoderPtr enc(CreateFecEncoder());
    EXPECT_NE(enc, nullptr);
    enc->SetFecSink(&sink);
    enc->InitFecEnc(k, m, packSize);
    return enc;
}

void SendFrame(IFecEncoder* enc, const Bytes& frame, int flag = 0) {
    FrameBuffer buf(frame);
    enc->SendFrameData(buf.data(), static_cast<int32_t>(frame.size()), flag);
}

bool IsFiller(const FecPacket& p) {
    return !p.IsParity() && p.payload == Bytes(p.payload.size(), 0);
}

// The datagrams of one configuration: data packets from block 0 index 0 on without a gap, each
// once; every block that has data sent all m parity rows, each once; every datagram well formed.
void CheckCompleteStream(const std::vector<Bytes>& datagrams, int k, int m, int packSize = 512) {
    std::set<long> data;
    std::map<int, std::set<int>> rows;
    for (const Bytes& raw : datagrams) {
        const std::size_t packet = 4 + static_cast<std::size_t>(packSize);
        ASSERT_TRUE(raw.size() == 5 + packet || raw.size() == 5 + 2 * packet) << raw.size();
        ASSERT_EQ(raw[0], 3);
        ASSERT_EQ(raw[4], m);
        for (std::size_t pos = 5; pos + packet <= raw.size(); pos += packet) {
            const FecPacket p = ParsePacket(&raw[pos], packSize);
            ASSERT_EQ(p.k, k);
            ASSERT_EQ(p.m, m);
            if (p.IsParity()) {
                EXPECT_TRUE(rows[p.block].insert(p.index).second)
                    << "parity " << p.block << "/" << p.index << " twice";
            } else {
                EXPECT_TRUE(data.insert(static_cast<long>(p.block) * k + p.index).second);
            }
        }
    }
    ASSERT_FALSE(data.empty());
    EXPECT_EQ(*data.begin(), 0);
    EXPECT_EQ(*data.rbegin(), static_cast<long>(data.size()) - 1) << "a data packet is missing";
    EXPECT_EQ(data.size() % static_cast<std::size_t>(k), 0u) << "the last block is not closed";
    const int blocks = static_cast<int>(data.size()) / k;
    for (int b = 0; b < blocks; ++b) {
        EXPECT_EQ(rows[b].size(), static_cast<std::size_t>(m)) << "block " << b;
    }
    EXPECT_EQ(rows.size(), static_cast<std::size_t>(blocks));
}

struct TailCase {
    const char* what;
    int k, m;
    int fullUnits; // frames of 499 bytes, one unit each
    int openBytes; // a last frame of this many bytes left in the open unit (0: none)
    int lastFlag;  // flag of that last frame
    int newK, newM, newP;
};

TEST(EncoderReconfig, InitSendsTheOldTailThenStartsAfresh) {
    const TailCase cases[] = {
        {"8:4 to 4:2, open unit in a part-filled block", 8, 4, 11, 100, 0, 4, 2, 512},
        {"8:4 again, same values", 8, 4, 11, 100, 0, 8, 4, 512},
        {"flag 1 on the last frame", 8, 4, 11, 100, 1, 4, 2, 512},
        {"block full, nothing open", 8, 4, 16, 0, 0, 4, 2, 512},
        {"only an open unit", 8, 4, 0, 30, 0, 8, 4, 512},
        {"block part-filled, nothing open", 4, 2, 6, 0, 0, 8, 4, 512},
        {"m > k with parity of several blocks in flight", 2, 5, 7, 60, 0, 2, 5, 512},
        {"k 1 m 32", 1, 32, 40, 0, 0, 4, 2, 512},
        {"k 32 m 32", 32, 32, 40, 10, 0, 32, 1, 512},
        {"to a configuration the engine refuses", 8, 4, 11, 100, 0, 8, 3, 0},
    };
    for (const TailCase& c : cases) {
        SCOPED_TRACE(c.what);
        CollectingSink sink;
        EncoderPtr enc = MakeEncoder(sink, c.k, c.m);
        // The whole tail, every parity packet included, as for decoders of this library.
        ASSERT_EQ(FecEncoderSetOption(enc.get(), WYVELLE_ENC_ORIGINAL_DECODERS, 0), 1);
        for (int i = 0; i < c.fullUnits; ++i) {
            SendFrame(enc.get(), PatternFrame(499, i), i == c.fullUnits - 1 ? c.lastFlag : 0);
        }
        const Bytes open = PatternFrame(static_cast<std::size_t>(c.openBytes), 77);
        if (c.openBytes > 0) {
            SendFrame(enc.get(), open, c.lastFlag);
        }
        const std::size_t before = sink.datagrams.size();
        const int dataBefore = c.fullUnits;
        enc->InitFecEnc(c.newK, c.newM, c.newP);
        const std::vector<Bytes> tail(sink.datagrams.begin() + static_cast<long>(before),
                                      sink.datagrams.end());
        CheckCompleteStream(sink.datagrams, c.k, c.m);

        // In order: the open unit, the fillers, then parity packets alone.
        std::size_t i = 0;
        int next = dataBefore; // running number of the next data packet
        if (c.openBytes > 0) {
            // With m > k, parity packets of earlier blocks may go alone in front, as usual.
            while (i < tail.size() && ParseDatagram(tail[i]).packets.back().IsParity()) {
                ++i;
            }
            ASSERT_LT(i, tail.size());
            const Datagram g = ParseDatagram(tail[i++]);
            const FecPacket& d = g.packets.back();
            EXPECT_EQ(d.block * c.k + d.index, next++);
            const Unit u = ParseUnit(d.payload);
            ASSERT_EQ(u.count, 1);
            EXPECT_EQ(u.pieces[0].data, open);
        }
        // Lone parity of earlier blocks may come in front of fillers when m > k, as usual.
        int fillers = 0;
        for (; i < tail.size(); ++i) {
            const Datagram g = ParseDatagram(tail[i]);
            if (g.packets.back().IsParity()) {
                if (next % c.k == 0) {
                    break; // the drain
                }
                continue;
            }
            const FecPacket& d = g.packets.back();
            EXPECT_TRUE(IsFiller(d)) << "datagram " << i;
            EXPECT_EQ(d.block * c.k + d.index, next++);
            ++fillers;
        }
        EXPECT_EQ(next % c.k, 0);
        EXPECT_EQ(fillers, (c.k - (dataBefore + (c.openBytes > 0)) % c.k) % c.k);
        const std::size_t drainFrom = i;
        EXPECT_GE(tail.size() - drainFrom, static_cast<std::size_t>(c.m))
            << "the last block's parity is all drained";
        for (; i < tail.size(); ++i) {
            ASSERT_EQ(tail[i].size(), 521u) << "datagram " << i;
            const Datagram g = ParseDatagram(tail[i]);
            EXPECT_TRUE(g.packets[0].IsParity());
            EXPECT_EQ(g.parityCount, c.m);
        }
        // Every datagram of the tail carries the flag of the last frame, as usual.
        for (const Bytes& raw : tail) {
            EXPECT_EQ(raw[3], c.lastFlag ? 3 : 1);
        }

        // The new configuration starts at block 0 index 0, frame number 1.
        const std::size_t switched = sink.datagrams.size();
        SendFrame(enc.get(), PatternFrame(499, 99));
        if (c.newP == 0) {
            EXPECT_EQ(sink.datagrams.size(), switched) << "a refused configuration sends nothing";
            continue;
        }
        ASSERT_EQ(sink.datagrams.size(), switched + 1);
        const Datagram g = ParseDatagram(sink.datagrams.back());
        EXPECT_EQ(g.parityCount, c.newM);
        ASSERT_EQ(g.packets.size(), 1u);
        EXPECT_EQ(g.packets[0].block, 0);
        EXPECT_EQ(g.packets[0].index, 0);
        EXPECT_EQ(g.packets[0].k, c.newK);
        EXPECT_EQ(g.packets[0].m, c.newM);
        EXPECT_EQ(ParseUnit(g.packets[0].payload).pieces.at(0).mainNo, 1);
    }
}

TEST(EncoderReconfig, NothingToSendSendsNothing) {
    // Configured but nothing sent yet.
    {
        CollectingSink sink;
        EncoderPtr enc = MakeEncoder(sink, 8, 4);
        enc->InitFecEnc(4, 2, 512);
        enc->InitFecEnc(4, 2, 512);
        EXPECT_TRUE(sink.datagrams.empty());
    }
    // Packet size 0 with the same k and m changes nothing: the open unit stays open.
    {
        CollectingSink sink;
        EncoderPtr enc = MakeEncoder(sink, 8, 4);
        SendFrame(enc.get(), PatternFrame(40, 1));
        enc->InitFecEnc(8, 4, 0);
        EXPECT_TRUE(sink.datagrams.empty());
    }
    // Never configured, refused and closed encoders hold nothing to send.
    for (int kind = 0; kind < 3; ++kind) {
        SCOPED_TRACE(kind);
        CollectingSink sink;
        EncoderPtr enc(CreateFecEncoder());
        enc->SetFecSink(&sink);
        if (kind == 1) {
            enc->InitFecEnc(0, 4, 512);
        }
        if (kind == 2) {
            enc->InitFecEnc(8, 4, 512);
            SendFrame(enc.get(), PatternFrame(2000, 1));
            enc->CloseFecEnc();
        }
        const std::size_t sent = sink.datagrams.size();
        SendFrame(enc.get(), PatternFrame(40, 2));
        enc->InitFecEnc(4, 2, 512);
        EXPECT_EQ(sink.datagrams.size(), sent);
        SendFrame(enc.get(), PatternFrame(499, 3));
        ASSERT_EQ(sink.datagrams.size(), sent + 1);
        const FecPacket d = ParseDatagram(sink.datagrams.back()).packets.back();
        EXPECT_EQ(d.block, 0);
        EXPECT_EQ(d.index, 0);
        // The unit that was open before the configuration holds nothing of before.
        const Unit u = ParseUnit(d.payload);
        ASSERT_EQ(u.count, 1);
        EXPECT_EQ(u.pieces[0].data, PatternFrame(499, 3));
    }
}

TEST(EncoderReconfig, SmallerPacketSizeFillersAndParityHaveThatSize) {
    CollectingSink sink;
    EncoderPtr enc = MakeEncoder(sink, 4, 2, 64);
    SendFrame(enc.get(), PatternFrame(499, 1)); // one unit, cut to 64 bytes
    enc->InitFecEnc(4, 2, 512);
    CheckCompleteStream(sink.datagrams, 4, 2, 64);
    EXPECT_EQ(sink.datagrams.size(), 1u + 3u + 2u);
}

// ---- Through a decoder -------------------------------------------------------------------

struct Segment {
    int k, m;
    std::size_t firstDatagram = 0;
    std::size_t endDatagram = 0;
    std::size_t firstFrame = 0;
    std::size_t endFrame = 0;
};

struct LiveStream {
    CollectingSink sink;
    EncoderPtr enc;
    std::vector<Bytes> frames;
    std::vector<Segment> segments;

    LiveStream(int k, int m) : enc(MakeEncoder(sink, k, m)) {
        segments.push_back(Segment{k, m, 0, 0, 0, 0});
    }
    static Bytes Content(std::uint32_t seq, std::size_t len) {
        Bytes b = PatternFrame(len, seq * 2654435761u + 3);
        for (std::size_t i = 0; i < 4 && i < len; ++i) {
            b[i] = static_cast<std::uint8_t>(seq >> (8 * i));
        }
        return b;
    }
    void Frames(int count, std::uint32_t seed) {
        std::mt19937 rng(seed);
        for (int i = 0; i < count; ++i) {
            const std::size_t len = rng() % 4 == 0 ? 1500 + rng() % 3000 : 4 + rng() % 700;
            frames.push_back(Content(static_cast<std::uint32_t>(frames.size()), len));
            SendFrame(enc.get(), frames.back(), rng() % 9 == 0 ? 1 : 0);
        }
    }
    // Reconfigures; what InitFecEnc sends still belongs to the segment before.
    void Switch(int k, int m) {
        enc->InitFecEnc(k, m, 512);
        segments.back().endDatagram = sink.datagrams.size();
        segments.back().endFrame = frames.size();
        segments.push_back(Segment{k, m, sink.datagrams.size(), 0, frames.size(), 0});
    }
    void End() {
        segments.back().endDatagram = sink.datagrams.size();
        segments.back().endFrame = frames.size();
    }
};

// Drops the last data datagrams of a segment that carry frame bytes, up to `lose` of them, and
// never more than m packets of any block: the rebuild then depends on the parity drained at the
// switch.
std::set<std::size_t> LastDatagramsLost(const std::vector<Bytes>& all, const Segment& s, int lose) {
    std::set<std::size_t> lost;
    std::map<int, int> perBlock;
    for (std::size_t i = s.endDatagram;
         i-- > s.firstDatagram && static_cast<int>(lost.size()) < lose;) {
        const Datagram g = ParseDatagram(all[i]);
        const FecPacket& d = g.packets.back();
        if (d.IsParity() || IsFiller(d)) {
            continue;
        }
        bool fits = true;
        for (const FecPacket& p : g.packets) {
            fits = fits && perBlock[p.block] + 1 <= s.m;
        }
        if (!fits) {
            continue;
        }
        for (const FecPacket& p : g.packets) {
            ++perBlock[p.block];
        }
        lost.insert(i);
    }
    return lost;
}

// Datagrams that carry only empty units, continuing a segment's block numbering: they push the
// segment's last blocks out of a decoder that sees nothing else.
std::vector<Bytes> Pushers(const Segment& s, int firstBlock, int blocks) {
    std::vector<Bytes> out;
    for (int b = firstBlock; b < firstBlock + blocks; ++b) {
        for (int i = 0; i < s.k; ++i) {
            out.push_back(BuildDatagram(
                s.m, {BuildPacket(static_cast<std::uint16_t>(b), i, s.k, s.m, Bytes(512, 0))}));
        }
    }
    return out;
}

// 8:4, then 4:2, then 8:4 again; with sameValues also 8:4 once more, which restarts the stream
// all the same.
LiveStream RunSwitches(std::uint32_t seed, bool sameValues) {
    LiveStream s(8, 4);
    s.Frames(40, seed + 1);
    s.Switch(4, 2);
    s.Frames(40, seed + 2);
    s.Switch(8, 4);
    s.Frames(40, seed + 3);
    if (sameValues) {
        s.Switch(8, 4);
        s.Frames(40, seed + 4);
    }
    s.End();
    return s;
}

// Each configuration's datagrams, with its last data datagrams lost, given to a decoder of its
// own and pushed out by empty blocks of the same shape: every frame of that configuration
// arrives, including its tail, because the tail and all parity left before the switch.
TEST(EncoderReconfigEndToEnd, EveryFrameBeforeASwitchCanBeRebuilt) {
    const std::uint32_t seed = TestSeed(4242);
    LiveStream s = RunSwitches(seed, true);
    ASSERT_EQ(s.segments.size(), 4u);
    for (std::size_t n = 0; n + 1 < s.segments.size(); ++n) {
        const Segment& seg = s.segments[n];
        SCOPED_TRACE(testing::Message() << "configuration " << n << ", k " << seg.k << " m "
                                        << seg.m << ", seed " << seed);
        const std::vector<Bytes> own(s.sink.datagrams.begin() +
                                         static_cast<long>(seg.firstDatagram),
                                     s.sink.datagrams.begin() + static_cast<long>(seg.endDatagram));
        CheckCompleteStream(own, seg.k, seg.m);
        const std::set<std::size_t> lost = LastDatagramsLost(s.sink.datagrams, seg, seg.m);
        EXPECT_EQ(lost.size(), static_cast<std::size_t>(seg.m));
        std::vector<Bytes> wire;
        int lastBlock = 0;
        for (std::size_t i = seg.firstDatagram; i < seg.endDatagram; ++i) {
            const Datagram g = ParseDatagram(s.sink.datagrams[i]);
            lastBlock = std::max(lastBlock, static_cast<int>(g.packets.back().block));
            if (lost.count(i) == 0) {
                wire.push_back(s.sink.datagrams[i]);
            }
        }
        const std::vector<Bytes> push = Pushers(seg, lastBlock + 1, 4);
        wire.insert(wire.end(), push.begin(), push.end());
        const std::vector<Frame> got = DecodeAll(wire);
        ASSERT_EQ(got.size(), seg.endFrame - seg.firstFrame);
        for (std::size_t i = 0; i < got.size(); ++i) {
            ASSERT_TRUE(got[i].data == s.frames[seg.firstFrame + i]) << "frame " << i;
        }
    }
}

// One decoder sees the whole stream across the switches, with the same losses. Returns the
// numbers of the frames that did not arrive (the order of those that did is checked).
std::vector<std::size_t> MissingAcrossSwitches(const LiveStream& s) {
    std::set<std::size_t> lost;
    for (std::size_t n = 0; n + 1 < s.segments.size(); ++n) {
        const std::set<std::size_t> l =
            LastDatagramsLost(s.sink.datagrams, s.segments[n], s.segments[n].m);
        lost.insert(l.begin(), l.end());
    }
    std::vector<Bytes> wire;
    for (std::size_t i = 0; i < s.sink.datagrams.size(); ++i) {
        if (lost.count(i) == 0) {
            wire.push_back(s.sink.datagrams[i]);
        }
    }
    const std::vector<Frame> got = DecodeAll(wire);
    std::vector<std::size_t> missing;
    std::size_t next = 0;
    for (const Frame& f : got) {
        if (f.data.size() < 4 || next >= s.frames.size()) {
            continue; // the frames that push the last configuration out
        }
        const std::size_t seq = Le32(f.data.data());
        EXPECT_GE(seq, next) << "once and in order";
        EXPECT_LT(seq, s.frames.size());
        if (seq < next || seq >= s.frames.size()) {
            continue;
        }
        EXPECT_TRUE(f.data == s.frames[seq]) << "frame " << seq;
        for (; next < seq; ++next) {
            missing.push_back(next);
        }
        next = seq + 1;
    }
    for (; next < s.frames.size(); ++next) {
        missing.push_back(next);
    }
    return missing;
}

void PushOut(LiveStream& s) {
    for (int i = 0; i < 8 * (8 + 4); ++i) {
        SendFrame(s.enc.get(), PatternFrame(499, 80000 + i));
    }
}

// 8:4 to 4:2 to 8:4 live, the last datagrams before each switch lost: one decoder delivers every
// frame, in order.
TEST(EncoderReconfigEndToEnd, OneDecoderAcrossLiveShapeChangesGetsEveryFrame) {
    const std::uint32_t base = TestSeed(4242);
    for (std::uint32_t seed = base; seed < base + 20; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " (set WYVELLE_SEED to repeat)");
        LiveStream s = RunSwitches(seed, false);
        PushOut(s);
        const std::vector<std::size_t> missing = MissingAcrossSwitches(s);
        EXPECT_TRUE(missing.empty())
            << missing.size() << " frames missing, the first " << missing.front();
    }
}

// The same across a restart with the same k and m as well (8:4 to 8:4), where the datagram
// header does not change: the decoder tells the new stream from the old one by the new bytes
// under its first block numbers.
TEST(EncoderReconfigEndToEnd, OneDecoderAcrossARestartWithTheSameValuesGetsEveryFrame) {
    const std::uint32_t base = TestSeed(4242);
    for (std::uint32_t seed = base; seed < base + 20; ++seed) {
        SCOPED_TRACE(testing::Message() << "seed " << seed << " (set WYVELLE_SEED to repeat)");
        LiveStream s = RunSwitches(seed, true);
        PushOut(s);
        const std::vector<std::size_t> missing = MissingAcrossSwitches(s);
        EXPECT_TRUE(missing.empty())
            << missing.size() << " frames missing, the first " << missing.front();
    }
}

} // namespace

namespace {

// A sink that, on the datagram numbered `at` (from 0) of those sent during InitFecEnc, calls
// back into the encoder with `action`.
class CallbackSink : public IFecSink {
public:
    int32_t OnSendFecData(const unsigned char* pData, int32_t nLen) override {
        datagrams.emplace_back(pData, pData + nLen);
        if (armed && encoder != nullptr && static_cast<int>(datagrams.size()) - 1 == at) {
            armed = false;
            action(encoder);
        }
        return 0;
    }
    IFecEncoder* encoder = nullptr;
    bool armed = false;
    int at = 0;
    std::function<void(IFecEncoder*)> action;
    std::vector<Bytes> datagrams;
};

// Splits the datagrams by byte 4 into the old and the new configuration, checking that no
// datagram of the new one goes before the last of the old one.
void SplitAt(const std::vector<Bytes>& all, int oldM, std::vector<Bytes>* oldPart,
             std::vector<Bytes>* newPart) {
    bool seenNew = false;
    for (const Bytes& d : all) {
        if (d[4] == oldM && !seenNew) {
            oldPart->push_back(d);
        } else {
            seenNew = true;
            EXPECT_NE(d[4], oldM) << "a datagram of the old configuration after the new one began";
            newPart->push_back(d);
        }
    }
}

TEST(EncoderReconfig, FrameSentFromTheSinkDuringTheTailGoesIntoTheNewConfiguration) {
    // Each point of the tail: the open unit, a filler, a parity packet of the drain.
    for (int at : {0, 2, 9}) {
        SCOPED_TRACE(testing::Message() << "callback on tail datagram " << at);
        CallbackSink sink;
        EncoderPtr enc = MakeEncoder(sink, 8, 4);
        sink.encoder = enc.get();
        const Bytes inner = PatternFrame(700, 5);
        sink.action = [&inner](IFecEncoder* e) { SendFrame(e, inner); };
        for (int i = 0; i < 10; ++i) {
            SendFrame(enc.get(), PatternFrame(499, i));
        }
        SendFrame(enc.get(), PatternFrame(50, 10));
        sink.at = static_cast<int>(sink.datagrams.size()) + at;
        sink.armed = true;
        enc->InitFecEnc(4, 2, 512);
        EXPECT_FALSE(sink.armed);
        SendFrame(enc.get(), PatternFrame(10, 11), 1);
        SendFrame(enc.get(), PatternFrame(10, 12), 1);
        std::vector<Bytes> oldPart;
        std::vector<Bytes> newPart;
        SplitAt(sink.datagrams, 4, &oldPart, &newPart);
        CheckCompleteStream(oldPart, 8, 4);
        // The new stream starts at block 0 index 0 with the sink's frame, numbered 1.
        ASSERT_GE(newPart.size(), 2u);
        const FecPacket first = ParseDatagram(newPart[0]).packets.back();
        EXPECT_EQ(first.block, 0);
        EXPECT_EQ(first.index, 0);
        EXPECT_EQ(first.k, 4);
        const Unit u = ParseUnit(first.payload);
        EXPECT_EQ(u.pieces.at(0).mainNo, 1);
        EXPECT_EQ(u.pieces.at(0).subNo, 0);
        // Both configurations decode whole.
        std::vector<Frame> got = DecodeAll(oldPart);
        ASSERT_EQ(got.size(), 11u);
        EXPECT_EQ(got.back().data, PatternFrame(50, 10));
        got = DecodeAll(newPart);
        ASSERT_GE(got.size(), 2u);
        EXPECT_EQ(got[0].data, inner);
        EXPECT_EQ(got[1].data, PatternFrame(10, 11));
    }
}

TEST(EncoderReconfig, InitFromTheSinkDuringTheTailFinishesTheFirstOne) {
    CallbackSink sink;
    EncoderPtr enc = MakeEncoder(sink, 8, 4);
    sink.encoder = enc.get();
    sink.action = [](IFecEncoder* e) { e->InitFecEnc(2, 3, 512); };
    for (int i = 0; i < 5; ++i) {
        SendFrame(enc.get(), PatternFrame(499, i));
    }
    sink.at = static_cast<int>(sink.datagrams.size()) + 1; // a filler
    sink.armed = true;
    enc->InitFecEnc(4, 2, 512); // held nothing when the sink moved on to 2:3
    SendFrame(enc.get(), PatternFrame(499, 20));
    std::vector<Bytes> oldPart;
    std::vector<Bytes> newPart;
    SplitAt(sink.datagrams, 4, &oldPart, &newPart);
    CheckCompleteStream(oldPart, 8, 4);
    ASSERT_EQ(newPart.size(), 1u);
    EXPECT_EQ(newPart[0][4], 3);
    const FecPacket d = ParseDatagram(newPart[0]).packets.back();
    EXPECT_EQ(d.block, 0);
    EXPECT_EQ(d.index, 0);
    EXPECT_EQ(d.k, 2);
    EXPECT_EQ(d.m, 3);
}

TEST(EncoderReconfig, CloseOrDestroyFromTheSinkDuringTheTailDropsTheRest) {
    for (bool destroy : {false, true}) {
        SCOPED_TRACE(destroy ? "destroy" : "close");
        CallbackSink sink;
        IFecEncoder* enc = CreateFecEncoder();
        enc->SetFecSink(&sink);
        enc->InitFecEnc(8, 4, 512);
        sink.encoder = enc;
        sink.action = [destroy, &sink](IFecEncoder* e) {
            if (destroy) {
                sink.encoder = nullptr;
                DestroyFecEncoder(e);
            } else {
                e->CloseFecEnc();
            }
        };
        for (int i = 0; i < 5; ++i) {
            SendFrame(enc, PatternFrame(499, i));
        }
        const std::size_t before = sink.datagrams.size();
        sink.at = static_cast<int>(before) + 1;
        sink.armed = true;
        enc->InitFecEnc(4, 2, 512);
        EXPECT_EQ(sink.datagrams.size(), before + 2) << "nothing after the callback";
        if (destroy) {
            continue; // released when InitFecEnc returned
        }
        // Closed: frames are lost until a configuration with a packet size.
        SendFrame(enc, PatternFrame(499, 9));
        EXPECT_EQ(sink.datagrams.size(), before + 2);
        enc->InitFecEnc(4, 2, 512);
        SendFrame(enc, PatternFrame(499, 10));
        ASSERT_EQ(sink.datagrams.size(), before + 3);
        const FecPacket d = ParseDatagram(sink.datagrams.back()).packets.back();
        EXPECT_EQ(d.block, 0);
        EXPECT_EQ(d.k, 4);
        DestroyFecEncoder(enc);
    }
}

} // namespace
