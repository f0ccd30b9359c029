#pragma once

#include <cstdint>

// 16-bit serial order of block numbers: a is ahead of b when (a - b) mod 65536, read as a signed
// 16-bit value, is positive. Equal numbers, and numbers up to 32768 behind, are not ahead.
inline bool IsBlockAhead(std::uint16_t a, std::uint16_t b) {
    return static_cast<std::int16_t>(static_cast<std::uint16_t>(a - b)) > 0;
}

// Remembers the last block delivered and filters packets of blocks that are already behind.
class CSeqTracker {
public:
    CSeqTracker() noexcept;
    virtual ~CSeqTracker();
    CSeqTracker(const CSeqTracker&) = delete;
    CSeqTracker& operator=(const CSeqTracker&) = delete;

    // True for a packet that is not ahead of the last delivered block, except that every 9th
    // late packet in a row is let through: a sender that restarted its numbering would otherwise
    // be shut out for good.
    bool IsLatePacket(std::uint16_t wBlockNo);

    std::uint16_t m_wLastBlockNo;
    std::uint8_t m_bFirst;
    int m_nLateCount;
};
