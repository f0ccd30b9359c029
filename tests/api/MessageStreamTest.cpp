// Message-like streams through the public interface: small messages far apart, each closing its
// block under the latency bound, with the stream header at both ends, packets whole or cut short.
// A block closed this way sends parity sized to it, often a single packet, so what the receiver
// does when exactly that packet or the message's data packet is lost decides the delay; and a
// datagram whose lengths were tampered with (the CRC recomputed, as anyone on the path can) is
// refused whole.

#include "Harness.h"

#include <wyvelle/wyvelle.h>

#include <isa-l/crc.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <vector>

using namespace wyt;

namespace {

constexpr std::uint32_t kBoundMs = 20;
constexpr std::uint32_t kGapMs = 100; // between messages: every block closes short
constexpr std::size_t kTail = WYVELLE_STREAM_HEADER + WYVELLE_CRC_TRAILER;

struct Clock {
    std::uint32_t now = 5000;
    static std::uint32_t WYVELLE_CALL Read(void* context) {
        return static_cast<Clock*>(context)->now;
    }
};

// Encoder and decoder on one clock; every datagram goes through `link`, which may drop it.
class MessageLink {
public:
    MessageLink(int k, int m, bool cut) {
        enc_ = CreateFecEncoder();
        dec_ = CreateFecDecoder();
        FecEncoderSetSinkFunction(enc_, &MessageLink::Sink, this);
        FecEncoderSetClock(enc_, &Clock::Read, &clock);
        FecDecoderSetClock(dec_, &Clock::Read, &clock);
        EXPECT_EQ(FecEncoderSetOption(enc_, WYVELLE_ENC_STREAM_HEADER, 1), 1);
        EXPECT_EQ(FecDecoderSetOption(dec_, WYVELLE_DEC_STREAM_HEADER, 1), 1);
        EXPECT_EQ(FecEncoderSetOption(enc_, WYVELLE_ENC_TRIM_PACKETS, cut ? 1 : 0), 1);
        EXPECT_EQ(FecDecoderSetOption(dec_, WYVELLE_DEC_TRIM_PACKETS, cut ? 1 : 0), 1);
        FecEncoderSetLatency(enc_, kBoundMs);
        FecDecoderSetLatency(dec_, kBoundMs + 1);
        FecEncoderInit(enc_, k, m, 512);
    }
    ~MessageLink() {
        DestroyFecEncoder(enc_);
        DestroyFecDecoder(dec_);
    }
    MessageLink(const MessageLink&) = delete;
    MessageLink& operator=(const MessageLink&) = delete;

    // One message now; then the clock runs to the encoder's deadline, which sends it.
    void SendAndFlush(const Bytes& message) {
        Bytes buf(6 + message.size());
        std::copy(message.begin(), message.end(), buf.begin() + 6);
        FecEncoderSendFrame(enc_, buf.data() + 6, static_cast<int32_t>(message.size()), 0);
        const std::int32_t wait = FecEncoderPoll(enc_, clock.now);
        ASSERT_GE(wait, 0) << "nothing held";
        clock.now += static_cast<std::uint32_t>(wait);
        EXPECT_EQ(FecEncoderPoll(enc_, clock.now), -1) << "the bound sent everything";
    }
    // Frames the decoder hands out now, without letting its clock run.
    std::vector<Frame> TakeNow() { return DrainFrames(dec_); }

    Clock clock;
    std::function<bool(const Bytes&)> link = [](const Bytes&) { return true; };
    std::vector<Bytes> sent;
    IFecDecoder* dec() { return dec_; }

private:
    static int32_t WYVELLE_CALL Sink(void* context, const unsigned char* p, int32_t n) {
        auto* self = static_cast<MessageLink*>(context);
        self->sent.emplace_back(p, p + n);
        if (self->link(self->sent.back())) {
            FecDecoderReceive(self->dec_, p, static_cast<std::uint32_t>(n));
        }
        return 0;
    }
    IFecEncoder* enc_ = nullptr;
    IFecDecoder* dec_ = nullptr;
};

bool OnlyParity(const Bytes& d) {
    const Datagram g = ParseDatagram(d, kTail);
    for (const FecPacket& p : g.packets) {
        if (!p.IsParity()) {
            return false;
        }
    }
    return !g.packets.empty();
}

struct LossCase {
    const char* what;
    int k, m;
    std::size_t size;
    // Which datagrams of message i the link drops: its parity, its data or nothing.
    enum { Parity, Data, None } lose;
};

class MessageLoss : public testing::TestWithParam<std::tuple<LossCase, bool>> {};

// Each message comes out the moment the datagrams that carry or rebuild it are in: a lost data
// packet is rebuilt from the block's parity at once, and a lost parity packet does not hold the
// block open, since the data packet's datagram named the block's data count already.
TEST_P(MessageLoss, EveryMessageComesOutWithoutWaitingForTheBound) {
    const LossCase& c = std::get<0>(GetParam());
    const bool cut = std::get<1>(GetParam());
    MessageLink link(c.k, c.m, cut);
    link.link = [&](const Bytes& d) {
        const bool parity = OnlyParity(d);
        return c.lose == LossCase::Parity ? !parity : c.lose == LossCase::Data ? parity : true;
    };
    for (std::uint32_t i = 0; i < 40; ++i) {
        SCOPED_TRACE(testing::Message() << "message " << i);
        const Bytes message = PatternFrame(c.size, i);
        const std::uint32_t stamp = link.clock.now;
        link.SendAndFlush(message);
        const std::vector<Frame> got = link.TakeNow();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].data, message);
        EXPECT_EQ(got[0].timestamp, stamp);
        link.clock.now += kGapMs;
    }
    FecDecoderStats st{};
    st.dwSize = sizeof st;
    FecDecoderGetStats(link.dec(), &st);
    // Cut short, nothing rides with a message's data packet (a copy of the block before's parity
    // for original decoders, which would drop that datagram whole, stays home), so its datagram
    // names the block's count and no block waits for its zero units until the bound. Whole, that
    // copy rides along, and a block whose parity was lost waits until the next message's
    // datagrams pass its bound.
    if (cut || c.lose != LossCase::Parity) {
        EXPECT_EQ(st.qwGapsTimedOut, 0u);
    }
    EXPECT_EQ(st.qwPacketsPadded != 0, cut);
}

const LossCase kLossCases[] = {
    {"k8m4ParityLost", 8, 4, 200, LossCase::Parity},
    {"k8m4DataLost", 8, 4, 200, LossCase::Data},
    {"k8m4NothingLost", 8, 4, 200, LossCase::None},
    {"k4m2TwoUnitsParityLost", 4, 2, 700, LossCase::Parity},
    {"k2m5ParityLost", 2, 5, 60, LossCase::Parity},
};

INSTANTIATE_TEST_SUITE_P(Cases, MessageLoss,
                         testing::Combine(testing::ValuesIn(kLossCases), testing::Bool()),
                         [](const testing::TestParamInfo<std::tuple<LossCase, bool>>& info) {
                             return std::string(std::get<0>(info.param).what) +
                                    (std::get<1>(info.param) ? "Cut" : "Whole");
                         });

std::uint32_t Crc32c(const std::uint8_t* p, std::size_t n) {
    return ~crc32_iscsi(const_cast<unsigned char*>(p), static_cast<int>(n), 0xFFFFFFFFu);
}

// A cut datagram whose count byte no encoder writes (none, or more packets than a datagram
// holds), or whose flag was cleared so that its length is no longer whole packets, with the CRC
// made right again (as anyone on the path can): the decoder refuses it whole, or drops it as a
// stray, and hands out nothing.
TEST(CutDatagrams, ABrokenLayoutIsRefusedWhole) {
    MessageLink sender(8, 4, true);
    sender.link = [](const Bytes&) { return false; };
    for (std::uint32_t i = 0; i < 6; ++i) {
        sender.SendAndFlush(PatternFrame(50 + 70 * i, 100 + i));
        sender.clock.now += kGapMs;
    }
    std::vector<Bytes> refused;
    std::vector<Bytes> strays;
    for (const Bytes& d : sender.sent) {
        ASSERT_NE(d[d.size() - kTail + 14] & 1, 0) << "every datagram here cuts its packets";
        for (int count : {0, 3, 4, 255}) {
            Bytes v = d;
            v[d.size() - kTail - 1] = static_cast<std::uint8_t>(count);
            refused.push_back(v);
        }
        Bytes v = d;
        v[d.size() - kTail + 14] = 0;
        strays.push_back(v);
    }
    IFecDecoder* dec = CreateFecDecoder();
    ASSERT_EQ(FecDecoderSetOption(dec, WYVELLE_DEC_STREAM_HEADER, 1), 1);
    ASSERT_EQ(FecDecoderSetOption(dec, WYVELLE_DEC_TRIM_PACKETS, 1), 1);
    for (std::vector<Bytes>* set : {&refused, &strays}) {
        for (Bytes& v : *set) {
            PutLe32(&v[v.size() - 4], Crc32c(v.data(), v.size() - 4));
            FecDecoderReceive(dec, v.data(), static_cast<std::uint32_t>(v.size()));
            EXPECT_TRUE(DrainFrames(dec).empty());
        }
    }
    FecDecoderStats st{};
    st.dwSize = sizeof st;
    FecDecoderGetStats(dec, &st);
    EXPECT_EQ(st.qwPacketsRefused, refused.size());
    EXPECT_EQ(st.qwStreamStrays, strays.size());
    EXPECT_EQ(st.qwPacketsAccepted, 0u);
    EXPECT_EQ(st.qwStreamDatagrams, 0u) << "no sequence number taken from a refused datagram";
    DestroyFecDecoder(dec);
}

} // namespace
