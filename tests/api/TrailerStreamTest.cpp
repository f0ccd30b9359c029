// Streams with the integrity or authentication trailer, through the public interface and the
// shared library only: what each end writes on the wire, what a reader that does not look for
// the trailer makes of it, and what damage, forgery, stray traffic, key changes, restarts,
// replays and reordering do to a reader that does. Whatever arrives, the frames that come out
// were sent, each once, in order, byte for byte.

#include "CollectingSink.h"
#include "TestSeed.h"

#include <wyvelle/wyvelle.h>

#include <isa-l/crc.h>
#include <sodium.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kHeader = 5;
constexpr std::size_t kSlice = 4 + 512;

enum class Trailer { None, Crc, Mac };

const char* Name(Trailer t) {
    return t == Trailer::None ? "none" : t == Trailer::Crc ? "crc" : "mac";
}

std::size_t TrailerSize(Trailer t) {
    return t == Trailer::None ? 0 : t == Trailer::Crc ? WYVELLE_CRC_TRAILER : WYVELLE_MAC_TRAILER;
}

Bytes Key(std::uint8_t seed) {
    Bytes key(WYVELLE_KEY_SIZE);
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(seed * 37 + i * 11 + 1);
    }
    return key;
}

// Frame `index`: its number in the first four bytes, then bytes that differ from frame to frame.
Bytes Frame(unsigned index) {
    Bytes f(60 + (index * 389u) % 1700u);
    for (std::size_t i = 0; i < f.size(); ++i) {
        f[i] = i < 4 ? static_cast<std::uint8_t>(index >> (8 * i))
                     : static_cast<std::uint8_t>(index * 13u + i * 7u + (i >> 8));
    }
    return f;
}

unsigned IndexOf(const Bytes& frame) {
    unsigned index = 0;
    for (std::size_t i = 0; i < 4 && i < frame.size(); ++i) {
        index |= static_cast<unsigned>(frame[i]) << (8 * i);
    }
    return index;
}

std::uint32_t WYVELLE_CALL FixedClock(void*) {
    return 4242;
}

// The independent trailer of the bytes of `body`, as a peer would compute it.
Bytes ReferenceTrailer(Trailer t, const Bytes& body, const Bytes& key) {
    Bytes out;
    if (t == Trailer::Crc) {
        const std::uint32_t crc = ~crc32_iscsi(const_cast<unsigned char*>(body.data()),
                                               static_cast<int>(body.size()), 0xFFFFFFFFu);
        for (int i = 0; i < 4; ++i) {
            out.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
        }
    } else if (t == Trailer::Mac) {
        out.resize(crypto_shorthash_siphash24_BYTES);
        crypto_shorthash_siphash24(out.data(), body.data(), body.size(), key.data());
    }
    return out;
}

// An encoder at k = 8, m = 4 with the given trailer, a fixed clock and a sink that keeps all.
class Sender {
public:
    Sender(Trailer t, const Bytes& key, std::uint16_t tag = 0x2468) : enc_(CreateFecEncoder()) {
        FecEncoderSetClock(enc_, &FixedClock, nullptr);
        enc_->SetFecSink(&sink_);
        enc_->SetStreamTag(tag);
        Use(t, key);
        enc_->InitFecEnc(8, 4, 512);
    }
    ~Sender() { DestroyFecEncoder(enc_); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    void Use(Trailer t, const Bytes& key) {
        EXPECT_EQ(FecEncoderSetOption(enc_, WYVELLE_ENC_TRAILER, t == Trailer::Crc ? 1 : 0), 1);
        EXPECT_EQ(
            FecEncoderSetKey(enc_, t == Trailer::Mac ? key.data() : nullptr, WYVELLE_KEY_SIZE), 1);
    }
    void Send(unsigned first, unsigned count) {
        for (unsigned i = first; i < first + count; ++i) {
            Bytes buf(6);
            const Bytes f = Frame(i);
            buf.insert(buf.end(), f.begin(), f.end());
            enc_->SendFrameData(buf.data() + 6, static_cast<int32_t>(f.size()), 0);
        }
    }
    void Flush() { FecEncoderFlush(enc_); }
    IFecEncoder* get() { return enc_; }
    std::vector<Bytes>& datagrams() { return sink_.datagrams; }

private:
    IFecEncoder* enc_;
    CollectingSink sink_;
};

std::vector<Bytes> Stream(Trailer t, const Bytes& key, unsigned first, unsigned count,
                          std::uint16_t tag = 0x2468) {
    Sender s(t, key, tag);
    s.Send(first, count);
    s.Flush();
    return s.datagrams();
}

// A decoder with the given trailer required (Trailer::None: the option left alone), which
// collects every frame as soon as it is ready.
class Receiver {
public:
    explicit Receiver(Trailer t, const Bytes& key = {}) : dec_(CreateFecDecoder()) {
        if (t == Trailer::Crc) {
            EXPECT_EQ(FecDecoderSetOption(dec_, WYVELLE_DEC_TRAILER, 1), 1);
        } else if (t == Trailer::Mac) {
            EXPECT_EQ(FecDecoderSetKey(dec_, key.data(), WYVELLE_KEY_SIZE), 1);
        }
    }
    ~Receiver() { DestroyFecDecoder(dec_); }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;

    void Feed(const Bytes& d) {
        dec_->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
        Drain();
    }
    void FeedAll(const std::vector<Bytes>& ds) {
        for (const Bytes& d : ds) {
            Feed(d);
        }
    }
    void Drain() {
        int32_t len = 0;
        uint32_t ts = 0;
        while (const unsigned char* p = dec_->GetFrameData(&len, &ts)) {
            frames.emplace_back(p, p + len);
        }
    }
    FecDecoderStats Stats() {
        FecDecoderStats s{};
        s.dwSize = sizeof s;
        EXPECT_EQ(FecDecoderGetStats(dec_, &s), 1);
        return s;
    }
    IFecDecoder* get() { return dec_; }
    std::vector<Bytes> frames;

private:
    IFecDecoder* dec_;
};

// The frames delivered were sent (their number is in `sent`, their bytes are that frame's), each
// once and in the order of `sent`. Returns their numbers.
std::vector<unsigned> CheckDelivered(const std::vector<Bytes>& frames,
                                     const std::vector<unsigned>& sent) {
    std::vector<unsigned> got;
    std::size_t pos = 0;
    for (const Bytes& f : frames) {
        const unsigned index = IndexOf(f);
        while (pos < sent.size() && sent[pos] != index) {
            ++pos;
        }
        EXPECT_LT(pos, sent.size()) << "frame " << index << " was not sent, or came out of order";
        if (pos == sent.size()) {
            break;
        }
        EXPECT_EQ(f, Frame(index)) << "frame " << index << " is not what was sent";
        got.push_back(index);
        ++pos;
    }
    return got;
}

std::vector<unsigned> Range(unsigned first, unsigned count) {
    std::vector<unsigned> v(count);
    for (unsigned i = 0; i < count; ++i) {
        v[i] = first + i;
    }
    return v;
}

class TrailerKinds : public ::testing::TestWithParam<Trailer> {};

INSTANTIATE_TEST_SUITE_P(Both, TrailerKinds, ::testing::Values(Trailer::Crc, Trailer::Mac),
                         [](const auto& info) { return std::string(Name(info.param)); });

// ---- On the wire ---------------------------------------------------------------------------

// Each datagram is the one an encoder without the trailer sends, then the trailer of exactly
// those bytes as ISA-L or libsodium computes it; the encoder counts the bytes it added.
TEST_P(TrailerKinds, EachDatagramIsThePlainOneAndItsTrailer) {
    const Bytes key = Key(1);
    Sender plain(Trailer::None, key);
    Sender with(GetParam(), key);
    for (Sender* s : {&plain, &with}) {
        s->Send(0, 120);
        s->Flush();
    }
    const std::size_t extra = TrailerSize(GetParam());
    ASSERT_EQ(plain.datagrams().size(), with.datagrams().size());
    for (std::size_t i = 0; i < plain.datagrams().size(); ++i) {
        const Bytes& p = plain.datagrams()[i];
        const Bytes& d = with.datagrams()[i];
        ASSERT_EQ(d.size(), p.size() + extra) << i;
        ASSERT_TRUE(std::equal(p.begin(), p.end(), d.begin())) << i;
        ASSERT_EQ(Bytes(d.end() - static_cast<std::ptrdiff_t>(extra), d.end()),
                  ReferenceTrailer(GetParam(), p, key))
            << i;
    }
    FecEncoderStats s{};
    s.dwSize = sizeof s;
    ASSERT_EQ(FecEncoderGetStats(with.get(), &s), 1);
    EXPECT_EQ(s.qwTrailerBytes, with.datagrams().size() * extra);
}

// A key wins over the checksum option at both ends, and removing it brings the option back.
TEST(TrailerOptions, KeyWinsOverTheChecksumAndRemovingItRestoresIt) {
    const Bytes key = Key(2);
    Sender s(Trailer::Crc, key);
    s.Send(0, 3);
    ASSERT_EQ(FecEncoderSetKey(s.get(), key.data(), WYVELLE_KEY_SIZE), 1);
    s.Send(3, 3);
    ASSERT_EQ(FecEncoderSetKey(s.get(), nullptr, 0), 1);
    s.Send(6, 3);
    s.Flush();
    std::vector<std::size_t> sizes;
    for (const Bytes& d : s.datagrams()) {
        sizes.push_back((d.size() - kHeader) % kSlice);
    }
    EXPECT_EQ(sizes.front(), std::size_t{WYVELLE_CRC_TRAILER});
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), std::size_t{WYVELLE_MAC_TRAILER}), sizes.end());
    EXPECT_EQ(sizes.back(), std::size_t{WYVELLE_CRC_TRAILER});
    for (const std::uint32_t bad : {0u, 8u, 15u, 17u, 32u}) {
        EXPECT_EQ(FecEncoderSetKey(s.get(), key.data(), bad), 0) << bad;
    }

    // A decoder with both the checksum option and a key wants the MAC.
    Receiver r(Trailer::Crc);
    ASSERT_EQ(FecDecoderSetKey(r.get(), key.data(), WYVELLE_KEY_SIZE), 1);
    r.FeedAll(Stream(Trailer::Crc, key, 0, 20));
    EXPECT_TRUE(r.frames.empty());
    ASSERT_EQ(FecDecoderSetKey(r.get(), nullptr, 0), 1);
    r.FeedAll(Stream(Trailer::Crc, key, 100, 20));
    EXPECT_EQ(CheckDelivered(r.frames, Range(100, 20)), Range(100, 20));
}

// ---- Readers that do not look for it -------------------------------------------------------

// A decoder whose option is off, and one driven through the interface methods alone, as an
// application written for the original library drives it, read a stream with trailers whole;
// the reverse, a stream without trailers to a decoder that wants them, delivers nothing and
// counts every datagram.
TEST_P(TrailerKinds, ReadersWithoutTheOptionReadEveryFrame) {
    const Bytes key = Key(3);
    const std::vector<Bytes> stream = Stream(GetParam(), key, 0, 300);

    Receiver off(Trailer::None);
    ASSERT_EQ(FecDecoderSetOption(off.get(), WYVELLE_DEC_TRAILER, 0), 1);
    off.FeedAll(stream);
    EXPECT_EQ(CheckDelivered(off.frames, Range(0, 300)), Range(0, 300));
    EXPECT_EQ(off.Stats().qwPacketsRefused, 0u);

    IFecDecoder* original = CreateFecDecoder();
    ASSERT_EQ(original->InitFecDec(), 1);
    std::vector<Bytes> frames;
    for (const Bytes& d : stream) {
        original->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
        int32_t len = 0;
        uint32_t ts = 0;
        while (const unsigned char* p = original->GetFrameData(&len, &ts)) {
            frames.emplace_back(p, p + len);
        }
    }
    DestroyFecDecoder(original);
    EXPECT_EQ(CheckDelivered(frames, Range(0, 300)), Range(0, 300));

    const std::vector<Bytes> plain = Stream(Trailer::None, key, 0, 50);
    Receiver wants(GetParam(), key);
    wants.FeedAll(plain);
    EXPECT_TRUE(wants.frames.empty());
    const FecDecoderStats s = wants.Stats();
    EXPECT_EQ(s.qwTrailerMissing + s.qwTrailerBad, plain.size());
    EXPECT_EQ(s.qwPacketsAccepted, 0u);
}

// ---- Damage --------------------------------------------------------------------------------

// One damaged byte in about one datagram in twelve: a reader that checks the trailer drops
// each such datagram, counts it, and the parity repairs it, so every frame comes out intact.
// The same stream to a reader that does not check delivers damaged frames.
TEST_P(TrailerKinds, DamagedDatagramsAreDroppedCountedAndRepaired) {
    const Bytes key = Key(4);
    std::vector<Bytes> stream = Stream(GetParam(), key, 0, 600);
    std::mt19937_64 rng(TestSeed(21));
    std::size_t damaged = 0;
    for (std::size_t i = 0; i < stream.size(); i += 12) {
        Bytes& d = stream[std::min<std::size_t>(i + rng() % 12, stream.size() - 1)];
        d[rng() % d.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        ++damaged;
    }
    Receiver checks(GetParam(), key);
    checks.FeedAll(stream);
    EXPECT_EQ(CheckDelivered(checks.frames, Range(0, 600)), Range(0, 600));
    const FecDecoderStats s = checks.Stats();
    EXPECT_EQ(s.qwTrailerBad, damaged);
    EXPECT_EQ(s.qwTrailerMissing, 0u);
    EXPECT_EQ(s.qwFramesDamaged, 0u);

    Receiver blind(Trailer::None);
    blind.FeedAll(stream);
    std::size_t wrong = 0;
    for (const Bytes& f : blind.frames) {
        wrong += f != Frame(IndexOf(f)) ? 1 : 0;
    }
    EXPECT_GT(wrong + (600 - blind.frames.size()), 0u) << "the damage did not reach any frame";
}

// ---- Forgery and stray traffic -------------------------------------------------------------

// Among the genuine datagrams: datagrams of an encoder under another key (a new encoder, so its
// first packet looks like a sender restart), datagrams without a trailer and with the checksum
// only, of the same stream tag and shape, and random bytes behind a valid header. Exactly the
// sent frames come out, every injected datagram is counted, and the stream is never taken for
// a new one.
TEST(TrailerAuth, ForgedStrayAndUnsignedDatagramsNeverReachTheEngine) {
    const Bytes key = Key(5);
    const std::vector<Bytes> genuine = Stream(Trailer::Mac, key, 0, 400);
    const std::vector<Bytes> forged = Stream(Trailer::Mac, Key(6), 5000, 400);
    const std::vector<Bytes> unsigned_ = Stream(Trailer::None, key, 6000, 400);
    const std::vector<Bytes> checksummed = Stream(Trailer::Crc, key, 7000, 400);
    std::mt19937_64 rng(TestSeed(31));
    Receiver r(Trailer::Mac, key);
    std::size_t injected = 0;
    for (std::size_t i = 0; i < genuine.size(); ++i) {
        for (int j = 0; j < 2; ++j) {
            const std::size_t pick = rng() % 4;
            Bytes d = pick == 0   ? forged[i % forged.size()]
                      : pick == 1 ? unsigned_[i % unsigned_.size()]
                      : pick == 2 ? checksummed[i % checksummed.size()]
                                  : genuine[rng() % genuine.size()];
            if (pick == 3) {
                // Random packets behind the genuine header, with a trailer of the right size.
                for (std::size_t b = kHeader; b < d.size(); ++b) {
                    d[b] = static_cast<std::uint8_t>(rng());
                }
            }
            r.Feed(d);
            ++injected;
        }
        r.Feed(genuine[i]);
    }
    EXPECT_EQ(CheckDelivered(r.frames, Range(0, 400)), Range(0, 400));
    const FecDecoderStats s = r.Stats();
    EXPECT_EQ(s.qwTrailerBad + s.qwTrailerMissing, injected);
    EXPECT_EQ(s.qwPacketsRefused, 0u);
    EXPECT_EQ(s.qwStreamRestarts, 0u);
    EXPECT_EQ(s.qwEngineRestarts, 0u);
}

// Datagrams too short for a trailer, or not shaped as whole packets and a trailer, are counted as
// without one; shorter than a header they are refused as before. None disturbs the stream.
TEST_P(TrailerKinds, ShortAndMisshapenDatagrams) {
    const Bytes key = Key(7);
    const std::size_t t = TrailerSize(GetParam());
    struct Row {
        std::size_t len;
        bool counted_missing;
    };
    const Row rows[] = {{0, false},
                        {4, false},
                        {5, true},
                        {5 + t, true},
                        {kHeader + kSlice - 1, true},
                        {kHeader + kSlice, true},
                        {kHeader + kSlice + t - 1, true},
                        {kHeader + kSlice + t + 1, true},
                        {kHeader + 2 * kSlice - 1, true},
                        {kHeader + 3 * kSlice + 2 * t, true}};
    const std::vector<Bytes> stream = Stream(GetParam(), key, 0, 100);
    Receiver r(GetParam(), key);
    std::uint64_t missing = 0;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        const Row& row = rows[i % (sizeof rows / sizeof rows[0])];
        Bytes d = stream[i];
        d.resize(row.len, 0x5A);
        const FecDecoderStats before = r.Stats();
        r.Feed(d);
        const FecDecoderStats after = r.Stats();
        EXPECT_EQ(after.qwTrailerMissing - before.qwTrailerMissing, row.counted_missing ? 1u : 0u)
            << "length " << row.len;
        EXPECT_EQ(after.qwTrailerBad, 0u);
        missing += row.counted_missing ? 1 : 0;
        r.Feed(stream[i]);
    }
    EXPECT_EQ(CheckDelivered(r.frames, Range(0, 100)), Range(0, 100));
    EXPECT_EQ(r.Stats().qwTrailerMissing, missing);
}

// A peer may put several packets into one datagram: the trailer then follows the last of them.
TEST_P(TrailerKinds, OneTrailerAfterManyPackets) {
    const Bytes key = Key(8);
    Sender s(Trailer::None, key);
    s.Send(0, 200);
    const std::size_t byFrames = s.datagrams().size();
    s.Flush();
    // The frames' packets two to a datagram under one trailer, as many as any encoder puts in one;
    // the flush's datagrams keep their own headers (short-block counts among them).
    std::vector<Bytes> slices;
    for (std::size_t i = 0; i < byFrames; ++i) {
        const Bytes& d = s.datagrams()[i];
        for (std::size_t pos = kHeader; pos + 516 <= d.size(); pos += 516) {
            slices.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(pos),
                                d.begin() + static_cast<std::ptrdiff_t>(pos + 516));
        }
    }
    std::vector<Bytes> joined;
    for (std::size_t i = 0; i < slices.size(); i += 2) {
        Bytes d(s.datagrams()[0].begin(), s.datagrams()[0].begin() + kHeader);
        for (std::size_t j = i; j < i + 2 && j < slices.size(); ++j) {
            d.insert(d.end(), slices[j].begin(), slices[j].end());
        }
        const Bytes tr = ReferenceTrailer(GetParam(), d, key);
        d.insert(d.end(), tr.begin(), tr.end());
        joined.push_back(d);
    }
    for (std::size_t j = byFrames; j < s.datagrams().size(); ++j) {
        Bytes one = s.datagrams()[j];
        const Bytes tr = ReferenceTrailer(GetParam(), one, key);
        one.insert(one.end(), tr.begin(), tr.end());
        joined.push_back(one);
    }
    Receiver r(GetParam(), key);
    r.FeedAll(joined);
    EXPECT_EQ(CheckDelivered(r.frames, Range(0, 200)), Range(0, 200));
    FecDecoderStats st = r.Stats();
    EXPECT_EQ(st.qwTrailerBad + st.qwTrailerMissing, 0u);
    EXPECT_EQ(st.qwPacketsRefused, 0u);
    // Three packets under a trailer that passes are still nobody's datagram: refused whole.
    Bytes three(s.datagrams()[0].begin(), s.datagrams()[0].begin() + kHeader);
    for (int j = 0; j < 3; ++j) {
        three.insert(three.end(), slices[static_cast<std::size_t>(j)].begin(),
                     slices[static_cast<std::size_t>(j)].end());
    }
    const Bytes tr = ReferenceTrailer(GetParam(), three, key);
    three.insert(three.end(), tr.begin(), tr.end());
    r.FeedAll({three});
    st = r.Stats();
    EXPECT_EQ(st.qwTrailerBad + st.qwTrailerMissing, 0u);
    EXPECT_EQ(st.qwPacketsRefused, 3u);
}

// ---- Keys ----------------------------------------------------------------------------------

// The documented rotation: the receiver gets the next key first, the sender switches later;
// nothing is lost, and once the new key has been seen the old one no longer passes.
TEST(TrailerKeys, RotationReceiverFirstLosesNothing) {
    const Bytes a = Key(9);
    const Bytes b = Key(10);
    Sender s(Trailer::Mac, a);
    Receiver r(Trailer::Mac, a);
    s.Send(0, 100);
    r.FeedAll(s.datagrams());
    const Bytes oldDatagram = s.datagrams().back();
    s.datagrams().clear();
    ASSERT_EQ(FecDecoderSetKey(r.get(), b.data(), WYVELLE_KEY_SIZE), 1);
    s.Send(100, 50);
    s.Use(Trailer::Mac, b);
    s.Send(150, 150);
    s.Flush();
    r.FeedAll(s.datagrams());
    EXPECT_EQ(CheckDelivered(r.frames, Range(0, 300)), Range(0, 300));
    EXPECT_EQ(r.Stats().qwTrailerBad, 0u);
    r.Feed(oldDatagram);
    EXPECT_EQ(r.Stats().qwTrailerBad, 1u);
}

// The sender switches first: what comes under the new key before the receiver has it is
// dropped and counted, losses the parity may or may not repair; nothing wrong ever comes out,
// and the stream goes on whole once the receiver has the key.
TEST(TrailerKeys, SenderFirstLosesOnlyUntilTheReceiverHasTheKey) {
    const Bytes a = Key(11);
    const Bytes b = Key(12);
    Sender s(Trailer::Mac, a);
    s.Send(0, 100);
    s.Use(Trailer::Mac, b);
    const std::size_t switched = s.datagrams().size();
    s.Send(100, 300);
    s.Flush();
    Receiver r(Trailer::Mac, a);
    const std::size_t late = 20;
    for (std::size_t i = 0; i < s.datagrams().size(); ++i) {
        if (i == switched + late) {
            ASSERT_EQ(FecDecoderSetKey(r.get(), b.data(), WYVELLE_KEY_SIZE), 1);
        }
        r.Feed(s.datagrams()[i]);
    }
    const std::vector<unsigned> got = CheckDelivered(r.frames, Range(0, 400));
    EXPECT_EQ(r.Stats().qwTrailerBad, late);
    for (unsigned f : Range(0, 90)) {
        EXPECT_TRUE(std::binary_search(got.begin(), got.end(), f)) << f;
    }
    for (unsigned f : Range(150, 250)) {
        EXPECT_TRUE(std::binary_search(got.begin(), got.end(), f)) << f;
    }
}

// ---- Restart, replay, reordering, bursts ---------------------------------------------------

// With a key: the sender restarts (a new encoder under the same key), earlier datagrams are
// replayed, neighbours swap places and a burst is lost. Every frame comes out at most once, in
// order, byte for byte; both streams come out whole away from the burst.
TEST(TrailerStream, RestartReplayReorderAndBurst) {
    const Bytes key = Key(13);
    const std::vector<Bytes> first = Stream(Trailer::Mac, key, 0, 300);
    const std::vector<Bytes> second = Stream(Trailer::Mac, key, 1000, 300);
    std::vector<Bytes> wire;
    for (const std::vector<Bytes>* part : {&first, &second}) {
        for (std::size_t i = 0; i < part->size(); ++i) {
            if (part == &second && i >= 200 && i < 230) {
                continue; // a burst far beyond what the parity repairs
            }
            wire.push_back((*part)[i]);
            if (i % 17 == 16) {
                wire.push_back((*part)[i - 10]); // a replay of a recent one
            }
        }
    }
    for (std::size_t i = 5; i + 1 < wire.size(); i += 9) {
        std::swap(wire[i], wire[i + 1]);
    }
    Receiver r(Trailer::Mac, key);
    r.FeedAll(wire);
    std::vector<unsigned> sent = Range(0, 300);
    const std::vector<unsigned> more = Range(1000, 300);
    sent.insert(sent.end(), more.begin(), more.end());
    const std::vector<unsigned> got = CheckDelivered(r.frames, sent);
    const std::set<unsigned> have(got.begin(), got.end());
    for (unsigned f : Range(0, 300)) {
        EXPECT_EQ(have.count(f), 1u) << f;
    }
    for (unsigned f : Range(1000, 100)) {
        EXPECT_EQ(have.count(f), 1u) << f;
    }
    for (unsigned f : Range(1160, 140)) {
        EXPECT_EQ(have.count(f), 1u) << f;
    }
    EXPECT_EQ(r.Stats().qwTrailerBad, 0u);
    EXPECT_EQ(r.Stats().qwStreamRestarts, 1u);
}

} // namespace
