#include "CollectingSink.h"
#include "TestSeed.h"
#include "WinTestSupport.h"

#include <mmsystem.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <deque>
#include <random>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kPackSize = 512;
constexpr std::size_t kHeaderSize = 5;
constexpr std::size_t kFecPacketSize = 4 + kPackSize;

std::uint32_t read_le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
           static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

// What the wire says about each frame, read straight from the datagrams the sender produced:
// the frame number and timestamp of every piece that ends a frame, in data packet order.
struct FrameEnd {
    std::uint8_t main_no;
    std::uint32_t timestamp;
};

std::vector<FrameEnd> frame_ends_on_wire(const std::vector<Bytes>& datagrams) {
    std::vector<FrameEnd> ends;
    for (const Bytes& d : datagrams) {
        for (std::size_t off = kHeaderSize; off + kFecPacketSize <= d.size();
             off += kFecPacketSize) {
            const std::uint8_t* packet = d.data() + off;
            int index = packet[2] & 0x3F;
            int k = (packet[3] >> 3) + 1;
            if (index >= k) {
                continue; // parity
            }
            const std::uint8_t* unit = packet + 4;
            int count = unit[0] & 3;
            std::size_t pos = 7;
            for (int i = 0; i < count; ++i) {
                std::size_t size = (unit[1 + 2 * i] | unit[2 + 2 * i] << 8) & 0x3FF;
                if (pos + size > kPackSize || size < 6) {
                    ADD_FAILURE() << "malformed pack unit on the wire";
                    return ends;
                }
                const std::uint8_t* piece = unit + pos;
                if (piece[1] & 0x80) {
                    ends.push_back({piece[0], read_le32(piece + 2)});
                }
                pos += size;
            }
        }
    }
    return ends;
}

struct StreamCase {
    int k;
    int m;
    double loss; // chance that a datagram is lost, while the block can still be rebuilt
    double swap; // chance that a datagram changes places with the one after it
    int frames;
};

std::ostream& operator<<(std::ostream& os, const StreamCase& c) {
    return os << "k=" << c.k << " m=" << c.m << " loss=" << c.loss << " swap=" << c.swap;
}

// Losses are kept within the code's power: a block's n packets travel in k + m consecutive
// datagrams (its parity rides with the next block's first m), so no window of that length may
// lose more than m. Reordering moves a datagram by one place at most, which the receive window
// absorbs without skipping anything as long as k > 1. With k = 1 a block whose data packet is
// lost lives only in the parity of the next datagram, and a later block overtaking that one
// would be delivered first, so single-packet blocks are only tested with loss.
std::vector<std::size_t> delivery_order(std::size_t count, const StreamCase& c, std::mt19937& rng,
                                        std::size_t& lost) {
    std::bernoulli_distribution lose(c.loss);
    std::bernoulli_distribution swap(c.swap);
    const std::size_t span = static_cast<std::size_t>(c.k + c.m);
    std::vector<bool> dropped(count, false);
    std::deque<std::size_t> recent; // indices of recent losses
    for (std::size_t i = 0; i < count; ++i) {
        while (!recent.empty() && recent.front() + span <= i) {
            recent.pop_front();
        }
        if (recent.size() < static_cast<std::size_t>(c.m) && lose(rng)) {
            dropped[i] = true;
            recent.push_back(i);
        }
    }
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < count; ++i) {
        order.push_back(i);
    }
    for (std::size_t i = 0; i + 1 < order.size(); ++i) {
        if (swap(rng)) {
            std::swap(order[i], order[i + 1]);
            ++i; // each datagram moves one place at most
        }
    }
    std::vector<std::size_t> kept;
    lost = 0;
    for (std::size_t i : order) {
        if (dropped[i]) {
            ++lost;
        } else {
            kept.push_back(i);
        }
    }
    return kept;
}

struct ReceivedFrame {
    Bytes bytes;
    std::uint32_t timestamp;
};

void drain(IFecDecoder* dec, std::vector<ReceivedFrame>& out) {
    for (;;) {
        int32_t len = -1;
        uint32_t ts = 0;
        const unsigned char* frame = dec->GetFrameData(&len, &ts);
        if (frame == nullptr) {
            return;
        }
        ASSERT_GT(len, 0);
        out.push_back({Bytes(frame, frame + len), ts});
    }
}

class Stream : public testing::TestWithParam<StreamCase> {};

TEST_P(Stream, EveryFrameOnceInOrderWithBytesAndTimestamp) {
    const StreamCase& c = GetParam();
    // A fresh seed each run, so the suite keeps trying new streams; printed to repeat one.
    std::mt19937 rng(static_cast<std::uint32_t>(TestSeed(std::random_device{}())));
    Library lib(LibraryPath());
    ASSERT_TRUE(lib.loaded()) << LibraryPath() << ": error " << lib.load_error();
    IFecEncoder* enc = lib.create_encoder();
    IFecDecoder* dec = lib.create_decoder();
    ASSERT_NE(enc, nullptr);
    ASSERT_NE(dec, nullptr);

    CollectingSink sink;
    enc->SetFecSink(&sink);
    enc->SetStreamTag(0xBEEF);
    enc->InitFecEnc(c.k, c.m, kPackSize);

    // Mostly small frames, some spanning many units, a few that outgrow the decoder's first
    // frame buffer.
    std::uniform_int_distribution<int> small(1, 1500);
    std::uniform_int_distribution<int> medium(1500, 9000);
    std::uniform_int_distribution<int> large(48001, 63388);
    std::uniform_int_distribution<int> pick(0, 99);
    std::uniform_int_distribution<int> byte(0, 255);

    std::vector<Bytes> sent;
    std::vector<std::pair<DWORD, DWORD>> cut_time;
    auto send = [&](const Bytes& frame, int32_t flag) {
        // Room for the piece header the encoder writes in front of the frame.
        Bytes buffer(6, 0);
        buffer.insert(buffer.end(), frame.begin(), frame.end());
        DWORD before = timeGetTime();
        enc->SendFrameData(buffer.data() + 6, static_cast<int32_t>(frame.size()), flag);
        DWORD after = timeGetTime();
        sent.push_back(frame);
        cut_time.emplace_back(before, after);
    };
    for (int i = 0; i < c.frames; ++i) {
        int r = pick(rng);
        int len = r < 2 ? large(rng) : r < 20 ? medium(rng) : small(rng);
        Bytes frame(static_cast<std::size_t>(len));
        for (auto& b : frame) {
            b = static_cast<std::uint8_t>(byte(rng));
        }
        send(frame, pick(rng) < 10 ? 1 : 0);
        if (i % 17 == 0) {
            Sleep(1); // let the clock move between some frames
        }
    }
    const std::size_t real_frames = sent.size();
    // The last blocks of a stream are released only once later blocks have pushed the window on:
    // trailing frames carry the real ones out, and a flag pushes out the last open unit.
    const int trailer_packets = 6 * (c.k + c.m);
    for (int i = 0; i < trailer_packets / 2 + 1; ++i) {
        send(Bytes(1000, static_cast<std::uint8_t>(0xA5)), 0);
    }
    unsigned char flush[6] = {};
    enc->SendFrameData(flush + 6, 0, 1);

    // The wire itself: every frame ended once, numbered on from 1, cut during its own call.
    std::vector<FrameEnd> ends = frame_ends_on_wire(sink.datagrams);
    ASSERT_EQ(ends.size(), sent.size());
    for (std::size_t i = 0; i < ends.size(); ++i) {
        ASSERT_EQ(ends[i].main_no, static_cast<std::uint8_t>(i + 1)) << "frame " << i;
        ASSERT_GE(ends[i].timestamp, cut_time[i].first) << "frame " << i;
        ASSERT_LE(ends[i].timestamp, cut_time[i].second) << "frame " << i;
    }
    for (const Bytes& d : sink.datagrams) {
        ASSERT_TRUE(d.size() == kHeaderSize + kFecPacketSize ||
                    d.size() == kHeaderSize + 2 * kFecPacketSize)
            << d.size();
        ASSERT_EQ(d[0], 3);
        ASSERT_EQ(d[1] | d[2] << 8, 0xBEEF);
        ASSERT_EQ(d[4], c.m);
    }

    std::size_t lost = 0;
    std::vector<std::size_t> order = delivery_order(sink.datagrams.size(), c, rng, lost);
    std::printf("%zu datagrams, %zu lost\n", sink.datagrams.size(), lost);
    std::vector<ReceivedFrame> received;
    for (std::size_t i : order) {
        const Bytes& d = sink.datagrams[i];
        dec->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
        drain(dec, received);
    }

    ASSERT_GE(received.size(), real_frames);
    ASSERT_LE(received.size(), sent.size());
    for (std::size_t i = 0; i < received.size(); ++i) {
        ASSERT_EQ(received[i].bytes.size(), sent[i].size()) << "frame " << i;
        ASSERT_TRUE(received[i].bytes == sent[i]) << "frame " << i << " differs";
        ASSERT_EQ(received[i].timestamp, ends[i].timestamp) << "frame " << i;
    }

    lib.destroy_encoder(enc);
    lib.destroy_decoder(dec);
}

const StreamCase kStreamCases[] = {
    {4, 2, 0.0, 0.0, 120},    {4, 2, 0.15, 0.10, 300},   {8, 4, 0.20, 0.10, 300},
    {1, 1, 0.30, 0.0, 200},   {2, 2, 0.30, 0.20, 200},   {6, 3, 0.25, 0.15, 300},
    {16, 8, 0.15, 0.10, 300}, {32, 32, 0.30, 0.10, 300},
};

INSTANTIATE_TEST_SUITE_P(LossAndReordering, Stream, testing::ValuesIn(kStreamCases));

} // namespace
