#pragma once

#include <cstdint>

// Number of bits needed to write v in base 2 (0 for 0, 7 for 64), for 0 <= v <= 64.
int BitLen(int v);

// The block shape rule: 1 <= k <= 32 and 1 <= n - k <= 32.
bool IsValidFecParam(int nN, int nK);

// One FEC packet in memory: the 4-byte little-endian FEC header word, then the payload.
//
// Header word: bits 0-15 block number, 16-21 index in the block, 22-26 m - 1, 27-31 k - 1.
// The fields are public: owners write the payload at m_pBuf + 4 and set m_nLen themselves,
// keeping m_nLen + 4 within m_nBufSize. When the storage cannot be obtained the buffer is inert:
// m_pBuf is null and m_nBufSize and m_nLen are 0, so CopyFrom into it always fails.
class CPacketBuf {
public:
    explicit CPacketBuf(int nCapacity) noexcept;
    virtual ~CPacketBuf();
    CPacketBuf(const CPacketBuf&) = delete;
    CPacketBuf& operator=(const CPacketBuf&) = delete;

    // Copies the source's header word and m_nLen payload bytes; false, changing nothing, when
    // they do not fit into this buffer's storage.
    bool CopyFrom(const CPacketBuf& src);

    // Rewrites all 32 bits of the header word.
    void SetFecHeader(int nN, int nK, std::uint16_t wBlockNo, std::uint16_t wIndex);

    // The index must lie below the smallest power of two greater than the header's n.
    bool IsValidFecPacket() const;

    std::uint32_t GetHeaderWord() const {
        return static_cast<std::uint32_t>(m_pBuf[0]) |
               (static_cast<std::uint32_t>(m_pBuf[1]) << 8) |
               (static_cast<std::uint32_t>(m_pBuf[2]) << 16) |
               (static_cast<std::uint32_t>(m_pBuf[3]) << 24);
    }
    std::uint16_t GetBlockNo() const {
        return static_cast<std::uint16_t>(m_pBuf[0] | (m_pBuf[1] << 8));
    }
    int GetPackNo() const { return m_pBuf[2] & 0x3F; }
    int GetK() const { return static_cast<int>(GetHeaderWord() >> 27) + 1; }
    int GetM() const { return static_cast<int>((GetHeaderWord() >> 22) & 0x1F) + 1; }
    int GetN() const { return GetK() + GetM(); }
    std::uint8_t* GetPayload() { return m_pBuf + 4; }
    const std::uint8_t* GetPayload() const { return m_pBuf + 4; }
    bool IsInert() const { return m_pBuf == nullptr; }

    int m_nLen;
    std::uint8_t* m_pBuf;
    int m_nBufSize;
};
