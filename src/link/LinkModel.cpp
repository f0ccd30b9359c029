#include "link/LinkModel.h"

#include <cmath>
#include <cstring>

namespace {

// The packet positions of one block: D datagrams apart, k data first, then the parity. Each entry
// is the chance that the block is in a state (good, bad) at the position just taken, with d of its
// data and q of its parity packets lost so far.
struct SBlockState {
    double m_dChance[2][CLinkModel::kMaxCode + 1][CLinkModel::kMaxCode + 1];
};

// Of j packets picked from the k of a block, the chance that at least one is among its d losses.
double HitChance(int nK, int nLost, int nPicked) {
    if (nPicked <= 0) {
        return 0.0;
    }
    if (nPicked > nK - nLost) {
        return 1.0;
    }
    double dMiss = 1.0;
    for (int i = 0; i < nPicked; ++i) {
        dMiss *= static_cast<double>(nK - nLost - i) / static_cast<double>(nK - i);
    }
    return 1.0 - dMiss;
}

bool IsChance(double d) {
    return d >= 0.0 && d <= 1.0; // false for NaN too
}

} // namespace

CLinkModel::CLinkModel(double dP, double dR, double dBadLoss, double dGoodLoss) noexcept
    : m_dP(dP), m_dR(dR), m_dBadLoss(dBadLoss), m_dGoodLoss(dGoodLoss) {}

bool CLinkModel::IsValid() const {
    return IsChance(m_dP) && IsChance(m_dR) && IsChance(m_dBadLoss) && IsChance(m_dGoodLoss);
}

bool CLinkModel::Fit(const FecLinkReport& report, CLinkModel* pModel) {
    const double dReceived = static_cast<double>(report.qwDatagrams);
    if (report.qwDatagrams == 0) {
        return false;
    }
    double dRuns = static_cast<double>(
        report.qwBursts1 + report.qwBursts2 + report.qwBursts3To4 + report.qwBursts5To8 +
        report.qwBursts9To16 + report.qwBursts17To32 + report.qwBursts33To64 + report.qwBursts65Up);
    double dLost = static_cast<double>(report.qwLost);
    if (dLost > 0 && dRuns == 0) {
        dRuns = 1; // a run still open
    }
    // Runs that ended in this interval may have had their losses settled in the one before.
    if (dLost < dRuns) {
        dLost = dRuns;
    }
    const double dP = dRuns / dReceived;
    const double dR = dLost > 0 ? dRuns / dLost : 1.0;
    *pModel = CLinkModel(dP < 1.0 ? dP : 1.0, dR < 1.0 ? dR : 1.0, 1.0, 0.0);
    return true;
}

double CLinkModel::MeanLoss() const {
    const double dSum = m_dP + m_dR;
    const double dBad = dSum > 0 ? m_dP / dSum : 0.0;
    return dBad * m_dBadLoss + (1.0 - dBad) * m_dGoodLoss;
}

void CLinkModel::Transitions(int nDepth, double (*pStep)[2]) const {
    // The chain's second eigenvalue is 1 - p - r: after D steps the state has forgotten all but
    // lambda^D of where it started.
    const double dSum = m_dP + m_dR;
    const double dBad = dSum > 0 ? m_dP / dSum : 0.0;
    const double dFade = std::pow(1.0 - dSum, nDepth);
    pStep[0][1] = dBad * (1.0 - dFade);
    pStep[0][0] = 1.0 - pStep[0][1];
    pStep[1][0] = (1.0 - dBad) * (1.0 - dFade);
    pStep[1][1] = 1.0 - pStep[1][0];
}

void CLinkModel::Predict(int nK, int nMaxParity, int nDepth, double dUnitsPerFrame,
                         SFigures* pFigures) const {
    double step[2][2];
    Transitions(nDepth, step);
    const double dSum = m_dP + m_dR;
    const double dBad = dSum > 0 ? m_dP / dSum : 0.0;
    const double loss[2] = {m_dGoodLoss, m_dBadLoss};

    // A frame of s units touches the blocks of its s data packets: dealt over D blocks at a time,
    // that is min(s, D) blocks and one more for every k it runs on, about s / T packets in each.
    const double dUnits = dUnitsPerFrame > 1.0 ? dUnitsPerFrame : 1.0;
    const double dTouched =
        (dUnits < nDepth ? dUnits : static_cast<double>(nDepth)) + (dUnits - 1.0) / nK;
    const double dPerBlock = dUnits / dTouched;
    const int nPickedLow = static_cast<int>(dPerBlock);
    const double dPickedHigh = dPerBlock - nPickedLow;

    SBlockState states[2];
    SBlockState* pCur = &states[0];
    SBlockState* pNext = &states[1];
    std::memset(states, 0, sizeof states);
    pCur->m_dChance[0][0][0] = (1.0 - dBad) * (1.0 - loss[0]);
    pCur->m_dChance[0][1][0] = (1.0 - dBad) * loss[0];
    pCur->m_dChance[1][0][0] = dBad * (1.0 - loss[1]);
    pCur->m_dChance[1][1][0] = dBad * loss[1];
    const int nPositions = nK + nMaxParity;
    for (int nPos = 1; nPos < nPositions; ++nPos) {
        // Before this position at most nMaxD data and nMaxQ parity packets can be lost.
        const bool bData = nPos < nK;
        const int nMaxD = bData ? nPos : nK;
        const int nMaxQ = bData ? 0 : nPos - nK;
        for (int t = 0; t < 2; ++t) {
            for (int d = 0; d <= nMaxD + 1 && d <= kMaxCode; ++d) {
                for (int q = 0; q <= nMaxQ + 1 && q <= kMaxCode; ++q) {
                    pNext->m_dChance[t][d][q] = 0.0;
                }
            }
        }
        const SBlockState& cur = *pCur;
        SBlockState& next = *pNext;
        for (int s = 0; s < 2; ++s) {
            for (int d = 0; d <= nMaxD; ++d) {
                for (int q = 0; q <= nMaxQ; ++q) {
                    const double dHere = cur.m_dChance[s][d][q];
                    if (dHere == 0.0) {
                        continue;
                    }
                    for (int t = 0; t < 2; ++t) {
                        const double dGo = dHere * step[s][t];
                        next.m_dChance[t][d][q] += dGo * (1.0 - loss[t]);
                        next.m_dChance[t][bData ? d + 1 : d][bData ? q : q + 1] += dGo * loss[t];
                    }
                }
            }
        }
        pNext = pCur;
        pCur = &next;
        if (nPos < nK) {
            continue;
        }
        // The code k:m ends here, with m = nPos - nK + 1 parity packets.
        const int nM = nPos - nK + 1;
        double dFail = 0, dLostData = 0, dFrameHit = 0;
        for (int s = 0; s < 2; ++s) {
            for (int d = 0; d <= nK; ++d) {
                for (int q = 0; q <= nM; ++q) {
                    const double dHere = pCur->m_dChance[s][d][q];
                    if (d + q <= nM || dHere == 0.0) {
                        continue;
                    }
                    dFail += dHere;
                    dLostData += dHere * d;
                    dFrameHit += dHere * ((1.0 - dPickedHigh) * HitChance(nK, d, nPickedLow) +
                                          dPickedHigh * HitChance(nK, d, nPickedLow + 1));
                }
            }
        }
        const double dFrame = dTouched * dFrameHit;
        pFigures[nM - 1] = {dFail, dLostData / nK, dFrame < 1.0 ? dFrame : 1.0};
    }
}
