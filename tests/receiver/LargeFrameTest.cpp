// Large frames: runs of chunks (ordinary frames marked "more follows" and "continues") joined by
// a decoder with WYVELLE_DEC_LARGE_FRAMES and delivered whole or not at all; a decoder without it
// delivers the chunks as ordinary frames.

#include "ExtDecoder.h"
#include "MarkSender.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

using namespace wyt;
using namespace wyt::ext;

namespace {

struct Want {
    Bytes data;
    std::uint32_t frameNo = 0;
    std::uint32_t lostBefore = 0;
    std::uint32_t flags = 0;
    std::uint32_t stamp = 0;
    int flag = 0;
};

// What a decoder must deliver when the wire frames in `lost` do not arrive whole: with the
// option, a run comes out whole, as one frame numbered as its last chunk, or not at all; without
// it every chunk is a frame of its own.
std::vector<Want> Expected(const MarkSender& s, const std::set<std::size_t>& lost, bool option,
                           std::uint64_t* runsDropped) {
    std::vector<Want> out;
    long prev = 0; // serial of the last frame out; frame serials start at 1
    *runsDropped = 0;
    const auto& frames = s.frames();
    for (std::size_t i = 0; i < frames.size();) {
        const WireFrame& f = frames[i];
        if (option && f.large != WireFrame::kNoLarge) {
            const LargeSent& l = s.large()[f.large];
            bool whole = true;
            for (std::size_t c = l.first; c < l.first + l.chunks; ++c) {
                whole = whole && lost.count(c) == 0;
            }
            const WireFrame& last = frames[l.first + l.chunks - 1];
            if (whole) {
                out.push_back({l.data, last.serial, static_cast<std::uint32_t>(f.serial - prev - 1),
                               WYVELLE_FRAME_LARGE, last.stamp, last.flag});
                prev = last.serial;
            } else {
                ++*runsDropped;
            }
            i = l.first + l.chunks;
            continue;
        }
        if (lost.count(i) == 0) {
            out.push_back({f.data, f.serial, static_cast<std::uint32_t>(f.serial - prev - 1), 0,
                           f.stamp, f.flag});
            prev = f.serial;
        }
        ++i;
    }
    if (!out.empty()) {
        out.front().flags |= WYVELLE_FRAME_NEW_STREAM;
    }
    return out;
}

void ExpectFrames(const std::vector<OutFrame>& got, const std::vector<Want>& want) {
    ASSERT_EQ(got.size(), want.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(got[i].info.nFrameLen, static_cast<int32_t>(want[i].data.size()));
        EXPECT_TRUE(got[i].data == want[i].data);
        EXPECT_EQ(got[i].info.dwFrameNo, want[i].frameNo);
        EXPECT_EQ(got[i].info.dwLostBefore, want[i].lostBefore);
        EXPECT_EQ(got[i].info.dwFlags, want[i].flags);
        EXPECT_EQ(got[i].info.dwTimestamp, want[i].stamp);
        EXPECT_EQ(got[i].info.nFrameFlag, want[i].flag);
    }
}

// Runs the datagrams through a decoder (with or without the option), the packets `lostPacket`
// names taken out, frames taken after every datagram.
std::vector<OutFrame> Decode(const MarkSender& s, bool option,
                             const std::function<bool(int, int)>& lostPacket,
                             FecDecoderStats* stats) {
    DecoderPtr dec = MakeDecoder();
    EXPECT_EQ(dec->SetOption(WYVELLE_DEC_LARGE_FRAMES, option ? 1 : 0), 1);
    std::vector<OutFrame> out = DecodeWithout(dec.get(), s.datagrams(), lostPacket);
    *stats = Stats(dec.get());
    return out;
}

// Wire frames with a piece in a lost data packet.
std::set<std::size_t> LostFrames(const MarkSender& s, const std::function<bool(int, int)>& lost) {
    std::set<std::size_t> out;
    for (const DatagramInfo& d : s.datagrams()) {
        if (!d.parityOnly && lost(d.packets.back().first, d.packets.back().second)) {
            out.insert(d.frames.begin(), d.frames.end());
        }
    }
    return out;
}

// Ordinary frames (1600 to 3000 bytes) and large ones of 2 to 17 chunks (the last as long as
// the others or 1 byte), two ordinary frames between runs, some with the frame flag, which the
// sender marks. Five units never reach from one run into the next.
MarkSender MixedStream(std::uint32_t seed) {
    std::mt19937 rng(seed);
    MarkSender s(8, 4);
    s.markFlags = true;
    std::uint32_t serial = 0;
    for (int i = 0; i < 24; ++i) {
        const int flag = static_cast<int>(rng() % 2);
        if (i % 3 == 1) {
            const std::size_t chunks = 2 + rng() % 16;
            const std::size_t len =
                kChunk * (chunks - 1) + (rng() % 2 == 0 ? 1 : 1 + rng() % kChunk);
            s.SendLarge(stream::FrameBytes(serial++, len), flag);
        } else {
            s.Send(stream::FrameBytes(serial++, 1600 + rng() % 1400), flag);
        }
    }
    s.Flush();
    return s;
}

TEST(LargeFrames, JoinedWholeWithTheOptionAndAsChunksWithout) {
    const MarkSender s = MixedStream(TestSeed(99));
    ASSERT_GE(s.large().size(), 8u);
    // One data packet of every other block, which its parity repairs.
    const auto none = [](int b, int i) { return b % 2 == 1 && i == b % 8; };
    for (const bool option : {true, false}) {
        SCOPED_TRACE(option);
        FecDecoderStats st{};
        const std::vector<OutFrame> got = Decode(s, option, none, &st);
        std::uint64_t runsDropped = 0;
        ExpectFrames(got, Expected(s, {}, option, &runsDropped));
        EXPECT_EQ(st.qwFramesDelivered, got.size());
        EXPECT_EQ(st.qwFramesDropped, 0u);
        EXPECT_EQ(st.qwLargeFramesDropped, 0u);
        EXPECT_GT(st.qwPacketsRebuilt, 0u);
    }
}

// Losses the parity repairs cost nothing. Blocks lost beyond repair cost the frames with a piece
// in them, and with the option every run such a frame belongs to, whole, counted once: here one
// inside the third chunk of a run, one inside the first chunk of another, one among ordinary
// frames, and one that takes the end of a run's first chunk with its second and last, so that
// no chunk of that run ever completes. One run comes through untouched.
TEST(LargeFrames, ALossBeyondRepairDropsOnlyTheRunsItTouches) {
    MarkSender s(8, 4);
    s.markFlags = true;
    std::uint32_t serial = 0;
    const auto ordinary = [&] {
        const std::uint32_t n = serial++;
        s.Send(stream::FrameBytes(n, 2000), static_cast<int>(n % 2));
    };
    const auto large = [&](std::size_t len) { s.SendLarge(stream::FrameBytes(serial++, len), 1); };
    ordinary();
    large(4 * kChunk + 1000);
    ordinary();
    ordinary();
    large(2 * kChunk + 5);
    for (int i = 0; i < 4; ++i) {
        ordinary();
    }
    const std::size_t lastOrdinary = s.frames().size() - 1;
    large(3 * kChunk + 77);
    ordinary();
    large(kChunk + 1);
    // Enough after the last loss for the stream to move past it.
    for (int i = 0; i < 30; ++i) {
        ordinary();
    }
    s.Flush();
    ASSERT_EQ(s.large().size(), 4u);
    // Data packets per block and the frames each holds.
    std::map<int, std::vector<std::vector<std::size_t>>> units;
    for (const DatagramInfo& d : s.datagrams()) {
        if (!d.parityOnly) {
            units[d.packets.back().first].push_back(d.frames);
        }
    }
    const auto only = [](const std::vector<std::size_t>& frames, std::size_t lo, std::size_t hi) {
        for (std::size_t f : frames) {
            if (f < lo || f > hi) {
                return false;
            }
        }
        return !frames.empty();
    };
    // The first block whose first five units hold only frames lo to hi.
    const auto blockOf = [&](std::size_t lo, std::size_t hi) {
        for (const auto& [b, u] : units) {
            bool ok = u.size() == 8;
            for (std::size_t i = 0; i < 5 && ok; ++i) {
                ok = only(u[i], lo, hi);
            }
            if (ok) {
                return b;
            }
        }
        return -1;
    };
    const std::size_t third = s.large()[0].first + 2;
    const std::size_t first = s.large()[1].first;
    const std::set<int> blocks = {blockOf(third, third), blockOf(first, first),
                                  blockOf(first + s.large()[1].chunks, lastOrdinary)};
    ASSERT_EQ(blocks.size(), 3u);
    ASSERT_EQ(blocks.count(-1), 0u);
    // The unit of the last run's second chunk, and the four units before it.
    const std::size_t second = s.large()[3].first + 1;
    std::pair<int, int> end{-1, 0};
    for (const auto& [b, u] : units) {
        for (std::size_t i = 0; i < u.size(); ++i) {
            if (std::find(u[i].begin(), u[i].end(), second) != u[i].end()) {
                end = {b, static_cast<int>(i)};
            }
        }
    }
    ASSERT_GE(end.first, 0);
    // That unit and four more of its block: the ones before it first.
    std::set<int> endUnits = {end.second};
    for (int i = end.second - 1; i >= 0 && endUnits.size() < 5; --i) {
        endUnits.insert(i);
    }
    for (int i = end.second + 1; endUnits.size() < 5; ++i) {
        endUnits.insert(i);
    }
    const auto lost = [&blocks, &endUnits, end](int b, int i) {
        if (b == end.first) {
            return endUnits.count(i) != 0;
        }
        return i < 5 && blocks.count(b) != 0;
    };
    // And one data packet of every third other block, which its parity repairs.
    const auto dropped = [&lost](int b, int i) {
        return lost(b, i) || (b % 3 == 0 && i == b % 8 && !lost(b, 0));
    };
    const std::set<std::size_t> lostFrames = LostFrames(s, lost);
    for (const bool option : {true, false}) {
        SCOPED_TRACE(option);
        FecDecoderStats st{};
        const std::vector<OutFrame> got = Decode(s, option, dropped, &st);
        std::uint64_t runsDropped = 0;
        const std::vector<Want> want = Expected(s, lostFrames, option, &runsDropped);
        ExpectFrames(got, want);
        EXPECT_GT(st.qwPacketsRebuilt, 0u);
        EXPECT_EQ(runsDropped, option ? 3u : 0u);
        EXPECT_EQ(st.qwLargeFramesDropped, runsDropped);
        std::uint64_t lostBefore = 0;
        for (const Want& w : want) {
            lostBefore += w.lostBefore;
        }
        EXPECT_EQ(st.qwFramesDropped, lostBefore);
    }
}

// Runs no sender sends: one broken by an ordinary frame (dropped, the frame out), one whose
// first chunk never comes, one left unfinished by a sender that restarts. Each counted once.
TEST(LargeFrames, BrokenRunsAreDroppedAndCountedOnce) {
    MarkSender s(4, 2);
    const auto chunk = [](std::uint32_t serial) { return stream::FrameBytes(serial, 2000); };
    s.SendMarked(chunk(0), 0, kMarkMore);
    s.SendMarked(chunk(1), 0, kMarkMore | kMarkContinues);
    s.Send(chunk(2));                                      // out
    s.SendMarked(chunk(3), 0, kMarkMore | kMarkContinues); // no first chunk
    s.SendMarked(chunk(4), 0, kMarkContinues);
    s.Send(chunk(5)); // out
    s.SendMarked(chunk(6), 0, kMarkMore);
    s.SendMarked(chunk(7), 0, kMarkContinues); // a whole run of two: out
    s.SendMarked(chunk(8), 0, kMarkMore);      // unfinished
    s.Flush();
    MarkSender restarted(4, 2);
    restarted.Send(chunk(9));
    restarted.Send(chunk(10));
    restarted.Flush();

    DecoderPtr dec = MakeDecoder();
    ASSERT_EQ(dec->SetOption(WYVELLE_DEC_LARGE_FRAMES, 1), 1);
    std::vector<OutFrame> out;
    for (const MarkSender* m : {&s, &restarted}) {
        for (const DatagramInfo& d : m->datagrams()) {
            Feed(dec.get(), d.bytes);
            for (OutFrame& f : TakeAll(dec.get())) {
                out.push_back(std::move(f));
            }
        }
    }
    ASSERT_EQ(out.size(), 5u);
    Bytes run = chunk(6);
    const Bytes tail = chunk(7);
    run.insert(run.end(), tail.begin(), tail.end());
    EXPECT_EQ(out[0].data, chunk(2));
    EXPECT_EQ(out[0].info.dwLostBefore, 2u);
    EXPECT_EQ(out[1].data, chunk(5));
    EXPECT_EQ(out[1].info.dwLostBefore, 2u);
    EXPECT_EQ(out[2].data, run);
    EXPECT_EQ(out[2].info.dwFlags, static_cast<std::uint32_t>(WYVELLE_FRAME_LARGE));
    EXPECT_EQ(out[2].info.dwFrameNo, 8u);
    EXPECT_EQ(out[2].info.dwLostBefore, 0u);
    EXPECT_EQ(out[3].data, chunk(9));
    EXPECT_EQ(out[3].info.dwFlags, static_cast<std::uint32_t>(WYVELLE_FRAME_NEW_STREAM));
    EXPECT_EQ(out[3].info.dwFrameNo, 1u);
    EXPECT_EQ(out[4].data, chunk(10));
    const FecDecoderStats st = Stats(dec.get());
    EXPECT_EQ(st.qwLargeFramesDropped, 3u);
    EXPECT_EQ(st.qwStreamRestarts, 1u);
}

// The largest frame there may be comes out whole; one byte more never does. The buffer, once
// grown, is kept for the next.
TEST(LargeFrames, NeverBeyondTheLargestSize) {
    constexpr std::size_t kMax = WYVELLE_LARGE_FRAME_MAX;
    DecoderPtr dec = MakeDecoder();
    ASSERT_EQ(dec->SetOption(WYVELLE_DEC_LARGE_FRAMES, 1), 1);
    MarkSender s(16, 4);
    s.keep = false;
    std::vector<OutFrame> out;
    std::vector<const unsigned char*> where;
    s.onDatagram = [&](const Bytes& d) {
        Feed(dec.get(), d);
        for (;;) {
            OutFrame f;
            f.info.dwSize = sizeof f.info;
            const unsigned char* p = dec->GetFrameInfo(&f.info);
            if (p == nullptr) {
                break;
            }
            f.data.assign(p, p + f.info.nFrameLen);
            where.push_back(p);
            out.push_back(std::move(f));
        }
    };
    const Bytes largest = PatternFrame(kMax, 1);
    const Bytes tooLarge = PatternFrame(kMax + 1, 2);
    const Bytes again = PatternFrame(kMax - 5000, 3);
    s.SendLarge(largest);
    s.Send(stream::FrameBytes(1, 100));
    s.SendLarge(tooLarge);
    s.Send(stream::FrameBytes(2, 100));
    s.SendLarge(again);
    s.Flush();
    ASSERT_EQ(out.size(), 4u);
    EXPECT_TRUE(out[0].data == largest);
    EXPECT_EQ(out[1].data, stream::FrameBytes(1, 100));
    EXPECT_EQ(out[2].data, stream::FrameBytes(2, 100));
    EXPECT_TRUE(out[3].data == again);
    static_cast<void>(where);
    EXPECT_EQ(out[2].info.dwLostBefore, s.large()[1].chunks % 256) << "counted modulo 256";
    EXPECT_EQ(Stats(dec.get()).qwLargeFramesDropped, 1u);
}

TEST(LargeFrames, OptionsTakeOnlyKnownValuesAndOutliveInitAndClose) {
    DecoderPtr dec = MakeDecoder();
    EXPECT_EQ(dec->SetOption(WYVELLE_DEC_LARGE_FRAMES, 2), 0);
    EXPECT_EQ(dec->SetOption(WYVELLE_DEC_SHORT_BLOCKS, -1), 0);
    EXPECT_EQ(dec->SetOption(2, 1), 0);
    EXPECT_EQ(dec->SetOption(0, 0), 0);
    EXPECT_EQ(dec->SetOption(WYVELLE_DEC_LARGE_FRAMES, 1), 1);
    dec->CloseFecDec();
    EXPECT_EQ(dec->InitFecDec(), 1);
    MarkSender s(4, 2);
    const Bytes large = PatternFrame(3 * kChunk, 9);
    s.SendLarge(large);
    s.Flush();
    std::vector<OutFrame> out;
    for (const DatagramInfo& d : s.datagrams()) {
        Feed(dec.get(), d.bytes);
        for (OutFrame& f : TakeAll(dec.get())) {
            out.push_back(std::move(f));
        }
    }
    ASSERT_EQ(out.size(), 1u);
    EXPECT_TRUE(out[0].data == large);
}

} // namespace
