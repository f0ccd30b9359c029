// The decoder's counters against streams whose every loss, copy and stray is known. Most
// streams are of one-unit frames (frame s is data packet s), k = 4 and m = 2: datagram i of block
// b >= 1 carries parity packet 4 + i of block b - 1 for i < 2, and the last block's parity goes
// alone when the stream is flushed. A block whose data all arrive in order is delivered with its
// last data packet, so its parity, which comes with the next block, is late.

#include "CollectingSink.h"
#include "ExtDecoder.h"
#include "MarkSender.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

using namespace wyt;
using namespace wyt::ext;

namespace {

#define WYT_STATS_FIELDS(X)                                                                        \
    X(qwDatagrams)                                                                                 \
    X(qwBytes)                                                                                     \
    X(qwPacketsAccepted)                                                                           \
    X(qwPacketsLate)                                                                               \
    X(qwPacketsDuplicated)                                                                         \
    X(qwPacketsRefused)                                                                            \
    X(qwPacketsRebuilt)                                                                            \
    X(qwPacketsGivenUp)                                                                            \
    X(qwFramesDelivered)                                                                           \
    X(qwFramesDropped)                                                                             \
    X(qwFramesDamaged)                                                                             \
    X(qwQueueOverflows)                                                                            \
    X(qwEngineRestarts)                                                                            \
    X(qwStreamRestarts)                                                                            \
    X(qwGapsTimedOut)                                                                              \
    X(qwLargeFramesDropped)

void ExpectStats(const FecDecoderStats& got, const FecDecoderStats& want) {
#define WYT_EXPECT_FIELD(f) EXPECT_EQ(got.f, want.f) << #f;
    WYT_STATS_FIELDS(WYT_EXPECT_FIELD)
#undef WYT_EXPECT_FIELD
}

constexpr int kK = 4;
constexpr int kM = 2;

// Feeds datagrams and counts what was fed, for the datagram and byte counters.
class Fed {
public:
    explicit Fed(CFecDecoder* dec) : dec_(dec) {}
    void operator()(const Bytes& d) {
        Feed(dec_, d);
        ++datagrams;
        bytes += d.size();
    }
    std::uint64_t datagrams = 0;
    std::uint64_t bytes = 0;

private:
    CFecDecoder* dec_;
};

MarkSender UnitStream(int blocks, int k = kK, int m = kM, std::uint32_t firstSerial = 0) {
    MarkSender s(k, m);
    for (int f = 0; f < blocks * k; ++f) {
        s.Send(UnitFrame(firstSerial + static_cast<std::uint32_t>(f)));
    }
    s.Flush();
    return s;
}

FecDecoderStats Want(const Fed& fed) {
    FecDecoderStats w{};
    w.qwDatagrams = fed.datagrams;
    w.qwBytes = fed.bytes;
    return w;
}

TEST(DecoderStats, LosslessStream) {
    const int blocks = 6;
    const MarkSender s = UnitStream(blocks);
    DecoderPtr dec = MakeDecoder();
    Fed fed(dec.get());
    std::size_t frames = 0;
    for (const DatagramInfo& d : s.datagrams()) {
        fed(d.bytes);
        frames += TakeAll(dec.get()).size();
    }
    EXPECT_EQ(frames, static_cast<std::size_t>(blocks * kK));
    FecDecoderStats w = Want(fed);
    EXPECT_EQ(w.qwDatagrams, static_cast<std::uint64_t>(blocks * kK + kM));
    w.qwPacketsAccepted = blocks * kK;
    w.qwPacketsLate = blocks * kM;
    w.qwFramesDelivered = blocks * kK;
    ExpectStats(Stats(dec.get()), w);
}

// Data packet 2 of block 1 lost: block 1 waits for its first parity packet, which rebuilds it;
// the second comes after the block left.
TEST(DecoderStats, OneLossRebuilt) {
    const int blocks = 6;
    const MarkSender s = UnitStream(blocks);
    DecoderPtr dec = MakeDecoder();
    Fed fed(dec.get());
    std::size_t frames = 0;
    for (const DatagramInfo& d : s.datagrams()) {
        const Bytes kept = Without(d, [](int b, int i) { return b == 1 && i == 2; });
        if (!kept.empty()) {
            fed(kept);
        }
        frames += TakeAll(dec.get()).size();
    }
    EXPECT_EQ(frames, static_cast<std::size_t>(blocks * kK));
    FecDecoderStats w = Want(fed);
    w.qwPacketsAccepted = blocks * kK - 1 + 1;
    w.qwPacketsLate = blocks * kM - 1;
    w.qwPacketsRebuilt = 1;
    w.qwFramesDelivered = blocks * kK;
    ExpectStats(Stats(dec.get()), w);
}

// Data 0 to 2 of block 1 lost (their datagrams keep block 0's parity): block 1 holds data 3 and
// its two parity packets, one short of a rebuild. The blocks behind it stay open, complete, so
// their parity arrives while they are open and is taken; only block 0's parity is late. Too few
// blocks follow for the stream's progress to give the gap up: the bound does, at the poll.
TEST(DecoderStats, UnrepairableGapGivenUpByTheBound) {
    const int blocks = 5;
    const MarkSender s = UnitStream(blocks);
    FakeClock clock;
    DecoderPtr dec = MakeDecoder(&clock, 100);
    Fed fed(dec.get());
    std::size_t frames = 0;
    for (const DatagramInfo& d : s.datagrams()) {
        const Bytes kept = Without(d, [](int b, int i) { return b == 1 && i < 3; });
        if (!kept.empty()) {
            fed(kept);
        }
        frames += TakeAll(dec.get()).size();
    }
    EXPECT_EQ(frames, static_cast<std::size_t>(kK));
    FecDecoderStats w = Want(fed);
    w.qwPacketsAccepted = (blocks * kK - 3) + (blocks - 1) * kM;
    w.qwPacketsLate = kM;
    w.qwFramesDelivered = kK;
    ExpectStats(Stats(dec.get()), w);

    EXPECT_EQ(dec->Poll(clock.now + 100), -1);
    frames += TakeAll(dec.get()).size();
    EXPECT_EQ(frames, static_cast<std::size_t>(blocks * kK - 3));
    w.qwPacketsGivenUp = 3;
    w.qwGapsTimedOut = 1;
    w.qwFramesDelivered = blocks * kK - 3;
    w.qwFramesDropped = 3;
    ExpectStats(Stats(dec.get()), w);
}

// Every datagram of block 1 twice in a row, then the first five datagrams again at the end. In
// block 1 the copies of data 0 to 2 find the block open (duplicates); the copy of data 3 comes
// after it completed and left (late), as do both copies of block 0's parity. Everything
// replayed at the end belongs to delivered blocks.
TEST(DecoderStats, DuplicatesAndReplays) {
    const int blocks = 4;
    const MarkSender s = UnitStream(blocks);
    DecoderPtr dec = MakeDecoder();
    Fed fed(dec.get());
    std::size_t frames = 0;
    for (const DatagramInfo& d : s.datagrams()) {
        fed(d.bytes);
        if (d.packets.back().first == 1 && d.packets.back().second < kK) {
            fed(d.bytes);
        }
        frames += TakeAll(dec.get()).size();
    }
    std::uint64_t replayed = 0;
    for (std::size_t i = 0; i < 5; ++i) {
        fed(s.datagrams()[i].bytes);
        replayed += s.datagrams()[i].packets.size();
        frames += TakeAll(dec.get()).size();
    }
    EXPECT_EQ(replayed, 6u);
    EXPECT_EQ(frames, static_cast<std::size_t>(blocks * kK));
    FecDecoderStats w = Want(fed);
    w.qwPacketsAccepted = blocks * kK;
    w.qwPacketsDuplicated = kK - 1;
    w.qwPacketsLate = blocks * kM + (kM + 1) + replayed;
    w.qwFramesDelivered = blocks * kK;
    ExpectStats(Stats(dec.get()), w);
}

Bytes WithHeaderWord(const Bytes& datagram, std::uint32_t word) {
    Bytes d(datagram.begin(), datagram.begin() + 5 + 516);
    PutLe32(&d[5], word);
    return d;
}

// Packets that nothing takes: datagrams too short for a packet, a header word that reads as no
// packet, an index beyond the block, another block shape (held as a possible new stream, and
// forgotten once the stream goes on without it), and datagrams while the decoder is closed.
TEST(DecoderStats, Refusals) {
    const int blocks = 8;
    const MarkSender s = UnitStream(blocks);
    DecoderPtr dec = MakeDecoder();
    Fed fed(dec.get());
    std::size_t frames = 0;
    std::uint64_t refused = 0;
    for (std::size_t i = 0; i < s.datagrams().size(); ++i) {
        const DatagramInfo& d = s.datagrams()[i];
        fed(d.bytes);
        frames += TakeAll(dec.get()).size();
        if (d.packets.back() == std::pair<std::uint16_t, int>(2, 0)) {
            fed(Bytes(d.bytes.begin(), d.bytes.begin() + 4));
            fed(Bytes(d.bytes.begin(), d.bytes.begin() + 520));
            fed(WithHeaderWord(d.bytes, HeaderWord(2, 6, kK, kM)));  // index 6 of n = 6
            fed(WithHeaderWord(d.bytes, HeaderWord(2, 40, kK, kM))); // no valid index
            fed(WithHeaderWord(d.bytes, HeaderWord(2, 0, 3, kM)));   // k = 3
            refused += 5;
            frames += TakeAll(dec.get()).size();
        }
    }
    EXPECT_EQ(frames, static_cast<std::size_t>(blocks * kK));
    dec->CloseFecDec();
    fed(s.datagrams()[0].bytes);
    fed(s.datagrams()[kK].bytes); // parity and data: two packets
    refused += 3;
    FecDecoderStats w = Want(fed);
    w.qwPacketsAccepted = blocks * kK;
    w.qwPacketsLate = blocks * kM;
    w.qwPacketsRefused = refused;
    w.qwFramesDelivered = blocks * kK;
    ExpectStats(Stats(dec.get()), w);
}

// Nobody takes frames for a long time: the window holds what the output queue cannot, and once
// the stream runs beyond its reach it takes the stream up further on, pushing out of the queue
// what did not fit. What comes out is still each frame once, in order, numbered on from the
// frames lost, and every frame numbered up to the last one out either came out or is counted
// as dropped.
TEST(DecoderStats, QueueOverflowWhenFramesAreNotTaken) {
    const int blocks = 100;
    const MarkSender s = UnitStream(blocks);
    DecoderPtr dec = MakeDecoder();
    for (const DatagramInfo& d : s.datagrams()) {
        Feed(dec.get(), d.bytes);
    }
    const std::vector<OutFrame> out = TakeAll(dec.get());
    const FecDecoderStats st = Stats(dec.get());
    ASSERT_FALSE(out.empty());
    EXPECT_GT(st.qwQueueOverflows, 0u);
    EXPECT_LE(st.qwQueueOverflows, st.qwFramesDropped);
    EXPECT_EQ(st.qwFramesDelivered, out.size());
    std::uint64_t lost = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint32_t serial = Le32(&out[i].data[0]);
        EXPECT_EQ(out[i].data, UnitFrame(serial));
        EXPECT_EQ(out[i].info.dwFrameNo, serial + 1);
        lost += out[i].info.dwLostBefore;
        if (i > 0) {
            EXPECT_GT(serial, Le32(&out[i - 1].data[0])) << "frame " << serial << " again";
        }
    }
    EXPECT_EQ(lost, st.qwFramesDropped);
    EXPECT_EQ(st.qwFramesDelivered + st.qwFramesDropped, out.back().info.dwFrameNo);
}

// A fresh engine after the first counts as a restart, whatever brought it: InitFecDec on an
// engine that had a stream, a change of parity count, InitFecDec after CloseFecDec. An engine
// replaced before it took a packet does not. Late datagrams of the stream replaced by a change
// of shape are late; nothing is ever reset.
TEST(DecoderStats, EngineRestartsAndCountersThatNeverReset) {
    DecoderPtr dec = MakeDecoder();
    Fed fed(dec.get());
    EXPECT_EQ(dec->InitFecDec(), 1);
    EXPECT_EQ(dec->InitFecDec(), 1);
    EXPECT_EQ(Stats(dec.get()).qwEngineRestarts, 0u);
    std::size_t frames = 0;
    const MarkSender a = UnitStream(3, kK, 2, 0);
    const MarkSender b = UnitStream(3, kK, 3, 100);
    const MarkSender c = UnitStream(3, kK, 3, 200);
    for (const DatagramInfo& d : a.datagrams()) {
        fed(d.bytes);
        frames += TakeAll(dec.get()).size();
    }
    for (const DatagramInfo& d : b.datagrams()) {
        fed(d.bytes);
        frames += TakeAll(dec.get()).size();
    }
    EXPECT_EQ(Stats(dec.get()).qwEngineRestarts, 1u);
    // Two late datagrams of the first stream: three packets.
    fed(a.datagrams()[8].bytes);
    fed(a.datagrams()[10].bytes);
    EXPECT_EQ(dec->InitFecDec(), 1);
    for (const DatagramInfo& d : c.datagrams()) {
        fed(d.bytes);
        frames += TakeAll(dec.get()).size();
    }
    const FecDecoderStats before = Stats(dec.get());
    dec->CloseFecDec();
    ExpectStats(Stats(dec.get()), before);
    EXPECT_EQ(dec->InitFecDec(), 1);
    EXPECT_EQ(frames, 36u);
    FecDecoderStats w = Want(fed);
    w.qwPacketsAccepted = 3 * 12;
    w.qwPacketsLate = 3 * 2 + 3 * 3 + 3 * 3 + 3;
    w.qwFramesDelivered = 36;
    w.qwEngineRestarts = 3;
    ExpectStats(Stats(dec.get()), w);
}

// A new sender with the same k and m, its frames different: taken up in the window after its
// second new data packet, its held packets filed then. Its first frame is number 1 of a new
// stream.
TEST(DecoderStats, StreamRestart) {
    DecoderPtr dec = MakeDecoder();
    Fed fed(dec.get());
    const MarkSender a = UnitStream(3, kK, kM, 0);
    const MarkSender b = UnitStream(3, kK, kM, 100);
    std::vector<OutFrame> out;
    for (const MarkSender* s : {&a, &b}) {
        for (const DatagramInfo& d : s->datagrams()) {
            fed(d.bytes);
            for (OutFrame& f : TakeAll(dec.get())) {
                out.push_back(std::move(f));
            }
        }
    }
    ASSERT_EQ(out.size(), 24u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].data, UnitFrame(static_cast<std::uint32_t>(i < 12 ? i : 100 + i - 12)));
        EXPECT_EQ(out[i].info.dwFlags, i == 0 || i == 12 ? WYVELLE_FRAME_NEW_STREAM : 0u);
        EXPECT_EQ(out[i].info.dwFrameNo, i % 12 + 1);
        EXPECT_EQ(out[i].info.dwLostBefore, 0u);
    }
    FecDecoderStats w = Want(fed);
    w.qwPacketsAccepted = 24;
    w.qwPacketsLate = 12;
    w.qwFramesDelivered = 24;
    w.qwStreamRestarts = 1;
    ExpectStats(Stats(dec.get()), w);
}

// Frames of 1000 bytes, three pieces over two or three units, and block 3 missing three of its
// data packets for good: frames with a piece there do not come out. Those whose first piece came
// before the gap were begun and are discarded (damaged); those that begin inside it are only
// dropped. The stream's progress gives the gap up.
TEST(DecoderStats, DamagedFramesAroundAGap) {
    MarkSender s(kK, kM);
    for (int f = 0; f < 48; ++f) {
        s.Send(stream::FrameBytes(static_cast<std::uint32_t>(f), 1000));
    }
    s.Flush();
    const auto lost = [](int b, int i) { return b == 3 && i < 3; };
    // Which data packets carry each frame, first piece first.
    std::vector<std::vector<bool>> arrived(s.frames().size());
    for (const DatagramInfo& d : s.datagrams()) {
        const auto [b, i] = d.packets.back();
        if (d.parityOnly) {
            continue;
        }
        std::set<std::size_t> once(d.frames.begin(), d.frames.end());
        for (std::size_t f : once) {
            arrived[f].push_back(!lost(b, i));
        }
    }
    std::uint64_t whole = 0, damaged = 0;
    for (const std::vector<bool>& a : arrived) {
        const bool all = std::find(a.begin(), a.end(), false) == a.end();
        whole += all ? 1 : 0;
        damaged += !all && a.front() ? 1 : 0;
    }
    ASSERT_GT(damaged, 0u);
    ASSERT_LT(whole, s.frames().size() - damaged);

    DecoderPtr dec = MakeDecoder();
    const std::vector<OutFrame> out = DecodeWithout(dec.get(), s.datagrams(), lost);
    EXPECT_EQ(out.size(), whole);
    const FecDecoderStats st = Stats(dec.get());
    EXPECT_EQ(st.qwFramesDelivered, whole);
    EXPECT_EQ(st.qwFramesDropped, s.frames().size() - whole);
    EXPECT_EQ(st.qwFramesDamaged, damaged);
    EXPECT_EQ(st.qwPacketsGivenUp, 3u);
    EXPECT_EQ(st.qwPacketsRebuilt, 0u);
    EXPECT_EQ(st.qwGapsTimedOut, 0u);
}

// Fields are filled only when they lie wholly within dwSize; dwSize itself is never written.
TEST(DecoderStats, FillsOnlyWhatLiesWithinTheGivenSize) {
    DecoderPtr dec = MakeDecoder();
    const MarkSender s = UnitStream(1);
    for (const DatagramInfo& d : s.datagrams()) {
        Feed(dec.get(), d.bytes);
    }
    const FecDecoderStats full = Stats(dec.get());
    ASSERT_GT(full.qwBytes, 0u);
    EXPECT_EQ(dec->GetStats(nullptr), 0);
    constexpr std::size_t kRoom = sizeof(FecDecoderStats) + 16;
    for (std::uint32_t size = 0; size <= kRoom; ++size) {
        std::uint8_t buf[kRoom + 8];
        std::memset(buf, 0xAB, sizeof buf);
        std::memcpy(buf, &size, 4);
        FecDecoderStats* p = reinterpret_cast<FecDecoderStats*>(buf);
        const int result = dec->GetStats(p);
        if (size < 8) {
            EXPECT_EQ(result, 0) << size;
        } else {
            EXPECT_EQ(result, 1) << size;
        }
        std::uint32_t sizeAfter = 0;
        std::memcpy(&sizeAfter, buf, 4);
        EXPECT_EQ(sizeAfter, size);
        // Every byte: the full struct's where a whole field fits, else untouched.
        const std::uint8_t* want = reinterpret_cast<const std::uint8_t*>(&full);
        for (std::size_t at = 4; at < sizeof buf; ++at) {
            const std::size_t fieldStart = at < 8 ? 4 : at - (at - 8) % 8;
            const std::size_t fieldEnd = at < 8 ? 8 : fieldStart + 8;
            const bool filled = size >= 8 && fieldEnd <= size && fieldEnd <= sizeof full;
            EXPECT_EQ(buf[at], filled ? want[at] : 0xAB) << "size " << size << " byte " << at;
        }
    }
}

// A sender that flushes every frame sends each block's last parity packet twice, the second copy
// in front of the next block's first data packet, for original decoders: the copy is a
// duplicate of a packet the block holds, and never the sign of anything.
TEST(DecoderStats, AFlushedBlocksSecondParityCopyIsADuplicate) {
    CollectingSink sink;
    IFecEncoder* enc = CreateFecEncoder();
    enc->SetFecSink(&sink);
    enc->InitFecEnc(8, 4, 512);
    std::vector<Bytes> sent;
    for (int f = 0; f < 60; ++f) {
        Bytes buf(6 + 100);
        for (int i = 0; i < 100; ++i) {
            buf[static_cast<std::size_t>(6 + i)] = static_cast<std::uint8_t>(f * 13 + i);
        }
        sent.emplace_back(buf.begin() + 6, buf.end());
        enc->SendFrameData(buf.data() + 6, 100, 0);
        FecEncoderFlush(enc);
    }
    DestroyFecEncoder(enc);
    // The copies: a parity packet (header word) seen before.
    std::set<std::uint32_t> parity;
    std::uint64_t copies = 0;
    for (const Bytes& d : sink.datagrams) {
        for (std::size_t pos = 5; pos + 516 <= d.size(); pos += 516) {
            const std::uint32_t word = Le32(&d[pos]);
            if (((word >> 16) & 0x3F) >= 8 && !parity.insert(word).second) {
                ++copies;
            }
        }
    }
    ASSERT_GT(copies, 50u);
    DecoderPtr dec = MakeDecoder();
    std::vector<OutFrame> out;
    for (const Bytes& d : sink.datagrams) {
        Feed(dec.get(), d);
        for (OutFrame& f : TakeAll(dec.get())) {
            out.push_back(std::move(f));
        }
    }
    ASSERT_EQ(out.size(), sent.size());
    for (std::size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].data, sent[i]) << i;
    }
    const FecDecoderStats st = Stats(dec.get());
    EXPECT_EQ(st.qwPacketsDuplicated, copies);
    EXPECT_EQ(st.qwPacketsRefused, 0u);
    EXPECT_EQ(st.qwStreamRestarts, 0u);
}

} // namespace
