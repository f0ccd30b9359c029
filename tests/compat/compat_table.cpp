// Prints what an original decoder (the reference decoder) makes of the library encoder's streams,
// row by row and pattern by pattern, beside what it makes of the reference encoder's stream of
// the same frames; with --reverse, what the library's decoder makes of the reference encoder's
// streams, beside what the reference decoder makes of them. Run against another build of the
// library by putting its libwyvelle.so first on LD_LIBRARY_PATH; options that build does not
// know are then simply not set.
//
//   compat_table [--rows SUBSTRING | --row NAME] [--patterns none,loss,moves] [--moves-up-to N]
//                [--reverse]
//
// Moves are tried from every position before the stream's tail, or from the first N.
#include "CompatRows.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace compat;

int main(int argc, char** argv) {
    std::string filter;
    std::string exact;
    std::string patterns = "none,loss,moves";
    std::size_t movesUpTo = 0;
    bool reverse = false;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--rows" && i + 1 < argc) {
            filter = argv[++i];
        } else if (a == "--row" && i + 1 < argc) {
            exact = argv[++i];
        } else if (a == "--patterns" && i + 1 < argc) {
            patterns = argv[++i];
        } else if (a == "--moves-up-to" && i + 1 < argc) {
            movesUpTo = std::strtoul(argv[++i], nullptr, 10);
        } else if (a == "--reverse") {
            reverse = true;
        } else {
            std::fprintf(stderr, "usage: compat_table [--rows SUBSTRING | --row NAME] "
                                 "[--patterns none,loss,moves] [--moves-up-to N] [--reverse]\n");
            return 2;
        }
    }
    std::printf("| row | pattern | runs | delivered | duplicated | inverted | lost | invented | "
                "runs wrong | runs losing | reference: delivered | duplicated | inverted | lost | "
                "runs wrong | runs losing |\n");
    std::printf("|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (const Row& row : Rows()) {
        if ((!filter.empty() && row.name.find(filter) == std::string::npos) ||
            (!exact.empty() && row.name != exact)) {
            continue;
        }
        for (Pattern p : {Pattern::None, Pattern::Loss, Pattern::Moves}) {
            if (patterns.find(Name(p)) == std::string::npos) {
                continue;
            }
            std::vector<std::size_t> positions;
            for (std::size_t i = 0; i < movesUpTo; ++i) {
                positions.push_back(i);
            }
            const std::vector<std::size_t>* pPositions = movesUpTo != 0 ? &positions : nullptr;
            const Outcome o = reverse ? RunReverse(row, p, pPositions) : Run(row, p, pPositions);
            std::printf("| %s | %s | %zu | %zu | %zu | %zu | %zu | %zu | %zu | %zu | %zu | %zu | "
                        "%zu | %zu | %zu | %zu |\n",
                        row.name.c_str(), Name(p), o.runs, o.library.delivered,
                        o.library.duplicated, o.library.inverted, o.library.lost,
                        o.library.invented, o.faultyRuns, o.losingRuns, o.reference.delivered,
                        o.reference.duplicated, o.reference.inverted, o.reference.lost,
                        o.refFaultyRuns, o.refLosingRuns);
            std::fflush(stdout);
        }
    }
    return 0;
}
