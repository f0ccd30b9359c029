#include "link/CodeChooser.h"

#include "platform/SizedCopy.h"

namespace {

constexpr double kDefaultTarget = 0.01;
constexpr double kDefaultMaxOverhead = 1.0;

struct SCandidate {
    int m_nK;
    int m_nM;
    int m_nDepth;
    double m_dOverhead;
    CLinkModel::SFigures m_Figures;
};

double Overhead(const FecCodeLimits& limits, int nK, int nM) {
    return (1.0 + limits.dBaseOverhead) * (1.0 + static_cast<double>(nM) / nK) - 1.0;
}

// Calls visit(candidate) for every code the limits admit. bCheapest: instead, only the cheapest
// code that the latency bound admits, for limits that admit no code's overhead.
template <class TVisit>
void ForEachCandidate(const CLinkModel& model, const FecCodeLimits& limits, bool bCheapest,
                      const TVisit& visit) {
    // The latency bound holds what the first packet of a block waits for: the nDepth * k data
    // packets that fill together, then the next blocks' first nDepth * m data packets, which
    // carry their parity. 1:1 at depth 1 is always a candidate, however tight the bound.
    const double dFillable = limits.dwLatencyMs > 0 && limits.dPacketsPerSecond > 0
                                 ? limits.dPacketsPerSecond * limits.dwLatencyMs / 1000.0
                                 : 1e300;
    auto fits = [dFillable](int nK, int nM, int nDepth) {
        return (nK == 1 && nM == 1 && nDepth == 1) || (nK + nM) * nDepth <= dFillable;
    };
    CLinkModel::SFigures figures[CLinkModel::kMaxCode];
    for (int nDepth = 1; nDepth <= (bCheapest ? 1 : limits.nMaxDepth); ++nDepth) {
        for (int nK = bCheapest ? limits.nMaxDataNum : 1; nK >= 1 && nK <= limits.nMaxDataNum;
             nK += bCheapest ? -1 : 1) {
            if (!fits(nK, 1, nDepth)) {
                continue;
            }
            int nMaxParity = 0;
            while (nMaxParity < nK && fits(nK, nMaxParity + 1, nDepth) &&
                   Overhead(limits, nK, nMaxParity + 1) <= limits.dMaxOverhead) {
                ++nMaxParity;
            }
            if (bCheapest) {
                nMaxParity = 1;
            }
            if (nMaxParity == 0) {
                continue;
            }
            model.Predict(nK, nMaxParity, nDepth, limits.dUnitsPerFrame, figures);
            for (int nM = 1; nM <= nMaxParity; ++nM) {
                visit(SCandidate{nK, nM, nDepth, Overhead(limits, nK, nM), figures[nM - 1]});
            }
            if (bCheapest) {
                return;
            }
        }
    }
}

} // namespace

bool CCodeChooser::Settle(const FecCodeLimits& given, const FecLinkReport& report,
                          FecCodeLimits* pLimits) {
    FecCodeLimits limits{};
    limits.dwSize = sizeof limits;
    limits.dTarget = kDefaultTarget;
    limits.dMaxOverhead = kDefaultMaxOverhead;
    limits.dUnitsPerFrame = 1.0;
    ReadWithin(&limits, given, 8, 8);
    if (!(limits.dTarget >= 0.0 && limits.dTarget <= 1.0) || !(limits.dMaxOverhead >= 0.0) ||
        !(limits.dBaseOverhead >= 0.0) || !(limits.dUnitsPerFrame > 0.0) ||
        !(limits.dPacketsPerSecond >= 0.0) || limits.nMaxDataNum < 0 ||
        limits.nMaxDataNum > CLinkModel::kMaxCode || limits.nMaxDepth < 0 ||
        limits.nMaxDepth > CLinkModel::kMaxDepth) {
        return false;
    }
    if (limits.nMaxDataNum == 0) {
        limits.nMaxDataNum = CLinkModel::kMaxCode;
    }
    if (limits.nMaxDepth == 0) {
        limits.nMaxDepth = 1;
    }
    if (limits.dPacketsPerSecond == 0.0 && report.dwIntervalMs > 0) {
        limits.dPacketsPerSecond =
            static_cast<double>(report.qwDatagrams + report.qwLost) * 1000.0 / report.dwIntervalMs;
    }
    *pLimits = limits;
    return true;
}

void CCodeChooser::Choose(const CLinkModel& model, const FecCodeLimits& limits,
                          FecCodeChoice* pChoice) {
    // First the least overhead among the codes that meet the target, or failing that the least
    // loss among all; then the pick among those within the tie of it.
    bool bAny = false, bMeets = false;
    double dCheapest = 0, dLeastLoss = 0;
    ForEachCandidate(model, limits, false, [&](const SCandidate& c) {
        if (c.m_Figures.dFrameLoss <= limits.dTarget) {
            dCheapest = bMeets && dCheapest < c.m_dOverhead ? dCheapest : c.m_dOverhead;
            bMeets = true;
        }
        dLeastLoss =
            bAny && dLeastLoss < c.m_Figures.dFrameLoss ? dLeastLoss : c.m_Figures.dFrameLoss;
        bAny = true;
    });
    SCandidate best{};
    bool bBest = false;
    // Within the tie overheads count as equal; without a code that meets the target the cheaper
    // one goes first after the loss.
    auto better = [bMeets](const SCandidate& a, const SCandidate& b) {
        if (a.m_Figures.dFrameLoss != b.m_Figures.dFrameLoss) {
            return a.m_Figures.dFrameLoss < b.m_Figures.dFrameLoss;
        }
        if (!bMeets && a.m_dOverhead != b.m_dOverhead) {
            return a.m_dOverhead < b.m_dOverhead;
        }
        if (a.m_nK * a.m_nDepth != b.m_nK * b.m_nDepth) {
            return a.m_nK * a.m_nDepth < b.m_nK * b.m_nDepth;
        }
        if (a.m_nDepth != b.m_nDepth) {
            return a.m_nDepth < b.m_nDepth;
        }
        return a.m_dOverhead < b.m_dOverhead;
    };
    ForEachCandidate(model, limits, !bAny, [&](const SCandidate& c) {
        const bool bIn = !bAny    ? true
                         : bMeets ? c.m_Figures.dFrameLoss <= limits.dTarget &&
                                        c.m_dOverhead <= dCheapest + kOverheadTie
                                  : c.m_Figures.dFrameLoss <= dLeastLoss;
        if (bIn && (!bBest || better(c, best))) {
            best = c;
            bBest = true;
        }
    });
    FecCodeChoice choice{};
    choice.dwSize = sizeof choice;
    // Without a candidate in the overhead limit, the cheapest code may still meet the target.
    choice.nMeetsTarget = best.m_Figures.dFrameLoss <= limits.dTarget ? 1 : 0;
    choice.nDataNum = best.m_nK;
    choice.nParityNum = best.m_nM;
    choice.nDepth = best.m_nDepth;
    choice.dP = model.m_dP;
    choice.dR = model.m_dR;
    choice.dFrameLoss = best.m_Figures.dFrameLoss;
    choice.dPacketLoss = best.m_Figures.dPacketLoss;
    choice.dOverhead = best.m_dOverhead;
    CopyWithin(pChoice, choice, pChoice->dwSize, 8, 8);
}
