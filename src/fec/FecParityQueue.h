#pragma once

#include "fec/NodeList.h"

#include <cstdint>

class CPacketBuf;

// Parity groups still being sent, oldest block first. Each GetParityPackets call hands out the
// next parity packet of every queued group, into output buffers reused from call to call.
class CFecParityQueue : public CNodeList {
public:
    CFecParityQueue(int nN, int nK, int nPackSize) noexcept;
    ~CFecParityQueue() override;

    // Appends a group for the block, whose oldest data was taken at dwStartMs, and returns its m
    // parity buffers, or null (nothing appended) when its memory cannot be obtained.
    CPacketBuf** AddGroup(std::uint16_t wBlockNo, std::uint32_t dwStartMs = 0);

    // The start time of the oldest block with parity packets not yet handed out; false when
    // every queued packet has been handed out.
    bool GetOldestStart(std::uint32_t* pdwStartMs) const;

    // Drops the groups that are fully sent, then takes one packet from each remaining group into
    // the output buffers. Null with *pnCount 0 when more groups are queued than one call may
    // hand out.
    CPacketBuf** GetParityPackets(int* pnCount);

    // Drops the groups that are fully sent, then takes the next packet of the oldest remaining
    // group into output buffer 0 and returns it, whatever the schedule; null when no group has a
    // packet left. Repeated, it empties the queue oldest block first, row by row.
    CPacketBuf* DrainPacket();

    // False when the list or the output buffers could not all be obtained.
    bool IsComplete() const { return m_pHead != nullptr && m_ppOutPacket != nullptr; }

    int m_nN;
    int m_nK;
    int m_nM;
    int m_nPackSize;
    CPacketBuf** m_ppOutPacket;
    int m_nOutCount;
    int m_nMaxOut;

private:
    void PurgeFinished();
};
