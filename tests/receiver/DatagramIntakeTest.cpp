// The datagram intake with its receive gate and engines, fed one packet per datagram as an
// original sender would send them, taking data packets out as the frame assembler would: which
// stream a packet belongs to is decided here, above the engine.

#include "receiver/DatagramIntake.h"
#include "fec/FecEnc.h"
#include "fec/PacketBuf.h"

#include "../fec/TestPackets.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

using namespace fectest;

namespace {

constexpr int kLen = 512;

// The intake of a decoder with no bound and no options, and a datagram built around one packet.
struct Intake {
    CDatagramIntake in{GfProcessKernel(), nullptr};
    Intake() { EXPECT_TRUE(in.Start()); }
    // One packet whose payload is PayloadByte's, byte 5 xored with salt (a restarted sender's
    // packets have other bytes), in a datagram of its own.
    void Feed(int n, int k, int block, int index, std::uint8_t salt = 0) {
        std::vector<std::uint8_t> d(5 + 4 + kLen);
        d[0] = 3;
        d[3] = 1;
        d[4] = static_cast<std::uint8_t>(n - k);
        CPacketBuf p(kLen);
        WriteHeader(p, n, k, block, index);
        for (int j = 0; j < kLen; ++j) {
            p.m_pBuf[4 + j] = PayloadByte(block, index, j);
        }
        p.m_pBuf[4 + 5] ^= salt;
        std::copy(p.m_pBuf, p.m_pBuf + 4 + kLen, d.begin() + 5);
        in.Receive(d.data(), static_cast<std::uint32_t>(d.size()), 0);
    }
    // A packet as an engine of the sender handed it out, in a datagram of its own.
    void Feed(const CPacketBuf& p) {
        std::vector<std::uint8_t> d(5 + 4 + static_cast<std::size_t>(p.m_nLen));
        d[0] = 3;
        d[3] = 1;
        d[4] = static_cast<std::uint8_t>(p.GetM());
        std::copy(p.m_pBuf, p.m_pBuf + 4 + p.m_nLen, d.begin() + 5);
        in.Receive(d.data(), static_cast<std::uint32_t>(d.size()), 0);
    }
    bool Take(CPacketBuf* pDest) {
        bool bStart = false;
        return in.TakeDataPacket(pDest, &bStart, in.TimeAt(0));
    }
    // Everything ready: (block, index) of each packet.
    std::vector<std::pair<int, int>> Drain() {
        std::vector<std::pair<int, int>> out;
        CPacketBuf dest(kLen);
        while (Take(&dest)) {
            out.emplace_back(dest.GetBlockNo(), dest.GetPackNo());
        }
        return out;
    }
};

TEST(DatagramIntake, LatePacketsAndReplaysNeverLeaveAgainButARestartedSenderIsTakenUp) {
    Intake t;
    auto feed = [&](int b, int i, std::uint8_t salt) { t.Feed(3, 2, b, i, salt); };
    for (int b = 0; b < 6; ++b) {
        feed(b, 0, 0);
        feed(b, 1, 0);
    }
    ASSERT_EQ(t.Drain().size(), 12u);
    // Block 5 has been delivered: 5, and everything up to 32768 behind it, is late, however
    // many come; copies of the first blocks' packets are recognised as such.
    for (int round = 0; round < 5; ++round) {
        for (int b : {5, 0, 3, 65535, 40000, 5, 4, 1, 2, 0}) {
            feed(b, round % 3, 0);
            EXPECT_TRUE(t.Drain().empty()) << b;
        }
    }
    // New packets under the first block numbers: a sender that started over. Four in a row with
    // nothing of the old stream between them confirm it (two could be anyone's); all are
    // delivered, none is lost.
    CPacketBuf dest(kLen);
    const int news[4][2] = {{0, 0}, {0, 1}, {1, 0}, {1, 1}};
    for (int j = 0; j < 4; ++j) {
        feed(news[j][0], news[j][1], 0x5A);
        if (j < 3) {
            EXPECT_FALSE(t.Take(&dest));
        }
    }
    for (const auto& bi : news) {
        ASSERT_TRUE(t.Take(&dest));
        EXPECT_EQ(dest.GetBlockNo(), bi[0]);
        EXPECT_EQ(dest.GetPackNo(), bi[1]);
        EXPECT_EQ(dest.GetPayload()[5], PayloadByte(bi[0], bi[1], 5) ^ 0x5A);
    }
    EXPECT_FALSE(t.Take(&dest));
    // The old stream's copy of block 2 is recognised as such; the new stream's own is not.
    feed(2, 0, 0);
    EXPECT_FALSE(t.Take(&dest));
    feed(2, 0, 0x5A);
    ASSERT_TRUE(t.Take(&dest));
    EXPECT_EQ(dest.GetBlockNo(), 2);
    EXPECT_EQ(dest.GetPayload()[5], PayloadByte(2, 0, 5) ^ 0x5A);
}

TEST(DatagramIntake, FarAheadPacketsAreAJumpOnlyWhenNothingElseComes) {
    Intake t;
    for (int b = 0; b < 3; ++b) {
        t.Feed(3, 2, b, 0);
        t.Feed(3, 2, b, 1);
    }
    ASSERT_EQ(t.Drain().size(), 6u);
    // Far-ahead packets between packets of the stream are strays.
    for (int i = 0; i < 20; ++i) {
        t.Feed(3, 2, 9000 + i / 2, i % 2);
        t.Feed(3, 2, 3 + i / 2, i % 2);
    }
    const auto stream = t.Drain();
    ASSERT_EQ(stream.size(), 20u);
    EXPECT_EQ(stream.back(), (std::pair<int, int>{12, 1}));
    // A burst of them, as a delayed or replayed burst would be, is not enough either.
    for (int i = 0; i < 63; ++i) {
        t.Feed(3, 2, 30000 + i / 2, i % 2);
    }
    EXPECT_TRUE(t.Drain().empty());
    t.Feed(3, 2, 13, 0);
    EXPECT_EQ(t.Drain(), (std::vector<std::pair<int, int>>{{13, 0}}));
    // A long run with nothing else is a sender that jumped (an outage longer than the window
    // reaches): taken up, none of the run lost.
    for (int i = 0; i < 64; ++i) {
        t.Feed(3, 2, 20000 + i / 2, i % 2);
    }
    const auto jumped = t.Drain();
    ASSERT_EQ(jumped.size(), 64u);
    EXPECT_EQ(jumped.front(), (std::pair<int, int>{20000, 0}));
    EXPECT_EQ(jumped.back(), (std::pair<int, int>{20031, 1}));
}

TEST(DatagramIntake, AJumpTakenUpWhereAHeldUpWindowHadReachedLeavesNothingTwice) {
    // Nobody takes packets: the full queue holds delivery up, the window fills up to its reach
    // and the stream beyond is held, then taken up as a jump. The window had already opened the
    // first held block; what left of it must not be awaited, rebuilt and delivered again.
    const int n = 6, k = 4;
    CFecEnc enc(n, k, kLen);
    Intake t;
    CPacketBuf data(kLen);
    for (int c = 0; c < 100 * k; ++c) {
        for (int j = 0; j < kLen; ++j) {
            data.GetPayload()[j] = PayloadByte(c / k, c % k, j);
        }
        data.m_nLen = kLen;
        CPacketBuf* out = nullptr;
        CPacketBuf** parity = nullptr;
        int count = 0;
        ASSERT_TRUE(enc.EncodePacket(&data, &out, &parity, &count));
        for (int i = 0; i < count; ++i) {
            t.Feed(*parity[i]);
        }
        t.Feed(*out);
    }
    const auto got = t.Drain();
    ASSERT_GT(got.size(), 128u);
    for (std::size_t i = 1; i < got.size(); ++i) {
        EXPECT_LT(got[i - 1].first * k + got[i - 1].second, got[i].first * k + got[i].second)
            << got[i].first << "/" << got[i].second << " after " << got[i - 1].first << "/"
            << got[i - 1].second;
    }
}

} // namespace
