// The simulator's tally from hand-made events: which frames a datagram carried, which datagrams
// the channel lost or damaged, and what the decoder handed out when.
#include "sim_tally.h"

#include <gtest/gtest.h>

namespace {

using wyv::DatagramView;
using wyv::PieceInfo;
using wyv::SimTally;
using wyv::Summarize;

DatagramView DataDatagram(std::vector<PieceInfo> pieces, bool parity = false) {
    DatagramView v;
    v.valid = true;
    v.has_parity = parity;
    v.piece_count = static_cast<int>(pieces.size());
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        v.pieces[i] = pieces[i];
    }
    return v;
}

DatagramView ParityAlone() {
    DatagramView v;
    v.valid = v.has_parity = v.parity_only = true;
    return v;
}

PieceInfo Piece(std::uint8_t sub_no, bool end) {
    return {0, sub_no, end, 100};
}

TEST(SimTally, CountsFramesAndPacketsFromTheEvents) {
    // 1000 fps: frame f is submitted at f ms.
    SimTally tally(4, 1000);
    EXPECT_EQ(tally.Sent(DataDatagram({Piece(0, true), Piece(0, false)}), 0.5), 0u); // 0, 1 starts
    EXPECT_EQ(tally.Sent(DataDatagram({Piece(1, false)}, true), 1.5), 1u);           // 1 goes on
    EXPECT_EQ(tally.Sent(DataDatagram({Piece(2, true), Piece(0, true)}), 2.0), 2u);  // 1 ends, 2
    EXPECT_EQ(tally.Sent(ParityAlone(), 2.0), 3u);
    EXPECT_EQ(tally.Sent(DataDatagram({}), 2.5), 4u); // a filler unit
    // Frame 3 never left the sender.

    tally.Arrived(0, false);
    // 1 and 3 lost; 2 came damaged, then clean; the filler twice.
    tally.Arrived(2, true);
    tally.Arrived(2, false);
    tally.Arrived(4, false);
    tally.Arrived(4, false);

    tally.FrameOut(0, true, 5);
    tally.FrameOut(0, true, 9); // a second copy does not move its delivery
    tally.FrameOut(1, true, 7); // rebuilt
    tally.FrameOut(2, false, 8);
    tally.FrameOut(99, true, 8); // names no frame that was sent
    tally.Unidentified();

    const wyv::TallyCounts c = tally.Count();
    EXPECT_EQ(c.frames_delivered, 2u);
    EXPECT_EQ(c.frames_corrupted, 1u);
    EXPECT_EQ(c.frames_dropped, 1u);
    EXPECT_EQ(c.frames_unidentified, 2u);
    // Frame 1 lost a datagram, frame 3 never left; frame 2 had a clean copy.
    EXPECT_EQ(c.frames_damaged_by_channel, 2u);
    EXPECT_EQ(c.data_packets_lost, 1u);   // datagram 1
    EXPECT_EQ(c.parity_packets_lost, 2u); // beside datagram 1's data, and datagram 3
    EXPECT_EQ(c.filler_units_sent, 1u);
    EXPECT_DOUBLE_EQ(c.fec_delay_ms.mean, 5.5); // frame 0: 5 - 0, frame 1: 7 - 1
    EXPECT_DOUBLE_EQ(c.fec_delay_ms.max, 6);
    EXPECT_DOUBLE_EQ(c.sender_hold_ms.mean, 0.75); // last pieces left at 0.5 and 2.0
}

TEST(SimTally, AnIntactCopyCountsEvenAfterADamagedOne) {
    SimTally tally(1, 10);
    tally.Sent(DataDatagram({Piece(0, true)}), 0);
    tally.Arrived(0, false);
    tally.FrameOut(0, false, 1);
    tally.FrameOut(0, true, 3);
    const wyv::TallyCounts c = tally.Count();
    EXPECT_EQ(c.frames_delivered, 1u);
    EXPECT_EQ(c.frames_corrupted, 0u);
    EXPECT_EQ(c.frames_damaged_by_channel, 0u);
    EXPECT_DOUBLE_EQ(c.fec_delay_ms.p99, 3);
}

TEST(SimTally, SummarizeTakesTheNearestRank) {
    struct Case {
        std::vector<double> values;
        double mean, p99, max;
    };
    std::vector<double> hundred;
    for (int i = 100; i >= 1; --i) {
        hundred.push_back(i);
    }
    const std::vector<Case> cases = {
        {{}, 0, 0, 0},
        {{3}, 3, 3, 3},
        {{4, 1, 7}, 4, 7, 7},
        {hundred, 50.5, 99, 100},
    };
    for (const Case& c : cases) {
        const wyv::DelayStats s = Summarize(c.values);
        EXPECT_DOUBLE_EQ(s.mean, c.mean);
        EXPECT_DOUBLE_EQ(s.p99, c.p99);
        EXPECT_DOUBLE_EQ(s.max, c.max);
    }
}

} // namespace
