#pragma once

#include "fec/NodeList.h"

#include <cstdint>

class CPacketBuf;
class CPacketNode;

// Data packets ready for the caller, oldest first. A full queue drops its oldest packet rather
// than refuse a new one: the newest data is what a live stream wants.
class CPacketQueue : public CNodeList {
public:
    explicit CPacketQueue(int nLimit) noexcept;
    ~CPacketQueue() override;

    // Queues a private copy of the packet, with the short-block data count of its datagram (see
    // CPacketNode). False only when that copy cannot be obtained.
    bool PushPacket(const CPacketBuf* pPacket, int nShortData = 0);
    // Copies the oldest packet into pDest and drops it; returns how many were queued before the
    // call, or 0 when the queue is empty or pDest is too small (the packet then stays). Its
    // data count goes to m_byPoppedShortData.
    int PopPacket(CPacketBuf* pDest);

    int m_nMaxCount;
    // Packets queued now.
    int m_nCount;
    // Packets pushed out, oldest first, to make room.
    std::uint64_t m_qwPushedOut;
    // Set by the owner when the next packet queued starts another stream; the mark travels with
    // that packet (to the next one, should it be pushed out) and PopPacket reports it in
    // m_bPoppedStreamStart.
    std::uint8_t m_bMarkNext;
    std::uint8_t m_bPoppedStreamStart;
    std::uint8_t m_byPoppedShortData;
    // Set by the owner when nothing may be pushed out any more: the queue holds the last packets
    // of a stream that has ended, which the caller drains.
    std::uint8_t m_bKeepAll;

private:
    // The nodes of the packets taken out, kept with their buffers for the next ones queued
    // (chained through m_pNext, at most m_nMaxCount of them), so that a drained queue allocates
    // nothing per packet, however many packets a rebuilt block releases at once.
    CListNode* m_pSpare;
    int m_nSpare;
};
