#pragma once

// Test-side view of the wire formats and small helpers, written from the byte layouts alone so
// that the library is checked against an independent reading of them.

#include <wyvelle/wyvelle.h>

#include "CollectingSink.h"
#include "LogCapture.h"
#include "TestSeed.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <time.h>
#include <vector>

namespace wyt {

using Bytes = std::vector<std::uint8_t>;

inline std::uint16_t Le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
inline std::uint32_t Le32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
inline void PutLe16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
inline void PutLe32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}

// The millisecond clock the sender stamps pieces with.
inline std::uint32_t NowMs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::uint32_t>(static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                                      static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u);
}

struct FecPacket {
    std::uint16_t block = 0;
    int index = 0;
    int m = 0;
    int k = 0;
    Bytes payload;
    bool IsParity() const { return index >= k; }
};

inline std::uint32_t HeaderWord(std::uint16_t block, int index, int k, int m) {
    return block | (static_cast<std::uint32_t>(index & 0x3F) << 16) |
           (static_cast<std::uint32_t>((m - 1) & 0x1F) << 22) |
           (static_cast<std::uint32_t>((k - 1) & 0x1F) << 27);
}

inline FecPacket ParsePacket(const std::uint8_t* p, int payloadLen) {
    FecPacket fp;
    const std::uint32_t w = Le32(p);
    fp.block = static_cast<std::uint16_t>(w & 0xFFFF);
    fp.index = static_cast<int>((w >> 16) & 0x3F);
    fp.m = static_cast<int>((w >> 22) & 0x1F) + 1;
    fp.k = static_cast<int>(w >> 27) + 1;
    fp.payload.assign(p + 4, p + 4 + payloadLen);
    return fp;
}

struct Datagram {
    std::uint8_t version = 0;
    std::uint16_t tag = 0;
    std::uint8_t flags = 0;
    std::uint8_t parityCount = 0;
    std::vector<FecPacket> packets;
};

// Splits an encoder datagram (P = 512) into its header fields and packets.
inline Datagram ParseDatagram(const Bytes& d) {
    Datagram g;
    if (d.size() < 5) {
        return g;
    }
    g.version = d[0];
    g.tag = Le16(&d[1]);
    g.flags = d[3];
    g.parityCount = d[4];
    for (std::size_t pos = 5; pos + 516 <= d.size(); pos += 516) {
        g.packets.push_back(ParsePacket(&d[pos], 512));
    }
    return g;
}

// The same for a datagram that may carry packets cut short: `tail` is what its stream header and
// trailer take at its end. With bit 0 of the stream header's flags the body holds the whole
// packets, then the cut ones, then the length of each cut one but the last (16 bits) and their
// count (a byte); every packet comes back with its payload filled with zeros to 512 bytes. A body
// that does not add up gives no packets.
inline Datagram ParseDatagram(const Bytes& d, std::size_t tail) {
    if (tail < 16 || d.size() < 5 + tail + 1 || (d[d.size() - tail + 14] & 1) == 0) {
        return ParseDatagram(d);
    }
    Datagram g = ParseDatagram(Bytes(d.begin(), d.begin() + 5));
    const std::size_t end = d.size() - tail;
    const std::size_t cut = d[end - 1];
    const std::size_t lengths = cut == 0 ? 1 : 2 * cut - 1;
    if (cut == 0 || end < 5 + lengths) {
        return g;
    }
    const std::size_t packets = end - lengths;
    std::size_t pos = 5;
    for (; pos + 516 <= packets; pos += 516) {
        g.packets.push_back(ParsePacket(&d[pos], 512));
    }
    for (std::size_t i = 0; i < cut; ++i) {
        const std::size_t len =
            i + 1 < cut ? Le16(&d[packets + 2 * i]) : packets - std::min(packets, pos + 4);
        if (pos + 4 + len > packets) {
            g.packets.clear();
            return g;
        }
        Bytes padded(&d[pos], &d[pos] + 4 + len);
        padded.resize(516, 0);
        g.packets.push_back(ParsePacket(padded.data(), 512));
        pos += 4 + len;
    }
    return g;
}

// A piece of a pack unit, as the unit's header and bytes describe it.
struct Piece {
    std::uint8_t mainNo = 0;
    int subNo = 0;
    bool end = false;
    std::uint32_t timestamp = 0;
    Bytes data;
};

struct Unit {
    int count = 0;
    int sizes[3] = {0, 0, 0};
    std::vector<Piece> pieces;
    int used = 0; // header plus pieces
};

inline Unit ParseUnit(const Bytes& payload) {
    Unit u;
    u.count = payload[0] & 3;
    int pos = 7;
    for (int i = 0; i < 3; ++i) {
        u.sizes[i] = Le16(&payload[1 + 2 * i]) & 0x3FF;
    }
    for (int i = 0; i < u.count; ++i) {
        const std::uint8_t* p = &payload[pos];
        Piece pc;
        pc.mainNo = p[0];
        pc.subNo = p[1] & 0x7F;
        pc.end = (p[1] & 0x80) != 0;
        pc.timestamp = Le32(p + 2);
        pc.data.assign(p + 6, p + u.sizes[i]);
        u.pieces.push_back(pc);
        pos += u.sizes[i];
    }
    u.used = pos;
    return u;
}

// Builds a pack unit (512 bytes) from pieces, for feeding a decoder directly.
inline Bytes BuildUnit(const std::vector<Piece>& pieces) {
    Bytes u(512, 0);
    u[0] = static_cast<std::uint8_t>(pieces.size());
    int pos = 7;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const Piece& pc = pieces[i];
        const int size = static_cast<int>(pc.data.size()) + 6;
        PutLe16(&u[1 + 2 * i], static_cast<std::uint16_t>(size));
        u[pos] = pc.mainNo;
        u[pos + 1] = static_cast<std::uint8_t>((pc.subNo & 0x7F) | (pc.end ? 0x80 : 0));
        PutLe32(&u[pos + 2], pc.timestamp);
        std::copy(pc.data.begin(), pc.data.end(), u.begin() + pos + 6);
        pos += size;
    }
    return u;
}

// One FEC packet on the wire: header word, then the payload padded to 512 bytes.
inline Bytes BuildPacket(std::uint16_t block, int index, int k, int m, const Bytes& payload) {
    Bytes p(516, 0);
    PutLe32(&p[0], HeaderWord(block, index, k, m));
    std::memcpy(&p[4], payload.data(), payload.size() < 512 ? payload.size() : 512);
    return p;
}

inline Bytes BuildDatagram(int parityCount, const std::vector<Bytes>& packets) {
    Bytes d = {3, 0, 0, 1, static_cast<std::uint8_t>(parityCount)};
    for (const Bytes& p : packets) {
        d.insert(d.end(), p.begin(), p.end());
    }
    return d;
}

// A frame in a buffer with the 6 writable bytes the encoder needs in front of it.
class FrameBuffer {
public:
    explicit FrameBuffer(const Bytes& frame) : storage_(frame.size() + 6 + 6, 0xEE) {
        std::copy(frame.begin(), frame.end(), storage_.begin() + 6);
    }
    unsigned char* data() { return storage_.data() + 6; }
    const Bytes& storage() const { return storage_; }

private:
    Bytes storage_; // 6 bytes headroom, the frame, 6 guard bytes
};

inline Bytes PatternFrame(std::size_t len, std::uint32_t seed) {
    Bytes b(len);
    std::mt19937 rng(seed);
    for (std::uint8_t& x : b) {
        x = static_cast<std::uint8_t>(rng());
    }
    return b;
}

// Frames of assorted sizes, from 50 to 4903 bytes, the same in every run.
inline std::vector<Bytes> AssortedFrames() {
    std::vector<Bytes> frames;
    for (int i = 0; i < 24; ++i) {
        frames.push_back(PatternFrame(static_cast<std::size_t>(50 + 211 * i), 500 + i));
    }
    return frames;
}

// Sends the frames through a new encoder (k = 4, m = 2) and flushes it; false when the encoder
// could not be created.
inline bool EncodeAll(const std::vector<Bytes>& frames, CollectingSink& sink) {
    IFecEncoder* enc = CreateFecEncoder();
    if (enc == nullptr) {
        return false;
    }
    enc->SetFecSink(&sink);
    enc->InitFecEnc(4, 2, 512);
    for (const Bytes& f : frames) {
        FrameBuffer buf(f);
        enc->SendFrameData(buf.data(), static_cast<int32_t>(f.size()), 0);
    }
    unsigned char headroom[6];
    enc->SendFrameData(headroom + 6, 0, 1);
    DestroyFecEncoder(enc);
    return true;
}

// The decoder's messages as they reach the debugger channel.
namespace msg {
inline const std::string kInit = "CFecDecoder::InitFecDec\r\r\n";
inline const std::string kClose = "CFecDecoder::CloseFecDec\r\r\n";
inline const std::string kRestart = "CFecDecoder::OnRecvFecData InitFecDec\r\r\n";
inline const std::string kTooShort = "ERROR********************CFecDecoder::OnRecvFecData 1\r\n";
inline const std::string kNoPacket =
    "ERROR      CFecDecoder::OnRecvFecData iDataLen < m_dwFecPackSize+4\r\r\n";
inline const std::string kNoEngine =
    "ERROR      CFecDecoder::OnRecvFecData m_pFecDec == NULL\r\r\n";
inline const std::string kTooManyPackets =
    "ERROR      CFecDecoder::OnRecvFecData datagram of more than two packets\r\r\n";
inline const std::string kShortPiece = "CFecDecoder::ProcessFrameData 1\r\n";
inline std::string OutOfSequence(int mainNo, int expectMain, int subNo, int expectSub, int end) {
    return "YYYYYYYYYYYYYYYYYProcessFrameData MainNo:" + std::to_string(mainNo) + "," +
           std::to_string(expectMain) + ",SubNo:" + std::to_string(subNo) + "," +
           std::to_string(expectSub) + ",bEnd:" + std::to_string(end) + "\r\n";
}
inline std::string HeldBack(int count) {
    return "CFecDecoder: " + std::to_string(count) + " messages held back\r\r\n";
}
inline std::string BadSizes(int remain, int s1, int s2, int s3) {
    return "CFecDecoder::ReadRemainData m_nReminPos Size(" + std::to_string(remain) +
           ") Error wPackSize1=" + std::to_string(s1) + ",wPackSize2=" + std::to_string(s2) +
           ",wPackSize3=" + std::to_string(s3) + " \r\n";
}
} // namespace msg

struct Frame {
    Bytes data;
    std::uint32_t timestamp = 0;
};

// Takes every frame the decoder has ready.
inline std::vector<Frame> DrainFrames(IFecDecoder* dec) {
    std::vector<Frame> out;
    for (;;) {
        int32_t len = -7;
        uint32_t ts = 0;
        const unsigned char* p = dec->GetFrameData(&len, &ts);
        if (p == nullptr) {
            break;
        }
        Frame f;
        f.data.assign(p, p + len);
        f.timestamp = ts;
        out.push_back(std::move(f));
    }
    return out;
}

// A fresh decoder fed the datagrams in the order given: every frame it hands out.
inline std::vector<Frame> DecodeAll(const std::vector<Bytes>& datagrams) {
    IFecDecoder* dec = CreateFecDecoder();
    std::vector<Frame> got;
    for (const Bytes& d : datagrams) {
        dec->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
        const std::vector<Frame> now = DrainFrames(dec);
        got.insert(got.end(), now.begin(), now.end());
    }
    DestroyFecDecoder(dec);
    return got;
}

} // namespace wyt
