#include "fec/FecRecvBlock.h"

#include "api/WireFormat.h"
#include "fec/PacketBuf.h"
#include "fec/PacketPool.h"
#include "platform/Alloc.h"
#include "rs/RsCodec.h"

#include <bit>
#include <cstring>

CFecRecvBlock::CFecRecvBlock(std::uint16_t wBlockNo, int nN, int nK, const CRsCodec* pCodec,
                             CPacketPool* pPool) noexcept
    : m_wBlockNo(wBlockNo), m_nN(nN), m_nK(nK), m_qwRecvMask(0), m_nRecvCount(0),
      m_ppPacket(nullptr), m_bComplete(0), m_nPackLen(0), m_pCodec(pCodec), m_nNextOut(0),
      m_wMaxIndex(0), m_qwZeroMask(0), m_qwClaimParity(0), m_nClaimData(0), m_nRefutedData(0),
      m_bClaimTrusted(0), m_dwArrival(0), m_pPool(pPool) {
    // The mask has 64 bits; a shape beyond that gets no slots and so refuses every packet.
    if (nN > 0 && nN <= kMaxFecPackets) {
        m_ppPacket = NewZeroArray<CPacketBuf*>(static_cast<std::size_t>(nN));
    }
}

CFecRecvBlock::~CFecRecvBlock() {
    if (m_ppPacket != nullptr) {
        for (int i = 0; i < m_nN; ++i) {
            Release(m_ppPacket[i]);
        }
        delete[] m_ppPacket;
    }
}

void CFecRecvBlock::Reset(std::uint16_t wBlockNo) {
    if (m_ppPacket != nullptr) {
        for (int i = 0; i < m_nN; ++i) {
            Release(m_ppPacket[i]);
            m_ppPacket[i] = nullptr;
        }
    }
    m_wBlockNo = wBlockNo;
    m_qwRecvMask = 0;
    m_nRecvCount = 0;
    m_bComplete = 0;
    m_nPackLen = 0;
    m_nNextOut = 0;
    m_wMaxIndex = 0;
    m_qwZeroMask = 0;
    m_qwClaimParity = 0;
    m_nClaimData = 0;
    m_nRefutedData = 0;
    m_bClaimTrusted = 0;
    m_dwArrival = 0;
}

CPacketBuf* CFecRecvBlock::NewPacket(int nLen) {
    if (m_pPool != nullptr) {
        return m_pPool->Get(nLen);
    }
    CPacketBuf* pPacket = NewObject<CPacketBuf>(nLen);
    if (pPacket != nullptr && pPacket->IsInert()) {
        delete pPacket;
        return nullptr;
    }
    return pPacket;
}

void CFecRecvBlock::Release(CPacketBuf* pPacket) {
    if (m_pPool != nullptr) {
        m_pPool->Put(pPacket);
    } else {
        delete pPacket;
    }
}

bool CFecRecvBlock::AddPacket(CPacketBuf* pPacket, int nShortData, bool bTrusted) {
    if (pPacket == nullptr || pPacket->m_pBuf == nullptr) {
        return false;
    }
    const std::uint32_t dwWord = pPacket->GetHeaderWord();
    const int nHeaderK = CPacketBuf::KOf(dwWord);
    const int nHeaderN = nHeaderK + CPacketBuf::MOf(dwWord);
    if (nHeaderN != m_nN || nHeaderK != m_nK) {
        return false;
    }
    // Without a codec or slots (allocation failed) the block can hold nothing.
    if (m_pCodec == nullptr || m_ppPacket == nullptr) {
        return false;
    }
    // Checked before completion on purpose: a block holding all n packets refuses, while one
    // completed with fewer swallows late arrivals.
    if (m_nRecvCount >= m_nN) {
        return false;
    }
    if (CPacketBuf::BlockNoOf(dwWord) != m_wBlockNo) {
        return false;
    }
    const int nIndex = CPacketBuf::PackNoOf(dwWord);
    if (nIndex >= m_nN) {
        return false;
    }
    if (m_bComplete) {
        Release(pPacket);
        return true;
    }
    // Parity with a count this block's data have refuted is the other block's, like the one
    // that brought the count.
    if (nIndex >= m_nK && nShortData != 0 && nShortData == m_nRefutedData) {
        return false;
    }
    const std::uint64_t qwBit = std::uint64_t{1} << nIndex;
    if (m_qwZeroMask & qwBit) {
        // Data under a zero unit: the block was not closed there.
        WithdrawClaim();
    }
    if (m_qwRecvMask & qwBit) {
        return false;
    }
    if (m_nRecvCount == 0) {
        m_nPackLen = pPacket->m_nLen;
        if (m_nPackLen == 0) {
            return false;
        }
    } else if (pPacket->m_nLen != m_nPackLen) {
        return false;
    }
    m_qwRecvMask |= qwBit;
    m_ppPacket[nIndex] = pPacket;
    ++m_nRecvCount;
    if (static_cast<std::uint16_t>(nIndex) > m_wMaxIndex) {
        m_wMaxIndex = static_cast<std::uint16_t>(nIndex);
    }
    if (nIndex >= m_nK) {
        if (nShortData > 0) {
            if (bTrusted) {
                m_bClaimTrusted = 1;
            }
            NoteClaim(nShortData, nIndex);
        }
    } else {
        if (nShortData > 0 && bTrusted) {
            NoteDataClaim(nShortData, nIndex);
        }
        if (m_nClaimData != 0) {
            PlaceClaim();
        }
    }
    if (m_nRecvCount >= m_nK) {
        CheckComplete();
    }
    return true;
}

void CFecRecvBlock::CheckComplete() {
    if (m_nRecvCount < m_nK) {
        return;
    }
    const std::uint64_t qwData = DataMask();
    if ((m_qwRecvMask & qwData) == qwData) {
        if (m_qwZeroMask != 0 && !m_bClaimTrusted && !ClaimHolds()) {
            WithdrawClaim();
            CheckComplete();
            return;
        }
        // Checked once: the block is complete from here on.
        m_bComplete = 1;
        return;
    }
    // Zero units not yet checked rebuild nothing from exactly k packets: with one to spare, a
    // parity packet of another stream shows as a block that does not decode, not as bytes.
    // Nor does parity whose count is still unsettled: it may be another block's.
    if ((m_qwZeroMask != 0 || m_nClaimData != 0) && m_nRecvCount == m_nK && !m_bClaimTrusted) {
        return;
    }
    Recover();
}

bool CFecRecvBlock::TakeZeroUnits(int nData, int nParityIndex, bool bTrusted) {
    if (bTrusted && !m_bComplete) {
        m_bClaimTrusted = 1;
    }
    NoteClaim(nData, nParityIndex);
    CheckComplete();
    return m_qwZeroMask != 0;
}

void CFecRecvBlock::NoteClaim(int nData, int nParityIndex) {
    if (nData < 1 || nData >= m_nK || m_bComplete || m_nRefutedData != 0 || m_ppPacket == nullptr ||
        m_pCodec == nullptr || nParityIndex < m_nK || nParityIndex >= m_nN ||
        ((m_qwRecvMask >> nParityIndex) & 1) == 0) {
        return;
    }
    if (m_nClaimData == 0) {
        m_nClaimData = nData;
    }
    // Every parity packet that says the same is checked with the claim, and goes with it.
    if (nData == m_nClaimData) {
        m_qwClaimParity |= std::uint64_t{1} << nParityIndex;
    }
    PlaceClaim();
}

void CFecRecvBlock::NoteDataClaim(int nData, int nDataIndex) {
    // A claim already noted, or one the block's data refuted, stays as it is; PlaceClaim still
    // checks this one against data beyond it.
    if (nData != nDataIndex + 1 || nData >= m_nK || m_bComplete || m_nClaimData != 0 ||
        m_nRefutedData != 0) {
        return;
    }
    m_nClaimData = nData;
    m_bClaimTrusted = 1;
}

void CFecRecvBlock::PlaceClaim(bool bWithoutData) {
    if (m_nClaimData == 0 || m_qwZeroMask != 0) {
        return;
    }
    const std::uint64_t qwData = DataMask();
    const std::uint64_t qwZero = qwData & ~LowBits(m_nClaimData);
    if ((m_qwRecvMask & qwZero) != 0) {
        // Data where the sender would have sent none: not the block the parity was made for.
        WithdrawClaim();
        return;
    }
    // Parity alone cannot say which stream it is of: until a data packet of the block is in,
    // the claim waits, or it could make a whole block out of nothing.
    // A count that nobody vouches for may be anyone's: a parity packet the sender of the stream
    // never sent, computed from a data packet seen on the way, would otherwise complete the block
    // with zero units and discard the block's own data packets that follow. So it acts only when
    // the block is about to be given up (SettleClaim), when nothing of the block's own can come
    // any more.
    if (!bWithoutData && !m_bClaimTrusted) {
        return;
    }
    const int nPackLen = m_nPackLen;
    // All obtained before any is stored, so that running short of memory changes nothing.
    CPacketBuf* pZero[kMaxFecPackets] = {};
    for (int i = m_nClaimData; i < m_nK; ++i) {
        pZero[i] = NewPacket(nPackLen);
        if (pZero[i] == nullptr) {
            for (CPacketBuf* pPacket : pZero) {
                Release(pPacket);
            }
            return;
        }
    }
    for (int i = m_nClaimData; i < m_nK; ++i) {
        std::memset(pZero[i]->GetPayload(), 0, static_cast<std::size_t>(nPackLen));
        pZero[i]->m_nLen = nPackLen;
        pZero[i]->SetFecHeader(m_nN, m_nK, m_wBlockNo, static_cast<std::uint16_t>(i));
        m_ppPacket[i] = pZero[i];
    }
    m_qwRecvMask |= qwZero;
    m_qwZeroMask = qwZero;
    m_nRecvCount += m_nK - m_nClaimData;
}

bool CFecRecvBlock::SettleClaim() {
    if (m_bComplete || m_nClaimData == 0) {
        return m_bComplete != 0;
    }
    PlaceClaim(true);
    if (m_qwZeroMask != 0) {
        const std::uint64_t qwData = DataMask();
        if ((m_qwRecvMask & qwData) == qwData) {
            // Every data packet the block had is in; the zero units yield nothing.
            m_bComplete = 1;
        } else if (m_nRecvCount >= m_nK) {
            // Exactly k packets suffice now: the block's own data that could refute the claim
            // have had their time.
            Recover();
        }
    }
    return m_bComplete != 0;
}

bool CFecRecvBlock::ClaimHolds() const {
    // Once per block, when its data are all in: the parity those data give, by the codec's
    // region kernels, against the claiming packets.
    const int nM = m_nN - m_nK;
    std::uint8_t parity[kMaxFecParity][wire::kPacketSize];
    const std::uint8_t* ppData[kMaxFecData] = {};
    std::uint8_t* ppParity[kMaxFecParity] = {};
    if (m_nPackLen > wire::kPacketSize || nM > kMaxFecParity || m_nK > kMaxFecData) {
        return false;
    }
    for (int i = 0; i < m_nK; ++i) {
        ppData[i] = m_ppPacket[i]->GetPayload();
    }
    for (int t = 0; t < nM; ++t) {
        ppParity[t] = parity[t];
    }
    if (!m_pCodec->EncodeRows(ppData, m_nK, ppParity, nM, m_nPackLen)) {
        return false;
    }
    for (int t = 0; t < nM; ++t) {
        if (((m_qwClaimParity >> (m_nK + t)) & 1) &&
            std::memcmp(parity[t], m_ppPacket[m_nK + t]->GetPayload(),
                        static_cast<std::size_t>(m_nPackLen)) != 0) {
            return false;
        }
    }
    return true;
}

void CFecRecvBlock::WithdrawClaim() {
    const std::uint64_t qwOut = m_qwZeroMask | (m_qwClaimParity & m_qwRecvMask);
    for (int i = 0; i < m_nN; ++i) {
        if ((qwOut >> i) & 1) {
            Release(m_ppPacket[i]);
            m_ppPacket[i] = nullptr;
        }
    }
    m_qwRecvMask &= ~qwOut;
    m_nRecvCount -= std::popcount(qwOut);
    m_qwZeroMask = 0;
    m_qwClaimParity = 0;
    m_nRefutedData = m_nClaimData;
    m_nClaimData = 0;
}

void CFecRecvBlock::Recover() {
    const int nN = m_nN;
    const int nK = m_nK;
    const int nLen = m_nPackLen;
    if (nLen <= 0 || nN - nK < 1) {
        return;
    }
    // The rebuilt packets are the only buffers obtained: they become the block's. The codec works
    // on the payloads in place and, on failure, has changed no received byte.
    CPacketBuf* pRebuilt[kMaxFecPackets] = {};
    std::uint8_t* ppRow[kMaxFecPackets] = {};
    bool bOk = true;
    for (int i = 0; i < nN; ++i) {
        if (m_qwRecvMask & (std::uint64_t{1} << i)) {
            ppRow[i] = m_ppPacket[i]->GetPayload();
        } else if (i < nK) {
            CPacketBuf* pPacket = NewPacket(nLen);
            if (pPacket == nullptr) {
                bOk = false;
                break;
            }
            pRebuilt[i] = pPacket;
            ppRow[i] = pPacket->GetPayload();
        }
    }
    if (bOk) {
        bOk = m_pCodec->RebuildRows(ppRow, nN, nK, m_qwRecvMask, nLen);
    }
    if (bOk) {
        Complete(pRebuilt);
    }
    for (CPacketBuf* pPacket : pRebuilt) {
        Release(pPacket);
    }
}

void CFecRecvBlock::Complete(CPacketBuf** ppRebuilt) {
    m_bComplete = 1;
    for (int i = 0; i < m_nN; ++i) {
        if (ppRebuilt[i] != nullptr) {
            m_ppPacket[i] = ppRebuilt[i];
            ppRebuilt[i] = nullptr;
        }
        CPacketBuf* pPacket = m_ppPacket[i];
        if (pPacket == nullptr) {
            continue;
        }
        pPacket->m_nLen = m_nPackLen;
        pPacket->SetFecHeader(m_nN, m_nK, m_wBlockNo, static_cast<std::uint16_t>(i));
    }
}
