#pragma once

#include <wyvelle/wyvelle.h>

#include <cstdint>

// A Gilbert-Elliott loss model of a datagram link, and what a code of k data and m parity
// packets per block, spread over a depth of D blocks, leaves lost on it (FecPredictLoss in the
// public header says what each figure means).
class CLinkModel {
public:
    static constexpr int kMaxCode = 32;
    static constexpr int kMaxDepth = 8;

    CLinkModel(double dP, double dR, double dBadLoss, double dGoodLoss) noexcept;

    // False when a chance lies outside 0 to 1 (or is not a number).
    bool IsValid() const;
    // The maximum-likelihood Gilbert channel of a report (see FecFitLinkModel); false, leaving
    // *pModel, for a report without a datagram.
    static bool Fit(const FecLinkReport& report, CLinkModel* pModel);
    double MeanLoss() const;

    struct SFigures {
        double dBlockFailure;
        double dPacketLoss;
        double dFrameLoss;
    };
    // The figures of the codes k:1 to k:nMaxParity at depth nDepth, into pFigures[m - 1]: one
    // pass, since the code k:m sees exactly the first k + m packet positions that k:(m + 1) sees.
    // nMaxParity is at most kMaxCode.
    void Predict(int nK, int nMaxParity, int nDepth, double dUnitsPerFrame,
                 SFigures* pFigures) const;

    double m_dP;
    double m_dR;
    double m_dBadLoss;
    double m_dGoodLoss;

private:
    // Chances of the state a datagram D places later is in, given this one's: [from][to], 0 good.
    void Transitions(int nDepth, double (*pStep)[2]) const;
};
