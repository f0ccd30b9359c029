/*
 * Holds the parity packets of one block and hands them out one at a time in row order. The
 * constructor obtains all the buffers or none: after a failure m_ppPacket stays null, and
 * GetNextPacket and the destructor both test for that.
 */
#include "fec/FecParityGroup.h"

#include "fec/PacketBuf.h"
#include "platform/Alloc.h"

#include <cstring>

CFecParityGroup::CFecParityGroup(std::uint16_t wBlockNo, int nN, int nK, int nPackSize) noexcept
    : m_wBlockNo(wBlockNo), m_dwStartMs(0), m_nN(nN), m_nK(nK), m_nM(nN - nK),
      m_nPackSize(nPackSize), m_ppPacket(nullptr), m_nNextOut(0) {
    if (m_nM <= 0 || nPackSize < 0) {
        return;
    }
    CPacketBuf** ppPacket = NewZeroArray<CPacketBuf*>(static_cast<std::size_t>(m_nM));
    if (ppPacket == nullptr) {
        return;
    }
    bool bComplete = true;
    for (int t = 0; t < m_nM && bComplete; ++t) {
        ppPacket[t] = NewObject<CPacketBuf>(nPackSize);
        if (ppPacket[t] == nullptr || ppPacket[t]->IsInert()) {
            bComplete = false;
        } else {
            // Only the stream's payload length is computed; a shorter stream must not send
            // stale heap bytes in the rest. Zero is also what zero-padded data would give.
            std::memset(ppPacket[t]->GetPayload(), 0, static_cast<std::size_t>(nPackSize));
        }
    }
    if (!bComplete) {
        // The loop above stops at the first failure, so later entries are still the nulls of the
        // zeroed array, and deleting null does nothing.
        for (int t = 0; t < m_nM; ++t) {
            delete ppPacket[t];
        }
        delete[] ppPacket;
        return;
    }
    m_ppPacket = ppPacket;
}

CFecParityGroup::~CFecParityGroup() {
    if (m_ppPacket == nullptr) {
        return;
    }
    for (int t = 0; t < m_nM; ++t) {
        delete m_ppPacket[t];
    }
    delete[] m_ppPacket;
}

CPacketBuf* CFecParityGroup::GetNextPacket() {
    if (m_ppPacket == nullptr || m_nNextOut >= m_nM) {
        return nullptr;
    }
    // The group keeps ownership, so callers must not delete the packet. With m_nM = 2 the calls
    // give rows 0 and 1, then null.
    return m_ppPacket[m_nNextOut++];
}
