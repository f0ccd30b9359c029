// What the tool needs to know of the stream's byte formats: enough to account for every datagram
// the encoder produces (which frames it carries, whether a parity packet rides along) and to
// damage only payload bytes in the channel. The library itself is only reached through its header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace wyv {

inline constexpr std::size_t kDatagramHeader = 5;
inline constexpr std::size_t kPacketPayload = 512;
inline constexpr std::size_t kFecHeader = 4;
inline constexpr std::size_t kFecPacket = kFecHeader + kPacketPayload; // 516
inline constexpr std::size_t kUnitHeader = 7;
inline constexpr std::size_t kPieceHeader = 6;
inline constexpr int kMaxCode = 32; // k and m each lie in 1..32
// The code every command uses unless told otherwise (sim, send, encode), so that what sim reports
// is what send and the proxies do. Half as many parity packets as data packets keep the residual
// frame loss of a video stream under 1% up to about 5% of datagrams lost at random, and repair
// short bursts; m = 2 misses that target from about 3% on. The price is half the data again on
// the wire; `wyvelle sim --sweep` finds a cheaper code for a link known to be better.
inline constexpr int kDefaultK = 8;
inline constexpr int kDefaultM = 4;
// Largest frame that always fits the 128 pieces one frame may have.
inline constexpr std::size_t kMaxFrame = 15 + 127 * 499; // 63388
// Frame bytes in a unit that a single frame fills alone.
inline constexpr std::size_t kUnitFrameBytes = kPacketPayload - kUnitHeader - kPieceHeader; // 499

inline std::uint16_t ReadLe16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t ReadLe32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void WriteLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
inline std::uint64_t ReadLe64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(ReadLe32(p)) |
           (static_cast<std::uint64_t>(ReadLe32(p + 4)) << 32);
}
inline void WriteLe64(std::uint8_t* p, std::uint64_t v) {
    WriteLe32(p, static_cast<std::uint32_t>(v));
    WriteLe32(p + 4, static_cast<std::uint32_t>(v >> 32));
}

struct PieceInfo {
    std::uint8_t main_no = 0;
    std::uint8_t sub_no = 0;
    bool end = false;
    std::size_t frame_bytes = 0;
};

// One datagram as the encoder builds it: header, an optional parity packet, the data packet; or,
// when a block hands out more parity than there are data packets to carry it, header and one
// parity packet alone.
struct DatagramView {
    bool valid = false;
    bool has_parity = false;
    bool parity_only = false;
    std::uint16_t data_block = 0;
    int data_index = 0;
    int k = 0;
    int m = 0;
    int piece_count = 0;
    PieceInfo pieces[3];
};

inline DatagramView ParseDatagram(std::span<const std::uint8_t> d) {
    DatagramView v;
    if (d.size() < kDatagramHeader + kFecPacket) {
        return v;
    }
    const std::size_t packets = (d.size() - kDatagramHeader) / kFecPacket;
    v.has_parity = packets >= 2;
    const std::uint8_t* pkt = d.data() + kDatagramHeader + (packets - 1) * kFecPacket;
    const std::uint32_t word = ReadLe32(pkt);
    v.data_block = static_cast<std::uint16_t>(word & 0xFFFF);
    v.data_index = static_cast<int>((word >> 16) & 0x3F);
    v.m = static_cast<int>((word >> 22) & 0x1F) + 1;
    v.k = static_cast<int>(word >> 27) + 1;
    if (v.data_index >= v.k) {
        v.parity_only = packets == 1;
        v.has_parity = true;
        v.valid = v.parity_only;
        return v;
    }
    const std::uint8_t* unit = pkt + kFecHeader;
    v.piece_count = unit[0] & 3;
    std::size_t pos = kUnitHeader;
    for (int i = 0; i < v.piece_count; ++i) {
        const std::size_t size = ReadLe16(unit + 1 + 2 * i) & 0x3FF;
        if (size < kPieceHeader || pos + size > kPacketPayload) {
            return v;
        }
        v.pieces[i].main_no = unit[pos];
        v.pieces[i].sub_no = unit[pos + 1] & 0x7F;
        v.pieces[i].end = (unit[pos + 1] & 0x80) != 0;
        v.pieces[i].frame_bytes = size - kPieceHeader;
        pos += size;
    }
    v.valid = true;
    return v;
}

} // namespace wyv
