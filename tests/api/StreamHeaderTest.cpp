// The stream header through the public interface: its bytes on the wire, read back independently
// (the trailer after it from ISA-L and libsodium), what a decoder that does not look for it slices,
// and what a decoder that wants it does with restarts, replays, strays and losses.

#include "Harness.h"

#include <wyvelle/wyvelle.h>

#include <isa-l/crc.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

using namespace wyt;

namespace {

constexpr std::size_t kSlice = 516;

Bytes Key() {
    Bytes key(WYVELLE_KEY_SIZE);
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(0xA0 + 7 * i);
    }
    return key;
}

std::uint32_t WYVELLE_CALL FixedClock(void*) {
    return 0x1234ABCDu;
}

struct Tail {
    std::uint32_t id = 0;
    std::uint64_t seq = 0;
    std::uint16_t sendTime = 0, bound = 0;
    std::uint8_t flags = 0xFF, version = 0;
};

// The header's fields, read from the end of the datagram as the layout in the header says.
Tail ReadTail(const Bytes& d, std::size_t tag) {
    const std::uint8_t* p = d.data() + d.size() - tag - WYVELLE_STREAM_HEADER;
    Tail t;
    t.id = Le32(p);
    for (int i = 5; i >= 0; --i) {
        t.seq = (t.seq << 8) | p[4 + i];
    }
    t.sendTime = Le16(p + 10);
    t.bound = Le16(p + 12);
    t.flags = p[14];
    t.version = p[15];
    return t;
}

// The encoder's datagrams for `frames` frames of 700 bytes, with or without the header.
std::vector<Bytes> Stream(bool header, bool mac, int frames, std::uint32_t latency = 0) {
    CollectingSink sink;
    IFecEncoder* enc = CreateFecEncoder();
    FecEncoderSetClock(enc, &FixedClock, nullptr);
    enc->SetFecSink(&sink);
    EXPECT_EQ(FecEncoderSetOption(enc, WYVELLE_ENC_STREAM_HEADER, header ? 1 : 0), 1);
    const Bytes key = Key();
    if (mac) {
        EXPECT_EQ(FecEncoderSetKey(enc, key.data(), WYVELLE_KEY_SIZE), 1);
    }
    FecEncoderSetLatency(enc, latency);
    enc->InitFecEnc(8, 4, 512);
    for (int i = 0; i < frames; ++i) {
        FrameBuffer buf(PatternFrame(700, static_cast<std::uint32_t>(i)));
        enc->SendFrameData(buf.data(), 700, 0);
    }
    FecEncoderFlush(enc);
    DestroyFecEncoder(enc);
    return sink.datagrams;
}

TEST(StreamHeaderWire, FieldsAndTrailerAfterThePackets) {
    for (const bool mac : {false, true}) {
        SCOPED_TRACE(mac ? "mac" : "crc");
        const std::size_t tag = mac ? WYVELLE_MAC_TRAILER : WYVELLE_CRC_TRAILER;
        const std::vector<Bytes> with = Stream(true, mac, 40, 37);
        const std::vector<Bytes> without = Stream(false, false, 40, 37);
        ASSERT_EQ(with.size(), without.size());
        const Tail first = ReadTail(with[0], tag);
        EXPECT_NE(first.id, 0u);
        for (std::size_t i = 0; i < with.size(); ++i) {
            const Bytes& d = with[i];
            ASSERT_EQ(d.size(), without[i].size() + WYVELLE_STREAM_HEADER + tag) << i;
            // A decoder that looks for no header cuts the same packets and ignores the rest.
            EXPECT_TRUE(std::equal(without[i].begin(), without[i].end(), d.begin())) << i;
            EXPECT_LT(WYVELLE_STREAM_HEADER + tag, kSlice);
            EXPECT_EQ((d.size() - 5) / kSlice, (without[i].size() - 5) / kSlice) << i;
            const Tail t = ReadTail(d, tag);
            EXPECT_EQ(t.id, first.id) << i;
            EXPECT_EQ(t.seq, i);
            EXPECT_EQ(t.sendTime, 0xABCD);
            EXPECT_EQ(t.bound, 37);
            EXPECT_EQ(t.flags, 0);
            EXPECT_EQ(t.version, 1);
            const std::size_t body = d.size() - tag;
            if (mac) {
                std::uint8_t out[crypto_shorthash_siphash24_BYTES];
                crypto_shorthash_siphash24(out, d.data(), body, Key().data());
                EXPECT_TRUE(std::equal(out, out + 8, d.begin() + static_cast<long>(body))) << i;
            } else {
                const std::uint32_t crc = ~crc32_iscsi(const_cast<unsigned char*>(d.data()),
                                                       static_cast<int>(body), 0xFFFFFFFFu);
                EXPECT_EQ(Le32(&d[body]), crc) << i;
            }
        }
    }
}

TEST(StreamHeaderWire, EveryStreamDrawsItsOwnIdentity) {
    CollectingSink sink;
    IFecEncoder* enc = CreateFecEncoder();
    enc->SetFecSink(&sink);
    FecEncoderSetOption(enc, WYVELLE_ENC_STREAM_HEADER, 1);
    std::set<std::uint32_t> ids;
    auto send = [&] {
        sink.datagrams.clear();
        for (int i = 0; i < 12; ++i) {
            FrameBuffer buf(PatternFrame(700, static_cast<std::uint32_t>(i)));
            enc->SendFrameData(buf.data(), 700, 0);
        }
        const Tail t = ReadTail(sink.datagrams.front(), WYVELLE_CRC_TRAILER);
        EXPECT_EQ(t.seq, 0u) << "a stream counts its datagrams from 0";
        for (const Bytes& d : sink.datagrams) {
            EXPECT_EQ(ReadTail(d, WYVELLE_CRC_TRAILER).id, t.id);
        }
        ids.insert(t.id);
        return t.id;
    };
    enc->InitFecEnc(8, 4, 512);
    const std::uint32_t a = send();
    // InitFecEnc on a running encoder: the old stream's tail keeps its identity.
    sink.datagrams.clear();
    enc->InitFecEnc(4, 2, 512);
    for (const Bytes& d : sink.datagrams) {
        EXPECT_EQ(ReadTail(d, WYVELLE_CRC_TRAILER).id, a);
    }
    send();
    enc->InitFecEnc(4, 2, 512); // the same values again: a stream of its own
    send();
    enc->CloseFecEnc();
    enc->InitFecEnc(4, 2, 512);
    send();
    DestroyFecEncoder(enc);
    enc = CreateFecEncoder();
    enc->SetFecSink(&sink);
    FecEncoderSetOption(enc, WYVELLE_ENC_STREAM_HEADER, 1);
    enc->InitFecEnc(8, 4, 512);
    send();
    DestroyFecEncoder(enc);
    EXPECT_EQ(ids.size(), 5u);
}

FecDecoderStats StatsOf(IFecDecoder* dec) {
    FecDecoderStats s{};
    s.dwSize = sizeof s;
    EXPECT_EQ(FecDecoderGetStats(dec, &s), 1);
    return s;
}

IFecDecoder* HeaderDecoder(bool mac) {
    IFecDecoder* dec = CreateFecDecoder();
    EXPECT_EQ(FecDecoderSetOption(dec, WYVELLE_DEC_STREAM_HEADER, 1), 1);
    if (mac) {
        EXPECT_EQ(FecDecoderSetKey(dec, Key().data(), WYVELLE_KEY_SIZE), 1);
    }
    return dec;
}

std::vector<Bytes> Feed(IFecDecoder* dec, const std::vector<Bytes>& datagrams) {
    std::vector<Bytes> out;
    for (const Bytes& d : datagrams) {
        dec->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
        for (Frame& f : DrainFrames(dec)) {
            out.push_back(std::move(f.data));
        }
    }
    return out;
}

std::vector<Bytes> Frames(int first, int count) {
    std::vector<Bytes> out;
    for (int i = first; i < first + count; ++i) {
        out.push_back(PatternFrame(700, static_cast<std::uint32_t>(i)));
    }
    return out;
}

TEST(StreamHeaderDecoder, ReplaysAndCopiesAreDroppedByTheirNumber) {
    for (const bool mac : {false, true}) {
        SCOPED_TRACE(mac ? "mac" : "crc");
        const std::vector<Bytes> s = Stream(true, mac, 200);
        IFecDecoder* dec = HeaderDecoder(mac);
        std::vector<Bytes> arrivals;
        for (std::size_t i = 0; i < s.size(); ++i) {
            arrivals.push_back(s[i]);
            arrivals.push_back(s[i]);     // a copy at once
            arrivals.push_back(s[i / 2]); // one sent long before
            if (i % 50 == 49) {           // and the whole start again
                arrivals.insert(arrivals.end(), s.begin(), s.begin() + 30);
            }
        }
        EXPECT_EQ(Feed(dec, arrivals), Frames(0, 200));
        const FecDecoderStats st = StatsOf(dec);
        EXPECT_EQ(st.qwStreamDatagrams, s.size());
        EXPECT_EQ(st.qwStreamReplays, arrivals.size() - s.size());
        EXPECT_EQ(st.qwStreamLost, 0u);
        EXPECT_EQ(st.qwStreamStrays, 0u);
        DestroyFecDecoder(dec);
    }
}

TEST(StreamHeaderDecoder, DatagramsWithoutTheHeaderAreStrays) {
    const std::vector<Bytes> s = Stream(true, false, 100);
    const std::vector<Bytes> plain = Stream(false, false, 100);
    IFecDecoder* dec = HeaderDecoder(false);
    std::vector<Bytes> arrivals;
    std::mt19937 rng(7);
    for (std::size_t i = 0; i < s.size(); ++i) {
        arrivals.push_back(plain[(i * 7) % plain.size()]); // an original encoder's datagram
        Bytes noise(521 + rng() % 600);
        for (std::uint8_t& b : noise) {
            b = static_cast<std::uint8_t>(rng());
        }
        arrivals.push_back(noise);
        arrivals.push_back(s[i]);
    }
    EXPECT_EQ(Feed(dec, arrivals), Frames(0, 100));
    const FecDecoderStats st = StatsOf(dec);
    EXPECT_EQ(st.qwStreamStrays + st.qwTrailerBad, 2 * s.size());
    DestroyFecDecoder(dec);
}

// A new identity takes over at once: its first frame comes out with its first datagram, even
// when that datagram carries block 5 and the old stream's late datagrams follow.
TEST(StreamHeaderDecoder, ANewIdentityIsARestartAtOnce) {
    const std::vector<Bytes> a = Stream(true, false, 60);
    const std::vector<Bytes> b = Stream(true, false, 60);
    ASSERT_NE(ReadTail(a[0], 4).id, ReadTail(b[0], 4).id);
    IFecDecoder* dec = HeaderDecoder(false);
    std::vector<Bytes> arrivals(a.begin(), a.end() - 3);
    arrivals.insert(arrivals.end(), b.begin(), b.end());
    arrivals.insert(arrivals.end(), a.end() - 3, a.end());      // the old stream's stragglers
    arrivals.insert(arrivals.end(), a.begin(), a.begin() + 10); // and a replay of its start
    std::vector<Bytes> want = Frames(0, 60);
    const std::vector<Bytes> got = Feed(dec, arrivals);
    // What the old stream lost at its end is lost; everything of the new one comes out, after it.
    ASSERT_GE(got.size(), 60u + 50u);
    const std::vector<Bytes> tail(got.end() - 60, got.end());
    EXPECT_EQ(tail, want);
    const FecDecoderStats st = StatsOf(dec);
    EXPECT_EQ(st.qwStreamRestarts, 1u);
    EXPECT_EQ(st.qwStreamReplays, 13u);
    DestroyFecDecoder(dec);
}

TEST(StreamHeaderDecoder, LossesAndBurstsAreCountedExactly) {
    const std::vector<Bytes> s = Stream(true, false, 1100);
    ASSERT_GT(s.size(), 1200u);
    // Runs of 1, 2, 5, 70 and 1 datagrams lost, far enough apart for the parity.
    std::set<std::size_t> lost = {100, 300, 301, 500, 501, 502, 503, 504};
    for (std::size_t i = 700; i < 770; ++i) {
        lost.insert(i);
    }
    lost.insert(900);
    std::vector<Bytes> arrivals;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (lost.count(i) == 0) {
            arrivals.push_back(s[i]);
        }
    }
    // A new stream ends the first: what never came of it counts at once.
    const std::vector<Bytes> next = Stream(true, false, 1);
    arrivals.push_back(next.front());
    IFecDecoder* dec = HeaderDecoder(false);
    Feed(dec, arrivals);
    const FecDecoderStats st = StatsOf(dec);
    EXPECT_EQ(st.qwStreamLost, lost.size());
    EXPECT_EQ(st.qwStreamDatagrams, s.size() - lost.size() + 1);
    EXPECT_EQ(st.qwBursts1, 2u);
    EXPECT_EQ(st.qwBursts2, 1u);
    EXPECT_EQ(st.qwBursts3To4, 0u);
    EXPECT_EQ(st.qwBursts5To8, 1u);
    EXPECT_EQ(st.qwBursts65Up, 1u);
    DestroyFecDecoder(dec);
}

// The link report cuts the same counts into intervals: over a stream with bursts, neighbours
// swapped, replays, strays and a restart, the reports of every interval add up to the
// statistics, each sequence number counted once, each run of losses once, and every interval
// lasts as long as the decoder's clock says.
TEST(StreamHeaderDecoder, ReportsCutTheCountsIntoIntervals) {
    const std::vector<Bytes> a = Stream(true, false, 1100);
    const std::vector<Bytes> b = Stream(true, false, 60);
    std::set<std::size_t> lost = {100, 300, 301, 500, 501, 502, 503, 504};
    for (std::size_t i = 700; i < 770; ++i) {
        lost.insert(i);
    }
    std::vector<Bytes> arrivals;
    std::mt19937 rng(25);
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (lost.count(i) != 0) {
            continue;
        }
        if (i % 40 == 13 && i + 1 < a.size() && lost.count(i + 1) == 0) {
            arrivals.push_back(a[i + 1]); // neighbours swapped
            arrivals.push_back(a[i]);
            ++i;
            continue;
        }
        arrivals.push_back(a[i]);
        if (i % 97 == 0) {
            arrivals.push_back(a[i / 2]); // a replay
            Bytes noise(521 + rng() % 600);
            for (std::uint8_t& byte : noise) {
                byte = static_cast<std::uint8_t>(rng());
            }
            arrivals.push_back(noise); // a stray
        }
    }
    arrivals.insert(arrivals.end(), b.begin(), b.end()); // the sender restarts

    struct Clock {
        std::uint32_t now = 0xFFFFF000u; // wraps during the stream
        static std::uint32_t WYVELLE_CALL Read(void* self) {
            return static_cast<Clock*>(self)->now;
        }
    } clock;
    IFecDecoder* dec = HeaderDecoder(false);
    FecDecoderSetClock(dec, &Clock::Read, &clock);
    FecLinkReport sum{}, r{};
    r.dwSize = sizeof r;
    std::uint64_t elapsed = 0;
    auto add = [&] {
        ASSERT_EQ(FecDecoderGetReport(dec, &r), 1);
        elapsed += r.dwIntervalMs;
        sum.qwDatagrams += r.qwDatagrams;
        sum.qwLost += r.qwLost;
        sum.qwBursts1 += r.qwBursts1;
        sum.qwBursts2 += r.qwBursts2;
        sum.qwBursts5To8 += r.qwBursts5To8;
        sum.qwBursts65Up += r.qwBursts65Up;
        sum.qwPacketsRebuilt += r.qwPacketsRebuilt;
        sum.qwFramesDelivered += r.qwFramesDelivered;
        sum.qwFramesDropped += r.qwFramesDropped;
    };
    add();
    EXPECT_EQ(r.dwIntervalMs, 0u);
    std::vector<Bytes> got;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        for (Bytes& f : Feed(dec, {arrivals[i]})) {
            got.push_back(std::move(f));
        }
        clock.now += 3;
        if (i % 100 == 99) {
            add();
        }
    }
    add();
    // The new stream whole, after what the old one delivered, each frame once.
    ASSERT_GE(got.size(), 60u);
    EXPECT_EQ(std::vector<Bytes>(got.end() - 60, got.end()), Frames(0, 60));
    EXPECT_EQ(std::set<Bytes>(got.begin(), got.end() - 60).size(), got.size() - 60);

    const FecDecoderStats st = StatsOf(dec);
    EXPECT_EQ(elapsed, 3u * arrivals.size());
    EXPECT_EQ(sum.qwDatagrams, st.qwStreamDatagrams);
    EXPECT_EQ(sum.qwDatagrams, a.size() - lost.size() + b.size());
    EXPECT_EQ(sum.qwLost, lost.size());
    EXPECT_EQ(sum.qwBursts1, 1u);
    EXPECT_EQ(sum.qwBursts2, 1u);
    EXPECT_EQ(sum.qwBursts5To8, 1u);
    EXPECT_EQ(sum.qwBursts65Up, 1u);
    EXPECT_EQ(sum.qwPacketsRebuilt, st.qwPacketsRebuilt);
    EXPECT_EQ(sum.qwFramesDelivered, st.qwFramesDelivered);
    EXPECT_EQ(sum.qwFramesDelivered, got.size());
    EXPECT_EQ(sum.qwFramesDropped, st.qwFramesDropped);
    // Nothing since the last report.
    add();
    EXPECT_EQ(r.qwDatagrams + r.qwLost + r.qwFramesDelivered, 0u);
    // A caller's struct that ends inside a count gets the interval and none of the count.
    FecLinkReport part;
    std::memset(&part, 0xA5, sizeof part);
    part.dwSize = offsetof(FecLinkReport, qwDatagrams) + 4;
    clock.now += 7;
    ASSERT_EQ(FecDecoderGetReport(dec, &part), 1);
    EXPECT_EQ(part.dwIntervalMs, 7u);
    EXPECT_EQ(part.qwDatagrams, 0xA5A5A5A5A5A5A5A5u);
    DestroyFecDecoder(dec);
}

} // namespace
