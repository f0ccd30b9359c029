#pragma once

#include "fec/ListNode.h"

class CPacketBuf;

// One queued data packet; the node owns its private copy.
class CPacketNode : public CListNode {
public:
    explicit CPacketNode(CPacketBuf* pPacket) noexcept;
    ~CPacketNode() override;

    CPacketBuf* m_pPacket;
    // The first packet of a stream that took over from another: what follows it does not
    // continue anything before it.
    std::uint8_t m_bStreamStart;
    // For a parity packet held before it is filed: the data count its datagram gave its
    // block (0 for none), which the packet alone does not carry.
    std::uint8_t m_byShortData;
};
