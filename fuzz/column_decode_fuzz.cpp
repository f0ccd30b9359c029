// Column decoder under arbitrary input. Two kinds of case:
//  - a raw column with an arbitrary argument list (bad n, bad m, erasure counts and indices out
//    of range, duplicates): the decoder must refuse what it must refuse, never touch anything
//    when it answers -1 or 0, and whatever it reports as corrected must be a codeword that
//    differs from the input only at the reported positions;
//  - a real codeword damaged by erasures and errors: within the code's power it must come back
//    exactly, with exactly the damaged positions reported; beyond it the general rules hold.
// Codewords are judged by evaluating syndromes with a bitwise field multiply, not the library's.
#include "fuzz_check.h"
#include "rs/RsCodec.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int kSentinel = -7777;

const CRsCodec& Codec(int m) {
    static CRsCodec* codecs[33] = {};
    if (codecs[m] == nullptr) {
        codecs[m] = new CRsCodec(m);
    }
    return *codecs[m];
}

struct Case {
    int codecM = 1; // the codec object's m
    int n = 1;      // column length passed
    int m = 1;      // m passed
    int count = 0;  // erasure count passed
    std::vector<int> erasures;
    std::vector<std::uint8_t> column;
    bool withPositions = true;
};

bool ArgumentsValid(const Case& c) {
    if (c.m <= 0 || c.m > 32 || c.n <= 0 || c.n > 255 || c.m != c.codecM || c.count > c.m) {
        return false;
    }
    for (int i = 0; i < c.count; ++i) {
        if (c.erasures[i] < 0 || c.erasures[i] >= c.n) {
            return false;
        }
    }
    return true;
}

// Runs one decode and checks the rules every answer must obey. Returns the result and leaves
// the decoded column and positions in the out-parameters.
int RunAndCheck(const Case& c, std::vector<std::uint8_t>& after, std::vector<int>& positions) {
    const CRsCodec& codec = Codec(c.codecM);
    // Exact-size heap copies, so any access past the ends is caught by AddressSanitizer.
    const std::size_t columnSize = static_cast<std::size_t>(std::max(c.n, 0));
    std::unique_ptr<std::uint8_t[]> column(new std::uint8_t[std::max<std::size_t>(columnSize, 1)]);
    std::copy(c.column.begin(), c.column.end(), column.get());
    const std::size_t erasureSize = c.erasures.size();
    std::unique_ptr<int[]> erasures(new int[std::max<std::size_t>(erasureSize, 1)]);
    std::copy(c.erasures.begin(), c.erasures.end(), erasures.get());
    const std::size_t positionSize = static_cast<std::size_t>(std::clamp(c.m, 1, 128));
    std::unique_ptr<int[]> pos(new int[positionSize]);
    std::fill(pos.get(), pos.get() + positionSize, kSentinel);

    const int r = codec.Decode(column.get(), c.n, c.m, erasureSize ? erasures.get() : nullptr,
                               c.count, c.withPositions ? pos.get() : nullptr);

    after.assign(column.get(), column.get() + columnSize);
    positions.assign(pos.get(), pos.get() + positionSize);
    const bool valid = ArgumentsValid(c);
    const bool untouchedPositions =
        std::all_of(positions.begin(), positions.end(), [](int p) { return p == kSentinel; });

    FUZZ_CHECK(r >= -1, "result %d", r);
    FUZZ_CHECK(valid || r == -1 || c.count < 0, "refusable arguments gave %d (n %d m %d count %d)",
               r, c.n, c.m, c.count);
    if (r <= 0) {
        FUZZ_CHECK(after == c.column, "column written on result %d", r);
        FUZZ_CHECK(untouchedPositions, "positions written on result %d", r);
    }
    if (r == 0) {
        FUZZ_CHECK(fuzz::IsCodewordRef(after.data(), c.n, c.m), "0 for a non-codeword");
    }
    if (valid && c.count >= 0 && r != 0 && fuzz::IsCodewordRef(c.column.data(), c.n, c.m)) {
        FUZZ_CHECK(r == 0, "an intact column gave %d", r);
    }
    if (r > 0) {
        FUZZ_CHECK(valid || c.count < 0, "correction with refusable arguments");
        FUZZ_CHECK(r <= c.m, "%d corrections with m %d", r, c.m);
        FUZZ_CHECK(fuzz::IsCodewordRef(after.data(), c.n, c.m), "result %d is not a codeword", r);
        std::vector<bool> reported(columnSize, false);
        if (c.withPositions) {
            for (int i = 0; i < r; ++i) {
                const int p = positions[i];
                FUZZ_CHECK(p >= 0 && p < c.n, "position %d outside the column", p);
                FUZZ_CHECK(i == 0 || p < positions[i - 1], "positions not decreasing at %d", i);
                reported[p] = true;
            }
            for (int t = 0; t < c.n; ++t) {
                FUZZ_CHECK(reported[t] || after[t] == c.column[t],
                           "index %d changed but not reported", t);
            }
            for (int i = 0; i < c.count; ++i) {
                FUZZ_CHECK(reported[c.erasures[i]], "erasure %d not reported", c.erasures[i]);
            }
        } else {
            FUZZ_CHECK(untouchedPositions, "positions written although none were asked for");
        }
    }
    return r;
}

void RawCase(fuzz::Input& in, std::uint8_t mode) {
    Case c;
    c.codecM = 1 + in.Byte() % 32;
    const std::uint16_t nSel = in.U16();
    c.n = (mode & 4) ? static_cast<int>(nSel % 300) - 20 : 1 + nSel % 255;
    c.m = (mode & 8) ? static_cast<int>(static_cast<std::int8_t>(in.Byte())) : c.codecM;
    const std::uint8_t countSel = in.Byte();
    c.count = (mode & 16) ? static_cast<int>(static_cast<std::int8_t>(countSel))
                          : countSel % (std::max(c.m, 0) + 2);
    const int stored = std::max(c.count, 0);
    for (int i = 0; i < stored; ++i) {
        const std::uint16_t e = in.U16();
        c.erasures.push_back(
            (mode & 32) || c.n <= 0 ? static_cast<int>(static_cast<std::int16_t>(e)) : e % c.n);
    }
    c.column.resize(static_cast<std::size_t>(std::max(c.n, 0)));
    in.Bytes(c.column.data(), c.column.size());
    c.withPositions = !(mode & 64);
    std::vector<std::uint8_t> after;
    std::vector<int> positions;
    RunAndCheck(c, after, positions);
}

void CodewordCase(fuzz::Input& in, std::uint8_t mode) {
    Case c;
    c.codecM = c.m = 1 + in.Byte() % 32;
    const int k = (mode & 4) ? 1 + in.Byte() % 32 : 1 + in.Byte() % (255 - c.m);
    c.n = k + c.m;
    std::vector<std::uint8_t> codeword(c.n);
    in.Bytes(codeword.data(), k);
    FUZZ_CHECK(Codec(c.m).Encode(codeword.data(), k, codeword.data() + k, c.m), "encode refused");
    FUZZ_CHECK(fuzz::IsCodewordRef(codeword.data(), c.n, c.m), "encoder output not a codeword");

    std::vector<bool> used(c.n, false);
    auto pick = [&](std::uint8_t sel) {
        int p = sel % c.n;
        while (used[p]) {
            p = (p + 1) % c.n;
        }
        used[p] = true;
        return p;
    };
    c.count = in.Byte() % (c.m + 1);
    for (int i = 0; i < c.count; ++i) {
        c.erasures.push_back(pick(in.Byte()));
    }
    const int maxErrors = std::min(c.m, c.n - c.count);
    const int errors = maxErrors > 0 ? in.Byte() % (maxErrors + 1) : 0;
    std::vector<int> errorAt;
    c.column = codeword;
    for (int i = 0; i < errors; ++i) {
        const int p = pick(in.Byte());
        const std::uint8_t v = in.Byte();
        c.column[p] ^= v == 0 ? 1 : v;
        errorAt.push_back(p);
    }
    for (int e : c.erasures) {
        c.column[e] = (mode & 8) ? in.Byte() : 0;
    }
    c.withPositions = !(mode & 64);

    std::vector<std::uint8_t> after;
    std::vector<int> positions;
    const int r = RunAndCheck(c, after, positions);
    if (2 * errors + c.count > c.m) {
        return;
    }
    FUZZ_CHECK(r >= 0, "-1 within the code's power (m %d, %d erasures, %d errors)", c.m, c.count,
               errors);
    FUZZ_CHECK(after == codeword, "codeword not restored (m %d, %d erasures, %d errors)", c.m,
               c.count, errors);
    if (c.column == codeword) {
        FUZZ_CHECK(r == 0, "undamaged column gave %d", r);
        return;
    }
    FUZZ_CHECK(r == c.count + errors, "result %d for %d erasures and %d errors", r, c.count,
               errors);
    if (c.withPositions) {
        std::vector<int> expected(c.erasures);
        expected.insert(expected.end(), errorAt.begin(), errorAt.end());
        std::sort(expected.rbegin(), expected.rend());
        FUZZ_CHECK(std::equal(expected.begin(), expected.end(), positions.begin()),
                   "reported positions differ from the damaged ones");
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    // Several cases per input keep each execution cheap to start and let short inputs count.
    for (int i = 0; i < 8 && !in.Empty(); ++i) {
        const std::uint8_t mode = in.Byte();
        if ((mode & 3) == 0) {
            RawCase(in, mode);
        } else {
            CodewordCase(in, mode);
        }
    }
    return 0;
}
