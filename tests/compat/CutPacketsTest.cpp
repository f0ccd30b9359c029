// Packets cut short, every length of them: frames of 1 to 499 bytes, each in a unit of its own
// (13 to 512 bytes used), sent with the stream header and the cut option, under the CRC and
// under the MAC. An original decoder (the reference decoder) slices whole packets from the header
// on and ignores a shorter tail: whatever it hands out of such a stream was sent, once, in order,
// also when datagrams are lost. This library's decoder with the option hands out every frame.

#include "CompatHarness.h"
#include "Harness.h"

#include <wyvelle/wyvelle.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

using namespace compat;

namespace {

constexpr std::size_t kWhole = 516;
constexpr std::size_t kUnitHeader = 7;
constexpr std::size_t kPieceHeader = 6;

struct Capture {
    std::vector<Bytes> datagrams;
    std::uint32_t now = 0;
    static int32_t WYVELLE_CALL Sink(void* context, const unsigned char* p, int32_t n) {
        static_cast<Capture*>(context)->datagrams.emplace_back(p, p + n);
        return 0;
    }
    static std::uint32_t WYVELLE_CALL Clock(void* context) {
        return static_cast<Capture*>(context)->now;
    }
};

Bytes FrameOf(std::size_t len, std::uint32_t seed) {
    Bytes b(len);
    for (std::size_t i = 0; i < len; ++i) {
        b[i] = static_cast<std::uint8_t>((seed * 131u + i * 7u) ^ (seed >> 3));
    }
    return b;
}

struct CutCase {
    const char* what;
    int k, m;
    bool mac;
};

class EveryCutLength : public testing::TestWithParam<CutCase> {};

TEST_P(EveryCutLength, AnOriginalDecoderReadsNothingWrongAndOursReadsEverything) {
    const CutCase& c = GetParam();
    const std::size_t tail =
        WYVELLE_STREAM_HEADER + (c.mac ? WYVELLE_MAC_TRAILER : WYVELLE_CRC_TRAILER);
    unsigned char key[WYVELLE_KEY_SIZE];
    for (int i = 0; i < WYVELLE_KEY_SIZE; ++i) {
        key[i] = static_cast<unsigned char>(3 + 11 * i);
    }
    Capture cap;
    IFecEncoder* enc = CreateFecEncoder();
    FecEncoderSetSinkFunction(enc, &Capture::Sink, &cap);
    FecEncoderSetClock(enc, &Capture::Clock, &cap);
    ASSERT_EQ(FecEncoderSetOption(enc, WYVELLE_ENC_STREAM_HEADER, 1), 1);
    ASSERT_EQ(FecEncoderSetOption(enc, WYVELLE_ENC_TRIM_PACKETS, 1), 1);
    ASSERT_EQ(FecEncoderSetKey(enc, c.mac ? key : nullptr, WYVELLE_KEY_SIZE), 1);
    FecEncoderInit(enc, c.k, c.m, 512);

    // Frame s (1 to 499 bytes) fills a unit of its own: flag 1 sends the unit before, so the
    // unit of frame s leaves while frame s + 1 is taken, as datagram s - 1. The tail of whole
    // units pushes the last blocks through an original decoder's window.
    Stream sent;
    const std::size_t kLongest = 499;
    for (std::size_t s = 1; s <= kLongest + 40 * static_cast<std::size_t>(c.k + c.m); ++s) {
        const bool tailFrame = s > kLongest;
        const std::size_t len = tailFrame ? kLongest : s;
        cap.now = 1000 + static_cast<std::uint32_t>(s);
        const Bytes frame = FrameOf(len, static_cast<std::uint32_t>(s));
        Bytes buf(kPieceHeader + len);
        std::copy(frame.begin(), frame.end(), buf.begin() + kPieceHeader);
        if (tailFrame && sent.required == 0) {
            sent.required = sent.frames.size();
        }
        FecEncoderSendFrame(enc, buf.data() + kPieceHeader, static_cast<int32_t>(len), 1);
        sent.frames.push_back({frame, cap.now});
    }
    FecEncoderFlush(enc);
    DestroyFecEncoder(enc);
    sent.tailStart = cap.datagrams.size();
    sent.datagrams = cap.datagrams;

    // A data packet is cut exactly when it fits, with the count byte, the stream header and the
    // trailer, into less than a whole packet: then an original decoder cannot mistake what
    // follows the whole packets for one. Each frame's datagram is found by its timestamp.
    std::vector<std::size_t> carrying(kLongest + 1, sent.datagrams.size());
    for (std::size_t i = 0; i < sent.datagrams.size(); ++i) {
        for (const wyt::FecPacket& p : wyt::ParseDatagram(sent.datagrams[i], tail).packets) {
            if (p.IsParity()) {
                continue;
            }
            for (const wyt::Piece& piece : wyt::ParseUnit(p.payload).pieces) {
                const std::size_t s = piece.timestamp - 1000;
                if (s >= 1 && s <= kLongest) {
                    carrying[s] = i;
                }
            }
        }
    }
    for (std::size_t s = 1; s <= kLongest; ++s) {
        SCOPED_TRACE(testing::Message() << "frame of " << s << " bytes");
        ASSERT_LT(carrying[s], sent.datagrams.size()) << "never sent";
        const Bytes& d = sent.datagrams[carrying[s]];
        const bool flagged = (d[d.size() - tail + 14] & 1) != 0;
        const std::size_t used = kUnitHeader + kPieceHeader + s;
        EXPECT_EQ(flagged, 4 + used + 1 + tail < kWhole);
        EXPECT_LE(d.size(), 5 + 2 * kWhole + tail);
    }

    for (std::uint32_t seed = 0; seed <= 4; ++seed) {
        SCOPED_TRACE(testing::Message() << "loss seed " << seed);
        const std::vector<Bytes> arriving = seed == 0 ? sent.datagrams : Lose(sent, c.m, 0.1, seed);
        const Verdict v = JudgeByReference(arriving, sent);
        EXPECT_TRUE(v.Sound()) << v.firstFault;
        EXPECT_GT(v.delivered, 0u);
    }

    // This library's decoder with the option: every frame, in order, byte for byte.
    IFecDecoder* dec = CreateFecDecoder();
    ASSERT_EQ(FecDecoderSetOption(dec, WYVELLE_DEC_STREAM_HEADER, 1), 1);
    ASSERT_EQ(FecDecoderSetOption(dec, WYVELLE_DEC_TRIM_PACKETS, 1), 1);
    ASSERT_EQ(FecDecoderSetKey(dec, c.mac ? key : nullptr, WYVELLE_KEY_SIZE), 1);
    std::size_t next = 0;
    for (const Bytes& d : sent.datagrams) {
        FecDecoderReceive(dec, d.data(), static_cast<std::uint32_t>(d.size()));
        std::int32_t len = 0;
        std::uint32_t ts = 0;
        while (const unsigned char* p = FecDecoderGetFrame(dec, &len, &ts)) {
            ASSERT_LT(next, sent.frames.size());
            EXPECT_EQ(Bytes(p, p + len), sent.frames[next].data) << "frame " << next;
            EXPECT_EQ(ts, sent.frames[next].timestamp) << "frame " << next;
            ++next;
        }
    }
    FecDecoderStats st{};
    st.dwSize = sizeof st;
    FecDecoderGetStats(dec, &st);
    DestroyFecDecoder(dec);
    EXPECT_EQ(next, sent.frames.size());
    EXPECT_GT(st.qwPacketsPadded, 0u);
    EXPECT_EQ(st.qwPacketsRefused, 0u);
}

const CutCase kCutCases[] = {
    {"k8m4Crc", 8, 4, false},
    {"k8m4Mac", 8, 4, true},
    {"k1m1Crc", 1, 1, false},
    {"k2m5Mac", 2, 5, true},
};

INSTANTIATE_TEST_SUITE_P(Shapes, EveryCutLength, testing::ValuesIn(kCutCases),
                         [](const testing::TestParamInfo<CutCase>& info) {
                             return std::string(info.param.what);
                         });

} // namespace
