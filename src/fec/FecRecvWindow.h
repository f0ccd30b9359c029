#pragma once

#include "fec/NodeList.h"

#include <cstdint>

class CPacketBuf;
class CPacketQueue;
class CRsCodec;
class CSeqTracker;

// The open receive blocks, oldest first in 16-bit serial order of their numbers, and what
// delivers their data packets in order into the output queue.
class CFecRecvWindow : public CNodeList {
public:
    explicit CFecRecvWindow(int nQueueLimit) noexcept;
    ~CFecRecvWindow() override;

    // Stores a valid block shape; false, storing nothing, for any other.
    bool SetParam(int nN, int nK);
    bool IsLatePacket(std::uint16_t wBlockNo);
    // Takes ownership of the packet in every case. True when it was stored or silently
    // discarded (late, or for a complete block); false when refused (it is destroyed).
    bool AddPacket(CPacketBuf* pPacket);
    // Whether the oldest block may skip its missing data packets.
    bool NeedFlush();
    // One delivery step on the oldest block: the number of packets queued, -1 with no block.
    int OutputPackets();
    // False when part of the window could not be obtained; such a window refuses everything.
    bool IsUsable() const;

    int m_nN;
    int m_nK;
    CSeqTracker* m_pSeqTracker;
    const CRsCodec* m_pCodec; // the shared codec for m, not owned
    CPacketQueue* m_pOutQueue;
    // Packets in a row whose block lay too far ahead to be let in.
    int m_nFarCount;
};
