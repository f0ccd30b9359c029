/*
 * Checks the field tables, the generator polynomial and the systematic encoder against literal
 * values and against the table-free reference model. The tables are globals shared by all codecs
 * and tests, so each test here constructs a codec before it reads them. Generator coefficients are
 * compared as logarithms, lowest power first, whereas data and parity bytes run from the highest
 * power down. Parity buffers in several tests are longer than needed and prefilled, which exposes
 * writes past m bytes or on a refused call.
 */
#include "rs/GfTables.h"
#include "rs/RsCodec.h"

#include "RsReference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

TEST(GfTables, FirstRowsAndRepeat) {
    CRsCodec codec(4);
    ASSERT_TRUE(GfTablesBuilt());
    const int exp0[] = {1, 2, 4, 8, 16, 32, 64, 128, 29, 58, 116, 232, 205, 135, 19, 38, 76};
    for (int i = 0; i < 17; ++i) {
        EXPECT_EQ(GfExp[i], exp0[i]) << i;
    }
    // The powers repeat from index 255 on, so the sum of two logarithms, at most 254 + 254 = 508,
    // can index the table without reduction modulo 255.
    const int exp255[] = {1, 2, 4, 8};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(GfExp[255 + i], exp255[i]) << i;
    }
    // Index 509 is 254 + 255, the last repeated power: alpha^254 = 142, the inverse of 2. The two
    // entries after it stay zero.
    EXPECT_EQ(GfExp[509], 142);
    EXPECT_EQ(GfExp[510], 0);
    EXPECT_EQ(GfExp[511], 0);
    const int log1[] = {0, 1, 25, 2, 50, 26, 198, 3};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(GfLog[1 + i], log1[i]) << i + 1;
    }
    EXPECT_EQ(GfLog[29], 8);
    // Zero has no logarithm, and its entry equals that of 1, so code working through logarithms
    // has to handle a zero operand separately.
    EXPECT_EQ(GfLog[0], 0);
}

TEST(GfTables, AgreeWithShiftAndAddArithmetic) {
    CRsCodec codec(1);
    std::uint8_t a = 1;
    for (int i = 0; i < 255; ++i) {
        ASSERT_EQ(GfExp[i], a) << i;
        ASSERT_EQ(GfExp[i + 255], a) << i;
        ASSERT_EQ(GfLog[a], i) << int(a);
        a = rsref::Mul(a, 2);
    }
    // Back at 1 after 255 doublings: the powers have run through every nonzero element once, which
    // is what makes the logarithms unique.
    ASSERT_EQ(a, 1);
    for (int x = 0; x < 256; ++x) {
        for (int y = 0; y < 256; ++y) {
            ASSERT_EQ(GfMul(x, y), rsref::Mul(std::uint8_t(x), std::uint8_t(y))) << x << "*" << y;
        }
        if (x != 0) {
            ASSERT_EQ(rsref::Mul(std::uint8_t(x), std::uint8_t(GfInv(x))), 1) << x;
        }
    }
}

TEST(GfTables, SecondCodecDoesNotRebuild) {
    CRsCodec first(4);
    // A rebuild would rewrite the zero entry of the logarithm table; mark it and watch.
    GfLog[0] = 77;
    {
        CRsCodec second(9);
        CRsCodec third(32);
        // EXPECT rather than ASSERT, so that a failure still reaches the line that puts the shared
        // entry back for later tests.
        EXPECT_EQ(GfLog[0], 77);
        EXPECT_EQ(second.GetM(), 9);
        EXPECT_EQ(third.GetM(), 32);
    }
    GfLog[0] = 0;
    EXPECT_EQ(GfExp[8], 29);
}

// For m = 2, (x + 2)(x + 4) = x^2 + 6x + 8, and the logarithms of 8, 6 and 1 are 3, 26 and 0. The
// final 0 in each row is the leading coefficient 1.
struct GeneratorCase {
    int m;
    std::vector<int> logs; // x^0 first
};

TEST(RsCodec, GeneratorLogarithms) {
    const GeneratorCase cases[] = {
        {1, {1, 0}},
        {2, {3, 26, 0}},
        {3, {6, 201, 199, 0}},
        {4, {10, 81, 251, 76, 0}},
        {8, {36, 203, 3, 220, 253, 211, 240, 176, 0}},
        {32, {18,  251, 215, 28, 80,  107, 248, 53, 84, 194, 91,  59,  176, 99, 203, 137, 43,
              104, 137, 0,   44, 149, 148, 218, 75, 11, 173, 254, 194, 109, 8,  11,  0}},
    };
    for (const auto& c : cases) {
        CRsCodec codec(c.m);
        ASSERT_EQ(codec.GetM(), c.m);
        ASSERT_NE(codec.GetGenerator(), nullptr);
        const std::vector<int> got(codec.GetGenerator(), codec.GetGenerator() + c.m + 1);
        EXPECT_EQ(got, c.logs) << "m=" << c.m;
    }
}

TEST(RsCodec, GeneratorMatchesProductOfRootsForEveryM) {
    for (int m = 1; m <= 32; ++m) {
        CRsCodec codec(m);
        const Bytes g = rsref::Generator(m);
        for (int j = 0; j <= m; ++j) {
            // A zero coefficient could not be stored as a logarithm: its entry of 0 would read as
            // the coefficient 1. This shows that none occurs for any supported m.
            ASSERT_NE(g[j], 0) << "m=" << m << " j=" << j;
            ASSERT_EQ(codec.GetGenerator()[j], GfLog[g[j]]) << "m=" << m << " j=" << j;
        }
    }
}

TEST(RsCodec, InertForParityCountOutOfRange) {
    for (int m : {0, -1, 33, 1000}) {
        CRsCodec codec(m);
        EXPECT_EQ(codec.GetM(), 0) << m;
        EXPECT_EQ(codec.GetGenerator(), nullptr) << m;
        std::uint8_t data[3] = {1, 2, 3};
        std::uint8_t parity[40] = {};
        // For 0 and -1 the call asks for a valid m of 1, so the refusal has to come from the codec
        // being inert and not from the argument.
        EXPECT_FALSE(codec.Encode(data, 3, parity, m < 1 ? 1 : m)) << m;
    }
}

struct EncodeCase {
    int m;
    Bytes data;
    Bytes parity;
};

// The m = 1 row can be done by hand: evaluating 1, 2, 3 at alpha = 2 gives 4 ^ 4 ^ 3 = 3, and
// multiplying by 2 gives the parity 0x06. The single data byte 0x01 yields the generator itself
// without its leading 1.
TEST(RsCodec, EncodeExamples) {
    const EncodeCase cases[] = {
        {4, {0x01, 0x02, 0x03}, {0xC7, 0x1C, 0x15, 0x1C}},
        {4, {0x01}, {0x1E, 0xD8, 0xE7, 0x74}},
        {4, {0x00, 0x00, 0x00}, {0x00, 0x00, 0x00, 0x00}},
        {2, {0x01, 0x02, 0x03}, {0x4A, 0x98}},
        {1, {0x01, 0x02, 0x03}, {0x06}},
        {4, {0x00, 0x02, 0x03}, {0x1D, 0x6C, 0x6B, 0xE3}},
    };
    for (const auto& c : cases) {
        CRsCodec codec(c.m);
        Bytes parity(c.m + 2, 0xEE);
        ASSERT_TRUE(codec.Encode(c.data.data(), int(c.data.size()), parity.data(), c.m));
        EXPECT_EQ(Bytes(parity.begin(), parity.begin() + c.m), c.parity) << "m=" << c.m;
        EXPECT_EQ(parity[c.m], 0xEE);
        EXPECT_EQ(parity[c.m + 1], 0xEE);
        EXPECT_EQ(rsref::Parity(c.data, c.m), c.parity) << "reference, m=" << c.m;
    }
}

TEST(RsCodec, ParityDirectlyAfterDataInOneBuffer) {
    CRsCodec codec(4);
    std::uint8_t column[7] = {0x01, 0x02, 0x03, 0, 0, 0, 0};
    // The output begins right where the input ends, the layout the decoder expects of a column.
    ASSERT_TRUE(codec.Encode(column, 3, column + 3, 4));
    const std::uint8_t want[7] = {0x01, 0x02, 0x03, 0xC7, 0x1C, 0x15, 0x1C};
    EXPECT_EQ(Bytes(column, column + 7), Bytes(want, want + 7));
}

struct EncodeRefusal {
    int codecM;
    int k;
    int m;
    bool ok;
};

// Encoding needs k of at least 1, k + m of at most 255 and an m equal to the codec's own.
TEST(RsCodec, EncodeChecksShape) {
    const EncodeRefusal cases[] = {
        {4, 251, 4, true},   // n = 255
        {4, 252, 4, false},  // n = 256
        {32, 223, 32, true}, // n = 255 at the largest m
        {32, 224, 32, false}, {4, 0, 4, false},  {4, -1, 4, false},
        {4, 3, 0, false},     {4, 3, 33, false}, {4, 3, 3, false}, // valid m, but not this codec's
        {4, 3, 5, false},     {1, 1, 1, true},
    };
    std::mt19937 rng(7);
    for (const auto& c : cases) {
        CRsCodec codec(c.codecM);
        // At least one byte is allocated even for k of 0 or -1, so those rows pass a real pointer
        // and are refused for k alone.
        Bytes data(c.k > 0 ? c.k : 1);
        for (auto& b : data) {
            b = std::uint8_t(rng());
        }
        Bytes parity(40, 0xA5);
        EXPECT_EQ(codec.Encode(data.data(), c.k, parity.data(), c.m), c.ok)
            << "codec m=" << c.codecM << " k=" << c.k << " m=" << c.m;
        if (c.ok) {
            EXPECT_EQ(Bytes(parity.begin(), parity.begin() + c.m), rsref::Parity(data, c.m));
            EXPECT_EQ(parity[c.m], 0xA5);
        } else {
            EXPECT_EQ(parity, Bytes(40, 0xA5)) << "parity written on refusal";
        }
    }
}

TEST(RsCodec, EveryParityCountGivesCodewords) {
    std::mt19937 rng(11);
    for (int m = 1; m <= 32; ++m) {
        CRsCodec codec(m);
        // The last length fills the column to the limit of 255 bytes for each m.
        for (int k : {1, 2, 7, 32, 255 - m}) {
            Bytes column(k + m);
            for (int i = 0; i < k; ++i) {
                column[i] = std::uint8_t(rng());
            }
            ASSERT_TRUE(codec.Encode(column.data(), k, column.data() + k, m));
            // Evaluation at the roots and long division are separate routes to the same answer, so
            // an error in one reference check is not hidden by the other.
            ASSERT_TRUE(rsref::IsCodeword(column, m)) << "m=" << m << " k=" << k;
            const Bytes data(column.begin(), column.begin() + k);
            ASSERT_EQ(Bytes(column.begin() + k, column.end()), rsref::Parity(data, m))
                << "m=" << m << " k=" << k;
        }
    }
}

} // namespace
