// Outages of any length and position, on a clock the test moves: one frame of one unit every
// millisecond through an encoder with a latency bound, every datagram straight to the decoder
// but for a run of them lost. With the stream header on both ends, the first frame sent after
// the outage must come out within the sender's bound (plus the millisecond of the clocks'
// resolution) of its own arrival, or within four datagrams of it (without a bound, once the
// last parity of the gaps in front of it can no longer come); every frame that came out
// must be one sent, once, in order. Without the header the same outages must still lose nothing
// else and repeat nothing, and the two outages that once read as a restart (across the wrap of
// the block numbers, and one that ends among a stream's first blocks) must not; delivery then
// resumes within twice the receiver's bound wherever the outage lies, or, without a bound, after
// the run of datagrams that takes a stream far ahead. Either way every frame's count of frames
// lost in front of it must be the frames skipped.

#include "Harness.h"
#include "StreamHarness.h"

#include <wyvelle/wyvelle.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <ostream>
#include <vector>

using namespace wyt;

namespace {

struct OutageRow {
    const char* name;
    int k, m;
    long from;   // first datagram lost
    long length; // datagrams lost
    std::uint32_t bound;
};

void PrintTo(const OutageRow& row, std::ostream* os) {
    *os << row.name;
}

struct Clock {
    std::uint32_t now = 1000;
    static std::uint32_t WYVELLE_CALL Read(void* self) { return static_cast<Clock*>(self)->now; }
};

struct Outcome {
    long resumeDatagrams = -1; // datagrams from the frame's arrival to its delivery
    long resumeMs = -1;
    std::uint32_t newStreamFlags = 0; // frames flagged as the first of a stream after the first
    long delivered = 0, foreign = 0, repeated = 0;
    long miscounted = 0; // frames whose dwLostBefore is not the frames skipped before them
    std::uint64_t restarts = 0;
};

class OutageRun : public IFecSink {
public:
    OutageRun(const OutageRow& row, bool header)
        : row_(row), enc_(CreateFecEncoder()), dec_(CreateFecDecoder()) {
        enc_->SetFecSink(this);
        FecEncoderSetClock(enc_, &Clock::Read, &clock_);
        FecDecoderSetClock(dec_, &Clock::Read, &clock_);
        FecEncoderSetOption(enc_, WYVELLE_ENC_STREAM_HEADER, header ? 1 : 0);
        FecDecoderSetOption(dec_, WYVELLE_DEC_STREAM_HEADER, header ? 1 : 0);
        FecEncoderSetLatency(enc_, row.bound);
        if (!header && row.bound > 0) {
            FecDecoderSetLatency(dec_, row.bound + 1);
        }
        enc_->InitFecEnc(row.k, row.m, 512);
    }
    ~OutageRun() {
        DestroyFecEncoder(enc_);
        DestroyFecDecoder(dec_);
    }
    OutageRun(const OutageRun&) = delete;
    OutageRun& operator=(const OutageRun&) = delete;

    int32_t OnSendFecData(const unsigned char* p, int32_t n) override {
        const long index = sent_++;
        if (index >= row_.from && index < row_.from + row_.length) {
            return 0;
        }
        if (index >= row_.from + row_.length && firstAfter_ < 0) {
            firstAfter_ = serial_; // the frame being sent is the first sent after the outage
        }
        if (firstAfter_ >= 0 && arrivedAt_ < 0 && serial_ == firstAfter_) {
            arrivedAt_ = received_;
        }
        dec_->OnRecvFecData(p, static_cast<uint32_t>(n));
        ++received_;
        Take();
        return 0;
    }

    Outcome Go() {
        const long total = row_.from + row_.length + 400L * row_.k;
        while (sent_ < total) {
            Bytes buf(6);
            const Bytes f = stream::FrameBytes(static_cast<std::uint32_t>(serial_), 499);
            buf.insert(buf.end(), f.begin(), f.end());
            enc_->SendFrameData(buf.data() + 6, 499, 0);
            ++serial_;
            clock_.now += 1;
            FecEncoderPoll(enc_, clock_.now);
            FecDecoderPoll(dec_, clock_.now);
            Take();
        }
        FecDecoderStats stats{};
        stats.dwSize = sizeof stats;
        FecDecoderGetStats(dec_, &stats);
        out_.restarts = stats.qwStreamRestarts;
        return out_;
    }

private:
    void Take() {
        for (;;) {
            FecFrameInfo info{};
            info.dwSize = sizeof info;
            const unsigned char* p = FecDecoderGetFrameInfo(dec_, &info);
            if (p == nullptr) {
                return;
            }
            const Bytes d(p, p + info.nFrameLen);
            const long serial = d.size() >= 4 ? static_cast<long>(Le32(d.data())) : -1;
            if (serial < 0 || serial >= serial_ + 1 ||
                d != stream::FrameBytes(static_cast<std::uint32_t>(serial), 499)) {
                ++out_.foreign;
                continue;
            }
            if (serial <= last_) {
                ++out_.repeated;
                continue;
            }
            if ((info.dwFlags & WYVELLE_FRAME_NEW_STREAM) != 0 && last_ >= 0) {
                ++out_.newStreamFlags;
            }
            if (last_ >= 0 &&
                info.dwLostBefore != static_cast<std::uint32_t>(serial - last_ - 1) % 256) {
                ++out_.miscounted;
            }
            last_ = serial;
            ++out_.delivered;
            if (firstAfter_ >= 0 && serial >= firstAfter_ && out_.resumeDatagrams < 0 &&
                arrivedAt_ >= 0) {
                out_.resumeDatagrams = received_ - arrivedAt_;
                out_.resumeMs = static_cast<long>(serial_ - serial);
            }
        }
    }

    const OutageRow& row_;
    Clock clock_;
    IFecEncoder* enc_;
    IFecDecoder* dec_;
    long sent_ = 0, received_ = 0, serial_ = 0, last_ = -1;
    long firstAfter_ = -1, arrivedAt_ = -1;
    Outcome out_;
};

// The wrap: block 65,532 at k = 8 begins at datagram 65,532 * 8, the parity riding along.
constexpr long kWrap82 = 65532L * 8;

const OutageRow kOutages[] = {
    {"Short8x2", 8, 2, 3000, 3, 20},
    {"Block8x4", 8, 4, 3000, 12, 5},
    {"WithinReach8x2", 8, 2, 3000, 60, 20},
    {"BeyondReach8x2", 8, 2, 3000, 300, 20},
    {"Long8x4", 8, 4, 3000, 20000, 5},
    {"HalfTheBlockNumbers1x1", 1, 1, 3000, 70000, 5},
    {"EndingInTheFirstBlocks8x2Unbound", 8, 2, 20, 300, 0},
    {"EndingInTheFirstBlocks8x2", 8, 2, 20, 300, 10},
    {"EndingInTheFirstBlocks8x2LongBound", 8, 2, 20, 300, 50},
    {"AtBlock250Unbound8x2", 8, 2, 2000, 300, 0},
    {"AtBlock250Bound10ms8x2", 8, 2, 2000, 300, 10},
    {"AtBlock250Bound50ms8x2", 8, 2, 2000, 300, 50},
    {"AcrossTheWrap8x2", 8, 2, kWrap82, 127, 20},
    {"Shape32x32", 32, 32, 3000, 500, 5},
};

class Outage : public testing::TestWithParam<OutageRow> {};

TEST_P(Outage, DeliveryResumesAtOnceWithTheHeader) {
    const OutageRow& row = GetParam();
    OutageRun run(row, true);
    const Outcome o = run.Go();
    std::printf("%s with the header: resumed after %ld datagrams, %ld ms; new-stream marks %u\n",
                row.name, o.resumeDatagrams, o.resumeMs, o.newStreamFlags);
    ASSERT_GE(o.resumeDatagrams, 0) << "delivery never resumed";
    if (row.bound > 0) {
        EXPECT_TRUE(o.resumeMs <= static_cast<long>(row.bound) + 1 || o.resumeDatagrams <= 4)
            << o.resumeMs << " ms, " << o.resumeDatagrams << " datagrams";
    } else {
        // No bound: the gaps in front of the frame are waited for until their block's last
        // parity can no longer come, (n - 1) positions and twice n of displacement.
        EXPECT_LE(o.resumeDatagrams, 3L * (row.k + row.m));
    }
    EXPECT_EQ(o.newStreamFlags, 0u) << "an outage read as a restart";
    EXPECT_EQ(o.restarts, 0u) << "an outage read as a restart";
    EXPECT_EQ(o.miscounted, 0) << "frames lost in front of a frame counted wrong";
    EXPECT_EQ(o.foreign, 0);
    EXPECT_EQ(o.repeated, 0);
}

TEST_P(Outage, WithoutTheHeaderNothingIsRepeatedOrTakenForARestart) {
    const OutageRow& row = GetParam();
    OutageRun run(row, false);
    const Outcome o = run.Go();
    std::printf("%s without the header: resumed after %ld datagrams, %ld ms; new-stream marks "
                "%u\n",
                row.name, o.resumeDatagrams, o.resumeMs, o.newStreamFlags);
    ASSERT_GE(o.resumeDatagrams, 0) << "delivery never resumed";
    if (row.bound > 0) {
        // One bound for the datagrams after the outage to be taken for the stream gone on, one
        // for the gaps in front of the frame to be given up.
        EXPECT_LE(o.resumeMs, 2L * (row.bound + 1));
    } else {
        // Without a bound only a run of 64 datagrams far ahead moves the stream there.
        EXPECT_LE(o.resumeDatagrams, 64);
    }
    EXPECT_EQ(o.newStreamFlags, 0u) << "an outage read as a restart";
    EXPECT_EQ(o.restarts, 0u) << "an outage read as a restart";
    EXPECT_EQ(o.miscounted, 0) << "frames lost in front of a frame counted wrong";
    EXPECT_EQ(o.foreign, 0);
    EXPECT_EQ(o.repeated, 0);
}

INSTANTIATE_TEST_SUITE_P(Rows, Outage, testing::ValuesIn(kOutages),
                         [](const testing::TestParamInfo<OutageRow>& info) {
                             return std::string(info.param.name);
                         });

} // namespace
