#include "rs/GfRegion.h"
#include "rs/GfTables.h"
#include "rs/RsCodec.h"

#include <bit>
#include <cstring>

// Row-wise encoding and block recovery. Both give exactly the bytes of the column codec: the
// parity rows are the generator matrix derived from Encode applied to whole rows, and recovery
// solves the missing data rows from k received rows, then checks every further received row
// against the rebuilt block and hands each byte position where they disagree to Decode itself.
// Where all received rows agree, the column decoder would find the same unique codeword.

namespace {

// Byte positions checked per pass; keeps the recomputed parity on the stack.
constexpr int kChunk = 256;
// Lost rows solved per kernel call.
constexpr int kLostGroup = 4;

// Inverts the nDim x nDim matrix held in the first nDim bytes of the augmented rows aug; the next
// nDim bytes of each row receive the inverse. Gauss-Jordan elimination whose row operations run
// through the region kernel, each one multiply-add over the 2 x nDim bytes a row uses. False
// when the matrix is singular, which cannot happen for square parts of this code's parity
// matrix.
bool Invert(std::uint8_t (*aug)[2 * CRsCodec::kMaxRowK], int nDim, const SGfKernel* pKernel) {
    if (nDim == 1) {
        // One lost row, the common case: the inverse is one field inverse.
        if (aug[0][0] == 0) {
            return false;
        }
        aug[0][1] = static_cast<std::uint8_t>(GfInv(aug[0][0]));
        return true;
    }
    const std::size_t nWidth = 2 * static_cast<std::size_t>(nDim);
    for (int r = 0; r < nDim; ++r) {
        std::memset(aug[r] + nDim, 0, static_cast<std::size_t>(nDim));
        aug[r][nDim + r] = 1;
    }
    std::uint8_t table[kGfTableSize];
    for (int c = 0; c < nDim; ++c) {
        int nPivot = c;
        while (nPivot < nDim && aug[nPivot][c] == 0) {
            ++nPivot;
        }
        if (nPivot == nDim) {
            return false;
        }
        if (nPivot != c) {
            std::uint8_t tmp[2 * CRsCodec::kMaxRowK];
            std::memcpy(tmp, aug[c], nWidth);
            std::memcpy(aug[c], aug[nPivot], nWidth);
            std::memcpy(aug[nPivot], tmp, nWidth);
        }
        const int nScale = GfInv(aug[c][c]);
        if (nScale != 1) {
            alignas(32) std::uint8_t scaled[2 * CRsCodec::kMaxRowK];
            const std::uint8_t* pIn = aug[c];
            std::uint8_t* pOut = scaled;
            GfMakeTable(static_cast<std::uint8_t>(nScale), table);
            pKernel->m_pfnDot(1, 1, table, 1, &pIn, &pOut, nWidth);
            std::memcpy(aug[c], scaled, nWidth);
        }
        for (int r = 0; r < nDim; ++r) {
            const int f = aug[r][c];
            if (r == c || f == 0) {
                continue;
            }
            GfMakeTable(static_cast<std::uint8_t>(f), table);
            pKernel->m_pfnMulAdd(aug[r], aug[c], table, nWidth);
        }
    }
    return true;
}

} // namespace

int CRsCodec::GetParityCoef(int nK, int i, int t) const {
    if (m_pParityCoef == nullptr || nK < 1 || nK > kMaxRowK || i < 0 || i >= nK || t < 0 ||
        t >= m_nM) {
        return 0;
    }
    return m_pParityCoef[(nK - 1 - i) * m_nM + t];
}

bool CRsCodec::EncodeColumns(const std::uint8_t* const* ppData, int nK,
                             std::uint8_t* const* ppParity, int nLen) const {
    std::uint8_t column[255];
    for (int j = 0; j < nLen; ++j) {
        for (int i = 0; i < nK; ++i) {
            column[i] = ppData[i][j];
        }
        if (!Encode(column, nK, column + nK, m_nM)) {
            return false;
        }
        for (int t = 0; t < m_nM; ++t) {
            ppParity[t][j] = column[nK + t];
        }
    }
    return true;
}

bool CRsCodec::EncodeRows(const std::uint8_t* const* ppData, int nK, std::uint8_t* const* ppParity,
                          int nM, int nLen) const {
    if (nM < 1 || nM > kMaxParity || nK < 1 || nK + nM > 255 || nM != m_nM || nLen < 0) {
        return false;
    }
    const SGfKernel* pKernel = m_pKernel;
    if (pKernel == nullptr || m_pRowTables == nullptr || nK > kMaxRowK) {
        return EncodeColumns(ppData, nK, ppParity, nLen);
    }
    m_pfnRowDot[nK](nM, nK, m_pRowTables + (kMaxRowK - nK) * kGfTableSize, kMaxRowK, ppData,
                    ppParity, static_cast<std::size_t>(nLen));
    return true;
}

// Decodes byte position j of the rows; with bWrite the codeword goes back into every row that
// exists (received rows and missing data rows).
bool CRsCodec::DecodeColumnAt(std::uint8_t* const* ppRow, int nN, std::uint64_t qwRecvMask,
                              const int* pErasures, int nCount, int j, bool bWrite) const {
    std::uint8_t column[CRsCodec::kMaxRowN];
    for (int i = 0; i < nN; ++i) {
        column[i] = ((qwRecvMask >> i) & 1u) != 0 ? ppRow[i][j] : 0;
    }
    if (Decode(column, nN, m_nM, pErasures, nCount, nullptr) < 0) {
        return false;
    }
    if (bWrite) {
        const int nK = nN - m_nM;
        for (int i = 0; i < nN; ++i) {
            if (((qwRecvMask >> i) & 1u) != 0 || i < nK) {
                ppRow[i][j] = column[i];
            }
        }
    }
    return true;
}

bool CRsCodec::RebuildColumns(std::uint8_t* const* ppRow, int nN, std::uint64_t qwRecvMask,
                              int nLen) const {
    int nErasure[CRsCodec::kMaxRowN];
    int nCount = 0;
    for (int i = 0; i < nN; ++i) {
        if (((qwRecvMask >> i) & 1u) == 0) {
            nErasure[nCount++] = i;
        }
    }
    // All or nothing: first make sure every column decodes, then decode again and write.
    for (int j = 0; j < nLen; ++j) {
        if (!DecodeColumnAt(ppRow, nN, qwRecvMask, nErasure, nCount, j, false)) {
            return false;
        }
    }
    for (int j = 0; j < nLen; ++j) {
        DecodeColumnAt(ppRow, nN, qwRecvMask, nErasure, nCount, j, true);
    }
    return true;
}

bool CRsCodec::RebuildRows(std::uint8_t* const* ppRow, int nN, int nK, std::uint64_t qwRecvMask,
                           int nLen) const {
    const int nM = nN - nK;
    if (nK < 1 || nM < 1 || nM > kMaxParity || nM != m_nM || nN > CRsCodec::kMaxRowN || nLen < 0) {
        return false;
    }
    if (nN < CRsCodec::kMaxRowN) {
        qwRecvMask &= (std::uint64_t{1} << nN) - 1;
    }
    const SGfKernel* pKernel = m_pKernel;
    if (pKernel == nullptr || m_pParityCoef == nullptr || nK > kMaxRowK) {
        // With more erasures than parity the column decoder refuses every column.
        return RebuildColumns(ppRow, nN, qwRecvMask, nLen);
    }

    // k <= 32 and m <= 32 here, so the data rows and the parity rows each fit a 32-bit mask: a
    // 32-bit build walks them with single-register operations.
    const std::uint32_t dwDataRows = nK == 32 ? ~0u : (1u << nK) - 1u;
    const std::uint32_t dwDataRecv = static_cast<std::uint32_t>(qwRecvMask) & dwDataRows;
    const std::uint32_t dwParityRecv = static_cast<std::uint32_t>(qwRecvMask >> nK);
    int nLost[CRsCodec::kMaxRowK];  // missing data rows
    int nInput[CRsCodec::kMaxRowK]; // the k rows solved from: received data rows, then parity rows
    int nExtra[CRsCodec::kMaxRowK]; // further received parity rows, checked against the result
    int nLostCount = 0, nInputCount = 0, nExtraCount = 0;
    for (std::uint32_t dw = dwDataRecv; dw != 0; dw &= dw - 1) {
        nInput[nInputCount++] = std::countr_zero(dw);
    }
    for (std::uint32_t dw = ~dwDataRecv & dwDataRows; dw != 0; dw &= dw - 1) {
        nLost[nLostCount++] = std::countr_zero(dw);
    }
    for (std::uint32_t dw = dwParityRecv; dw != 0; dw &= dw - 1) {
        const int i = nK + std::countr_zero(dw);
        if (nInputCount < nK) {
            nInput[nInputCount++] = i;
        } else {
            nExtra[nExtraCount++] = i;
        }
    }
    if (nInputCount < nK) {
        // More erasures than parity: every column is refused.
        return nLen == 0;
    }

    if (nLostCount > 0) {
        // Parity row p_t = sum over data i of G(t, i) d_i. With the chosen parity rows C and the
        // lost data rows D: B d_D = p_C - sum over received i of G(C, i) d_i, B = G(C, D).
        const int nFirstParity = nInputCount - nLostCount;
        alignas(32) std::uint8_t aug[CRsCodec::kMaxRowK][2 * CRsCodec::kMaxRowK];
        for (int a = 0; a < nLostCount; ++a) {
            const int t = nInput[nFirstParity + a] - nK;
            std::memset(aug[a], 0, CRsCodec::kMaxRowK);
            for (int c = 0; c < nLostCount; ++c) {
                aug[a][c] = static_cast<std::uint8_t>(GetParityCoef(nK, nLost[c], t));
            }
        }
        if (!Invert(aug, nLostCount, pKernel)) {
            return RebuildColumns(ppRow, nN, qwRecvMask, nLen);
        }
        const std::uint8_t(*inv)[2 * CRsCodec::kMaxRowK] = aug;
        // Row l of the solution over the k inputs: inv applied to the parity inputs, and
        // -inv G(C, i) (the same in this field) for each received data input i.
        const std::uint8_t* ppIn[CRsCodec::kMaxRowK];
        std::uint8_t* ppOut[CRsCodec::kMaxRowK];
        for (int s = 0; s < nK; ++s) {
            ppIn[s] = ppRow[nInput[s]];
        }
        for (int l = 0; l < nLostCount; ++l) {
            ppOut[l] = ppRow[nLost[l]];
        }
        // Lost rows a few at a time, so that their tables stay small on the stack; the kernel
        // takes outputs in groups of this size anyway.
        alignas(32) std::uint8_t tables[kLostGroup * CRsCodec::kMaxRowK * kGfTableSize];
        for (int l0 = 0; l0 < nLostCount; l0 += kLostGroup) {
            const int nGroup = nLostCount - l0 < kLostGroup ? nLostCount - l0 : kLostGroup;
            for (int g = 0; g < nGroup; ++g) {
                const int l = l0 + g;
                std::uint8_t* pRow = tables + static_cast<std::size_t>(g) *
                                                  static_cast<std::size_t>(nK) * kGfTableSize;
                for (int s = 0; s < nFirstParity; ++s) {
                    int nCoef = 0;
                    for (int a = 0; a < nLostCount; ++a) {
                        const int t = nInput[nFirstParity + a] - nK;
                        nCoef ^= GfMul(inv[l][nLostCount + a], GetParityCoef(nK, nInput[s], t));
                    }
                    GfMakeTable(static_cast<std::uint8_t>(nCoef), pRow + s * kGfTableSize);
                }
                for (int a = 0; a < nLostCount; ++a) {
                    GfMakeTable(inv[l][nLostCount + a], pRow + (nFirstParity + a) * kGfTableSize);
                }
            }
            m_pfnRowDot[nK](nGroup, nK, tables, nK, ppIn, ppOut + l0,
                            static_cast<std::size_t>(nLen));
        }
    }
    if (nExtraCount == 0) {
        // Exactly k rows received: the column decoder, with m erasures, finds the one codeword
        // through them, which is what was just solved.
        return true;
    }

    int nErasure[CRsCodec::kMaxRowN];
    int nErasureCount = 0;
    for (int l = 0; l < nLostCount; ++l) {
        nErasure[nErasureCount++] = nLost[l];
    }
    const std::uint32_t dwParityLost = ~dwParityRecv & (nM == 32 ? ~0u : (1u << nM) - 1u);
    for (std::uint32_t dw = dwParityLost; dw != 0; dw &= dw - 1) {
        nErasure[nErasureCount++] = nK + std::countr_zero(dw);
    }
    // Two passes when some received row disagrees: the first only makes sure that every such
    // column decodes, the second writes, so a failure changes no received row.
    bool bMismatch = false;
    for (int nPass = 0; nPass < 2; ++nPass) {
        if (nPass == 1 && !bMismatch) {
            break;
        }
        alignas(32) std::uint8_t check[kChunk];
        for (int nStart = 0; nStart < nLen; nStart += kChunk) {
            const int nSpan = nLen - nStart < kChunk ? nLen - nStart : kChunk;
            const std::uint8_t* ppData[CRsCodec::kMaxRowK];
            for (int i = 0; i < nK; ++i) {
                ppData[i] = ppRow[i] + nStart;
            }
            for (int x = 0; x < nExtraCount; ++x) {
                const int t = nExtra[x] - nK;
                std::uint8_t* pCheck = check;
                m_pfnRowDot[nK](1, nK,
                                m_pRowTables + (static_cast<std::size_t>(t) * kMaxRowK +
                                                static_cast<std::size_t>(kMaxRowK - nK)) *
                                                   kGfTableSize,
                                kMaxRowK, ppData, &pCheck, static_cast<std::size_t>(nSpan));
                const std::uint8_t* pGot = ppRow[nExtra[x]] + nStart;
                if (std::memcmp(pGot, check, static_cast<std::size_t>(nSpan)) == 0) {
                    continue;
                }
                for (int j = 0; j < nSpan; ++j) {
                    if (pGot[j] == check[j]) {
                        continue;
                    }
                    bMismatch = true;
                    // In the writing pass a column repaired for an earlier extra row agrees
                    // with every later one, so it is written once.
                    if (!DecodeColumnAt(ppRow, nN, qwRecvMask, nErasure, nErasureCount, nStart + j,
                                        nPass == 1)) {
                        return false;
                    }
                }
            }
        }
    }
    return true;
}
