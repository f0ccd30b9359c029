/*
 * Computes Reed-Solomon parity and repairs damaged columns, with field arithmetic done by table
 * lookup. The constructor expands the generator for one parity count and Encode divides the data
 * by it, while Decode works from the syndromes and never reads the generator. Both methods refuse
 * a parity count other than the constructor's. They keep their working state in local arrays, so
 * one codec can serve many columns in turn.
 */
#include "ReferenceCodec.h"

#include <cstring>

namespace refpeer {

namespace {

// Doubling from 1 visits all 255 nonzero elements. The powers are stored twice in a row so that a
// sum of two logarithms, at most 508, indexes exp without a modulo.
GfTables Build() {
    GfTables t{};
    t.log[0] = 0;
    int a = 1;
    for (int i = 0; i < 255; ++i) {
        t.exp[i] = a;
        t.log[a] = i;
        t.exp[i + 255] = a;
        a <<= 1;
        // Reduces on overflow: 128 doubles to 256, and 256 ^ 285 gives 29, so exp[8] is 29.
        if (a & 0x100) {
            a ^= 285;
        }
        a &= 0xFF;
    }
    return t;
}

// Products and quotients look at zero first: log[0] is 0, the logarithm of 1, not a sentinel.
// Products come from a table of all of them made once from the two tables, which only saves the
// lookups: the decoder runs in the suite's inner loops.
struct Products {
    std::uint8_t p[256][256];
};
Products BuildProducts() {
    const GfTables& t = Tables();
    Products pt{};
    // Starting at 1 leaves row 0 and column 0 at zero, as log[0] would give wrong products there.
    for (int a = 1; a < 256; ++a) {
        for (int b = 1; b < 256; ++b) {
            pt.p[a][b] = static_cast<std::uint8_t>(t.exp[t.log[a] + t.log[b]]);
        }
    }
    return pt;
}
const Products kProducts = BuildProducts();

const Products& ProductTable() {
    return kProducts;
}

int Mul(int a, int b) {
    return kProducts.p[a][b];
}

// b must not be zero. Adding 255 keeps the index from going negative: 1 divided by alpha^254 reads
// exp[1], which is 2.
int Div(int a, int b) {
    const GfTables& t = Tables();
    if (a == 0) {
        return 0;
    }
    return t.exp[t.log[a] + 255 - t.log[b]];
}

// a times alpha^(-j), 0 <= j <= 254.
int MulInvPow(int a, int j) {
    const GfTables& t = Tables();
    return a == 0 ? 0 : t.exp[255 - j + t.log[a]];
}

int AlphaPow(int i) {
    return Tables().exp[i % 255];
}

constexpr int kCap = 66; // room for every shift the locators make, with m up to 32

} // namespace

const GfTables& Tables() {
    static const GfTables tables = Build();
    return tables;
}

// Each pass multiplies the polynomial by (x + alpha^i). For m = 2 this gives x^2 + 6x + 8, kept as
// the logarithms 3, 26, 0. The inner loop runs downwards because w[j] needs the old w[j - 1].
RsCodec::RsCodec(int m) : m_(m) {
    std::vector<int> w(static_cast<std::size_t>(m + 1), 0);
    w[0] = 1;
    for (int i = 1; i <= m; ++i) {
        const int root = AlphaPow(i);
        for (int j = i; j >= 1; --j) {
            w[j] = w[j - 1] ^ Mul(root, w[j]);
        }
        w[0] = Mul(root, w[0]);
    }
    // No coefficient of a generator with consecutive roots is zero, so each has a logarithm.
    for (int& c : w) {
        c = Tables().log[c];
    }
    gen_ = w;
}

bool RsCodec::Encode(const std::uint8_t* data, int k, std::uint8_t* parity, int m) const {
    if (m < 1 || m > 32 || k < 1 || k + m > 255 || m != m_) {
        return false;
    }
    const GfTables& t = Tables();
    int r[32] = {};
    for (int i = 0; i < k; ++i) {
        const int f = data[i] ^ r[m - 1];
        // Zero has no logarithm, and log[0] would make it act as 1, so zero feedback is a plain
        // shift.
        if (f == 0) {
            for (int j = m - 1; j >= 1; --j) {
                r[j] = r[j - 1];
            }
            r[0] = 0;
        } else {
            const int l = t.log[f];
            for (int j = m - 1; j >= 1; --j) {
                r[j] = r[j - 1] ^ t.exp[gen_[j] + l];
            }
            r[0] = t.exp[gen_[0] + l];
        }
    }
    // The register holds the lowest degree first and the parity goes out highest first. With m =
    // 1, data byte 1 gives parity 2.
    for (int i = 0; i < m; ++i) {
        parity[i] = static_cast<std::uint8_t>(r[m - 1 - i]);
    }
    return true;
}

// The column is written only in the last loop, after every refusal. Repair is assured while
// erasures plus twice the unknown errors do not exceed m.
int RsCodec::Decode(std::uint8_t* column, int n, int m, const int* erasures, int count,
                    int* positions) const {
    if (m <= 0 || m > 32 || n <= 0 || n > 255 || m != m_ || count > m) {
        return -1;
    }
    int degrees[32] = {};
    for (int i = 0; i < count; ++i) {
        if (erasures[i] < 0 || erasures[i] >= n) {
            return -1;
        }
        // Index 0 is the highest degree: with n = 10, erasure 3 has degree 6.
        degrees[i] = n - 1 - erasures[i];
    }

    // Syndromes: the column at alpha^1 .. alpha^m, its first byte the highest coefficient.
    int s[32] = {};
    bool any = false;
    const Products& products = ProductTable();
    for (int j = 0; j < m; ++j) {
        const std::uint8_t* times = products.p[AlphaPow(j + 1)];
        int v = 0;
        for (int t = 0; t < n; ++t) {
            v = times[v] ^ column[t];
        }
        s[j] = v;
        any = any || v != 0;
    }
    // Erased positions whose filler happens to be right also end here, with 0 returned.
    if (!any) {
        return 0;
    }

    // Erasure locator.
    int gamma[kCap] = {};
    gamma[0] = 1;
    // Multiplies gamma by (1 + x z) for each erasure, downwards so that it can be done in place.
    for (int i = 0; i < count; ++i) {
        const int x = AlphaPow(degrees[i]);
        gamma[i + 1] = 0;
        for (int a = i + 1; a >= 1; --a) {
            gamma[a] ^= Mul(x, gamma[a - 1]);
        }
    }

    // Berlekamp-Massey started from the erasure locator.
    int lambda[kCap] = {};
    int corr[kCap] = {};
    std::memcpy(lambda, gamma, sizeof lambda);
    std::memcpy(corr, gamma, sizeof corr);
    int len = count;
    int p = -1;
    int degLambda = count;
    int degCorr = count;
    // With count equal to m this loop does not run and the erasure locator stands as it is.
    for (int r = count; r < m; ++r) {
        for (int a = degCorr; a >= 0; --a) {
            corr[a + 1] = corr[a];
        }
        corr[0] = 0;
        ++degCorr;
        int delta = s[r];
        for (int i = 1; i <= len; ++i) {
            delta ^= Mul(lambda[i], s[r - i]);
        }
        if (delta == 0) {
            continue;
        }
        const int top = degLambda > degCorr ? degLambda : degCorr;
        int next[kCap] = {};
        for (int a = 0; a <= top; ++a) {
            next[a] = lambda[a] ^ Mul(delta, corr[a]);
        }
        // With two erasures, r = 2 raises len to 3, r = 3 can only refine, and r = 4 may raise it
        // to 4: each unknown error costs two syndromes.
        if (len < r - p) {
            const int newLen = r - p;
            p = r - len;
            const int oldDegCorr = degCorr;
            // Takes the old lambda, so it must come before next is copied over it.
            for (int a = 0; a <= degLambda; ++a) {
                corr[a] = Div(lambda[a], delta);
            }
            for (int a = degLambda + 1; a <= oldDegCorr; ++a) {
                corr[a] = 0;
            }
            degCorr = degLambda;
            len = newLen;
        }
        for (int a = 0; a <= top; ++a) {
            lambda[a] = next[a];
        }
        // Leading terms may have cancelled, so the degree is counted afresh.
        degLambda = 0;
        for (int a = top; a > 0; --a) {
            if (lambda[a] != 0) {
                degLambda = a;
                break;
            }
        }
    }

    // Evaluator.
    int omega[kCap] = {};
    for (int j = 0; j < m; ++j) {
        int v = 0;
        for (int i = 0; i <= j; ++i) {
            v ^= Mul(lambda[i], s[j - i]);
        }
        omega[j] = v;
    }
    omega[m] = 0;

    // Chien search over every nonzero element.
    int roots[32] = {};
    int found = 0;
    for (int j = 0; j < 255 && found < degLambda; ++j) {
        const std::uint8_t* times = products.p[MulInvPow(1, j)];
        int acc = 0;
        for (int a = degLambda; a >= 0; --a) {
            acc = times[acc] ^ lambda[a];
        }
        if (acc == 0) {
            if (found < m) {
                roots[found] = j;
            }
            ++found;
        }
    }
    // Fewer distinct roots than the degree means that the locator matches no correctable pattern.
    if (degLambda != found || found <= 0 || found > m) {
        return -1;
    }
    for (int i = 0; i < found; ++i) {
        // A shortened column has no byte there: with n = 10, degree 12 is outside it.
        if (roots[i] >= n) {
            return -1;
        }
    }

    // Forney.
    int topOmega = 0;
    for (int a = m; a > 0; --a) {
        if (omega[a] != 0) {
            topOmega = a;
            break;
        }
    }
    int values[32] = {};
    for (int i = 0; i < found; ++i) {
        const int j = roots[i];
        int num = 0;
        for (int a = topOmega; a >= 0; --a) {
            num = MulInvPow(num, j) ^ omega[a];
        }
        const int y = MulInvPow(MulInvPow(1, j), j); // alpha^(-2j)
        int den = 0;
        // The derivative in characteristic 2 keeps only odd coefficients, so degree 3 reads
        // lambda[3] and then lambda[1].
        for (int q = (degLambda - 1) / 2; q >= 0; --q) {
            den = Mul(den, y) ^ lambda[2 * q + 1];
        }
        values[i] = num == 0 ? 0 : Div(num, den);
    }
    for (int i = 0; i < found; ++i) {
        const int t = n - 1 - roots[i];
        column[t] = static_cast<std::uint8_t>(column[t] ^ values[i]);
        if (positions != nullptr) {
            positions[i] = t;
        }
    }
    return found;
}

} // namespace refpeer
