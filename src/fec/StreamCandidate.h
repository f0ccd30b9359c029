#pragma once

#include "fec/NodeList.h"

#include <cstdint>

class CPacketBuf;

// Packets that do not fit the stream being delivered but may be the start of the next one: a
// sender that restarted (block numbers from 0 again) or jumped far ahead. They are held, not
// delivered, until enough of them agree; then they become the stream and none of them is lost.
class CStreamCandidate : public CNodeList {
public:
    // How far around the blocks seen so far a further packet may lie to count as the same
    // stream.
    static constexpr int kSlackBlocks = 4;

    CStreamCandidate() noexcept;
    ~CStreamCandidate() override;

    bool IsEmpty() const { return m_nCount == 0; }
    // Whether a packet of this block belongs with the ones held.
    bool Fits(std::uint16_t wBlockNo) const;
    // Takes ownership of the packet in every case; false when it could not be held (destroyed).
    // bEvidence: the packet cannot be a copy of something already delivered. nShortData: the
    // short-block data count that came with it.
    // Evidence and the quiet run count datagrams (dwDatagram, the owner's count of them), not
    // packets: one datagram of many packets proves no more than one of one.
    bool Hold(CPacketBuf* pPacket, bool bEvidence, int nLimit, int nShortData = 0,
              std::uint32_t dwDatagram = 0);
    // The oldest held packet, now the caller's, and its data count; null when none is left.
    CPacketBuf* TakeFirst(int* pnShortData = nullptr);
    // Drops everything held.
    void Reset();
    // Enough agrees already that one packet that does not fit is taken for a stray.
    bool IsTakingShape() const { return m_nEvidence >= 2 || m_nQuietRun >= 8; }

    std::uint16_t m_wFirstBlockNo;
    std::uint16_t m_wLastBlockNo;
    int m_nCount;
    int m_nEvidence;
    // Packets of the delivered stream that arrived since the last one held here.
    int m_nIdle;
    // Packets held since the last packet of the delivered stream, and the owner's clock when the
    // first of them came (kept only while a latency bound is set).
    int m_nQuietRun;
    std::uint32_t m_dwQuietSince;
    // Seen first at the start of the block numbers (a restart), rather than far ahead (a jump).
    std::uint8_t m_bFromStart;
    // The datagrams that last counted for the quiet run and for the evidence.
    std::uint32_t m_dwQuietDatagram;
    std::uint32_t m_dwEvidenceDatagram;
};
