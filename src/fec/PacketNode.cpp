#include "fec/PacketNode.h"

#include "fec/PacketBuf.h"

CPacketNode::CPacketNode(CPacketBuf* pPacket) noexcept : m_pPacket(pPacket) {}

CPacketNode::~CPacketNode() {
    delete m_pPacket;
}
