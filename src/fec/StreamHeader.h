#pragma once

#include <cstdint>

// The stream header's fields (see wire::kStreamHeader for the layout): who sent a datagram and
// where it stands in that sender's stream. A fresh identity is drawn for every stream an encoder
// starts; the sequence number counts the stream's datagrams from 0.
class CStreamHeader {
public:
    CStreamHeader() noexcept;

    // Writes the wire::kStreamHeader bytes at p.
    void Write(std::uint8_t* p) const;
    // Reads the fields at p; false, leaving them, for a version this reader does not know or a
    // flag outside byKnownFlags.
    bool Read(const std::uint8_t* p, std::uint8_t byKnownFlags = 0);

    std::uint32_t m_dwStreamId;
    std::uint64_t m_qwSeq; // 48 bits
    std::uint16_t m_wSendTime;
    std::uint16_t m_wBoundMs;
    std::uint8_t m_byFlags;
};
