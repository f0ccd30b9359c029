#pragma once

#include "fec/ListNode.h"

#include <cstdint>

class CPacketBuf;

// The m parity packets of one finished block, queued until each has been handed out once.
// Parity buffer t holds parity row t (the packet with index k + t); only payloads are written.
class CFecParityGroup : public CListNode {
public:
    CFecParityGroup(std::uint16_t wBlockNo, int nN, int nK, int nPackSize) noexcept;
    ~CFecParityGroup() override;

    // Next parity buffer to go out, or null once all m are out (or when there are none). The
    // group keeps ownership.
    CPacketBuf* GetNextPacket();

    // False when the parity buffers could not all be obtained; such a group must not be queued.
    bool IsComplete() const { return m_ppPacket != nullptr; }

    std::uint16_t m_wBlockNo;
    // When the oldest data of the block was taken, in its owner's clock: the block is held
    // unprotected from then until its last parity packet is handed out.
    std::uint32_t m_dwStartMs;
    int m_nN;
    int m_nK;
    int m_nM;
    int m_nPackSize;
    CPacketBuf** m_ppPacket;
    int m_nNextOut;
};
