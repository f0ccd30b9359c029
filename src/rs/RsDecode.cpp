#include "rs/RsCodec.h"

#include "rs/GfTables.h"

#include <cstring>

// Errors-and-erasures decoding of one column: syndromes, erasure locator, Berlekamp-Massey
// seeded with the erasures, root search and Forney's formula. Every refusal is decided before
// the first byte of the column or of the positions is written, so a refused call leaves both as
// the caller passed them.

namespace {

constexpr int kPoly = CRsCodec::kMaxParity + 1;

// a / b for b != 0.
inline int GfDiv(int a, int b) {
    return a == 0 ? 0 : GfExp[GfLog[a] + 255 - GfLog[b]];
}

// Highest index in 0..nFrom with a nonzero entry, 0 if none.
inline int Degree(const int* p, int nFrom) {
    int d = nFrom;
    while (d > 0 && p[d] == 0) {
        --d;
    }
    return d;
}

// p(x) at x = alpha^nLogX by Horner from p[nDeg] down to p[0].
inline int Evaluate(const int* p, int nDeg, int nLogX) {
    int nAcc = 0;
    for (int i = nDeg; i >= 0; --i) {
        nAcc = nAcc == 0 ? p[i] : (GfExp[GfLog[nAcc] + nLogX] ^ p[i]);
    }
    return nAcc;
}

} // namespace

int CRsCodec::Decode(std::uint8_t* pColumn, int nN, int nM, const int* pErasures, int nCount,
                     int* pPositions) const {
    return DecodeDetail(pColumn, nN, nM, pErasures, nCount, pPositions, nullptr, false);
}

int CRsCodec::DecodeDetail(std::uint8_t* pColumn, int nN, int nM, const int* pErasures, int nCount,
                           int* pPositions, SDecodeTrace* pTrace, bool bFullSearch) const {
    if (nM <= 0 || nM > CRsCodec::kMaxParity || nN <= 0 || nN > 255 || nM != m_nM || nCount > nM) {
        return -1;
    }
    // The receive block never passes a negative count; a caller that does gets a refusal rather
    // than a guess at what it meant.
    if (nCount < 0) {
        return -1;
    }
    int nErasureDeg[CRsCodec::kMaxParity];
    for (int i = 0; i < nCount; ++i) {
        const int nIndex = pErasures[i];
        if (nIndex < 0 || nIndex >= nN) {
            return -1;
        }
        nErasureDeg[i] = nN - 1 - nIndex;
    }
    if (pTrace != nullptr) {
        std::memset(pTrace, 0, sizeof(*pTrace));
    }

    // Syndromes: the column evaluated at alpha^1..alpha^m, first byte as highest coefficient.
    int nS[CRsCodec::kMaxParity] = {};
    for (int t = 0; t < nN; ++t) {
        const int b = pColumn[t];
        for (int j = 0; j < nM; ++j) {
            nS[j] = nS[j] == 0 ? b : (GfExp[GfLog[nS[j]] + j + 1] ^ b);
        }
    }
    bool bAllZero = true;
    for (int j = 0; j < nM; ++j) {
        bAllZero = bAllZero && nS[j] == 0;
    }
    if (pTrace != nullptr) {
        std::memcpy(pTrace->m_nSyndrome, nS, sizeof(nS));
    }
    if (bAllZero) {
        return 0;
    }

    // Erasure locator: product of (1 + alpha^E[i] x).
    int nGamma[kPoly] = {};
    nGamma[0] = 1;
    for (int i = 0; i < nCount; ++i) {
        const int nLogX = nErasureDeg[i];
        nGamma[i + 1] = 0;
        for (int a = i + 1; a >= 1; --a) {
            if (nGamma[a - 1] != 0) {
                nGamma[a] ^= GfExp[GfLog[nGamma[a - 1]] + nLogX];
            }
        }
    }
    if (pTrace != nullptr) {
        std::memcpy(pTrace->m_nErasureLoc, nGamma, sizeof(nGamma));
    }

    // Berlekamp-Massey, starting from the erasure locator. Degrees stay within m: before the
    // shift of step r the correction polynomial has degree at most r <= m - 1.
    int nLambda[kPoly];
    int nT[kPoly];
    std::memcpy(nLambda, nGamma, sizeof(nGamma));
    std::memcpy(nT, nGamma, sizeof(nGamma));
    const int nRho = nCount;
    int nL = nRho;
    int nP = -1;
    int nDegLambda = Degree(nGamma, nM);
    int nDegT = nDegLambda;
    for (int r = nRho; r < nM; ++r) {
        for (int a = nDegT; a >= 0; --a) {
            nT[a + 1] = nT[a];
        }
        nT[0] = 0;
        ++nDegT;

        int nDelta = nS[r];
        for (int i = 1; i <= nL; ++i) {
            nDelta ^= GfMul(nLambda[i], nS[r - i]);
        }
        bool bChange = false;
        if (nDelta != 0) {
            const int nTop = nDegLambda > nDegT ? nDegLambda : nDegT;
            int nNext[kPoly];
            for (int a = 0; a <= nTop; ++a) {
                nNext[a] = nLambda[a] ^ GfMul(nDelta, nT[a]);
            }
            if (nL < r - nP) {
                bChange = true;
                const int nOldL = nL;
                nL = r - nP;
                nP = r - nOldL;
                for (int a = 0; a <= nDegLambda; ++a) {
                    nT[a] = GfDiv(nLambda[a], nDelta);
                }
                for (int a = nDegLambda + 1; a <= nDegT; ++a) {
                    nT[a] = 0;
                }
                nDegT = nDegLambda;
            }
            for (int a = 0; a <= nTop; ++a) {
                nLambda[a] = nNext[a];
            }
            nDegLambda = Degree(nLambda, nTop);
        }
        if (pTrace != nullptr) {
            const int s = pTrace->m_nSteps++;
            pTrace->m_nStepR[s] = r;
            pTrace->m_nDelta[s] = nDelta;
            pTrace->m_bLengthChange[s] = bChange;
            pTrace->m_nStepL[s] = nL;
            pTrace->m_nStepP[s] = nP;
            std::memcpy(pTrace->m_nStepLocator[s], nLambda, sizeof(nLambda));
            std::memcpy(pTrace->m_nStepCorrection[s], nT, sizeof(nT));
        }
    }

    // Evaluator: Lambda(x) S(x) mod x^m.
    int nOmega[kPoly] = {};
    for (int j = 0; j < nM; ++j) {
        int nSum = 0;
        for (int i = 0; i <= j; ++i) {
            nSum ^= GfMul(nLambda[i], nS[j - i]);
        }
        nOmega[j] = nSum;
    }

    // Root search over degrees j, x = alpha^(-j). A root at a degree of n or more lies outside
    // the shortened column and is refused below, so unless asked for the full search it stops at
    // the column length: the outcome cannot differ.
    const int nD = nDegLambda;
    const int nSearchEnd = bFullSearch ? 255 : nN;
    int nRoot[CRsCodec::kMaxParity];
    int nRootCount = 0;
    int nStored = 0;
    for (int j = 0; j < nSearchEnd && nD > 0; ++j) {
        if (Evaluate(nLambda, nD, 255 - j) == 0) {
            if (nStored < nM) {
                nRoot[nStored++] = j;
            }
            if (++nRootCount == nD) {
                break;
            }
        }
    }
    if (pTrace != nullptr) {
        std::memcpy(pTrace->m_nLocator, nLambda, sizeof(nLambda));
        pTrace->m_nLocatorDegree = nD;
        std::memcpy(pTrace->m_nEvaluator, nOmega, sizeof(nOmega));
        pTrace->m_nRootCount = nRootCount;
        for (int i = 0; i < nStored; ++i) {
            pTrace->m_nRoot[i] = nRoot[i];
        }
    }

    if (nD != nRootCount || nRootCount <= 0 || nRootCount > nM) {
        return -1;
    }
    for (int i = 0; i < nStored; ++i) {
        if (nRoot[i] >= nN) {
            return -1;
        }
    }

    // Forney: error value = Omega(X^-1) / Lambda'(X^-1). The locator has as many distinct roots
    // as its degree here, so its derivative vanishes at none of them.
    const int nDegOmega = Degree(nOmega, nM);
    const int nH = (nD - 1) / 2;
    std::uint8_t byValue[CRsCodec::kMaxParity];
    for (int i = 0; i < nRootCount; ++i) {
        const int j = nRoot[i];
        const int nNum = Evaluate(nOmega, nDegOmega, 255 - j);
        // y = X^-2 = alpha^(-2j); its logarithm taken in 0..254.
        const int nLogY = (510 - 2 * j) % 255;
        int nDen = 0;
        for (int q = nH; q >= 0; --q) {
            const int c = nLambda[2 * q + 1];
            nDen = nDen == 0 ? c : (GfExp[GfLog[nDen] + nLogY] ^ c);
        }
        byValue[i] = static_cast<std::uint8_t>(nNum == 0 || nDen == 0 ? 0 : GfDiv(nNum, nDen));
        if (pTrace != nullptr) {
            pTrace->m_nErrorValue[i] = byValue[i];
        }
    }

    // Beyond the code's power the locator can have as many roots as its degree (for instance
    // only the erasures, with a length above its degree) while the values found do not explain
    // the syndromes; applying them would report a non-codeword as repaired. The corrections must
    // cancel every syndrome: S[j] + sum of value * alpha^((j + 1) * degree) = 0.
    for (int j = 0; j < nM; ++j) {
        int nAcc = nS[j];
        for (int i = 0; i < nRootCount; ++i) {
            if (byValue[i] != 0) {
                nAcc ^= GfExp[GfLog[byValue[i]] + ((j + 1) * nRoot[i]) % 255];
            }
        }
        if (nAcc != 0) {
            return -1;
        }
    }

    for (int i = 0; i < nRootCount; ++i) {
        const int t = nN - 1 - nRoot[i];
        pColumn[t] ^= byValue[i];
        if (pPositions != nullptr) {
            pPositions[i] = t;
        }
    }
    return nRootCount;
}
