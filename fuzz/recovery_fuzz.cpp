// The row-wise block paths against the column codec: RebuildRows must give, for every region
// kernel, exactly what decoding each byte column with Decode gives (missing rows as zeros and
// erasures, ascending), both whether the block can be rebuilt and every byte of the result; when
// it cannot, no received row may change. EncodeRows must give what Encode gives per column.
//
// Blocks are real codewords with any set of rows missing and any bytes of received rows damaged;
// the missing rows hold garbage, which must not matter, and missing parity rows are sometimes
// absent altogether. Row lengths run past the SIMD widths so that every tail is exercised.
#include "fuzz_check.h"
#include "rs/GfRegion.h"
#include "rs/RsCodec.h"

#include <memory>
#include <vector>

namespace {

using Rows = std::vector<std::vector<std::uint8_t>>;

// Codecs by kernel and m, made at first use and kept for the whole run.
const CRsCodec& Codec(int m, EGfKernel kernel = GF_KERNEL_REFERENCE) {
    static CRsCodec* codecs[GF_KERNEL_COUNT][33] = {};
    if (codecs[kernel][m] == nullptr) {
        codecs[kernel][m] = new CRsCodec(m, kernel);
    }
    return *codecs[kernel][m];
}

std::uint64_t Next(std::uint64_t& x) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    return x;
}

// What the column codec makes of the block; false when some column is refused.
bool ColumnReference(const CRsCodec& codec, Rows& rows, int n, int k, std::uint64_t mask, int len) {
    std::vector<int> erasures;
    for (int i = 0; i < n; ++i) {
        if (!((mask >> i) & 1)) {
            erasures.push_back(i);
        }
    }
    std::vector<std::uint8_t> column(n);
    for (int j = 0; j < len; ++j) {
        for (int i = 0; i < n; ++i) {
            column[i] = ((mask >> i) & 1) ? rows[i][j] : 0;
        }
        if (codec.Decode(column.data(), n, n - k, erasures.data(),
                         static_cast<int>(erasures.size()), nullptr) < 0) {
            return false;
        }
        for (int i = 0; i < n; ++i) {
            rows[i][j] = column[i];
        }
    }
    return true;
}

void CheckEncode(const CRsCodec& codec, const Rows& block, int k, int m, int len) {
    std::vector<const std::uint8_t*> data(k);
    for (int i = 0; i < k; ++i) {
        data[i] = block[i].data();
    }
    Rows parity(m, std::vector<std::uint8_t>(len + 1, 0xC3));
    std::vector<std::uint8_t*> out(m);
    for (int t = 0; t < m; ++t) {
        out[t] = parity[t].data();
    }
    FUZZ_CHECK(codec.EncodeRows(data.data(), k, out.data(), m, len), "EncodeRows refused k %d m %d",
               k, m);
    for (int t = 0; t < m; ++t) {
        for (int j = 0; j < len; ++j) {
            FUZZ_CHECK(parity[t][j] == block[k + t][j], "%s: parity row %d byte %d differs",
                       GfKernelName(codec.GetKernel()), t, j);
        }
        FUZZ_CHECK(parity[t][len] == 0xC3, "EncodeRows wrote past row %d", t);
    }
}

void RunCase(fuzz::Input& in) {
    const int k = 1 + in.Byte() % 32;
    const int m = 1 + in.Byte() % 32;
    const int n = k + m;
    const std::uint8_t mode = in.Byte();
    // Mostly short rows, which cover every SIMD width and tail cheaply; now and then rows around
    // the payload size of 512.
    const int len = (mode & 0xE0) == 0xE0 ? 448 + in.Byte() % 80 : in.Byte() % 80;
    std::uint64_t x = in.U32() | 1u;
    const CRsCodec& codec = Codec(m);

    // A real block: k data rows and their parity, column by column.
    Rows block(n, std::vector<std::uint8_t>(len));
    std::vector<std::uint8_t> column(n);
    for (int j = 0; j < len; ++j) {
        for (int i = 0; i < k; ++i) {
            column[i] = static_cast<std::uint8_t>(Next(x));
        }
        FUZZ_CHECK(codec.Encode(column.data(), k, column.data() + k, m), "Encode refused");
        for (int i = 0; i < n; ++i) {
            block[i][j] = column[i];
        }
    }

    // Which rows arrived: any mask, or a chosen number of losses.
    std::uint64_t mask = n == 64 ? ~0ull : (1ull << n) - 1;
    if (mode & 1) {
        mask &= in.U32() | (static_cast<std::uint64_t>(in.U32()) << 32);
    } else {
        const int lost = in.Byte() % (m + 2);
        for (int i = 0; i < lost; ++i) {
            mask &= ~(1ull << (in.Byte() % n));
        }
    }
    // Damage in received rows.
    Rows received = block;
    const int damage = (mode >> 1) & 7;
    for (int d = 0; d < damage && len > 0; ++d) {
        const int row = in.Byte() % n;
        const int at = in.U16() % len;
        received[row][at] ^= static_cast<std::uint8_t>(in.Byte() | 1);
    }
    for (int i = 0; i < n; ++i) {
        if (!((mask >> i) & 1)) {
            for (auto& b : received[i]) {
                b = static_cast<std::uint8_t>(Next(x));
            }
        }
    }
    const bool parityAbsent = (mode & 0x10) != 0;

    Rows expected = received;
    const bool expectOk = ColumnReference(codec, expected, n, k, mask, len);

    // The reference kernel is the column path itself; the others are the fast path.
    for (int id = GF_KERNEL_SCALAR; id < GF_KERNEL_COUNT; ++id) {
        const EGfKernel kernel = static_cast<EGfKernel>(id);
        if (!GfKernelAvailable(kernel)) {
            continue;
        }
        const CRsCodec& fast = Codec(m, kernel);
        // Exact-size rows; the missing parity rows may be absent.
        std::vector<std::unique_ptr<std::uint8_t[]>> storage(n);
        std::vector<std::uint8_t*> rows(n, nullptr);
        for (int i = 0; i < n; ++i) {
            if (i >= k && parityAbsent && !((mask >> i) & 1)) {
                continue;
            }
            storage[i].reset(new std::uint8_t[len ? len : 1]);
            std::copy(received[i].begin(), received[i].end(), storage[i].get());
            rows[i] = storage[i].get();
        }
        const bool ok = fast.RebuildRows(rows.data(), n, k, mask, len);
        const char* name = GfKernelName(kernel);
        FUZZ_CHECK(ok == expectOk, "%s: RebuildRows %d, columns %d (k %d m %d len %d mask %llx)",
                   name, ok, expectOk, k, m, len, static_cast<unsigned long long>(mask));
        for (int i = 0; i < n; ++i) {
            const bool got = (mask >> i) & 1;
            if (rows[i] == nullptr) {
                continue;
            }
            for (int j = 0; j < len; ++j) {
                if (got) {
                    const std::uint8_t want = ok ? expected[i][j] : received[i][j];
                    FUZZ_CHECK(rows[i][j] == want, "%s: received row %d byte %d is %d, not %d",
                               name, i, j, rows[i][j], want);
                } else if (i < k && ok) {
                    FUZZ_CHECK(rows[i][j] == expected[i][j],
                               "%s: rebuilt row %d byte %d is %d, not %d", name, i, j, rows[i][j],
                               expected[i][j]);
                } else if (i >= k) {
                    FUZZ_CHECK(rows[i][j] == received[i][j], "%s: missing parity row %d written",
                               name, i);
                }
            }
        }
        if (mode & 0x20) {
            CheckEncode(fast, block, k, m, len);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::Input in(data, size);
    RunCase(in);
    return 0;
}
