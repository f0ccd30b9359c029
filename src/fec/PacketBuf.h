#pragma once

#include "api/WireFormat.h"
#include "rs/RsCodec.h"

#include <cstdint>

// Number of bits needed to write v in base 2 (0 for 0, 7 for 64), for 0 <= v <= 64.
int BitLen(int v);

// Block shape limits. k - 1 and m - 1 each have a 5-bit header field; the packets of a block are
// the bits of one 64-bit mask, which is also as long a block as the codec rebuilds row-wise.
constexpr int kMaxFecData = 32;
constexpr int kMaxFecParity = CRsCodec::kMaxParity;
constexpr int kMaxFecPackets = CRsCodec::kMaxRowN;
static_assert(kMaxFecData + kMaxFecParity <= kMaxFecPackets && kMaxFecPackets <= 64);

// The block shape rule: 1 <= k <= kMaxFecData and 1 <= n - k <= kMaxFecParity.
bool IsValidFecParam(int nN, int nK);

// One FEC packet in memory: the wire::kFecHeader-byte little-endian FEC header word, then the
// payload.
//
// Header word: bits 0-15 block number, 16-21 index in the block, 22-26 m - 1, 27-31 k - 1.
// The fields are public: owners write the payload at GetPayload() and set m_nLen themselves,
// keeping m_nLen + wire::kFecHeader within m_nBufSize. When the storage cannot be obtained the
// buffer is inert: m_pBuf is null and m_nBufSize and m_nLen are 0, so CopyFrom into it always
// fails.
class CPacketBuf {
public:
    explicit CPacketBuf(int nCapacity) noexcept;
    virtual ~CPacketBuf();
    CPacketBuf(const CPacketBuf&) = delete;
    CPacketBuf& operator=(const CPacketBuf&) = delete;

    // Copies the source's header word, m_nLen payload bytes and m_nUsedLen; false, changing
    // nothing, when they do not fit into this buffer's storage.
    bool CopyFrom(const CPacketBuf& src);

    // Rewrites all 32 bits of the header word.
    void SetFecHeader(int nN, int nK, std::uint16_t wBlockNo, std::uint16_t wIndex);

    // The index must lie below the smallest power of two greater than the header's n.
    bool IsValidFecPacket() const;

    // Field positions in the header word.
    static constexpr int kIndexShift = 16;
    static constexpr int kParityShift = 22;
    static constexpr int kDataShift = 27;
    static constexpr std::uint32_t kBlockNoMask = 0xFFFF;
    static constexpr std::uint32_t kIndexMask = 0x3F;
    static constexpr std::uint32_t kCountMask = 0x1F; // k - 1 and m - 1

    // Fields of a header word held apart from its buffer.
    static std::uint16_t BlockNoOf(std::uint32_t dwWord) {
        return static_cast<std::uint16_t>(dwWord & kBlockNoMask);
    }
    static int PackNoOf(std::uint32_t dwWord) {
        return static_cast<int>((dwWord >> kIndexShift) & kIndexMask);
    }
    static int KOf(std::uint32_t dwWord) {
        return static_cast<int>((dwWord >> kDataShift) & kCountMask) + 1;
    }
    static int MOf(std::uint32_t dwWord) {
        return static_cast<int>((dwWord >> kParityShift) & kCountMask) + 1;
    }

    std::uint32_t GetHeaderWord() const { return wire::ReadLe32(m_pBuf); }
    std::uint16_t GetBlockNo() const { return BlockNoOf(GetHeaderWord()); }
    int GetPackNo() const { return PackNoOf(GetHeaderWord()); }
    int GetK() const { return KOf(GetHeaderWord()); }
    int GetM() const { return MOf(GetHeaderWord()); }
    int GetN() const { return GetK() + GetM(); }
    std::uint8_t* GetPayload() { return m_pBuf + wire::kFecHeader; }
    const std::uint8_t* GetPayload() const { return m_pBuf + wire::kFecHeader; }
    bool IsInert() const { return m_pBuf == nullptr; }

    int m_nLen;
    // How much of the payload, from its start, may hold anything but zeros (m_nLen unless the
    // owner knows better): the sender cuts a packet there for peers that pad it again.
    int m_nUsedLen;
    std::uint8_t* m_pBuf;
    int m_nBufSize;
};

// The header fields must be wide enough for every block shape the limits allow.
static_assert(CPacketBuf::kCountMask + 1 >= kMaxFecData &&
              CPacketBuf::kCountMask + 1 >= kMaxFecParity &&
              CPacketBuf::kIndexMask + 1 >= kMaxFecPackets);
static_assert(wire::kFecHeader == sizeof(std::uint32_t));
