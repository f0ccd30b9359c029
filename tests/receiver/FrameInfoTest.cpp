// What GetFrameInfo tells of each frame: the sender's frame number counted on across losses and
// 8-bit wraps, how many frames before it never came out, its sender's frame flag when the
// sender marks it, and whether it is the first of a stream.

#include "ExtDecoder.h"
#include "MarkSender.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

using namespace wyt;
using namespace wyt::ext;

namespace {

// Frames out, however taken: GetFrameInfo, or GetFrameData (then without information).
struct Taken {
    Bytes data;
    bool withInfo = false;
    FecFrameInfo info{};
};

// Takes every ready frame, through GetFrameData or GetFrameInfo as rng says.
void TakeMixed(CFecDecoder* dec, std::mt19937& rng, std::vector<Taken>& out) {
    for (;;) {
        Taken t;
        const unsigned char* p = nullptr;
        int32_t len = 0;
        if (rng() % 3 == 0) {
            uint32_t ts = 0;
            p = dec->GetFrameData(&len, &ts);
        } else {
            t.withInfo = true;
            t.info.dwSize = sizeof t.info;
            p = dec->GetFrameInfo(&t.info);
            len = t.info.nFrameLen;
        }
        if (p == nullptr) {
            return;
        }
        t.data.assign(p, p + len);
        out.push_back(std::move(t));
    }
}

class FrameInfoNumbers : public testing::TestWithParam<bool> {};

// Random loss, some of it beyond repair, over almost three wraps of the frame number; frames
// taken by either call. Every frame out with information has the number its sender gave it,
// counted from 1, and counts the frames lost since the one before, however that was taken.
TEST_P(FrameInfoNumbers, CountOnAcrossLossesAndWraps) {
    const bool marks = GetParam();
    const std::uint32_t seed = TestSeed(31337) ^ (marks ? 1u : 0u);
    std::mt19937 rng(seed);
    MarkSender s(8, 4);
    s.markFlags = marks;
    for (int f = 0; f < 700; ++f) {
        const std::size_t len = rng() % 10 == 0 ? 3000 + rng() % 5000 : 8 + rng() % 900;
        s.Send(stream::FrameBytes(static_cast<std::uint32_t>(f), len), static_cast<int>(rng() % 2));
    }
    s.Flush();
    DecoderPtr dec = MakeDecoder();
    std::vector<Taken> out;
    // Scattered losses, which parity repairs, and bursts, which it cannot.
    int burst = 0;
    for (const DatagramInfo& d : s.datagrams()) {
        if (burst > 0) {
            --burst;
            continue;
        }
        if (rng() % 60 == 0) {
            burst = 5 + static_cast<int>(rng() % 8);
            continue;
        }
        if (rng() % 100 < 3) {
            continue;
        }
        Feed(dec.get(), d.bytes);
        TakeMixed(dec.get(), rng, out);
    }
    ASSERT_GT(out.size(), 400u);
    ASSERT_LT(out.size(), 690u) << "the loss should cost some frames";
    long prev = -1;
    std::uint64_t lost = 0;
    for (std::size_t i = 0; i < out.size(); ++i) {
        const Taken& t = out[i];
        const std::uint32_t serial = Le32(&t.data[0]);
        ASSERT_LT(serial, s.frames().size());
        const WireFrame& sent = s.frames()[serial];
        EXPECT_EQ(t.data, sent.data);
        EXPECT_GT(static_cast<long>(serial), prev);
        if (t.withInfo) {
            EXPECT_EQ(t.info.nFrameLen, static_cast<int32_t>(sent.data.size()));
            EXPECT_EQ(t.info.dwTimestamp, sent.stamp);
            EXPECT_EQ(t.info.dwFrameNo, sent.serial) << "frame " << serial;
            EXPECT_EQ(t.info.dwLostBefore, static_cast<std::uint32_t>(serial - prev - 1))
                << "frame " << serial;
            EXPECT_EQ(t.info.nFrameFlag, marks ? sent.flag : 0) << "frame " << serial;
            EXPECT_EQ(t.info.dwFlags, i == 0 ? WYVELLE_FRAME_NEW_STREAM : 0u);
        }
        lost += static_cast<std::uint64_t>(serial - prev - 1);
        prev = serial;
    }
    const FecDecoderStats st = Stats(dec.get());
    EXPECT_EQ(st.qwFramesDelivered, out.size());
    EXPECT_EQ(st.qwFramesDropped, lost);
}

INSTANTIATE_TEST_SUITE_P(Marks, FrameInfoNumbers, testing::Bool(),
                         [](const testing::TestParamInfo<bool>& info) {
                             return info.param ? std::string("SenderMarksFlags")
                                               : std::string("SenderDoesNotMark");
                         });

// One-unit frames, k = 4, m = 2; the data packets of frames 100 to 100 + outage - 1 lost. Each
// block the outage touches keeps at most one data packet besides its two parity packets, too
// little to rebuild. The frame after the outage counts the lost frames modulo 256: an outage of
// exactly 256 frames reads as none, and the numbers read short by as much.
TEST(FrameInfo, AnOutageCountsModulo256) {
    for (const std::uint32_t outage : {3u, 4u, 255u, 256u, 260u}) {
        SCOPED_TRACE(outage);
        MarkSender s(4, 2);
        for (std::uint32_t f = 0; f < 480; ++f) {
            s.Send(UnitFrame(f));
        }
        s.Flush();
        const auto lost = [outage](int b, int i) {
            const int serial = b * 4 + i;
            return i < 4 && serial >= 100 && serial < 100 + static_cast<int>(outage);
        };
        DecoderPtr dec = MakeDecoder();
        const std::vector<OutFrame> out = DecodeWithout(dec.get(), s.datagrams(), lost);
        ASSERT_EQ(out.size(), 480 - outage);
        ASSERT_EQ(Le32(&out[99].data[0]), 99u);
        ASSERT_EQ(Le32(&out[100].data[0]), 100 + outage);
        const std::uint32_t wraps = outage / 256;
        EXPECT_EQ(out[100].info.dwLostBefore, outage % 256);
        EXPECT_EQ(out[100].info.dwFrameNo, 100 + outage + 1 - 256 * wraps);
        // And counting goes on from there.
        EXPECT_EQ(out[101].info.dwFrameNo, out[100].info.dwFrameNo + 1);
        EXPECT_EQ(out.back().info.dwFrameNo, 480 - 256 * wraps);
        EXPECT_EQ(Stats(dec.get()).qwFramesDropped, outage % 256);
    }
}

// Restarts: a new encoder with the same k and m (taken up inside the window), whose first five
// frames are lost for good, then InitFecEnc with another k and m (a fresh engine). The first
// frame out of each stream is flagged and counted from that stream's frame 1.
TEST(FrameInfo, EachStreamsFirstFrameIsFlaggedAndCountedFromOne) {
    stream::Sender s;
    s.Begin(stream::Start::Fresh, 8, 4);
    for (int f = 0; f < 40; ++f) {
        s.Send(499);
    }
    s.Flush();
    const std::size_t secondAt = s.datagrams().size();
    s.Begin(stream::Start::NewEncoder, 8, 4);
    for (int f = 0; f < 40; ++f) {
        s.Send(499);
    }
    s.Flush();
    s.Begin(stream::Start::Reinit, 4, 2);
    for (int f = 0; f < 40; ++f) {
        s.Send(499);
    }
    s.Flush();
    DecoderPtr dec = MakeDecoder();
    std::vector<OutFrame> out;
    for (std::size_t i = 0; i < s.datagrams().size(); ++i) {
        if (i >= secondAt && i < secondAt + 5) {
            continue; // 5 of block 0's data packets: 7 of 12 left, no rebuild
        }
        Feed(dec.get(), s.datagrams()[i].bytes);
        for (OutFrame& f : TakeAll(dec.get())) {
            out.push_back(std::move(f));
        }
    }
    ASSERT_EQ(out.size(), 115u);
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::uint32_t serial = Le32(&out[i].data[0]);
        EXPECT_EQ(out[i].data, s.frames()[serial].data);
        const stream::SentFrame& sent = s.frames()[serial];
        EXPECT_EQ(out[i].info.dwFrameNo, sent.number) << serial;
        const bool first = i == 0 || i == 40 || i == 75;
        EXPECT_EQ(out[i].info.dwFlags, first ? WYVELLE_FRAME_NEW_STREAM : 0u) << serial;
        EXPECT_EQ(out[i].info.dwLostBefore, first && sent.epoch == 1 ? 5u : 0u) << serial;
    }
    EXPECT_EQ(s.frames()[Le32(&out[40].data[0])].epoch, 1);
    EXPECT_EQ(s.frames()[Le32(&out[40].data[0])].number, 6);
    EXPECT_EQ(s.frames()[Le32(&out[75].data[0])].epoch, 2);
    EXPECT_EQ(s.frames()[Le32(&out[75].data[0])].number, 1);
    EXPECT_EQ(Stats(dec.get()).qwFramesDropped, 5u);
}

// The caller's dwSize says what it has room for: nothing beyond it is written, dwSize itself
// never, and the frame is taken whatever the size. Without a struct nothing is taken.
TEST(FrameInfo, FilledOnlyWithinTheGivenSize) {
    MarkSender s(2, 1);
    s.markFlags = true;
    for (std::uint32_t f = 0; f < 40; ++f) {
        s.Send(stream::FrameBytes(f, 100), 1);
    }
    s.Flush();
    DecoderPtr dec = MakeDecoder();
    for (const DatagramInfo& d : s.datagrams()) {
        Feed(dec.get(), d.bytes);
    }
    EXPECT_EQ(dec->GetFrameInfo(nullptr), nullptr);
    for (std::uint32_t f = 0; f < 40; ++f) {
        const std::uint32_t size = f;
        std::uint8_t buf[sizeof(FecFrameInfo) + 8];
        std::memset(buf, 0xCD, sizeof buf);
        std::memcpy(buf, &size, 4);
        const unsigned char* p = dec->GetFrameInfo(reinterpret_cast<FecFrameInfo*>(buf));
        ASSERT_NE(p, nullptr) << "size " << size;
        EXPECT_EQ(Bytes(p, p + 100), s.frames()[f].data);
        FecFrameInfo want{};
        want.nFrameLen = 100;
        want.dwTimestamp = s.frames()[f].stamp;
        want.dwFrameNo = f + 1;
        want.nFrameFlag = 1;
        want.dwFlags = f == 0 ? WYVELLE_FRAME_NEW_STREAM : 0;
        const std::uint8_t* w = reinterpret_cast<const std::uint8_t*>(&want);
        std::uint32_t sizeAfter = 0;
        std::memcpy(&sizeAfter, buf, 4);
        EXPECT_EQ(sizeAfter, size);
        for (std::size_t at = 4; at < sizeof buf; ++at) {
            const bool filled = at - at % 4 + 4 <= size && at < sizeof(FecFrameInfo);
            EXPECT_EQ(buf[at], filled ? w[at] : 0xCD) << "size " << size << " byte " << at;
        }
    }
    // No frame: null, and the length 0 where it fits.
    FecFrameInfo none{};
    none.dwSize = sizeof none;
    none.nFrameLen = 77;
    EXPECT_EQ(dec->GetFrameInfo(&none), nullptr);
    EXPECT_EQ(none.nFrameLen, 0);
}

} // namespace
