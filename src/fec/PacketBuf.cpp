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
    return nK >= 1 && nK <= 32 && nN - nK >= 1 && nN - nK <= 32;
}

CPacketBuf::CPacketBuf(int nCapacity) noexcept : m_nLen(0), m_pBuf(nullptr), m_nBufSize(0) {
    if (nCapacity < 0) {
        return;
    }
    m_pBuf = NewArray<std::uint8_t>(static_cast<std::size_t>(nCapacity) + 4);
    if (m_pBuf == nullptr) {
        return;
    }
    m_nLen = nCapacity;
    m_nBufSize = nCapacity + 4;
    std::memset(m_pBuf, 0, 4);
}

CPacketBuf::~CPacketBuf() {
    delete[] m_pBuf;
}

bool CPacketBuf::CopyFrom(const CPacketBuf& src) {
    if (src.m_pBuf == nullptr || src.m_nLen < 0 || src.m_nLen + 4 > m_nBufSize) {
        return false;
    }
    std::memcpy(m_pBuf, src.m_pBuf, static_cast<std::size_t>(src.m_nLen) + 4);
    m_nLen = src.m_nLen;
    return true;
}

void CPacketBuf::SetFecHeader(int nN, int nK, std::uint16_t wBlockNo, std::uint16_t wIndex) {
    const std::uint32_t dwData = static_cast<std::uint32_t>(nK - 1) & 0x1F;
    const std::uint32_t dwParity = static_cast<std::uint32_t>(nN - nK - 1) & 0x1F;
    const std::uint32_t dwIndex = (static_cast<std::uint32_t>(wIndex) % (1u << BitLen(nN))) & 0x3F;
    const std::uint32_t dwWord = wBlockNo | (dwIndex << 16) | (dwParity << 22) | (dwData << 27);
    m_pBuf[0] = static_cast<std::uint8_t>(dwWord);
    m_pBuf[1] = static_cast<std::uint8_t>(dwWord >> 8);
    m_pBuf[2] = static_cast<std::uint8_t>(dwWord >> 16);
    m_pBuf[3] = static_cast<std::uint8_t>(dwWord >> 24);
}

bool CPacketBuf::IsValidFecPacket() const {
    return GetPackNo() <= (1 << BitLen(GetN())) - 1;
}
