#include "fec/PacketPool.h"

#include "api/WireFormat.h"
#include "fec/PacketBuf.h"
#include "platform/Alloc.h"

CPacketPool::CPacketPool() noexcept : m_ppSpare(nullptr), m_nSpare(0), m_nCapacity(0) {}

CPacketPool::~CPacketPool() {
    SetCapacity(0);
}

void CPacketPool::SetCapacity(int nCapacity) {
    while (m_nSpare > 0) {
        delete m_ppSpare[--m_nSpare];
    }
    delete[] m_ppSpare;
    m_ppSpare = nullptr;
    m_nCapacity = nCapacity > 0 ? nCapacity : 0;
}

CPacketBuf* CPacketPool::Get(int nLen) {
    if (nLen < 0) {
        return nullptr;
    }
    CPacketBuf* pPacket = nullptr;
    if (nLen <= wire::kPacketSize && m_nSpare > 0) {
        pPacket = m_ppSpare[--m_nSpare];
    } else {
        // Never smaller than a wire packet, so that the buffer can serve any packet once back.
        pPacket = NewObject<CPacketBuf>(nLen > wire::kPacketSize ? nLen : wire::kPacketSize);
        if (pPacket != nullptr && pPacket->IsInert()) {
            delete pPacket;
            return nullptr;
        }
    }
    if (pPacket != nullptr) {
        // As a fresh buffer of nLen bytes would be.
        pPacket->m_nLen = nLen;
        pPacket->m_nUsedLen = nLen;
    }
    return pPacket;
}

void CPacketPool::Put(CPacketBuf* pPacket) {
    if (pPacket == nullptr) {
        return;
    }
    if (m_nSpare < m_nCapacity && pPacket->m_nBufSize == wire::kPacketSize + wire::kFecHeader) {
        // The room is obtained with the first buffer back: a window that never configures
        // (its stream's first packet refused) obtains none.
        if (m_ppSpare == nullptr) {
            m_ppSpare = NewArray<CPacketBuf*>(static_cast<std::size_t>(m_nCapacity));
        }
        if (m_ppSpare != nullptr) {
            m_ppSpare[m_nSpare++] = pPacket;
            return;
        }
    }
    delete pPacket;
}
