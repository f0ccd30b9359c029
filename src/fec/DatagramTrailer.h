#pragma once

#include "fec/SipHash.h"

#include <cstddef>
#include <cstdint>

// The trailer one end of a stream adds to every datagram and the other end checks: none, the
// CRC-32C of the datagram (integrity against damage on the way), or, once a key is set, its
// SipHash-2-4 under that key (nobody without the key gets a datagram past the check). A key,
// when set, always wins over the checksum. Sizes are those of the wire (kCrcTrailer,
// kMacTrailer). Nothing here allocates.
class CDatagramTrailer {
public:
    enum ECheck {
        CHECK_OK = 0,
        CHECK_MISSING = 1, // too short to hold a trailer after whole packets, or not so shaped
        CHECK_BAD = 2      // the trailer is not that of the bytes before it
    };

    CDatagramTrailer() noexcept;

    void SetChecksum(bool bOn) { m_bChecksum = bOn; }
    bool GetChecksum() const { return m_bChecksum; }
    // A datagram with the stream header always ends in a trailer: the checksum when there is no
    // key, whatever SetChecksum said.
    void SetHeaderTag(bool bOn) { m_bHeaderTag = bOn; }
    // pKey: CSipHash::kKeySize bytes, or null to remove every key. With bKeepPrevious the key
    // it replaces still passes the check until a datagram under the new one has, so that a
    // receiver given the next key first loses nothing when the sender switches.
    void SetKey(const std::uint8_t* pKey, bool bKeepPrevious);
    bool HasKey() const { return m_bKey; }

    // Bytes of the trailer added to each datagram now: 0, kCrcTrailer or kMacTrailer.
    int Size() const;
    // Writes Size() bytes at pDatagram + nLen, the trailer of the nLen bytes before.
    void Append(std::uint8_t* pDatagram, int nLen) const;
    // Checks a received datagram whose whole packets (each nSlice bytes) follow a header of
    // nHeader bytes, and then dwBetween bytes (a stream header) that the trailer covers too; with
    // a trailer in use, only a datagram of nHeader + n * nSlice + dwBetween + Size() bytes, n at
    // least 1, can pass. Size() == 0 passes everything.
    ECheck Check(const std::uint8_t* pDatagram, std::uint32_t dwLen, std::uint32_t dwHeader,
                 std::uint32_t dwSlice, std::uint32_t dwBetween = 0);

private:
    bool m_bChecksum;
    bool m_bHeaderTag;
    bool m_bKey;
    bool m_bPrevious;
    CSipHash m_Key;
    CSipHash m_PreviousKey;
};
