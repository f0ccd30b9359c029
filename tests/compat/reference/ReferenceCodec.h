#pragma once

// The Reed-Solomon code as an original peer computes it: log and exponent tables of GF(2^8)
// modulo x^8 + x^4 + x^3 + x^2 + 1, the generator with roots 2^1 .. 2^m kept as logarithms, the
// shift-register encoder, and the column decoder for erasures and errors (syndromes, erasure
// locator, Berlekamp-Massey, Chien search, Forney). Written apart from the library and kept as
// plain as the peers it stands for, quirks included: it is a judge, not a second implementation
// to optimise.

#include <cstdint>
#include <vector>

namespace refpeer {

// The field tables, built once for the process.
struct GfTables {
    int exp[512];
    int log[256];
};
const GfTables& Tables();

class RsCodec {
public:
    explicit RsCodec(int m);
    int m() const { return m_; }
    // Logarithms of the generator's coefficients, x^0 first, m + 1 of them.
    const std::vector<int>& generator() const { return gen_; }

    // k data bytes in, m parity bytes out (highest-degree remainder coefficient first). False,
    // writing nothing, unless 1 <= m <= 32, k >= 1, k + m <= 255 and m is this codec's.
    bool Encode(const std::uint8_t* data, int k, std::uint8_t* parity, int m) const;

    // Repairs one column of n bytes in place. -1: refused or beyond repair (column untouched);
    // 0: already a codeword; r > 0: r positions corrected, their column indices in positions
    // (when given) in order of increasing degree.
    int Decode(std::uint8_t* column, int n, int m, const int* erasures, int count,
               int* positions) const;

private:
    int m_;
    std::vector<int> gen_;
};

} // namespace refpeer
