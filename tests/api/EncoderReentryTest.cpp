// A sink that calls back into its encoder from inside OnSendFecData: every numbered packet must
// still leave, once, with the bytes it was numbered with, and the datagram the sink is holding
// must stay as it was for the whole of the call.

#include "Harness.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <set>
#include <utility>

using namespace wyt;

namespace {

void SendFrame(IFecEncoder* enc, const Bytes& frame, int flag = 0) {
    FrameBuffer buf(frame);
    enc->SendFrameData(buf.data(), static_cast<int32_t>(frame.size()), flag);
}

void Flush(IFecEncoder* enc) {
    unsigned char headroom[6];
    enc->SendFrameData(headroom + 6, 0, 1);
}

bool IsLoneParity(const Datagram& g) {
    return g.packets.size() == 1 && g.packets[0].IsParity();
}

// Re-enters the encoder on the datagrams that `when` picks, up to `budget` times, sending one
// frame of its own each time. With recordAfter it keeps the datagram only after it has called
// back, as a sink does that hands pData to the network once its own work is done.
class ReenteringSink : public IFecSink {
public:
    int32_t OnSendFecData(const unsigned char* pData, int32_t nLen) override {
        const Bytes copy(pData, pData + nLen);
        if (!recordAfter) {
            datagrams.push_back(copy);
            outer.push_back(depth == 0);
        }
        if (budget > 0 && depth < maxDepth && when && when(ParseDatagram(copy))) {
            --budget;
            ++depth;
            const Bytes frame = PatternFrame(nestedLength, 9000 + static_cast<int>(nested.size()));
            nested.push_back(frame);
            SendFrame(encoder, frame, nestedFlag);
            --depth;
        }
        if (recordAfter) {
            datagrams.emplace_back(pData, pData + nLen);
            outer.push_back(depth == 0);
        }
        return 0;
    }

    IFecEncoder* encoder = nullptr;
    std::function<bool(const Datagram&)> when;
    int budget = 0;
    int maxDepth = 1;
    int depth = 0;
    bool recordAfter = false;
    std::size_t nestedLength = 499; // one full unit
    int nestedFlag = 0;
    std::vector<Bytes> nested;
    std::vector<Bytes> datagrams;
    std::vector<bool> outer; // sent while the sink itself was not inside a callback
};

struct StreamCheck {
    std::size_t dataPackets = 0;
    std::map<int, int> parityRows; // block -> rows seen
};

// Every data packet from block 0 index 0 on appears exactly once, with no gap; every parity row
// at most once; every datagram is well formed for (k, m).
StreamCheck CheckNumbering(const std::vector<Bytes>& datagrams, int k, int m) {
    StreamCheck out;
    std::set<long> data;
    std::set<std::pair<int, int>> parity;
    for (const Bytes& raw : datagrams) {
        EXPECT_TRUE(raw.size() == 521u || raw.size() == 1037u) << raw.size();
        const Datagram g = ParseDatagram(raw);
        EXPECT_EQ(g.version, 3);
        EXPECT_EQ(g.parityCount, m);
        for (std::size_t i = 0; i < g.packets.size(); ++i) {
            const FecPacket& p = g.packets[i];
            EXPECT_EQ(p.k, k);
            EXPECT_EQ(p.m, m);
            if (p.IsParity()) {
                EXPECT_TRUE(parity.insert({p.block, p.index}).second)
                    << "parity " << p.block << "/" << p.index << " twice";
                ++out.parityRows[p.block];
            } else {
                EXPECT_EQ(i + 1, g.packets.size()) << "data packet not last";
                EXPECT_TRUE(data.insert(static_cast<long>(p.block) * k + p.index).second)
                    << "data " << p.block << "/" << p.index << " twice";
            }
        }
    }
    out.dataPackets = data.size();
    if (!data.empty()) {
        EXPECT_EQ(*data.begin(), 0);
        EXPECT_EQ(*data.rbegin(), static_cast<long>(data.size()) - 1)
            << "a numbered packet is missing";
    }
    return out;
}

std::multiset<Bytes> AsSet(const std::vector<Frame>& frames) {
    std::multiset<Bytes> s;
    for (const Frame& f : frames) {
        s.insert(f.data);
    }
    return s;
}

struct Shape {
    int k, m;
};

TEST(EncoderReentry, SendFromALoneParityDatagramLosesNoNumberedPacket) {
    const Shape shapes[] = {{2, 3}, {2, 4}, {1, 3}, {3, 7}, {1, 32}, {4, 9}};
    for (const Shape& s : shapes) {
        for (int variant = 0; variant < 4; ++variant) {
            const bool recordAfter = (variant & 1) != 0;
            const bool deep = (variant & 2) != 0;
            SCOPED_TRACE(testing::Message() << "k " << s.k << " m " << s.m << " record after "
                                            << recordAfter << " deep " << deep);
            ReenteringSink sink;
            IFecEncoder* enc = CreateFecEncoder();
            sink.encoder = enc;
            sink.when = IsLoneParity;
            sink.budget = 12;
            sink.maxDepth = deep ? 3 : 1;
            sink.recordAfter = recordAfter;
            enc->SetFecSink(&sink);
            // Every parity packet, so that lone parity datagrams come often.
            FecEncoderSetOption(enc, WYVELLE_ENC_ORIGINAL_DECODERS, 0);
            enc->InitFecEnc(s.k, s.m, 512);
            std::vector<Bytes> frames;
            const int units = 8 * s.k + 40;
            for (int i = 0; i < units; ++i) {
                frames.push_back(PatternFrame(499, i));
                SendFrame(enc, frames.back());
            }
            EXPECT_EQ(sink.budget, 0) << "the sink never called back";
            sink.budget = 0;
            // A tail without callbacks pushes the last blocks out of the decoder.
            for (int i = 0; i < 6 * (s.k + s.m); ++i) {
                SendFrame(enc, PatternFrame(499, 50000 + i));
            }
            DestroyFecEncoder(enc);

            const StreamCheck check = CheckNumbering(sink.datagrams, s.k, s.m);
            const std::size_t total = static_cast<std::size_t>(units) + sink.nested.size() +
                                      static_cast<std::size_t>(6 * (s.k + s.m));
            EXPECT_EQ(check.dataPackets, total);
            // Every block whose parity had time to leave sent all m rows.
            const int blocks = static_cast<int>(total) / s.k;
            for (int b = 0; b + (s.m + s.k - 1) / s.k + 1 < blocks; ++b) {
                EXPECT_EQ(check.parityRows.count(b) ? check.parityRows.at(b) : 0, s.m)
                    << "block " << b;
            }
            // Every frame, the sink's own included, reaches a decoder.
            std::multiset<Bytes> want(frames.begin(), frames.end());
            want.insert(sink.nested.begin(), sink.nested.end());
            std::multiset<Bytes> got = AsSet(DecodeAll(sink.datagrams));
            for (const Bytes& f : want) {
                ASSERT_EQ(got.count(f), want.count(f)) << "a frame did not arrive";
            }
        }
    }
}

// The datagram in pData stays as it was for the whole call, even when the sink has the encoder
// send more before it looks at pData again.
TEST(EncoderReentry, DatagramInTheSinkSurvivesACallBack) {
    const Shape shapes[] = {{4, 2}, {2, 4}, {1, 1}};
    for (const Shape& s : shapes) {
        SCOPED_TRACE(testing::Message() << "k " << s.k << " m " << s.m);
        struct Sink : IFecSink {
            int32_t OnSendFecData(const unsigned char* pData, int32_t nLen) override {
                const Bytes before(pData, pData + nLen);
                if (budget > 0) {
                    --budget;
                    SendFrame(encoder, PatternFrame(499, 7000 + budget));
                }
                changed += Bytes(pData, pData + nLen) != before;
                ++calls;
                return 0;
            }
            IFecEncoder* encoder = nullptr;
            int budget = 20;
            int changed = 0;
            int calls = 0;
        } sink;
        IFecEncoder* enc = CreateFecEncoder();
        sink.encoder = enc;
        enc->SetFecSink(&sink);
        enc->InitFecEnc(s.k, s.m, 512);
        for (int i = 0; i < 10; ++i) {
            SendFrame(enc, PatternFrame(1200, i));
        }
        DestroyFecEncoder(enc);
        EXPECT_GT(sink.calls, 20);
        EXPECT_EQ(sink.changed, 0);
    }
}

// The flag's flush and a full unit in the middle of a frame are the other places where the sink
// is called with work still to do: nothing is lost there either, and the outer frame keeps its
// own flag on the datagrams it sends after the callback.
TEST(EncoderReentry, SendFromTheFlushAndFromAFullUnitLosesNothing) {
    const Shape shapes[] = {{4, 2}, {2, 4}, {1, 3}};
    for (const Shape& s : shapes) {
        for (int nestedFlag : {0, 1}) {
            SCOPED_TRACE(testing::Message()
                         << "k " << s.k << " m " << s.m << " nested flag " << nestedFlag);
            ReenteringSink sink;
            IFecEncoder* enc = CreateFecEncoder();
            sink.encoder = enc;
            sink.when = [](const Datagram&) { return true; };
            sink.budget = 0;
            sink.nestedLength = 120; // stays in the open unit
            sink.nestedFlag = nestedFlag;
            enc->SetFecSink(&sink);
            enc->InitFecEnc(s.k, s.m, 512);
            std::vector<Bytes> frames;
            std::vector<int> flags;
            std::vector<int> flagOf; // flag of the outer call that sent each datagram
            for (int i = 0; i < 30; ++i) {
                // Alternately: a short frame that leaves a tail, then a long frame with flag 1
                // whose flush and whose full units call back.
                const bool big = i % 2 == 1;
                frames.push_back(PatternFrame(big ? 2000 : 300, i));
                flags.push_back(big ? 1 : 0);
                sink.budget = big ? 3 : 0;
                SendFrame(enc, frames.back(), flags.back());
                flagOf.resize(sink.datagrams.size(), flags.back());
            }
            sink.budget = 0;
            Flush(enc);
            for (int i = 0; i < 6 * (s.k + s.m); ++i) {
                SendFrame(enc, PatternFrame(499, 60000 + i));
            }
            DestroyFecEncoder(enc);
            flagOf.resize(sink.datagrams.size(), 0);

            CheckNumbering(sink.datagrams, s.k, s.m);
            // What the outer call sends after the callback still carries its own flag.
            for (std::size_t i = 0; i < sink.datagrams.size(); ++i) {
                if (sink.outer[i] && flagOf[i] == 1) {
                    EXPECT_EQ(ParseDatagram(sink.datagrams[i]).flags, 3)
                        << "datagram " << i << " of a flagged frame lost its flag";
                }
            }
            // Frames that were not cut by a callback in their middle all arrive, and so do all
            // the sink's own frames.
            std::multiset<Bytes> got = AsSet(DecodeAll(sink.datagrams));
            for (const Bytes& f : sink.nested) {
                EXPECT_EQ(got.count(f), 1u) << "a frame of the sink did not arrive";
            }
            for (std::size_t i = 0; i < frames.size(); i += 2) {
                EXPECT_EQ(got.count(frames[i]), 1u) << "frame " << i;
            }
        }
    }
}

} // namespace

namespace {

// Destroys its encoder from inside OnSendFecData, on the datagram numbered `at` (counted from
// 0), optionally from inside a frame of its own that it sends first.
class DestroyingSink : public IFecSink {
public:
    int32_t OnSendFecData(const unsigned char* pData, int32_t nLen) override {
        datagrams.emplace_back(pData, pData + nLen);
        if (encoder == nullptr) {
            ++afterDestroy;
            return 0;
        }
        if (static_cast<int>(datagrams.size()) - 1 == at) {
            if (nested) {
                nested = false;
                ++at; // the next datagram, sent from inside the inner call, destroys
                SendFrame(encoder, PatternFrame(499, 4242));
                return 0;
            }
            IFecEncoder* enc = encoder;
            encoder = nullptr;
            DestroyFecEncoder(enc);
            // pData is still readable: it is the sink's for the whole call.
            intact = Bytes(pData, pData + nLen) == datagrams[static_cast<std::size_t>(at)];
        }
        return 0;
    }
    IFecEncoder* encoder = nullptr;
    int at = 0;
    bool nested = false;
    bool intact = false;
    int afterDestroy = 0;
    std::vector<Bytes> datagrams;
};

TEST(EncoderReentry, DestroyFromTheSinkTakesEffectWhenTheOutermostCallReturns) {
    struct Case {
        const char* what;
        int k, m;
        std::size_t frameLen;
        int flag;
        int at;
        bool nested;
    };
    const Case cases[] = {
        {"full unit in the middle of a frame", 4, 2, 3000, 0, 2, false},
        {"lone parity datagram, more of the unit due", 2, 4, 499, 0, 10, false},
        {"lone parity datagram of k 1 m 32", 1, 32, 499, 0, 40, false},
        {"flush of the frame flag", 4, 2, 300, 1, 1, false},
        {"inside a frame the sink sends", 4, 2, 3000, 0, 1, true},
        {"inside a frame the sink sends, m > k", 2, 4, 3000, 0, 9, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        DestroyingSink sink;
        IFecEncoder* enc = CreateFecEncoder();
        sink.encoder = enc;
        sink.at = c.at;
        sink.nested = c.nested;
        enc->SetFecSink(&sink);
        enc->InitFecEnc(c.k, c.m, 512);
        // Frames until the sink has destroyed the encoder; the call that destroys returns.
        for (int i = 0; i < 200 && sink.encoder != nullptr; ++i) {
            SendFrame(enc, PatternFrame(c.frameLen, i), c.flag);
        }
        ASSERT_EQ(sink.encoder, nullptr) << "the sink never destroyed the encoder";
        // Nothing at all went to the sink after the Destroy call.
        EXPECT_EQ(sink.afterDestroy, 0);
        EXPECT_EQ(static_cast<int>(sink.datagrams.size()), sink.at + 1);
        EXPECT_TRUE(sink.intact);
    }
}

} // namespace
