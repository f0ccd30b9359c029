#include "fec/RecvParams.h"

namespace {
int CeilDiv(int a, int b) {
    return (a + b - 1) / b;
}

int Max(int a, int b) {
    return a > b ? a : b;
}

int Min(int a, int b) {
    return a < b ? a : b;
}
} // namespace

SRecvParams SRecvParams::ForShape(int nN, int nK, int nDepth) {
    SRecvParams params;
    if (nN <= nK || nK < 1) {
        return params;
    }
    const int nDepthUsed = nDepth < 1 ? 1 : nDepth;
    params.m_nN = nN;
    params.m_nK = nK;
    params.m_nDepth = nDepthUsed;
    params.m_nWaitPositions = (nN - 1) * nDepthUsed + kDisplacement * nN;
    params.m_nReach = Max(kMinReach, 2 * CeilDiv(params.m_nWaitPositions, nK) + 4);
    // A block's last parity rides with the data of the ceil(m / k)-th block after it (the depth's
    // blocks later when interleaved), late by up to the displacement.
    params.m_nLeftKept = Min(kMaxLeftBlocks, CeilDiv(nN - nK, nK) * nDepthUsed + kDisplacement + 1);
    params.m_nHeldLimit = kMaxDatagramPackets * (kJumpRun + kDisplacement * nN);
    params.m_nCandidateIdle = kDisplacement * nN;
    return params;
}
