#pragma once

#include <cstdint>

// Byte layouts shared by sender and receiver. All fields wider than a byte are little-endian.
namespace wire {

// Datagram header: version byte, 16-bit stream tag, flags byte, parity count byte.
constexpr int kDatagramHeader = 5;
constexpr std::uint8_t kDatagramVersion = 3;
constexpr std::uint8_t kFlagsAlwaysSet = 0x01;
constexpr std::uint8_t kFlagsFrameFlag = 0x02;
constexpr std::uint8_t kParityCountMask = 0x7F;
// Bits 2 to 7 of the flags byte, read by no original decoder: in a datagram that carries only a
// parity packet of a block closed early, how many data packets that block really has (1 to
// k - 1); the rest of its data packets are zero units that never travel. 0 everywhere else.
constexpr int kShortDataShift = 2;
constexpr std::uint8_t kShortDataMask = 0xFC;

// FEC packet: 4-byte header word, then the payload.
constexpr int kFecHeader = 4;
constexpr int kPacketSize = 512; // the payload size every decoder uses

// Pack unit: piece count byte, three 16-bit size fields (10 bits used), then the pieces.
constexpr int kUnitSize = 512;
constexpr int kUnitHeader = 7;
constexpr std::uint8_t kUnitCountMask = 0x03;
constexpr std::uint16_t kPieceSizeMask = 0x03FF;
// Marks in the size-field bits above the length, which decoders mask off: the frame's flag
// (bit 0 of the sender's frame flag), and for a frame carried as a run of chunks, "more chunks
// follow" and "continues the chunk before".
constexpr std::uint16_t kPieceMarkFrameFlag = 0x0400;
constexpr std::uint16_t kPieceMarkMore = 0x0800;
constexpr std::uint16_t kPieceMarkContinues = 0x1000;
// Largest chunk of a large frame: always fits in 128 pieces, however full the open unit is.
constexpr int kChunkMax = 63388;
constexpr int kUnitPieces = 3;
// A unit holding this many bytes leaves at once: fewer than 21 would remain for another piece.
constexpr int kUnitFull = 492;

// Frame piece: MainNo, SubNo with bEnd in bit 7, 32-bit timestamp.
constexpr int kPieceHeader = 6;
constexpr std::uint8_t kSubNoMask = 0x7F;
constexpr std::uint8_t kEndBit = 0x80;
constexpr int kMaxPieces = 128; // SubNo has 7 bits

// Trailer after the last packet of a datagram, shorter than a packet so that decoders that do not
// look for one ignore it as a tail: CRC-32C of everything before it, or SipHash-2-4 of the same
// under the shared key; little-endian.
constexpr int kCrcTrailer = 4;
constexpr int kMacTrailer = 8;

// Stream header, between the last packet and the trailer (CRC-32C, or the MAC with a key), which
// then covers it too; with the header the trailer is never left out. Fixed fields, little-endian:
// stream identity, 48-bit datagram sequence number, the sender's clock (low 16 bits of its ms),
// the sender's latency bound in ms (0: none, capped at 65535), flags, version. Everything that
// later versions add goes in front of these fields, so a reader always finds them at the end.
// Header and trailer together stay far below a packet, so every decoder without the extension
// slices the datagram exactly as if they were not there.
constexpr int kStreamHeader = 16;
constexpr int kStreamIdAt = 0;
constexpr int kStreamSeqAt = 4;
constexpr int kStreamSeqBytes = 6;
constexpr int kStreamSendTimeAt = 10;
constexpr int kStreamBoundAt = 12;
constexpr int kStreamFlagsAt = 14;
constexpr int kStreamVersionAt = 15;
constexpr std::uint8_t kStreamHeaderVersion = 1;
constexpr std::uint64_t kStreamSeqMask = (std::uint64_t{1} << (8 * kStreamSeqBytes)) - 1;
// Flags kept for later versions: the packets are cut short and their lengths precede the fixed
// fields; the blocks are interleaved over a depth of 1 + these bits. A version-1 reader takes
// only datagrams whose flags are all 0.
constexpr std::uint8_t kStreamFlagLengths = 0x01;
constexpr std::uint8_t kStreamFlagDepthMask = 0x0E;
// The lengths block of packets cut short (see CCutLayout): a 16-bit length for every cut packet
// but the last, then a byte with the number of cut packets.
constexpr int kCutLengthBytes = 2;
constexpr int kCutCountBytes = 1;

inline std::uint16_t ReadLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}

inline std::uint32_t ReadLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

inline void WriteLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}

inline void WriteLe32(std::uint8_t* p, std::uint32_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
    p[2] = static_cast<std::uint8_t>(v >> 16);
    p[3] = static_cast<std::uint8_t>(v >> 24);
}

inline std::uint64_t ReadLe(const std::uint8_t* p, int nBytes) {
    std::uint64_t v = 0;
    for (int i = nBytes; i-- > 0;) {
        v = (v << 8) | p[i];
    }
    return v;
}

inline void WriteLe(std::uint8_t* p, std::uint64_t v, int nBytes) {
    for (int i = 0; i < nBytes; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

inline void WriteLe64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

} // namespace wire
