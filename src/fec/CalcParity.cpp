#include "fec/CalcParity.h"

#include "fec/PacketBuf.h"
#include "rs/RsCodec.h"

#include <cstdint>

namespace {
bool HasRoom(const CPacketBuf* pPacket, int nLen) {
    return pPacket != nullptr && !pPacket->IsInert() &&
           pPacket->m_nBufSize - wire::kFecHeader >= nLen;
}
} // namespace

bool CalcParity(const CRsCodec* pCodec, CPacketBuf* const* ppData, int nK,
                CPacketBuf* const* ppParity, int nM) {
    if (pCodec == nullptr || ppData == nullptr || ppParity == nullptr || nK < 1 || nM < 1) {
        return false;
    }
    const CPacketBuf* pFirst = ppData[0];
    if (pFirst == nullptr || pFirst->IsInert() || pFirst->GetPackNo() != 0) {
        return false;
    }
    for (int i = 1; i < nK; ++i) {
        const CPacketBuf* pData = ppData[i];
        if (pData == nullptr || pData->IsInert() || pData->GetBlockNo() != pFirst->GetBlockNo() ||
            pData->GetPackNo() != i) {
            return false;
        }
    }
    if (pCodec->GetM() != nM || nK + nM > kMaxFecPackets) {
        return false;
    }
    const int nLen = pFirst->m_nLen;
    // Only packet 0's length counts, so every other buffer must at least hold that many bytes.
    for (int i = 0; i < nK; ++i) {
        if (!HasRoom(ppData[i], nLen)) {
            return false;
        }
    }
    for (int t = 0; t < nM; ++t) {
        if (!HasRoom(ppParity[t], nLen)) {
            return false;
        }
    }

    const std::uint8_t* pDataRow[kMaxFecPackets];
    std::uint8_t* pParityRow[kMaxFecPackets];
    for (int i = 0; i < nK; ++i) {
        pDataRow[i] = ppData[i]->GetPayload();
    }
    for (int t = 0; t < nM; ++t) {
        pParityRow[t] = ppParity[t]->GetPayload();
    }
    if (nLen <= 0) {
        return true;
    }
    // Row-wise through the codec's generator matrix with the active region kernel: the same
    // bytes as Encode on every codeword column (which the reference kernel still runs).
    return pCodec->EncodeRows(pDataRow, nK, pParityRow, nM, nLen);
}
