#pragma once

#include "fec/ListNode.h"

#include <cstdint>

class CPacketBuf;
class CRsCodec;

// One open block on the receiving side: up to n packets kept by their index (data 0..k-1,
// parity k..n-1). The block completes once all k data packets are present, either received or
// rebuilt from any k of its n packets; missing parity is never rebuilt.
//
// The receive window reads the fields directly and alone advances m_nNextOut. Before a
// successful rebuild, slot i is filled exactly when bit i of m_qwRecvMask is set; a rebuild fills
// data slots without setting their bits, so from then on m_bComplete alone vouches for them.
class CFecRecvBlock : public CListNode {
public:
    CFecRecvBlock(std::uint16_t wBlockNo, int nN, int nK, const CRsCodec* pCodec) noexcept;
    ~CFecRecvBlock() override;

    // True when the block took ownership of the packet (stored it, or discarded it because the
    // block is already complete); false when it refused it and left it to the caller.
    bool AddPacket(CPacketBuf* pPacket);
    // The sender closed this block early with nData data packets: the indices from nData on are
    // zero units (payload of nLen zero bytes) that never travel, and they count as received.
    // Not believed, and nothing changes, when nData is not 1 to k - 1, when the block holds a
    // data packet from nData on, or already knows its zero units or all its data. True when
    // the zero units were taken.
    bool TakeZeroUnits(int nData, int nLen);

    std::uint16_t m_wBlockNo;
    int m_nN;
    int m_nK;
    std::uint64_t m_qwRecvMask;
    int m_nRecvCount;
    CPacketBuf** m_ppPacket;
    std::uint8_t m_bComplete;
    int m_nPackLen;
    const CRsCodec* m_pCodec; // the window's, not owned
    int m_nNextOut;
    std::uint16_t m_wMaxIndex;
    // The indices held as zero units (their bits are in m_qwRecvMask as well).
    std::uint64_t m_qwZeroMask;
    // Receiver clock when the block's first packet arrived, for the latency bound.
    std::uint32_t m_dwArrival;

private:
    // With at least k packets held: completes the block, rebuilding what is missing if need be.
    void CheckComplete();
    // Rebuilds the missing data packets from the stored ones. Either the block ends up complete
    // with every data slot filled, or nothing at all has changed. Row-wise through the codec's
    // region kernels; the same bytes and outcome as decoding column by column.
    void Recover();
    // The column-by-column recovery, which the reference kernel selects.
    void RecoverByColumns();
    // After a successful recovery: the rebuilt packets (taken from ppRebuilt, n slots) join the
    // block, every packet gets the block's length and its header word, and, when pRows is given
    // (n rows of the payload length), its payload from its row.
    void Complete(CPacketBuf** ppRebuilt, const std::uint8_t* pRows);
};
