// The latency bound of the encoder: Flush closes the open unit and the open block and sends the
// parity still due alone; the bound does as much of that by itself as has waited that long
// (checked by Poll and by SendFrameData): all of it once the open unit is due, the block without
// the open unit when only the block is, just the parity of older blocks when only that is. A
// block closed early leaves its missing data packets home (zero units), names its real data count
// in datagram byte 3 and sends parity sized to it, or, with short blocks off, sends them as
// filler units and all its parity.

#include "EncoderExt.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <utility>

using namespace wyt;

namespace {

// Per block: the payload of every data and parity packet sent, how often each index was sent,
// and the byte-3 count of each lone parity datagram.
struct BlockView {
    std::map<int, Bytes> packets;
    std::map<int, int> sent;
    std::vector<int> loneParityCounts;
};

std::map<int, BlockView> ViewBlocks(const std::vector<Bytes>& datagrams) {
    std::map<int, BlockView> blocks;
    for (const Bytes& raw : datagrams) {
        const Datagram g = ParseDatagram(raw);
        for (const FecPacket& p : g.packets) {
            BlockView& b = blocks[p.block];
            b.packets[p.index] = p.payload;
            ++b.sent[p.index];
        }
        if (IsLoneParity(g)) {
            blocks[g.packets[0].block].loneParityCounts.push_back(ShortCount(raw));
        }
    }
    return blocks;
}

// Every index of the block sent at most once, the data indices from 0 without a gap, parity rows
// 0 to rows - 1 sent (rows < 0: all m) and no other, each equal to the reference parity over the
// data packets sent with zero units in place of those that were not. Returns how many data
// packets were sent.
int CheckBlock(const BlockView& b, int block, int k, int m, int rows = -1) {
    SCOPED_TRACE(testing::Message() << "block " << block);
    int data = 0;
    for (const auto& [index, count] : b.sent) {
        EXPECT_EQ(count, 1) << "index " << index << " sent " << count << " times";
        data += index < k;
    }
    std::vector<Bytes> payloads;
    for (int i = 0; i < k; ++i) {
        const auto it = b.packets.find(i);
        EXPECT_EQ(it != b.packets.end(), i < data) << "data packet " << i;
        payloads.push_back(it != b.packets.end() ? it->second : Bytes(512, 0));
    }
    const std::vector<Bytes> want = ReferenceParity(payloads, m);
    for (int t = 0; t < m; ++t) {
        const auto it = b.packets.find(k + t);
        if (rows >= 0 && t >= rows) {
            EXPECT_TRUE(it == b.packets.end()) << "parity row " << t << " beyond the block's size";
            continue;
        }
        if (it == b.packets.end()) {
            ADD_FAILURE() << "parity row " << t << " never sent";
            continue;
        }
        EXPECT_TRUE(it->second == want[static_cast<std::size_t>(t)]) << "parity row " << t;
    }
    return data;
}

struct FlushCase {
    const char* what;
    int k, m;
    int units;     // frames of 499 bytes, one full unit each
    int openBytes; // then a frame of this many bytes left in the open unit (0: none)
    int flag;      // flag of the last frame
};

TEST(EncoderFlush, ClosesTheOpenBlockAndSendsItsParityAlone) {
    const FlushCase cases[] = {
        {"4:2, two units and an open one", 4, 2, 2, 100, 0},
        {"8:4, the parity of the block before still trickling", 8, 4, 9, 100, 0},
        {"8:4, last frame flagged", 8, 4, 9, 100, 1},
        {"32:4, k - 1 data packets", 32, 4, 30, 10, 0},
        {"4:2, only an open unit", 4, 2, 0, 30, 0},
        {"2:5, parity of several blocks in flight", 2, 5, 5, 0, 0},
        {"2:5, two full blocks and nothing open", 2, 5, 4, 0, 2},
        {"4:2, the block just full", 4, 2, 4, 0, 0},
        {"1:3, every unit a block", 1, 3, 3, 20, 1},
    };
    for (const FlushCase& c : cases) {
        // Parity by (block, index), with the fillers home and with the fillers sent, and all
        // parity or parity sized to the block.
        std::map<std::pair<int, int>, Bytes> parityOf[2][2];
        for (int allParity : {0, 1}) {
            for (int shortBlocks : {1, 0}) {
                SCOPED_TRACE(testing::Message() << c.what << ", short blocks " << shortBlocks
                                                << ", all parity " << allParity);
                CollectingSink sink;
                FakeClock clock;
                EncoderPtr enc = MakeClockedEncoder(&sink, c.k, c.m, &clock);
                ASSERT_EQ(Ext(enc.get())->SetOption(WYVELLE_ENC_SHORT_BLOCKS, shortBlocks), 1);
                ASSERT_EQ(Ext(enc.get())->SetOption(WYVELLE_ENC_ALL_PARITY, allParity), 1);
                for (int i = 0; i < c.units; ++i) {
                    const bool last = i + 1 == c.units && c.openBytes == 0;
                    SendFrame(enc.get(), PatternFrame(499, i), last ? c.flag : 0);
                }
                const Bytes open = PatternFrame(static_cast<std::size_t>(c.openBytes), 77);
                if (c.openBytes > 0) {
                    SendFrame(enc.get(), open, c.flag);
                }
                const std::size_t before = sink.datagrams.size();
                Ext(enc.get())->Flush();
                const std::vector<Bytes> tail(sink.datagrams.begin() + static_cast<long>(before),
                                              sink.datagrams.end());

                const int stored = c.units + (c.openBytes > 0 ? 1 : 0);
                const int lastBlock = (stored - 1) / c.k;
                const int real = stored - lastBlock * c.k;
                const bool isShort = real < c.k;
                const bool home = isShort && shortBlocks == 1;

                // In order: the open unit, the fillers if they travel, then parity alone. With m >
                // k parity of earlier blocks may go alone in front of a data packet, as always.
                const int dataDue = (c.openBytes > 0 ? 1 : 0) + (isShort && !home ? c.k - real : 0);
                int dataSeen = 0;
                std::size_t i = 0;
                for (; i < tail.size() && dataSeen < dataDue; ++i) {
                    const FecPacket d = ParseDatagram(tail[i]).packets.back();
                    if (d.IsParity()) {
                        EXPECT_GT(c.m, c.k)
                            << "parity alone before the flush's data, datagram " << i;
                        continue;
                    }
                    if (dataSeen++ == 0 && c.openBytes > 0) {
                        const Unit u = ParseUnit(d.payload);
                        ASSERT_EQ(u.count, 1);
                        EXPECT_EQ(u.pieces[0].data, open);
                    } else {
                        EXPECT_EQ(d.payload, Bytes(512, 0)) << "a filler unit, datagram " << i;
                    }
                }
                EXPECT_EQ(dataSeen, dataDue);
                ASSERT_LT(i, tail.size()) << "no parity drained";
                for (; i < tail.size(); ++i) {
                    ASSERT_EQ(tail[i].size(), 521u) << "tail datagram " << i;
                    EXPECT_TRUE(ParseDatagram(tail[i]).packets[0].IsParity())
                        << "tail datagram " << i;
                }
                // Every datagram of the flush carries the last frame's flag bit.
                for (const Bytes& raw : tail) {
                    EXPECT_EQ(raw[3] & 3, (c.flag & 1) != 0 ? 3 : 1);
                }

                // Every block sent its parity, all of it or, closed short with its zero units home,
                // as much as its size asks, and it is the parity of the data with zero units; only
                // the short block's lone parity names a data count, its real one.
                const std::map<int, BlockView> blocks = ViewBlocks(sink.datagrams);
                ASSERT_EQ(blocks.size(), static_cast<std::size_t>(lastBlock + 1));
                const int sized = allParity != 0 ? c.m : SizedParity(c.k, c.m, real);
                for (const auto& [block, view] : blocks) {
                    const int rows = block == lastBlock && home ? sized : c.m;
                    const int data = CheckBlock(view, block, c.k, c.m, rows);
                    EXPECT_EQ(data, block == lastBlock && home ? real : c.k) << "block " << block;
                    for (int count : view.loneParityCounts) {
                        EXPECT_EQ(count, block == lastBlock && home ? real : 0)
                            << "block " << block;
                    }
                    for (int t = 0; t < rows; ++t) {
                        parityOf[allParity][shortBlocks][{block, c.k + t}] =
                            view.packets.at(c.k + t);
                    }
                }
                for (std::size_t n = 0; n < before; ++n) {
                    EXPECT_EQ(ShortCount(sink.datagrams[n]), 0) << "datagram " << n;
                }

                const FecEncoderStats s = StatsOf(enc.get());
                EXPECT_EQ(s.qwFlushes, 1u);
                EXPECT_EQ(s.qwShortBlocks, home ? 1u : 0u);
                EXPECT_EQ(s.qwFillerUnits, isShort ? static_cast<std::uint64_t>(c.k - real) : 0u);
                EXPECT_EQ(s.qwParityLeftHome, home ? static_cast<std::uint64_t>(c.m - sized) : 0u);

                // The next frame starts a fresh unit in a fresh block, with nothing due to ride on
                // it.
                const Bytes next = PatternFrame(499, 99);
                SendFrame(enc.get(), next);
                ASSERT_EQ(sink.datagrams.size(), before + tail.size() + 1);
                const Datagram g = ParseDatagram(sink.datagrams.back());
                ASSERT_EQ(g.packets.size(), 1u);
                EXPECT_EQ(g.packets[0].block, lastBlock + 1);
                EXPECT_EQ(g.packets[0].index, 0);
                const Unit u = ParseUnit(g.packets[0].payload);
                ASSERT_EQ(u.count, 1);
                EXPECT_EQ(u.pieces[0].data, next);
            }
        }
        // Zero units that stay home give the parity that zero units sent would have given, and
        // a block sized down sends the first rows of the parity it would send whole.
        EXPECT_TRUE(parityOf[1][0] == parityOf[1][1]) << c.what;
        EXPECT_TRUE(parityOf[0][0] == parityOf[1][0]) << c.what;
        for (const auto& [at, row] : parityOf[0][1]) {
            EXPECT_TRUE(parityOf[1][1].at(at) == row) << c.what;
        }
    }
}

TEST(EncoderFlush, SendsNothingWhenNothingIsHeldOrNothingCanLeave) {
    struct Case {
        const char* what;
        std::function<void(IFecEncoder*)> setUp;
    };
    const Case cases[] = {
        {"configured, nothing sent yet", [](IFecEncoder*) {}},
        {"flushed already",
         [](IFecEncoder* e) {
             SendFrame(e, PatternFrame(700, 1));
             Ext(e)->Flush();
         }},
        {"never configured, a frame packed",
         [](IFecEncoder* e) {
             e->InitFecEnc(0, 2, 512);
             SendFrame(e, PatternFrame(100, 1));
         }},
        {"closed after frames",
         [](IFecEncoder* e) {
             SendFrame(e, PatternFrame(1200, 1));
             e->CloseFecEnc();
             SendFrame(e, PatternFrame(100, 2));
         }},
        {"every parity packet out and the block empty",
         [](IFecEncoder* e) {
             SendFrame(e, PatternFrame(100, 1));
             Ext(e)->Flush();
             Ext(e)->Flush();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CollectingSink sink;
        FakeClock clock;
        EncoderPtr enc = MakeClockedEncoder(&sink, 4, 2, &clock);
        c.setUp(enc.get());
        const std::size_t before = sink.datagrams.size();
        const std::uint64_t flushes = StatsOf(enc.get()).qwFlushes;
        Ext(enc.get())->Flush();
        EXPECT_EQ(sink.datagrams.size(), before);
        EXPECT_EQ(StatsOf(enc.get()).qwFlushes, flushes);
        Ext(enc.get())->SetLatency(10);
        EXPECT_EQ(Ext(enc.get())->Poll(clock.now + 1000), -1);
        EXPECT_EQ(sink.datagrams.size(), before);
    }
}

// ---- The bound -----------------------------------------------------------------------------

struct BoundFixture {
    CollectingSink sink;
    FakeClock clock;
    EncoderPtr enc;
    BoundFixture(int k, int m, std::uint32_t bound, std::uint32_t start) {
        clock.now = start;
        enc = MakeClockedEncoder(&sink, k, m, &clock);
        Ext(enc.get())->SetLatency(bound);
    }
    // Sends a frame at time t.
    void At(std::uint32_t t, std::size_t len, int flag = 0) {
        clock.now = t;
        SendFrame(enc.get(), PatternFrame(len, t), flag);
    }
    std::int32_t Poll(std::uint32_t t) { return Ext(enc.get())->Poll(t); }
    std::size_t Sent() const { return sink.datagrams.size(); }
};

TEST(EncoderBound, PollCountsDownFromTheOpenUnitAndFlushesAtTheDeadline) {
    BoundFixture f(4, 2, 50, 1000);
    EXPECT_EQ(f.Poll(1000), -1) << "nothing held";
    f.At(1000, 100);
    EXPECT_EQ(f.Poll(1000), 50);
    EXPECT_EQ(f.Poll(1030), 20);
    EXPECT_EQ(f.Poll(1049), 1);
    EXPECT_EQ(f.Sent(), 0u);
    EXPECT_EQ(f.Poll(1050), -1) << "flushed: nothing held any more";
    ASSERT_EQ(f.Sent(), 2u); // the unit, then the one parity packet of its block of one, alone
    EXPECT_EQ(ParseDatagram(f.sink.datagrams[0]).packets.size(), 1u);
    EXPECT_EQ(ShortCount(f.sink.datagrams[1]), 1);
    EXPECT_EQ(f.Poll(5000), -1);
    EXPECT_EQ(f.Sent(), 2u);
    EXPECT_EQ(StatsOf(f.enc.get()).qwFlushes, 1u);
}

TEST(EncoderBound, TheOldestDataHeldSetsTheDeadline) {
    // A sent unit of the open block is older than the unit open now.
    {
        BoundFixture f(4, 2, 50, 0);
        f.At(0, 499);
        f.At(30, 100);
        EXPECT_EQ(f.Poll(30), 20);
    }
    // A unit's time is that of its first piece, not of the piece that filled it.
    {
        BoundFixture f(4, 2, 50, 0);
        f.At(0, 300);
        f.At(40, 300); // fills the unit begun at 0, and opens another
        ASSERT_EQ(f.Sent(), 1u);
        EXPECT_EQ(f.Poll(40), 10);
    }
    // A block whose parity has not all left holds its data until the last parity packet goes;
    // then the block after it counts.
    {
        BoundFixture f(4, 2, 200, 0);
        for (std::uint32_t t = 0; t < 4; ++t) {
            f.At(t, 499);
        }
        EXPECT_EQ(f.Poll(3), 197) << "full, parity not yet computed";
        f.At(100, 499); // block 1 begins; block 0's first parity packet rides with it
        EXPECT_EQ(f.Poll(100), 100);
        f.At(150, 499); // block 0's last parity packet
        EXPECT_EQ(f.Poll(150), 150) << "from block 1's start";
        EXPECT_EQ(f.Poll(299), 1);
        const std::size_t before = f.Sent();
        EXPECT_EQ(f.Poll(300), -1);
        ASSERT_EQ(f.Sent(), before + 1) << "a block of 2 of 4 data packets: one parity packet";
        for (std::size_t i = before; i < f.Sent(); ++i) {
            const Datagram g = ParseDatagram(f.sink.datagrams[i]);
            ASSERT_TRUE(IsLoneParity(g));
            EXPECT_EQ(g.packets[0].block, 1);
            EXPECT_EQ(ShortCount(f.sink.datagrams[i]), 2);
        }
    }
    // With m > k the oldest of several blocks in flight counts.
    {
        BoundFixture f(1, 3, 100, 0);
        f.At(0, 499);
        f.At(10, 499);
        f.At(20, 499); // block 0 has handed out two of its three parity packets
        EXPECT_EQ(f.Poll(20), 80);
        f.At(30, 499); // and now the third
        EXPECT_EQ(f.Poll(30), 80) << "from block 1's start";
    }
}

TEST(EncoderBound, TimesWrapAndTheBoundCanBeSwitchedOff) {
    {
        BoundFixture f(4, 2, 50, 0xFFFFFFF0u);
        f.At(0xFFFFFFF0u, 10);
        EXPECT_EQ(f.Poll(0x00000004u), 30);
        EXPECT_EQ(f.Poll(0x00000021u), 1);
        EXPECT_EQ(f.Sent(), 0u);
        EXPECT_EQ(f.Poll(0x00000022u), -1);
        EXPECT_EQ(f.Sent(), 2u);
    }
    {
        BoundFixture f(4, 2, 50, 1000);
        f.At(1000, 10);
        Ext(f.enc.get())->SetLatency(0);
        EXPECT_EQ(f.Poll(9000), -1);
        f.At(9000, 10);
        EXPECT_EQ(f.Sent(), 0u) << "off: neither the poll nor the frame flushes";
        Ext(f.enc.get())->SetLatency(50);
        EXPECT_EQ(f.Poll(9000), -1) << "on again: the data from 1000 is overdue";
        EXPECT_EQ(f.Sent(), 2u);
    }
    // No running configuration: nothing can leave, so nothing is due.
    {
        BoundFixture f(0, 2, 50, 1000);
        f.At(1000, 10);
        EXPECT_EQ(f.Poll(5000), -1);
        EXPECT_EQ(f.Sent(), 0u);
    }
}

// What is overdue leaves before the frame. Without the flag the two frames before share the open
// unit, which is overdue: it leaves with its block's parity, and the new frame starts a fresh
// unit in a fresh block. With the flag the first frame's unit left at once and the second one's
// is open but not yet due: only their block, overdue, closes with its parity, and the new frame
// joins the open unit, which starts the next block.
TEST(EncoderBound, SendFrameDataFlushesWhatIsOverdueBeforeItsFrame) {
    for (int flagB : {0, 1}) {
        SCOPED_TRACE(testing::Message() << "flag of the frame before " << flagB);
        BoundFixture f(4, 2, 50, 1000);
        const Bytes b = PatternFrame(100, 1040);
        f.At(1000, 100);
        f.At(1040, 100, flagB); // within the bound; flag 1 sends the first frame's unit itself
        const std::size_t before = f.Sent();
        EXPECT_EQ(before, flagB != 0 ? 1u : 0u);
        const Bytes c = PatternFrame(100, 3);
        f.clock.now = 1060;
        SendFrame(f.enc.get(), c);
        // The overdue unit, if it was still open, and its block's one parity packet (a block of
        // one data packet of four), with the last frame's flag.
        ASSERT_EQ(f.Sent(), flagB != 0 ? before + 1 : before + 2);
        for (std::size_t i = before; i < f.Sent(); ++i) {
            EXPECT_EQ(f.sink.datagrams[i][3] & 3, flagB != 0 ? 3 : 1);
        }
        EXPECT_TRUE(IsLoneParity(ParseDatagram(f.sink.datagrams.back())));
        EXPECT_EQ(ShortCount(f.sink.datagrams.back()), 1);
        EXPECT_EQ(f.Poll(1060), flagB != 0 ? 30 : 50) << "the open unit's own bound";
        const std::size_t flushed = f.Sent();
        Ext(f.enc.get())->Flush();
        const Datagram g = ParseDatagram(f.sink.datagrams.at(flushed));
        ASSERT_EQ(g.packets.size(), 1u);
        EXPECT_EQ(g.packets[0].block, 1);
        EXPECT_EQ(g.packets[0].index, 0);
        const Unit u = ParseUnit(g.packets[0].payload);
        ASSERT_EQ(u.count, flagB != 0 ? 2 : 1);
        EXPECT_EQ(u.pieces[0].data, flagB != 0 ? b : c);
        EXPECT_EQ(u.pieces.back().data, c);
        EXPECT_EQ(u.pieces.back().timestamp, 1060u) << "stamped by the encoder's clock";
        EXPECT_EQ(StatsOf(f.enc.get()).qwFlushes, flagB != 0 ? 3u : 2u);
    }
}

// With the bound off, or never reached, and every option at its default, the bytes are those of
// an encoder that knows nothing of them.
TEST(EncoderBound, OffOrNeverReachedTheBytesStayTheSame) {
    struct Shape {
        int k, m;
    };
    for (const Shape s : {Shape{8, 4}, Shape{2, 5}, Shape{1, 1}}) {
        SCOPED_TRACE(testing::Message() << "k " << s.k << " m " << s.m);
        std::vector<Bytes> streams[4];
        for (int variant = 0; variant < 4; ++variant) {
            CollectingSink sink;
            FakeClock clock;
            EncoderPtr enc = MakeClockedEncoder(&sink, s.k, s.m, &clock);
            CFecEncoder* ext = Ext(enc.get());
            if (variant == 1) {
                ext->SetLatency(100);
                ext->SetLatency(0);
                EXPECT_EQ(ext->SetOption(WYVELLE_ENC_SHORT_BLOCKS, 1), 1);
                EXPECT_EQ(ext->SetOption(WYVELLE_ENC_FRAME_MARKS, 0), 1);
                EXPECT_EQ(ext->SetOption(WYVELLE_ENC_LARGE_FRAMES, 0), 1);
            }
            if (variant == 2) {
                ext->SetLatency(100000); // never reached: 1 ms per frame
            }
            if (variant == 3) {
                // Large frames on, but no frame needs it; the short-block option only acts on a
                // flush.
                ext->SetOption(WYVELLE_ENC_LARGE_FRAMES, 1);
                ext->SetOption(WYVELLE_ENC_SHORT_BLOCKS, 0);
            }
            std::mt19937 rng(31);
            for (int i = 0; i < 400; ++i) {
                ++clock.now;
                const std::size_t len = rng() % 5 == 0 ? 2000 + rng() % 9000 : rng() % 700;
                SendFrame(enc.get(), PatternFrame(len, static_cast<std::uint32_t>(i)),
                          rng() % 7 == 0 ? 1 : 0);
                if (variant >= 1) {
                    const std::int32_t wait = ext->Poll(clock.now);
                    if (variant == 2) {
                        EXPECT_GT(wait, 0) << "poll " << i;
                        EXPECT_LE(wait, 100000) << "poll " << i;
                    } else {
                        EXPECT_EQ(wait, -1) << "poll " << i;
                    }
                }
            }
            streams[variant] = sink.datagrams;
        }
        for (int variant = 1; variant < 4; ++variant) {
            EXPECT_TRUE(streams[variant] == streams[0]) << "variant " << variant;
        }
    }
}

// ---- Through the current decoder -------------------------------------------------------------

constexpr std::uint32_t kPushBit = 0x80000000u;

// Frame bytes that name their serial in their first 4 bytes.
Bytes Numbered(std::uint32_t serial, std::size_t len) {
    Bytes b = PatternFrame(len < 4 ? 4 : len, serial * 2654435761u + 5);
    PutLe32(b.data(), serial);
    return b;
}

struct FlushedRun {
    std::vector<Bytes> frames; // by serial
    std::vector<Bytes> datagrams;
    std::uint64_t shortBlocks = 0;
};

// Frames of every size with pauses between them, flushed where the bound, Poll and Flush fall;
// then frames that push the last blocks out of a decoder, with the clock standing still so that
// none of them is flushed.
FlushedRun FlushedStream(int k, int m, std::uint32_t seed) {
    CollectingSink sink;
    FakeClock clock;
    EncoderPtr enc = MakeClockedEncoder(&sink, k, m, &clock);
    Ext(enc.get())->SetLatency(20);
    std::mt19937 rng(seed);
    FlushedRun run;
    for (std::uint32_t i = 0; i < 300; ++i) {
        clock.now += rng() % 4 == 0 ? rng() % 40 : rng() % 3;
        const unsigned kind = rng() % 10;
        const std::size_t len = kind < 6   ? 4 + rng() % 60
                                : kind < 9 ? 200 + rng() % 1300
                                           : 2000 + rng() % 6000;
        run.frames.push_back(Numbered(i, len));
        SendFrame(enc.get(), run.frames.back(), rng() % 10 == 0 ? 1 : 0);
        if (rng() % 2 == 0) {
            clock.now += rng() % 30;
            Ext(enc.get())->Poll(clock.now);
        }
        if (rng() % 40 == 0) {
            Ext(enc.get())->Flush();
        }
    }
    for (int i = 0; i < 6 * (k + m); ++i) {
        SendFrame(enc.get(), Numbered(kPushBit | static_cast<std::uint32_t>(i), 499));
    }
    run.shortBlocks = StatsOf(enc.get()).qwShortBlocks;
    run.datagrams = sink.datagrams;
    return run;
}

// The serials of the frames delivered, pushers left out, each checked byte for byte and for
// coming once and in order.
std::vector<std::uint32_t> DeliveredSerials(const FlushedRun& run, const std::vector<Bytes>& wire) {
    std::vector<std::uint32_t> serials;
    for (const Frame& f : DecodeAll(wire)) {
        EXPECT_GE(f.data.size(), 4u);
        if (f.data.size() < 4) {
            continue;
        }
        const std::uint32_t serial = Le32(f.data.data());
        if ((serial & kPushBit) != 0) {
            continue;
        }
        EXPECT_LT(serial, run.frames.size()) << "a frame that was never sent";
        if (serial >= run.frames.size()) {
            continue;
        }
        EXPECT_TRUE(f.data == run.frames[serial]) << "frame " << serial << " is not as sent";
        EXPECT_TRUE(serials.empty() || serial > serials.back()) << "frame " << serial;
        serials.push_back(serial);
    }
    return serials;
}

struct Shape {
    int k, m;
};
const Shape kShapes[] = {{8, 4}, {4, 2}, {2, 5}, {16, 2}, {1, 1}, {32, 32}};

// The decoder does not read byte 3: it rebuilds the zero units that stay home or passes over
// them by the stream's progress, and every frame still comes out whole.
TEST(EncoderFlushEndToEnd, ShortBlocksComeOutWholeFromTheCurrentDecoder) {
    const std::uint32_t base = TestSeed(5151);
    for (const Shape& s : kShapes) {
        for (std::uint32_t seed = base; seed < base + 4; ++seed) {
            SCOPED_TRACE(testing::Message() << "k " << s.k << " m " << s.m << " seed " << seed);
            const FlushedRun run = FlushedStream(s.k, s.m, seed);
            if (s.k > 1) {
                EXPECT_GT(run.shortBlocks, 10u);
            }
            const std::vector<std::uint32_t> got = DeliveredSerials(run, run.datagrams);
            EXPECT_EQ(got.size(), run.frames.size());
        }
    }
}

// With losses no frame comes out wrong, twice or out of order, and frames of blocks that lost no
// more than they can rebuild still come out.
TEST(EncoderFlushEndToEnd, LossesNeverMakeAWrongFrame) {
    const std::uint32_t base = TestSeed(6161);
    for (const Shape& s : kShapes) {
        for (std::uint32_t seed = base; seed < base + 4; ++seed) {
            SCOPED_TRACE(testing::Message() << "k " << s.k << " m " << s.m << " seed " << seed);
            const FlushedRun run = FlushedStream(s.k, s.m, seed);
            std::mt19937 rng(seed * 7 + 1);
            std::vector<Bytes> wire;
            for (const Bytes& d : run.datagrams) {
                if (rng() % 25 != 0) {
                    wire.push_back(d);
                }
            }
            const std::vector<std::uint32_t> got = DeliveredSerials(run, wire);
            EXPECT_GT(got.size(), run.frames.size() / 2);
        }
    }
}

// ---- Calls from the sink ----------------------------------------------------------------------

// On the datagram numbered `at` (from 0) it calls `action`, and checks that the datagram it holds
// stays as it was meanwhile.
class CallingSink : public IFecSink {
public:
    int32_t OnSendFecData(const unsigned char* pData, int32_t nLen) override {
        datagrams.emplace_back(pData, pData + nLen);
        if (armed && static_cast<int>(datagrams.size()) - 1 == at) {
            armed = false;
            const Bytes before(pData, pData + nLen);
            action();
            intact = intact && Bytes(pData, pData + nLen) == before;
        }
        return 0;
    }
    bool armed = false;
    int at = 0;
    std::function<void()> action;
    bool intact = true;
    std::vector<Bytes> datagrams;
};

enum class Trigger { Flush, Poll, Frame };
enum class Action { SendFrame, Flush, Poll, Init, Close, Destroy };

const char* Name(Trigger t) {
    return t == Trigger::Flush ? "Flush" : t == Trigger::Poll ? "Poll" : "SendFrameData";
}
const char* Name(Action a) {
    switch (a) {
    case Action::SendFrame:
        return "SendFrameData";
    case Action::Flush:
        return "Flush";
    case Action::Poll:
        return "Poll";
    case Action::Init:
        return "InitFecEnc";
    case Action::Close:
        return "CloseFecEnc";
    case Action::Destroy:
        return "Destroy";
    }
    return "";
}

// 8:4, nine units and an open one: the flush sends the open unit (with a parity packet of block
// 0), then block 0's last two parity packets and the one of block 1 (two data packets of eight),
// alone.
constexpr int kFlushDatagrams = 4;

struct ReentryRun {
    std::vector<Bytes> datagrams;
    std::size_t before = 0;    // datagrams before the flush
    std::vector<Bytes> frames; // in the order they must come out
    bool intact = true;
    std::int32_t innerPoll = 0; // what Poll returned inside the sink
    std::int32_t outerPoll = 0; // and what the Poll that flushed returned
    std::uint64_t flushes = 0;
};

ReentryRun RunReentry(Trigger trigger, bool withAction, Action action, int at) {
    ReentryRun r;
    CallingSink sink;
    FakeClock clock;
    IFecEncoder* enc = CreateFecEncoder();
    enc->SetFecSink(&sink);
    Ext(enc)->SetClock(&FakeClock::Read, &clock);
    Ext(enc)->SetLatency(50);
    enc->InitFecEnc(8, 4, 512);
    for (int i = 0; i < 9; ++i) {
        r.frames.push_back(Numbered(static_cast<std::uint32_t>(i), 499));
        SendFrame(enc, r.frames.back());
    }
    r.frames.push_back(Numbered(9, 100));
    SendFrame(enc, r.frames.back());
    r.before = sink.datagrams.size();

    bool destroyed = false;
    sink.at = static_cast<int>(r.before) + at;
    sink.armed = withAction;
    sink.action = [&] {
        switch (action) {
        case Action::SendFrame:
            r.frames.push_back(Numbered(600, 700));
            SendFrame(enc, r.frames.back());
            break;
        case Action::Flush:
            Ext(enc)->Flush();
            break;
        case Action::Poll:
            r.innerPoll = Ext(enc)->Poll(clock.now);
            break;
        case Action::Init:
            enc->InitFecEnc(4, 2, 512);
            break;
        case Action::Close:
            enc->CloseFecEnc();
            break;
        case Action::Destroy:
            DestroyFecEncoder(enc);
            destroyed = true;
            break;
        }
    };
    clock.now += 50;
    switch (trigger) {
    case Trigger::Flush:
        Ext(enc)->Flush();
        break;
    case Trigger::Poll:
        r.outerPoll = Ext(enc)->Poll(clock.now);
        break;
    case Trigger::Frame: {
        // Packed after the flush, and after a frame the sink sends from inside it.
        const Bytes frame = Numbered(500, 300);
        SendFrame(enc, frame);
        r.frames.push_back(frame);
        break;
    }
    }
    if (!destroyed) {
        r.flushes = StatsOf(enc).qwFlushes;
        Ext(enc)->Flush();
        for (int i = 0; i < 6 * 12; ++i) {
            SendFrame(enc, Numbered(kPushBit | static_cast<std::uint32_t>(i), 499));
        }
        DestroyFecEncoder(enc);
    }
    r.datagrams = sink.datagrams;
    r.intact = sink.intact;
    return r;
}

TEST(EncoderFlushReentry, EveryPacketOfTheFlushLeavesOnceBeforeWhatTheSinkAsksFor) {
    for (Trigger trigger : {Trigger::Flush, Trigger::Poll, Trigger::Frame}) {
        const ReentryRun plain = RunReentry(trigger, false, Action::Flush, 0);
        ASSERT_GE(plain.datagrams.size(), plain.before + kFlushDatagrams);
        const std::vector<Bytes> flush(plain.datagrams.begin() + static_cast<long>(plain.before),
                                       plain.datagrams.begin() +
                                           static_cast<long>(plain.before + kFlushDatagrams));
        EXPECT_TRUE(IsLoneParity(ParseDatagram(flush.back())));
        EXPECT_EQ(ShortCount(flush.back()), 2);
        for (Action action : {Action::SendFrame, Action::Flush, Action::Poll, Action::Init,
                              Action::Close, Action::Destroy}) {
            for (int at : {0, 1, kFlushDatagrams - 1}) {
                SCOPED_TRACE(testing::Message() << "flush by " << Name(trigger) << ", "
                                                << Name(action) << " from flush datagram " << at);
                const ReentryRun r = RunReentry(trigger, true, action, at);
                EXPECT_TRUE(r.intact) << "the datagram in the sink changed";
                const std::vector<Bytes> head(r.datagrams.begin(),
                                              r.datagrams.begin() + static_cast<long>(r.before));
                EXPECT_TRUE(head == std::vector<Bytes>(plain.datagrams.begin(),
                                                       plain.datagrams.begin() +
                                                           static_cast<long>(plain.before)));
                if (action == Action::Close || action == Action::Destroy) {
                    // The rest of the flush is dropped, and nothing at all is sent after: the
                    // encoder is closed (or gone) when the sink returns.
                    ASSERT_EQ(r.datagrams.size(), r.before + static_cast<std::size_t>(at) + 1);
                    for (int i = 0; i <= at; ++i) {
                        EXPECT_TRUE(r.datagrams[r.before + static_cast<std::size_t>(i)] ==
                                    flush[static_cast<std::size_t>(i)]);
                    }
                    continue;
                }
                // The whole flush first, byte for byte as without the call.
                ASSERT_GE(r.datagrams.size(), r.before + kFlushDatagrams);
                for (int i = 0; i < kFlushDatagrams; ++i) {
                    EXPECT_TRUE(r.datagrams[r.before + static_cast<std::size_t>(i)] ==
                                flush[static_cast<std::size_t>(i)])
                        << "flush datagram " << i;
                }
                if (action == Action::Poll) {
                    EXPECT_EQ(r.innerPoll, -1) << "nothing is held once the flush is out";
                }
                if (trigger == Trigger::Poll) {
                    // The sink's frame waits in a fresh unit, due a whole bound from now.
                    EXPECT_EQ(r.outerPoll, action == Action::SendFrame ? 50 : -1);
                }
                EXPECT_EQ(r.flushes, 1u) << "a flush from inside finds nothing held";
                if (action == Action::Init) {
                    // The new configuration after the flush, from block 0.
                    const Datagram g = ParseDatagram(r.datagrams.at(r.before + kFlushDatagrams));
                    EXPECT_EQ(g.parityCount, 2);
                    EXPECT_EQ(g.packets.back().block, 0);
                    EXPECT_EQ(g.packets.back().index, 0);
                    EXPECT_EQ(g.packets.back().k, 4);
                }
                // Every frame comes out, the sink's own and the one that set off the flush too.
                std::vector<Bytes> got;
                for (const Frame& f : DecodeAll(r.datagrams)) {
                    if (f.data.size() < 4 || (Le32(f.data.data()) & kPushBit) == 0) {
                        got.push_back(f.data);
                    }
                }
                EXPECT_TRUE(got == r.frames) << got.size() << " frames of " << r.frames.size();
            }
        }
    }
}

// A flush from a datagram in the middle of a frame: the unit being sent leaves first, every
// packet once, and the rest of the frame goes on in a fresh block. With the fillers sent every
// decoder rejoins the frame; with them home, one that does not read byte 3 may lose it (it gives
// the zero units up as lost), but nothing else.
TEST(EncoderFlushReentry, FlushFromTheMiddleOfAFrameLosesNoPacket) {
    for (int shortBlocks : {1, 0}) {
        SCOPED_TRACE(testing::Message() << "short blocks " << shortBlocks);
        CallingSink sink;
        FakeClock clock;
        EncoderPtr enc = MakeClockedEncoder(&sink, 8, 4, &clock);
        Ext(enc.get())->SetOption(WYVELLE_ENC_SHORT_BLOCKS, shortBlocks);
        sink.at = 2;
        sink.armed = true;
        sink.action = [&] { Ext(enc.get())->Flush(); };
        std::vector<Bytes> frames;
        frames.push_back(Numbered(0, 3000));
        SendFrame(enc.get(), frames.back());
        frames.push_back(Numbered(1, 100));
        SendFrame(enc.get(), frames.back());
        Ext(enc.get())->Flush();
        const std::map<int, BlockView> blocks = ViewBlocks(sink.datagrams);
        ASSERT_EQ(blocks.size(), 2u);
        // Block 0 closed after its third unit; the frame's other three units and the next frame
        // went into block 1.
        // Closed short, block 0 sends SizedParity(8, 4, 3) = 2 parity packets, block 1 3 of 4.
        const int rows0 = shortBlocks != 0 ? SizedParity(8, 4, 3) : 4;
        const int rows1 = shortBlocks != 0 ? SizedParity(8, 4, 4) : 4;
        EXPECT_EQ(CheckBlock(blocks.at(0), 0, 8, 4, rows0), shortBlocks != 0 ? 3 : 8);
        EXPECT_EQ(CheckBlock(blocks.at(1), 1, 8, 4, rows1), shortBlocks != 0 ? 4 : 8);
        const Datagram first = ParseDatagram(
            sink.datagrams.at(static_cast<std::size_t>(3 + (shortBlocks != 0 ? 0 : 5) + rows0)));
        EXPECT_EQ(first.packets.back().block, 1);
        EXPECT_EQ(first.packets.back().index, 0);
        EXPECT_EQ(ParseUnit(first.packets.back().payload).pieces.at(0).subNo, 3);

        for (int i = 0; i < 6 * 12; ++i) {
            SendFrame(enc.get(), Numbered(kPushBit | static_cast<std::uint32_t>(i), 499));
        }
        std::vector<Bytes> got;
        for (const Frame& f : DecodeAll(sink.datagrams)) {
            if ((Le32(f.data.data()) & kPushBit) == 0) {
                got.push_back(f.data);
            }
        }
        if (shortBlocks == 0 || got.size() == 2) {
            EXPECT_TRUE(got == frames);
        } else {
            EXPECT_TRUE(got == std::vector<Bytes>{frames[1]});
        }
    }
}

} // namespace
