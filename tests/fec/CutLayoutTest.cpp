// The layout of datagrams whose packets are cut short: which packets a plan cuts, the bytes of the
// lengths block, and a reader that finds the packets again or refuses a body that breaks the
// layout. Sizes below are those of the wire: 516 bytes a whole packet (4 + 512), a stream header
// of 16 bytes and a CRC trailer of 4 after the lengths (20), or a MAC trailer (24).

#include "fec/CutLayout.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

namespace {

constexpr int kWhole = 516;
constexpr int kTailCrc = 16 + 4;
constexpr int kTailMac = 16 + 8;

struct PlanCase {
    const char* what;
    std::vector<int> used; // bytes of each packet's payload that may be nonzero
    int tail;
    std::vector<int> wire; // payload bytes each packet takes on the wire
    int lengths;           // size of the lengths block, 0: every packet whole
};

TEST(CutLayoutPlan, CutsFromTheLastPacketBackWhileTheTailStaysShorterThanAPacket) {
    const PlanCase cases[] = {
        {"a data packet alone, one piece of 200 bytes", {213}, kTailCrc, {213}, 1},
        {"a filler unit cut to nothing", {0}, kTailCrc, {0}, 1},
        {"a full unit stays whole", {512}, kTailCrc, {512}, 0},
        // 4 + 491 + 1 + 20 = 516: one byte too many.
        {"the longest cut with the CRC", {490}, kTailCrc, {490}, 1},
        {"one byte more and it goes whole", {491}, kTailCrc, {512}, 0},
        {"the longest cut with the MAC", {486}, kTailMac, {486}, 1},
        {"with the MAC one byte more goes whole", {487}, kTailMac, {512}, 0},
        // Both cut: 4 + 200 + 4 + 213 + 3 + 20 = 444.
        {"parity and data, both short", {200, 213}, kTailCrc, {200, 213}, 3},
        // 4 + 300 + 4 + 213 + 3 + 20 = 544: only the data packet is cut.
        {"parity too long to cut with its data", {300, 213}, kTailCrc, {512, 213}, 1},
        {"parity full, data short", {512, 100}, kTailCrc, {512, 100}, 1},
        // Data full: nothing after the parity could be cut, so neither is.
        {"parity short, data full", {100, 512}, kTailCrc, {512, 512}, 0},
        {"both full", {512, 512}, kTailCrc, {512, 512}, 0},
    };
    for (const PlanCase& c : cases) {
        SCOPED_TRACE(c.what);
        int wire[CCutLayout::kMaxPackets] = {-1, -1};
        const int count = static_cast<int>(c.used.size());
        EXPECT_EQ(CCutLayout::Plan(c.used.data(), count, c.tail, wire), c.lengths);
        for (int i = 0; i < count; ++i) {
            EXPECT_EQ(wire[i], c.wire[static_cast<std::size_t>(i)]) << "packet " << i;
        }
        // Everything from the first cut packet on is shorter than a whole packet, which a decoder
        // without the extension ignores after the whole ones, or drops with nothing before it.
        const int whole = CCutLayout::WholePackets(wire, count);
        int from = c.lengths + c.tail;
        for (int i = whole; i < count; ++i) {
            from += 4 + wire[i];
        }
        if (c.lengths != 0) {
            EXPECT_LT(from, kWhole);
        } else {
            EXPECT_EQ(whole, count);
        }
    }
}

TEST(CutLayoutLengths, AreEveryCutPacketsLengthButTheLastThenTheirCount) {
    std::uint8_t out[8] = {};
    const int both[] = {0x1C8, 0x0D5};
    ASSERT_EQ(CCutLayout::WriteLengths(out, both, 2), 3);
    EXPECT_EQ(out[0], 0xC8);
    EXPECT_EQ(out[1], 0x01);
    EXPECT_EQ(out[2], 2);
    const int dataCut[] = {512, 0x0D5};
    ASSERT_EQ(CCutLayout::WriteLengths(out, dataCut, 2), 1);
    EXPECT_EQ(out[0], 1);
    const int alone[] = {0};
    ASSERT_EQ(CCutLayout::WriteLengths(out, alone, 1), 1);
    EXPECT_EQ(out[0], 1);
}

// A body (what lies between the datagram header and the stream header) as an encoder lays it
// out: the whole packets, the cut ones, then the lengths block.
std::vector<std::uint8_t> Body(const std::vector<int>& wire, int tail) {
    int used[CCutLayout::kMaxPackets] = {};
    for (std::size_t i = 0; i < wire.size(); ++i) {
        used[i] = wire[i];
    }
    int planned[CCutLayout::kMaxPackets] = {};
    const int count = static_cast<int>(wire.size());
    const int lengths = CCutLayout::Plan(used, count, tail, planned);
    std::vector<std::uint8_t> body;
    for (int i = 0; i < count; ++i) {
        body.resize(body.size() + 4 + static_cast<std::size_t>(planned[i]),
                    static_cast<std::uint8_t>(0x10 + i));
    }
    body.resize(body.size() + static_cast<std::size_t>(lengths));
    CCutLayout::WriteLengths(body.data() + body.size() - lengths, planned, count);
    return body;
}

TEST(CutLayoutRead, FindsEveryPacketOfEveryPlanAgain) {
    for (int tail : {kTailCrc, kTailMac}) {
        for (int parity = -1; parity <= 512; ++parity) {
            for (int data : {0, 1, 7, 213, 300, 486, 490, 512}) {
                std::vector<int> wire = {data};
                if (parity >= 0) {
                    wire.insert(wire.begin(), parity);
                }
                int planned[CCutLayout::kMaxPackets] = {};
                if (CCutLayout::Plan(wire.data(), static_cast<int>(wire.size()), tail, planned) ==
                    0) {
                    continue;
                }
                const std::vector<std::uint8_t> body = Body(wire, tail);
                int whole = -1;
                int len[CCutLayout::kMaxPackets] = {};
                const int cut =
                    CCutLayout::Read(body.data(), static_cast<std::uint32_t>(body.size()), tail,
                                     &whole, len, CCutLayout::kMaxPackets);
                SCOPED_TRACE(testing::Message()
                             << "tail " << tail << ", parity " << parity << ", data " << data);
                ASSERT_GT(cut, 0);
                ASSERT_EQ(whole + cut, static_cast<int>(wire.size()));
                for (int i = 0; i < cut; ++i) {
                    EXPECT_EQ(len[i], planned[whole + i]);
                }
            }
        }
    }
}

TEST(CutLayoutRead, RefusesBodiesThatBreakTheLayout) {
    struct Bad {
        const char* what;
        std::vector<std::uint8_t> body;
        int maxCut;
    };
    // A body of two cut packets with the bytes counted from its end set otherwise.
    const auto twoCutWith = [](std::initializer_list<std::pair<std::size_t, std::uint8_t>> edits) {
        std::vector<std::uint8_t> body = Body({200, 213}, kTailCrc);
        for (const auto& [fromEnd, value] : edits) {
            body.at(body.size() - fromEnd) = value;
        }
        return body;
    };
    // The first length beyond what follows.
    const std::vector<std::uint8_t> lengthTooLong = twoCutWith({{2, 0x01}});
    // 512: a cut packet is shorter than a whole one.
    const std::vector<std::uint8_t> lengthWhole = twoCutWith({{3, 0x00}, {2, 0x02}});
    std::vector<std::uint8_t> tooLong(4 + 491 + 1, 0);
    tooLong.back() = 1; // 496 bytes cut + 20: the tail would be a whole packet
    const Bad cases[] = {
        {"empty", {}, 2},
        {"count 0", {0}, 2},
        {"a count above the most a datagram holds", Body({200, 213}, kTailCrc), 1},
        {"a count but no packet", {1}, 2},
        {"a packet shorter than its header word", {0, 0, 0, 1}, 2},
        {"a length beyond the bytes left", lengthTooLong, 2},
        {"a cut packet as long as a whole one", lengthWhole, 2},
        {"a tail as long as a whole packet", tooLong, 2},
    };
    for (const Bad& c : cases) {
        SCOPED_TRACE(c.what);
        int whole = -1;
        int len[CCutLayout::kMaxPackets] = {};
        EXPECT_EQ(CCutLayout::Read(c.body.data(), static_cast<std::uint32_t>(c.body.size()),
                                   kTailCrc, &whole, len, c.maxCut),
                  -1);
    }
}

} // namespace
