/*
 * Manages the storage of one packet and writes the header word at its front. SetFecHeader and
 * IsValidFecPacket both size the index field with BitLen, so an index written for a valid block
 * shape passes the later check.
 */
#include "fec/PacketBuf.h"

#include "platform/Alloc.h"

#include <cstring>

int BitLen(int v) {
    int nBits = 0;
    while (v > 0) {
        ++nBits;
        v >>= 1;
    }
    return nBits;
}

bool IsValidFecParam(int nN, int nK) {
    return nK >= 1 && nK <= kMaxFecData && nN - nK >= 1 && nN - nK <= kMaxFecParity;
}

CPacketBuf::CPacketBuf(int nCapacity) noexcept
    : m_nLen(0), m_nUsedLen(0), m_pBuf(nullptr), m_nBufSize(0) {
    if (nCapacity < 0) {
        return;
    }
    m_pBuf = NewArray<std::uint8_t>(static_cast<std::size_t>(nCapacity) + wire::kFecHeader);
    if (m_pBuf == nullptr) {
        return;
    }
    m_nLen = nCapacity;
    m_nUsedLen = nCapacity;
    m_nBufSize = nCapacity + wire::kFecHeader;
    std::memset(m_pBuf, 0, wire::kFecHeader);
}

CPacketBuf::~CPacketBuf() {
    delete[] m_pBuf;
}

bool CPacketBuf::CopyFrom(const CPacketBuf& src) {
    // Checked before anything is written, so a refused copy leaves this buffer as it was. An inert
    // target has m_nBufSize 0 and fails here even for an empty payload.
    if (src.m_pBuf == nullptr || src.m_nLen < 0 || src.m_nLen + wire::kFecHeader > m_nBufSize) {
        return false;
    }
    std::memcpy(m_pBuf, src.m_pBuf, static_cast<std::size_t>(src.m_nLen) + wire::kFecHeader);
    m_nLen = src.m_nLen;
    m_nUsedLen = src.m_nUsedLen;
    return true;
}

void CPacketBuf::SetFecHeader(int nN, int nK, std::uint16_t wBlockNo, std::uint16_t wIndex) {
    const std::uint32_t dwData = static_cast<std::uint32_t>(nK - 1) & kCountMask;
    const std::uint32_t dwParity = static_cast<std::uint32_t>(nN - nK - 1) & kCountMask;
    // With n = 10, BitLen gives 4 and the index wraps at 16; with n = 64 it gives 7, and the mask
    // cuts the index to six bits.
    const std::uint32_t dwIndex =
        (static_cast<std::uint32_t>(wIndex) % (1u << BitLen(nN))) & kIndexMask;
    const std::uint32_t dwWord =
        wBlockNo | (dwIndex << kIndexShift) | (dwParity << kParityShift) | (dwData << kDataShift);
    wire::WriteLe32(m_pBuf, dwWord);
}

bool CPacketBuf::IsValidFecPacket() const {
    // For n = 10 this admits 0 to 15, so passing does not prove the index is below n.
    return GetPackNo() <= (1 << BitLen(GetN())) - 1;
}
