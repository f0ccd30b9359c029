#include "rs/GfRegion.h"
#include "rs/RsCodec.h"

#include "KernelParams.h"
#include "RsReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
using Rows = std::vector<Bytes>;

// The column codec applied byte position by byte position: what the row-wise paths must equal.
Rows ColumnParity(const CRsCodec& codec, const Rows& data, int m, int len) {
    const int k = int(data.size());
    Rows parity(m, Bytes(len));
    std::vector<std::uint8_t> column(k + m);
    for (int j = 0; j < len; ++j) {
        for (int i = 0; i < k; ++i) {
            column[i] = data[i][j];
        }
        EXPECT_TRUE(codec.Encode(column.data(), k, column.data() + k, m));
        for (int t = 0; t < m; ++t) {
            parity[t][j] = column[k + t];
        }
    }
    return parity;
}

// Block recovery as the column decoder defines it: each byte position decoded with the missing
// rows as erasures; the first refused position fails the whole block and changes nothing.
bool ColumnRecovery(const CRsCodec& codec, Rows& rows, const std::vector<bool>& present, int k,
                    int len) {
    const int n = int(rows.size());
    std::vector<int> erasures;
    for (int i = 0; i < n; ++i) {
        if (!present[i]) {
            erasures.push_back(i);
        }
    }
    Rows work(rows);
    for (int i = 0; i < n; ++i) {
        if (!present[i]) {
            std::fill(work[i].begin(), work[i].end(), 0);
        }
    }
    std::vector<std::uint8_t> column(n);
    for (int j = 0; j < len; ++j) {
        for (int i = 0; i < n; ++i) {
            column[i] = work[i][j];
        }
        if (codec.Decode(column.data(), n, n - k, erasures.data(), int(erasures.size()), nullptr) <
            0) {
            return false;
        }
        for (int i = 0; i < n; ++i) {
            work[i][j] = column[i];
        }
    }
    for (int i = 0; i < n; ++i) {
        if (present[i] || i < k) {
            rows[i] = work[i];
        }
    }
    return true;
}

TEST(RsRows, ParityCoefficientsAreUnitVectorParity) {
    for (int m : {1, 4, 17, 32}) {
        CRsCodec codec(m);
        for (int k : {1, 8, 32}) {
            for (int i = 0; i < k; ++i) {
                Bytes unit(k, 0);
                unit[i] = 1;
                const Bytes p = rsref::Parity(unit, m);
                for (int t = 0; t < m; ++t) {
                    ASSERT_EQ(codec.GetParityCoef(k, i, t), p[t])
                        << "m=" << m << " k=" << k << " i=" << i << " t=" << t;
                }
            }
        }
        EXPECT_EQ(codec.GetParityCoef(33, 0, 0), 0);
        EXPECT_EQ(codec.GetParityCoef(4, 4, 0), 0);
        EXPECT_EQ(codec.GetParityCoef(4, 0, m), 0);
    }
}

// The row-wise paths of codecs made with one kernel; the reference kernel runs the column codec.
class RsRowsKernel : public testing::TestWithParam<EGfKernel> {
protected:
    // Codecs for m = 0 (inert) to 32, all with the kernel under test.
    static std::vector<std::unique_ptr<CRsCodec>> Codecs() {
        std::vector<std::unique_ptr<CRsCodec>> codecs;
        for (int m = 0; m <= 32; ++m) {
            codecs.push_back(std::make_unique<CRsCodec>(m, GetParam()));
            EXPECT_EQ(codecs.back()->GetKernel(), GetParam());
        }
        return codecs;
    }
};

TEST_P(RsRowsKernel, EncodeRowsEqualsColumnEncode) {
    std::mt19937_64 rng(rsref::FreshSeed());
    const auto codecs = Codecs();
    for (int trial = 0; trial < 400; ++trial) {
        const int m = 1 + int(rng() % 32);
        // Mostly block shapes; now and then a long column, which goes column by column.
        const int k = trial % 20 == 0 ? 33 + int(rng() % (222 - m)) : 1 + int(rng() % 32);
        const int len = trial % 7 == 0 ? int(rng() % 70) : 512;
        Rows data(k, Bytes(len));
        for (auto& row : data) {
            for (auto& b : row) {
                b = std::uint8_t(rng());
            }
        }
        Rows parity(m, Bytes(len + 1, 0xC3));
        std::vector<const std::uint8_t*> in;
        std::vector<std::uint8_t*> out;
        for (auto& row : data) {
            in.push_back(row.data());
        }
        for (auto& row : parity) {
            out.push_back(row.data());
        }
        ASSERT_TRUE(codecs[m]->EncodeRows(in.data(), k, out.data(), m, len));
        const Rows want = ColumnParity(*codecs[m], data, m, len);
        for (int t = 0; t < m; ++t) {
            ASSERT_EQ(parity[t][len], 0xC3);
            ASSERT_EQ(Bytes(parity[t].begin(), parity[t].begin() + len), want[t])
                << "k=" << k << " m=" << m << " len=" << len << " row " << t;
        }
    }
}

TEST_P(RsRowsKernel, EncodeRowsRefusesLikeEncode) {
    struct Case {
        int codecM, k, m, len;
    };
    const Case cases[] = {{4, 0, 4, 8}, {4, 252, 4, 8}, {4, 3, 3, 8},
                          {4, 3, 0, 8}, {4, 3, 33, 8},  {4, 3, 4, -1}};
    Bytes data(300 * 8, 1);
    for (const auto& c : cases) {
        CRsCodec codec(c.codecM, GetParam());
        std::vector<const std::uint8_t*> in(300, data.data());
        Rows parity(40, Bytes(8, 0x77));
        std::vector<std::uint8_t*> out;
        for (auto& row : parity) {
            out.push_back(row.data());
        }
        EXPECT_FALSE(codec.EncodeRows(in.data(), c.k, out.data(), c.m, c.len))
            << "k=" << c.k << " m=" << c.m;
        EXPECT_EQ(parity, Rows(40, Bytes(8, 0x77)));
    }
}

// Random blocks of every shape, random losses and random corruptions of received rows: the
// row-wise recovery must give what column-by-column decoding gives, row for row, for every
// kernel, including refusals that leave the received rows untouched.
TEST_P(RsRowsKernel, RebuildRowsEqualsColumnRecovery) {
    std::mt19937_64 rng(rsref::FreshSeed());
    const auto codecs = Codecs();
    int successes = 0, failures = 0, corrected = 0;
    // The column path decodes every byte position: fewer blocks keep it quick.
    const int trials = GetParam() == GF_KERNEL_REFERENCE ? 100 : 400;
    for (int trial = 0; trial < trials; ++trial) {
        const int k = 1 + int(rng() % 32), m = 1 + int(rng() % 32), n = k + m;
        const int len = trial % 5 == 0 ? 1 + int(rng() % 300) : 512;
        const CRsCodec& codec = *codecs[m];
        Rows rows(n, Bytes(len));
        for (int i = 0; i < k; ++i) {
            for (auto& b : rows[i]) {
                b = std::uint8_t(rng());
            }
        }
        {
            std::vector<const std::uint8_t*> in;
            std::vector<std::uint8_t*> out;
            for (int i = 0; i < k; ++i) {
                in.push_back(rows[i].data());
            }
            for (int t = 0; t < m; ++t) {
                out.push_back(rows[k + t].data());
            }
            ASSERT_TRUE(codec.EncodeRows(in.data(), k, out.data(), m, len));
        }
        // Losses: at least one data row, at most m rows, sometimes one too many.
        std::vector<bool> present(n, true);
        int lost = 1 + int(rng() % m);
        if (rng() % 16 == 0) {
            lost = std::min(n, m + 1);
        }
        present[rng() % k] = false;
        for (int have = 1; have < lost;) {
            const int i = int(rng() % n);
            if (present[i]) {
                present[i] = false;
                ++have;
            }
        }
        // Corruptions of received rows: none, a few bytes, or runs of bytes in one row.
        const int mode = int(rng() % 4);
        if (mode != 0) {
            const int hits = mode == 3 ? 1 : 1 + int(rng() % 4);
            for (int h = 0; h < hits; ++h) {
                const int i = int(rng() % n);
                if (!present[i]) {
                    continue;
                }
                const int from = int(rng() % len);
                const int span = mode == 3 ? std::min(len - from, 1 + int(rng() % 64)) : 1;
                for (int j = from; j < from + span; ++j) {
                    rows[i][j] ^= std::uint8_t(1 + rng() % 255);
                }
            }
        }
        Rows received = rows;
        for (int i = 0; i < n; ++i) {
            if (!present[i]) {
                // Whatever the caller left there must not matter.
                for (auto& b : received[i]) {
                    b = std::uint8_t(rng());
                }
            }
        }
        Rows want = received;
        const bool wantOk = ColumnRecovery(codec, want, present, k, len);

        Rows got = received;
        std::vector<std::uint8_t*> ptr(n);
        std::uint64_t mask = 0;
        for (int i = 0; i < n; ++i) {
            ptr[i] = present[i] || i < k ? got[i].data() : nullptr;
            mask |= present[i] ? std::uint64_t{1} << i : 0;
        }
        const bool ok = codec.RebuildRows(ptr.data(), n, k, mask, len);
        ASSERT_EQ(ok, wantOk) << "trial " << trial << " k=" << k << " m=" << m;
        for (int i = 0; i < n; ++i) {
            if (present[i] || (ok && i < k)) {
                ASSERT_EQ(got[i], want[i]) << "trial " << trial << " k=" << k << " m=" << m
                                           << " row " << i << " ok=" << ok;
            } else if (!present[i] && i >= k) {
                ASSERT_EQ(got[i], received[i]) << "missing parity row written";
            }
        }
        successes += ok ? 1 : 0;
        failures += ok ? 0 : 1;
        corrected += ok && mode != 0 ? 1 : 0;
    }
    std::cout << "rebuilt " << successes << " (with corruption " << corrected << "), refused "
              << failures << std::endl;
    EXPECT_GT(failures, 0);
    EXPECT_GT(corrected, 0);
}

// Every block shape, k and m from 1 to 32: parity row by row against the column encoder, and a
// block that lost as many data rows as can be rebuilt (min(k, m)) against column decoding. Where
// at least two parity rows are to spare, one received byte is damaged as well, so that the spare
// rows disagree and the row path must hand that position to the column decoder. Rows of 51 bytes
// go through a kernel's widest step, its 16-byte step and its byte tail.
TEST_P(RsRowsKernel, EveryShapeAgreesWithTheColumnCodec) {
    std::mt19937_64 rng(rsref::FreshSeed());
    const auto codecs = Codecs();
    const int len = 51;
    for (int m = 1; m <= 32; ++m) {
        const CRsCodec& codec = *codecs[m];
        for (int k = 1; k <= 32; ++k) {
            SCOPED_TRACE(testing::Message() << "k=" << k << " m=" << m);
            const int n = k + m;
            Rows rows(n, Bytes(len));
            for (int i = 0; i < k; ++i) {
                for (auto& b : rows[i]) {
                    b = std::uint8_t(rng());
                }
            }
            std::vector<const std::uint8_t*> in;
            std::vector<std::uint8_t*> out;
            for (int i = 0; i < k; ++i) {
                in.push_back(rows[i].data());
            }
            for (int t = 0; t < m; ++t) {
                out.push_back(rows[k + t].data());
            }
            ASSERT_TRUE(codec.EncodeRows(in.data(), k, out.data(), m, len));
            const Rows parity = ColumnParity(codec, Rows(rows.begin(), rows.begin() + k), m, len);
            ASSERT_EQ(Rows(rows.begin() + k, rows.end()), parity);

            const int lost = std::min(k, m);
            std::vector<bool> present(n, true);
            for (int l = 0; l < lost; ++l) {
                present[l] = false;
            }
            Rows received = rows;
            for (int l = 0; l < lost; ++l) {
                std::fill(received[l].begin(), received[l].end(), 0xEE);
            }
            if (m - lost >= 2) {
                received[n - 1 - int(rng() % (n - lost))][rng() % len] ^= 0x5A;
            }
            Rows want = received;
            ASSERT_TRUE(ColumnRecovery(codec, want, present, k, len));
            Rows got = received;
            std::vector<std::uint8_t*> ptr(n);
            std::uint64_t mask = 0;
            for (int i = 0; i < n; ++i) {
                ptr[i] = got[i].data();
                mask |= present[i] ? std::uint64_t{1} << i : 0;
            }
            ASSERT_TRUE(codec.RebuildRows(ptr.data(), n, k, mask, len));
            for (int i = 0; i < n; ++i) {
                if (present[i] || i < k) {
                    ASSERT_EQ(got[i], want[i]) << "row " << i;
                }
            }
            // Whatever was damaged, the rebuilt data are the data that were sent.
            ASSERT_EQ(Rows(got.begin(), got.begin() + k), Rows(rows.begin(), rows.begin() + k));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Kernels, RsRowsKernel, testing::ValuesIn(kernels::All()), kernels::Name);

} // namespace

namespace {

// One codec shared by four threads running the row-wise paths at once, each on its own blocks:
// the calls keep their working state to themselves, and the tables built on first use are
// built once. Parity is checked against the column encoder, rebuilt rows against the originals.
TEST(RsRowsThread, SharedCodecRowPathsAtOnce) {
    const int k = 8, m = 4, n = k + m, len = 512;
    CRsCodec codec(m);
    std::vector<std::thread> threads;
    std::vector<int> bad(4, 0);
    std::atomic<bool> go{false};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            std::mt19937 rng(100 + t);
            while (!go.load()) {
            }
            for (int round = 0; round < 50; ++round) {
                Rows rows(n, Bytes(len));
                for (int i = 0; i < k; ++i) {
                    for (auto& b : rows[i]) {
                        b = std::uint8_t(rng());
                    }
                }
                std::vector<const std::uint8_t*> in;
                std::vector<std::uint8_t*> out;
                for (int i = 0; i < k; ++i) {
                    in.push_back(rows[i].data());
                }
                for (int i = k; i < n; ++i) {
                    out.push_back(rows[i].data());
                }
                codec.EncodeRows(in.data(), k, out.data(), m, len);
                for (int probe = 0; probe < 16; ++probe) {
                    const int j = int(rng() % len);
                    std::uint8_t column[n];
                    for (int i = 0; i < k; ++i) {
                        column[i] = rows[i][j];
                    }
                    codec.Encode(column, k, column + k, m);
                    for (int i = k; i < n; ++i) {
                        bad[t] += column[i] != rows[i][j] ? 1 : 0;
                    }
                }
                const Rows want = rows;
                const int lost = int(rng() % k);
                std::fill(rows[lost].begin(), rows[lost].end(), 0);
                std::vector<std::uint8_t*> ptr(n);
                std::uint64_t mask = 0;
                for (int i = 0; i < n; ++i) {
                    ptr[i] = rows[i].data();
                    mask |= i == lost ? 0 : std::uint64_t{1} << i;
                }
                if (!codec.RebuildRows(ptr.data(), n, k, mask, len) || rows != want) {
                    ++bad[t];
                }
            }
        });
    }
    go.store(true);
    for (auto& th : threads) {
        th.join();
    }
    EXPECT_EQ(bad, std::vector<int>(4, 0));
}

} // namespace
