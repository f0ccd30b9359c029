#pragma once

#include "rs/GfRegion.h"

#include <cstdint>

// Reed-Solomon codec over GF(2^8) for one parity count m (1 to 32), generator roots alpha^1 to
// alpha^m, code length n = k + m <= 255 (shortened from 255).
//
// A codeword column holds n bytes: data d0..d(k-1) at indices 0..k-1, parity p0..p(m-1) at
// k..n-1; index t is the coefficient of x^(n-1-t). Immutable after construction, so any number
// of calls may run on one object at once.
//
// The region kernel of the row-wise paths is fixed when the codec is made. With the reference
// kernel they run the column codec on every byte position instead, which is what every other
// kernel must equal.
class CRsCodec {
public:
    // The largest parity count a codec is built for.
    static constexpr int kMaxParity = 32;

    // With the process's kernel (GfProcessKernel).
    explicit CRsCodec(int nM) noexcept;
    // With eKernel, or the process's kernel when eKernel is not available here.
    CRsCodec(int nM, EGfKernel eKernel) noexcept;
    virtual ~CRsCodec();
    CRsCodec(const CRsCodec&) = delete;
    CRsCodec& operator=(const CRsCodec&) = delete;

    // Writes the m parity bytes of the k data bytes. False, writing nothing, unless 1 <= m <= 32,
    // k >= 1, k + m <= 255 and m is this codec's m. pParity must not overlap pData.
    bool Encode(const std::uint8_t* pData, int nK, std::uint8_t* pParity, int nM) const;

    // Repairs one column in place: erasures are column indices known to be wrong, and further
    // wrong symbols are found while 2 x errors + erasures <= m. Returns -1 (refused or not a
    // codeword within the code's power; column and positions untouched), 0 (already a codeword;
    // nothing written), or the number of corrected positions, whose column indices go to
    // pPositions (at least m entries, may be null) in Chien order, decreasing column index.
    int Decode(std::uint8_t* pColumn, int nN, int nM, const int* pErasures, int nCount,
               int* pPositions) const;

    // Intermediate values of one Decode call, for checking the decoder step by step. Entries
    // past the counts are zero.
    struct SDecodeTrace {
        int m_nSyndrome[kMaxParity];       // S[j] = c(alpha^(j+1))
        int m_nErasureLoc[kMaxParity + 1]; // erasure locator, x^0 first
        int m_nSteps;                      // Berlekamp-Massey steps run (r = count .. m - 1)
        int m_nStepR[kMaxParity];          // r of each step
        int m_nDelta[kMaxParity];          // its discrepancy
        bool m_bLengthChange[kMaxParity];
        int m_nStepL[kMaxParity]; // length after the step
        int m_nStepP[kMaxParity]; // p after the step
        int m_nStepLocator[kMaxParity][kMaxParity + 1];
        int m_nStepCorrection[kMaxParity][kMaxParity + 1];
        int m_nLocator[kMaxParity + 1]; // final locator
        int m_nLocatorDegree;
        int m_nEvaluator[kMaxParity + 1];
        int m_nRootCount;        // roots counted by the search
        int m_nRoot[kMaxParity]; // their degrees, increasing
        int m_nErrorValue[kMaxParity];
    };

    // Decode with its intermediate values written to pTrace (may be null). With bFullSearch the
    // root search runs over all 255 field elements instead of stopping at the column length;
    // the result is the same either way, since a root beyond the column is refused.
    int DecodeDetail(std::uint8_t* pColumn, int nN, int nM, const int* pErasures, int nCount,
                     int* pPositions, SDecodeTrace* pTrace, bool bFullSearch) const;

    // Row-wise encoding of a whole block: ppParity[t] receives parity row t of the k data rows,
    // nLen bytes each, the same bytes that Encode gives column by column, with the same checks.
    // Uses the codec's region kernel; the reference kernel runs Encode on every column.
    bool EncodeRows(const std::uint8_t* const* ppData, int nK, std::uint8_t* const* ppParity,
                    int nM, int nLen) const;

    // Rebuilds a block with the outcome of decoding each of its nLen columns with Decode, the
    // rows whose bit is clear in qwRecvMask passed as erasures in ascending order. ppRow[i] is
    // row i: received rows are read and corrected in place where the column decoder would
    // correct them, missing data rows (i < k) receive the rebuilt bytes, missing parity rows
    // are not touched and may be null. False when some column cannot be decoded; then no
    // received row was changed and the missing data rows hold nothing of use. The reference
    // kernel decodes every column with Decode; the others solve the rows and hand Decode only
    // the byte positions where the received rows disagree.
    bool RebuildRows(std::uint8_t* const* ppRow, int nN, int nK, std::uint64_t qwRecvMask,
                     int nLen) const;

    // Coefficient of data byte i in parity byte t for blocks of k <= 32 data rows, from the
    // systematic encoder of unit vectors (0 when out of range or when the codec is inert).
    int GetParityCoef(int nK, int i, int t) const;

    // The m this codec was built for; 0 when its construction failed.
    int GetM() const { return m_nM; }
    // The region kernel of the row-wise paths.
    EGfKernel GetKernel() const { return m_eKernel; }
    // Logarithms of the generator's coefficients, x^0 first, m + 1 entries (null when inert).
    const int* GetGenerator() const { return m_pGenerator; }

    // The longest block the row-wise paths take; longer ones go column by column.
    static constexpr int kMaxRowK = 32;
    // The most rows a block rebuilt row-wise may have: one bit each in the 64-bit receive mask.
    static constexpr int kMaxRowN = 64;

private:
    bool BuildRowTables();
    bool EncodeColumns(const std::uint8_t* const* ppData, int nK, std::uint8_t* const* ppParity,
                       int nLen) const;
    bool RebuildColumns(std::uint8_t* const* ppRow, int nN, std::uint64_t qwRecvMask,
                        int nLen) const;
    bool DecodeColumnAt(std::uint8_t* const* ppRow, int nN, std::uint64_t qwRecvMask,
                        const int* pErasures, int nCount, int j, bool bWrite) const;

    int* m_pGenerator; // m + 1 logarithms, entry j for x^j; entry m (the leading 1) is 0
    int m_nM;
    EGfKernel m_eKernel;
    const SGfKernel* m_pKernel; // null for the reference kernel
    // The kernel's arrangement for blocks of k data rows, entry k (GfChooseDot), chosen once here
    // for every k: parity, recovery and the check of further parity rows all read k rows. Null
    // with the reference kernel.
    PfnGfDot m_pfnRowDot[kMaxRowK + 1];
    // Parity of x^(m + d) for d = 0..31: byte t of row d is the coefficient of data degree d in
    // parity byte t. kMaxRowK x m bytes; null only in an inert codec.
    std::uint8_t* m_pParityCoef;
    // Split-nibble tables of those coefficients, laid out so that a block of k data rows finds
    // the k tables of parity row t contiguous in input order: row t, slot kMaxRowK - k + i.
    std::uint8_t* m_pRowTables;
};
