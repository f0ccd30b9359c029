#pragma once

// The rows of the compatibility suite, in one table that the tests and the measuring program
// share. A row is a stream (shape, options, events); the patterns each row goes through are
// below. New options and stream kinds get rows here, nothing else.

#include "CompatHarness.h"

#include <string>
#include <vector>

namespace compat {

std::vector<Row> Rows();

enum class Pattern { None, Loss, Moves };
const char* Name(Pattern p);

// The judgement of one row under one pattern: for Loss, summed over a few seeds; for Moves, over
// every move of one datagram by 1 to 2n places (the row's reach) either way, from each of the
// positions given (null: every position before the tail). The reference encoder's stream goes
// through the same pattern, for the losses it would have too.
struct Outcome {
    Verdict library;
    Verdict reference;
    std::size_t runs = 0;       // streams judged
    std::size_t faultyRuns = 0; // of which at least one frame was wrong (library)
    std::size_t losingRuns = 0; // of which a required frame was lost (library)
    std::size_t refFaultyRuns = 0;
    std::size_t refLosingRuns = 0;
    // Runs where the library's stream went wrong while the reference encoder's, under the same
    // pattern, did not: the failures of the suite.
    std::size_t worseRuns = 0;
    std::string firstWorse; // which run, and what went wrong first
    std::string firstFault; // the first run of the library's stream that went wrong, and how
};
Outcome Run(const Row& row, Pattern pattern, const std::vector<std::size_t>* positions = nullptr);

// The other direction: the reference encoder's stream of the row's frames into the library's
// decoder (Outcome::library) and into the reference decoder (Outcome::reference), under the
// same pattern.
Outcome RunReverse(const Row& row, Pattern pattern,
                   const std::vector<std::size_t>* positions = nullptr);

// Positions to move datagrams from within a budget of about `runs` moves: every position while
// that fits, else the datagrams around the first block edges (the block's last data packet, the
// next block's first ones, where a block's parity rides and where it ends), where the order of
// blocks is decided.
std::vector<std::size_t> MovePositions(const Row& row, std::size_t runs);

} // namespace compat
