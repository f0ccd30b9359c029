/*
 * Builds packets for a given block and index, with a repeatable payload, so a test can make the
 * same packet again and compare bytes. PayloadByte supplies data bytes and BlockRows adds real
 * parity from the codec. NewPacket puts the hand-written four-byte header in front of a row, and
 * WireBytes reads header and payload back as one vector.
 */
#pragma once

#include "fec/PacketBuf.h"
#include "rs/RsCodec.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace fectest {

// Deterministic payload byte of (block, index, position), so any packet can be regenerated.
inline std::uint8_t PayloadByte(int block, int index, int pos) {
    std::uint32_t x = static_cast<std::uint32_t>(block) * 2654435761u ^
                      static_cast<std::uint32_t>(index) * 40503u ^
                      static_cast<std::uint32_t>(pos) * 2246822519u;
    x ^= x >> 15;
    x *= 2246822519u;
    x ^= x >> 13;
    return static_cast<std::uint8_t>(x);
}

// Header word laid out by hand, independently of SetFecHeader.
inline void WriteHeader(CPacketBuf& p, int n, int k, int block, int index) {
    // Bits 0-15 hold the block, 16-21 the index, 22-26 n - k - 1 and 27-31 k - 1. For n = 6, k =
    // 4, block 7, index 5 the word is 0x18450007, stored low byte first as 07 00 45 18.
    const std::uint32_t word = (static_cast<std::uint32_t>(block) & 0xFFFF) |
                               ((static_cast<std::uint32_t>(index) & 0x3F) << 16) |
                               ((static_cast<std::uint32_t>(n - k - 1) & 0x1F) << 22) |
                               ((static_cast<std::uint32_t>(k - 1) & 0x1F) << 27);
    p.m_pBuf[0] = static_cast<std::uint8_t>(word);
    p.m_pBuf[1] = static_cast<std::uint8_t>(word >> 8);
    p.m_pBuf[2] = static_cast<std::uint8_t>(word >> 16);
    p.m_pBuf[3] = static_cast<std::uint8_t>(word >> 24);
}

// The n payloads of one block: data rows from PayloadByte, parity rows from the encoder.
inline std::vector<std::vector<std::uint8_t>> BlockRows(int n, int k, int block, int len) {
    std::vector<std::vector<std::uint8_t>> rows(n, std::vector<std::uint8_t>(len));
    for (int i = 0; i < k; ++i) {
        for (int j = 0; j < len; ++j) {
            rows[i][j] = PayloadByte(block, i, j);
        }
    }
    CRsCodec codec(n - k);
    std::vector<std::uint8_t> data(k), parity(n - k);
    // The code runs down the columns: byte j of every data row forms one codeword, whose parity
    // bytes become byte j of the parity rows. A refused encode gives an empty result.
    for (int j = 0; j < len; ++j) {
        for (int i = 0; i < k; ++i) {
            data[i] = rows[i][j];
        }
        if (!codec.Encode(data.data(), k, parity.data(), n - k)) {
            return {};
        }
        for (int t = 0; t < n - k; ++t) {
            rows[k + t][j] = parity[t];
        }
    }
    return rows;
}

// A heap packet of exactly len payload bytes (header, then row).
inline CPacketBuf* NewPacket(int n, int k, int block, int index,
                             const std::vector<std::uint8_t>& row) {
    auto* p = new CPacketBuf(static_cast<int>(row.size()));
    WriteHeader(*p, n, k, block, index);
    for (std::size_t j = 0; j < row.size(); ++j) {
        p->m_pBuf[4 + j] = row[j];
    }
    return p;
}

// The payload comes from PayloadByte even when index >= k, so such a packet has a parity index but
// not valid parity. Tests that rebuild data need rows from BlockRows.
inline CPacketBuf* NewFilledPacket(int n, int k, int block, int index, int len) {
    std::vector<std::uint8_t> row(len);
    for (int j = 0; j < len; ++j) {
        row[j] = PayloadByte(block, index, j);
    }
    return NewPacket(n, k, block, index, row);
}

inline std::vector<std::uint8_t> WireBytes(const CPacketBuf& p) {
    return std::vector<std::uint8_t>(p.m_pBuf, p.m_pBuf + p.m_nLen + 4);
}

} // namespace fectest
