// What an original decoder makes of the library's streams, judged by the reference decoder (a
// decoder written apart from the library, with none of its mends), row by row over the table of
// CompatRows.cpp: every frame it hands out was sent, once, in order, byte for byte; and it loses
// no frame that it would keep from the reference encoder's stream of the same frames, unless the
// row names why. Then the other direction: the reference encoder's streams into the library's
// decoder.
#include "CompatRows.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <ostream>

using namespace compat;

namespace compat {
void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}
} // namespace compat

namespace {

// Moves per row and pattern, about: the positions are chosen within it (see MovePositions), so
// that the suite stays within its share of the test command; compat_table tries every position.
constexpr std::size_t kMoveRuns = 400;

std::string Describe(const Outcome& o) {
    return std::to_string(o.runs) + " runs: " + std::to_string(o.library.delivered) +
           " delivered, " + std::to_string(o.library.duplicated) + " duplicated, " +
           std::to_string(o.library.inverted) + " inverted, " + std::to_string(o.library.invented) +
           " invented, " + std::to_string(o.library.lost) +
           " lost (the reference encoder's stream: " + std::to_string(o.reference.lost) +
           " lost); first fault: " + (o.firstFault.empty() ? "none" : o.firstFault);
}

class OriginalDecoder : public testing::TestWithParam<Row> {};

// The judgement of one row under the patterns given.
void ExpectReadRight(const Row& row, std::initializer_list<Pattern> patterns) {
    for (Pattern p : patterns) {
        SCOPED_TRACE(Name(p));
        const std::vector<std::size_t> positions = MovePositions(row, kMoveRuns);
        const Outcome o = compat::Run(row, p, &positions);
        ASSERT_GT(o.library.delivered, 0u);
        if (row.faultNote.empty() || p != Pattern::Moves) {
            EXPECT_EQ(o.faultyRuns, 0u) << Describe(o);
        } else {
            // Frames again or out of order, as the row's note says and the reference encoder's
            // stream shows too (compat_table prints both); never one that was not sent.
            EXPECT_EQ(o.library.invented, 0u) << Describe(o);
            EXPECT_GT(o.refFaultyRuns, 0u) << "the note no longer holds: " << row.faultNote;
        }
        if (row.lossNote.empty()) {
            EXPECT_LE(o.library.lost, o.reference.lost) << Describe(o);
        }
        if (p == Pattern::None && row.events.reconfigAt < 0 && row.perfectLossNote.empty()) {
            EXPECT_EQ(o.library.lost, 0u) << Describe(o);
        }
    }
}

void ExpectLibraryReadsOriginalStream(const Row& row, std::initializer_list<Pattern> patterns) {
    for (Pattern p : patterns) {
        SCOPED_TRACE(Name(p));
        const std::vector<std::size_t> positions = MovePositions(row, kMoveRuns);
        const Outcome o = RunReverse(row, p, &positions);
        ASSERT_GT(o.library.delivered, 0u);
        // Whatever an original decoder makes of a restart under reordering, the library's never
        // hands out a frame again, out of order, or one that was not sent.
        EXPECT_EQ(o.faultyRuns, 0u) << Describe(o);
        EXPECT_LE(o.library.lost, o.reference.lost) << Describe(o);
    }
}

TEST_P(OriginalDecoder, ReadsTheStreamRight) {
    ExpectReadRight(GetParam(), {Pattern::None, Pattern::Loss});
}

// The moves cost most: these cases carry the CTest label "reordering", which the builds without
// optimisation leave out (the ci build runs them).
TEST_P(OriginalDecoder, ReadsTheStreamRightUnderReordering) {
    ExpectReadRight(GetParam(), {Pattern::Moves});
}

// With every option at its default, no bound and no more parity than data, the bytes are an
// original encoder's, so an original decoder sees exactly what it would see from one.
class DefaultBytes : public testing::TestWithParam<Row> {};

TEST_P(DefaultBytes, AreTheOriginalEncoders) {
    const Row& row = GetParam();
    const Stream ours = Produce(row, Source::Library);
    const Stream theirs = Produce(row, Source::Reference);
    ASSERT_EQ(ours.datagrams.size(), theirs.datagrams.size());
    for (std::size_t i = 0; i < ours.datagrams.size(); ++i) {
        ASSERT_EQ(ours.datagrams[i], theirs.datagrams[i]) << "datagram " << i;
    }
}

// The other direction: the reference encoder's stream of the same frames, into the library's
// decoder with its defaults, comes out right and loses no more than into an original decoder.
TEST_P(OriginalDecoder, OriginalEncodersStreamIntoTheLibrary) {
    ExpectLibraryReadsOriginalStream(GetParam(), {Pattern::None, Pattern::Loss});
}

TEST_P(OriginalDecoder, OriginalEncodersStreamIntoTheLibraryUnderReordering) {
    ExpectLibraryReadsOriginalStream(GetParam(), {Pattern::Moves});
}

std::vector<Row> PlainRows() {
    std::vector<Row> plain;
    const Events none;
    for (const Row& row : Rows()) {
        const Events& e = row.events;
        if (row.m <= row.k && e.latencyMs == 0 && e.shortBlocks == none.shortBlocks &&
            !e.frameMarks && !e.largeFrames && e.trailer == Trailer::None && e.reconfigAt < 0 &&
            e.sinkFlushAt < 0 && e.options.empty()) {
            plain.push_back(row);
        }
    }
    return plain;
}

std::string RowName(const testing::TestParamInfo<Row>& info) {
    return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Rows, OriginalDecoder, testing::ValuesIn(Rows()), RowName);
INSTANTIATE_TEST_SUITE_P(PlainRows, DefaultBytes, testing::ValuesIn(PlainRows()), RowName);

} // namespace
