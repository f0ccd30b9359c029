// What the encoder's default (WYVELLE_ENC_ORIGINAL_DECODERS 1) does to the parity so that an
// original decoder reads the stream right, datagram by datagram: with more parity than data, the
// newest block's packet rides with each data packet and at most one more goes alone before it;
// after a flush, the next data packet carries the flushed block's last parity packet again; a
// flush sends at most 4 parity packets in a row that an original decoder may hold late. The
// compatibility suite (tests/compat) judges whole streams of it by the reference decoder.

#include "EncoderExt.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using namespace wyt;

namespace {

struct Shape {
    int k;
    int m;
};

// Parity rows per block, by (running block, row), counted over a stream.
using RowCount = std::map<std::pair<long, int>, int>;

TEST(EncoderOriginal, WithMoreParityThanDataTheNewestTwoBlocksGoWithEachDataPacket) {
    const Shape shapes[] = {{1, 3}, {2, 3}, {2, 5}, {1, 32}, {3, 7}, {4, 15}, {4, 2}};
    for (const Shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << "k " << s.k << " m " << s.m);
        CollectingSink sink;
        FakeClock clock;
        EncoderPtr enc = MakeClockedEncoder(&sink, s.k, s.m, &clock);
        ASSERT_EQ(Ext(enc.get())->SetOption(WYVELLE_ENC_ORIGINAL_DECODERS, 1), 1);
        const int units = 8 * s.k + s.m + 3;
        for (int i = 0; i < units; ++i) {
            SendFrame(enc.get(), PatternFrame(499, static_cast<std::uint32_t>(i)));
        }
        RowCount rows;
        std::size_t d = 0;
        for (long c = 0; c < units; ++c) {
            // The schedule's packets due at call c, oldest first: the newest one rides, the one
            // before it goes alone first, the others stay home.
            const auto due = ref::ScheduledParity(c, s.k, s.m);
            if (due.size() >= 2) {
                ASSERT_LT(d, sink.datagrams.size());
                const Datagram lone = ParseDatagram(sink.datagrams[d++]);
                ASSERT_TRUE(IsLoneParity(lone)) << "call " << c;
                const auto& want = due[due.size() - 2];
                EXPECT_EQ(lone.packets[0].block, static_cast<std::uint16_t>(want.first));
                EXPECT_EQ(lone.packets[0].index, want.second);
                ++rows[{want.first, want.second - s.k}];
            }
            ASSERT_LT(d, sink.datagrams.size());
            const Datagram g = ParseDatagram(sink.datagrams[d++]);
            ASSERT_EQ(g.packets.size(), due.empty() ? 1u : 2u) << "call " << c;
            EXPECT_EQ(g.packets.back().block, static_cast<std::uint16_t>(c / s.k));
            EXPECT_EQ(g.packets.back().index, static_cast<int>(c % s.k));
            if (!due.empty()) {
                EXPECT_EQ(g.packets[0].block, static_cast<std::uint16_t>(due.back().first));
                EXPECT_EQ(g.packets[0].index, due.back().second);
                ++rows[{due.back().first, due.back().second - s.k}];
            }
        }
        EXPECT_EQ(d, sink.datagrams.size());
        // Each block whose parity had its time sent rows 0 to 2k - 1, once each, and no other.
        for (long b = 0; (b + 1) * s.k + s.m <= units; ++b) {
            for (int r = 0; r < s.m; ++r) {
                EXPECT_EQ(rows[std::make_pair(b, r)], r < 2 * s.k ? 1 : 0)
                    << "block " << b << " row " << r;
            }
        }
        // With the option off, every packet leaves (the extras alone).
        CollectingSink all;
        EncoderPtr every = MakeClockedEncoder(&all, s.k, s.m, &clock);
        for (int i = 0; i < units; ++i) {
            SendFrame(every.get(), PatternFrame(499, static_cast<std::uint32_t>(i)));
        }
        std::size_t parity = 0;
        for (long c = 0; c < units; ++c) {
            parity += ref::ScheduledParity(c, s.k, s.m).size();
        }
        EXPECT_EQ(StatsOf(every.get()).qwParityPackets, parity);
    }
}

// After a flush whose parity went alone, the next block's first data packet carries the flushed
// block's last parity packet once more; not with the option off, and not into a new
// configuration.
TEST(EncoderOriginal, TheFirstDataPacketAfterAFlushCarriesTheFlushedBlocksParity) {
    struct Case {
        const char* what;
        int k, m;
        int units;   // full units before the flush
        int reconfK; // InitFecEnc(reconfK, m) right after the flush (0: none)
    };
    const Case cases[] = {{"short block", 4, 2, 1, 0},
                          {"full block", 4, 2, 4, 0},
                          {"m = 1", 8, 1, 3, 0},
                          {"m > k", 2, 5, 3, 0},
                          {"then a new configuration", 4, 2, 1, 8}};
    for (const Case& c : cases) {
        for (int option : {1, 0}) {
            SCOPED_TRACE(testing::Message() << c.what << ", option " << option);
            CollectingSink sink;
            FakeClock clock;
            EncoderPtr enc = MakeClockedEncoder(&sink, c.k, c.m, &clock);
            ASSERT_EQ(Ext(enc.get())->SetOption(WYVELLE_ENC_ORIGINAL_DECODERS, option), 1);
            for (int i = 0; i < c.units; ++i) {
                SendFrame(enc.get(), PatternFrame(499, static_cast<std::uint32_t>(i)));
            }
            Ext(enc.get())->Flush();
            ASSERT_FALSE(sink.datagrams.empty());
            const Bytes lastLone = sink.datagrams.back();
            const Datagram lone = ParseDatagram(lastLone);
            ASSERT_TRUE(IsLoneParity(lone));
            if (c.reconfK != 0) {
                enc->InitFecEnc(c.reconfK, c.m, 512);
            }
            const std::size_t before = sink.datagrams.size();
            SendFrame(enc.get(), PatternFrame(499, 99));
            ASSERT_EQ(sink.datagrams.size(), before + 1);
            const Datagram next = ParseDatagram(sink.datagrams.back());
            const bool escorted = option == 1 && c.reconfK == 0;
            ASSERT_EQ(next.packets.size(), escorted ? 2u : 1u);
            EXPECT_EQ(next.packets.back().index, 0);
            if (escorted) {
                EXPECT_TRUE(std::equal(lastLone.begin() + 5, lastLone.end(),
                                       sink.datagrams.back().begin() + 5))
                    << "the same parity packet, byte for byte";
            }
        }
    }
}

// A flush sends parity alone only while at most 4 in a row may be late at an original decoder
// (their block complete there without them). The first k - v packets of a block closed short
// with v data packets are not: such a decoder needs them.
TEST(EncoderOriginal, AFlushSendsAtMostFourParityPacketsThatMayBeLate) {
    struct Case {
        const char* what;
        int k, m, units, shortBlocks;
        int alone;      // parity packets sent alone by the flush, all of a short block's parity
        int aloneSized; // the same with the short block's parity sized to it
    };
    const Case cases[] = {
        {"full block, m = 8", 8, 8, 8, 1, 4, 4},
        {"full block, m = 4", 8, 4, 8, 1, 4, 4},
        {"short block of 2, m = 8: 6 needed, 2 more; sized: 2, both needed", 8, 8, 2, 1, 8, 2},
        {"short block of 6, m = 8: 2 needed, 4 more; sized: 6, the same", 8, 8, 6, 1, 6, 6},
        {"short block of 7, m = 16: 1 needed, 4 more; sized: 14, the same", 8, 16, 7, 1, 5, 5},
        {"fillers sent instead: a full block", 8, 8, 2, 0, 4, 4},
    };
    for (const Case& c : cases) {
        for (int allParity : {1, 0}) {
            SCOPED_TRACE(testing::Message() << c.what << ", all parity " << allParity);
            CollectingSink sink;
            FakeClock clock;
            EncoderPtr enc = MakeClockedEncoder(&sink, c.k, c.m, &clock);
            ASSERT_EQ(Ext(enc.get())->SetOption(WYVELLE_ENC_ORIGINAL_DECODERS, 1), 1);
            ASSERT_EQ(Ext(enc.get())->SetOption(WYVELLE_ENC_SHORT_BLOCKS, c.shortBlocks), 1);
            ASSERT_EQ(Ext(enc.get())->SetOption(WYVELLE_ENC_ALL_PARITY, allParity), 1);
            for (int i = 0; i < c.units; ++i) {
                SendFrame(enc.get(), PatternFrame(499, static_cast<std::uint32_t>(i)));
            }
            const std::size_t before = sink.datagrams.size();
            Ext(enc.get())->Flush();
            int alone = 0;
            std::set<int> rows;
            for (std::size_t i = before; i < sink.datagrams.size(); ++i) {
                const Datagram g = ParseDatagram(sink.datagrams[i]);
                if (IsLoneParity(g)) {
                    ++alone;
                    EXPECT_TRUE(rows.insert(g.packets[0].index).second) << "a row twice";
                }
            }
            EXPECT_EQ(alone, allParity != 0 ? c.alone : c.aloneSized);
            // The rows go in order from the first.
            int expected = c.k;
            for (int r : rows) {
                EXPECT_EQ(r, expected++);
            }
        }
    }
}

} // namespace
