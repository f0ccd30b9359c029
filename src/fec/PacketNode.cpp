/*
 * Ties a packet's lifetime to its node: destroying the node deletes the packet.
 */
#include "fec/PacketNode.h"

#include "fec/PacketBuf.h"

CPacketNode::CPacketNode(CPacketBuf* pPacket) noexcept
    : m_pPacket(pPacket), m_bStreamStart(0), m_byShortData(0) {}

CPacketNode::~CPacketNode() {
    delete m_pPacket;
}
