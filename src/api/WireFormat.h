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

inline void WriteLe64(std::uint8_t* p, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

} // namespace wire
