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

// What FEC costs a link: bytes on the wire per byte of frame data (0 before any frame byte).
inline double WirePerFrameByte(std::uint64_t wire_bytes, std::uint64_t frame_bytes) {
    return frame_bytes ? static_cast<double>(wire_bytes) / static_cast<double>(frame_bytes) : 0;
}

// The stream header at the end of a datagram, before the trailer (see the library's header):
// flags in its byte 14, bit 0 when the datagram's packets are cut short.
inline constexpr std::size_t kStreamHeader = 16;
inline constexpr std::size_t kStreamFlagsAt = 14;
inline constexpr std::uint8_t kStreamFlagCut = 0x01;

// Where one packet of a datagram lies, and how much of its payload travels.
struct PacketSpan {
    std::size_t at = 0;
    std::size_t len = 0;
};
inline constexpr std::size_t kMaxDatagramPackets = 2;

// The packets of a datagram, up to kMaxDatagramPackets; `tail` is what its stream header and
// trailer take at its end (0 without the header). Whole packets are read from the header on;
// a datagram whose header says they are cut carries them whole first, then cut, then the
// length of each cut one but the last (16 bits), then their count (a byte). Returns how many
// packets it holds, 0 for one that holds none or breaks that layout.
inline std::size_t FindPackets(std::span<const std::uint8_t> d, std::size_t tail, PacketSpan* out) {
    const bool cut = tail >= kStreamHeader && d.size() >= kDatagramHeader + tail + 1 &&
                     (d[d.size() - tail + kStreamFlagsAt] & kStreamFlagCut) != 0;
    if (!cut) {
        std::size_t n = 0;
        for (std::size_t at = kDatagramHeader;
             at + kFecPacket <= d.size() && n < kMaxDatagramPackets; at += kFecPacket) {
            out[n++] = {at, kPacketPayload};
        }
        return n;
    }
    const std::size_t end = d.size() - tail; // the byte after the count
    const std::size_t count = d[end - 1];
    const std::size_t lengths = 1 + 2 * (count > 0 ? count - 1 : 0);
    if (count == 0 || end < kDatagramHeader + lengths) {
        return 0;
    }
    const std::size_t body = end - lengths - kDatagramHeader;
    const std::size_t whole = body / kFecPacket;
    if (whole + count > kMaxDatagramPackets) {
        return 0;
    }
    std::size_t n = 0;
    std::size_t at = kDatagramHeader;
    for (; n < whole; ++n, at += kFecPacket) {
        out[n] = {at, kPacketPayload};
    }
    std::size_t left = body % kFecPacket;
    for (std::size_t i = 0; i < count; ++i, ++n) {
        const std::size_t len =
            i + 1 < count ? ReadLe16(d.data() + end - lengths + 2 * i) : left - kFecHeader;
        if (left < kFecHeader || len > left - kFecHeader) {
            return 0;
        }
        out[n] = {at, len};
        at += kFecHeader + len;
        left -= kFecHeader + len;
    }
    return n;
}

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
    std::size_t bytes = 0; // the datagram's length
};

inline DatagramView ParseDatagram(std::span<const std::uint8_t> d, std::size_t tail = 0) {
    DatagramView v;
    v.bytes = d.size();
    PacketSpan spans[kMaxDatagramPackets];
    const std::size_t packets = FindPackets(d, tail, spans);
    if (packets == 0) {
        return v;
    }
    v.has_parity = packets >= 2;
    const std::uint8_t* pkt = d.data() + spans[packets - 1].at;
    const std::size_t payload = spans[packets - 1].len;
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
    // A unit cut short holds its header and pieces all the same; a filler cut to nothing holds
    // none.
    const std::uint8_t* unit = pkt + kFecHeader;
    v.piece_count = payload >= kUnitHeader ? unit[0] & 3 : 0;
    std::size_t pos = kUnitHeader;
    for (int i = 0; i < v.piece_count; ++i) {
        const std::size_t size = ReadLe16(unit + 1 + 2 * i) & 0x3FF;
        if (size < kPieceHeader || pos + size > payload) {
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
