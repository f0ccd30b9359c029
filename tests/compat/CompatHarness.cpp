/*
 * Turns a row into a stream of datagrams and scores what a decoder makes of it. FramesOf derives
 * the frames from the row alone, so the library's encoder and the reference encoder are fed the
 * same contents, sizes and times, and both producers record the datagrams beside the frames
 * expected back. Lose and Move work on copies and leave the Stream as it was; a Judge then matches
 * decoder output to the expected frames by content. Clocks are counters and random generators have
 * fixed seeds, so a run can be repeated.
 */
#include "CompatHarness.h"

#include "reference/ReferenceDecoder.h"
#include "reference/ReferenceEncoder.h"

#include <algorithm>
#include <map>
#include <random>
#include <unordered_map>

namespace compat {

namespace {

// Every chunk the library's encoder cuts a large frame into, but the last, has this size.
constexpr std::size_t kChunk = 63388;

// Seeds a row's frame sizes from its name and indexes sent frames for the Judge. The Judge
// compares bytes after a hash hit, so a collision costs one more comparison and not a wrong match.
std::uint64_t Hash(const std::uint8_t* p, std::size_t n) {
    std::uint64_t h = 1469598103934665603ull;
    for (std::size_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}

// Frame contents no two frames share: the index in the first bytes, then a pattern seeded by it.
Bytes Content(std::uint32_t index, std::size_t len) {
    Bytes b(len);
    std::mt19937 rng(index * 2654435761u + 97u);
    for (std::uint8_t& x : b) {
        x = static_cast<std::uint8_t>(rng());
    }
    // Written last, over the pattern, low byte first: index 258 begins 2, 1, 0, 0. A frame shorter
    // than 4 bytes holds just part of the index.
    for (std::size_t i = 0; i < 4 && i < len; ++i) {
        b[i] = static_cast<std::uint8_t>(index >> (8 * i));
    }
    return b;
}

// One frame to send. The first one with tail set makes the producers fix required and tailStart.
struct Frame {
    Bytes data;
    std::uint32_t at = 0; // clock when it is sent
    bool tail = false;
};

// The frames of a row, with the times they are sent at.
std::vector<Frame> FramesOf(const Row& row) {
    // Seeded by the name, so both producers get the same sizes for a row, and renaming a row
    // changes its frames.
    std::mt19937 rng(static_cast<std::uint32_t>(
        Hash(reinterpret_cast<const std::uint8_t*>(row.name.data()), row.name.size())));
    std::vector<Frame> frames;
    std::uint32_t now = 1000;
    for (int f = 0; f < row.frames; ++f) {
        // Drawn even when the large size replaces it, so the frames after it keep the lengths they
        // would have had.
        std::size_t len = std::uniform_int_distribution<std::size_t>(row.minSize, row.maxSize)(rng);
        if (row.events.largeFrames && f == row.frames / 2) {
            len = row.events.largeFrameSize;
        }
        frames.push_back({Content(static_cast<std::uint32_t>(f), len), now, false});
        now += row.intervalMs;
    }
    // The tail: one unit a frame, enough blocks for the force rule to pass everything before,
    // and enough packets for the library's decoder to give up a gap (3n positions).
    const int k = row.events.reconfigAt >= 0 ? row.events.reconfigK : row.k;
    const int n = k + (row.events.reconfigAt >= 0 ? row.events.reconfigM : row.m);
    // With k = 8 and m = 4 this is 80 + 36 + 10 = 126 frames. Their indexes go on from row.frames,
    // so no tail frame repeats an earlier index, and they share one send time because the clock is
    // no longer stepped.
    for (int t = 0; t < 10 * k + 3 * n + 10; ++t) {
        frames.push_back({Content(static_cast<std::uint32_t>(row.frames + t), 499), now, true});
    }
    return frames;
}

// Chunks become separate expected frames with the large frame's timestamp: 150000 bytes give
// 63388, 63388 and 23224.
void AppendExpected(Stream& s, const Frame& f, bool chunked) {
    if (!chunked || f.data.size() <= kChunk) {
        s.frames.push_back({f.data, f.at});
        return;
    }
    for (std::size_t done = 0; done < f.data.size(); done += kChunk) {
        const std::size_t n = std::min(kChunk, f.data.size() - done);
        Bytes chunk(f.data.begin() + static_cast<long>(done),
                    f.data.begin() + static_cast<long>(done + n));
        s.frames.push_back({chunk, f.at});
    }
}

struct FakeClock {
    std::uint32_t now = 0;
    static std::uint32_t WYVELLE_CALL Read(void* context) {
        return static_cast<FakeClock*>(context)->now;
    }
};

struct LibrarySender {
    IFecEncoder* enc = nullptr;
    FakeClock clock;
    std::vector<Bytes> out;
    int flushAt = -1;
    static int32_t WYVELLE_CALL Sink(void* context, const unsigned char* p, int32_t n) {
        auto* s = static_cast<LibrarySender*>(context);
        s->out.emplace_back(p, p + n);
        // The datagram is stored before the test, so size - 1 is its own number. The flush
        // re-enters the encoder from inside its callback; datagrams it sends through this sink
        // have higher numbers and do not flush again.
        if (static_cast<int>(s->out.size()) - 1 == s->flushAt) {
            FecEncoderFlush(s->enc);
        }
        return n;
    }
    // Serves the encoder's deadlines up to t, as an event loop would.
    void RunUntil(std::uint32_t t) {
        // The guard ends the loop if the encoder keeps answering with a wait of 0, which would not
        // move the clock.
        for (int guard = 0; guard < 100000; ++guard) {
            const std::int32_t wait = FecEncoderPoll(enc, clock.now);
            // The signed difference stays right when the 32-bit clock wraps. With the clock at
            // 1000, a wait of 5 and t = 1010 it is -5, so the clock steps to 1005 and the encoder
            // is polled there; a deadline at t itself is left to the poll after the loop.
            if (wait < 0 ||
                static_cast<std::int32_t>(clock.now + static_cast<std::uint32_t>(wait) - t) >= 0) {
                break;
            }
            clock.now += static_cast<std::uint32_t>(wait);
        }
        clock.now = t;
        FecEncoderPoll(enc, clock.now);
    }
};

Stream ProduceLibrary(const Row& row) {
    Stream s;
    LibrarySender sender;
    sender.enc = CreateFecEncoder();
    sender.flushAt = row.events.sinkFlushAt;
    FecEncoderSetSinkFunction(sender.enc, &LibrarySender::Sink, &sender);
    const std::vector<Frame> frames = FramesOf(row);
    sender.clock.now = frames.front().at;
    FecEncoderSetClock(sender.enc, &FakeClock::Read, &sender.clock);
    const Events& e = row.events;
    if (e.shortBlocks >= 0) {
        FecEncoderSetOption(sender.enc, WYVELLE_ENC_SHORT_BLOCKS, e.shortBlocks);
    }
    FecEncoderSetOption(sender.enc, WYVELLE_ENC_FRAME_MARKS, e.frameMarks ? 1 : 0);
    FecEncoderSetOption(sender.enc, WYVELLE_ENC_LARGE_FRAMES, e.largeFrames ? 1 : 0);
    if (e.trailer == Trailer::Crc) {
        FecEncoderSetOption(sender.enc, WYVELLE_ENC_TRAILER, 1);
    } else if (e.trailer == Trailer::Mac) {
        unsigned char key[WYVELLE_KEY_SIZE];
        for (int i = 0; i < WYVELLE_KEY_SIZE; ++i) {
            key[i] = static_cast<unsigned char>(17 * i + 3);
        }
        FecEncoderSetKey(sender.enc, key, WYVELLE_KEY_SIZE);
    }
    for (const auto& [option, value] : e.options) {
        FecEncoderSetOption(sender.enc, option, value);
    }
    FecEncoderSetLatency(sender.enc, e.latencyMs);
    FecEncoderInit(sender.enc, row.k, row.m, 512);
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const Frame& frame = frames[f];
        // required counts expected frames, not sent ones: 80 frames, one of them cut into three
        // chunks, make it 82. It is no longer 0 after the first tail frame, so both marks are set
        // once.
        if (frame.tail && s.required == 0) {
            s.required = s.frames.size();
            s.tailStart = sender.out.size();
        }
        if (static_cast<int>(f) == e.reconfigAt) {
            FecEncoderInit(sender.enc, e.reconfigK, e.reconfigM, 512);
            // Taken after the init, so a datagram sent during that call still counts as before the
            // event.
            s.eventAt = sender.out.size();
        }
        if (e.latencyMs != 0) {
            sender.RunUntil(frame.at);
        }
        sender.clock.now = frame.at;
        // The payload starts 6 bytes into its own buffer, so the memory just in front of the
        // pointer handed over belongs to the buffer too.
        Bytes buf(frame.data.size() + 6);
        std::copy(frame.data.begin(), frame.data.end(), buf.begin() + 6);
        FecEncoderSendFrame(sender.enc, buf.data() + 6, static_cast<int32_t>(frame.data.size()), 0);
        AppendExpected(s, frame, e.largeFrames);
    }
    // Destroyed before sender.out is moved away, since the sink appends to it while the encoder
    // lives.
    DestroyFecEncoder(sender.enc);
    if (e.sinkFlushAt >= 0) {
        s.eventAt = static_cast<std::size_t>(e.sinkFlushAt) + 1;
    }
    s.datagrams = std::move(sender.out);
    return s;
}

Stream ProduceReference(const Row& row) {
    Stream s;
    std::vector<Bytes> out;
    std::uint32_t now = 0;
    // Both callbacks capture locals by reference, so now must be set before each send for the
    // frame to get its time.
    refpeer::Encoder enc([&](const std::uint8_t* p, int n) { out.emplace_back(p, p + n); },
                         [&] { return now; });
    enc.InitFecEnc(row.k, row.m, 512);
    const std::vector<Frame> frames = FramesOf(row);
    const int flag = row.events.latencyMs != 0 ? 1 : 0;
    for (std::size_t f = 0; f < frames.size(); ++f) {
        const Frame& frame = frames[f];
        if (frame.tail && s.required == 0) {
            s.required = s.frames.size();
            s.tailStart = out.size();
        }
        if (static_cast<int>(f) == row.events.reconfigAt) {
            enc.InitFecEnc(row.events.reconfigK, row.events.reconfigM, 512);
            s.eventAt = out.size();
        }
        now = frame.at;
        // An original encoder cannot carry more than 128 pieces: it is given the chunks.
        Stream one;
        AppendExpected(one, frame, true);
        for (const Expected& x : one.frames) {
            Bytes buf(x.data.size() + 6);
            std::copy(x.data.begin(), x.data.end(), buf.begin() + 6);
            enc.SendFrameData(buf.data() + 6, static_cast<int>(x.data.size()), flag);
            s.frames.push_back(x);
        }
    }
    s.datagrams = std::move(out);
    return s;
}

// Matches handed-out frames to sent ones and counts what is wrong.
class Judge {
public:
    // Keeps a reference to the stream, which must outlive the Judge.
    explicit Judge(const Stream& sent) : sent_(sent), seen_(sent.frames.size(), false) {
        for (std::size_t i = 0; i < sent.frames.size(); ++i) {
            const Bytes& d = sent.frames[i].data;
            index_.emplace(Hash(d.data(), d.size()), i);
        }
    }
    void Take(const std::uint8_t* p, std::size_t n, std::uint32_t timestamp) {
        const std::uint64_t h = Hash(p, n);
        auto [first, last] = index_.equal_range(h);
        std::size_t match = kNone;
        for (auto it = first; it != last; ++it) {
            const Expected& x = sent_.frames[it->second];
            if (x.data.size() == n && std::equal(x.data.begin(), x.data.end(), p)) {
                match = it->second;
                // Right bytes with a wrong time count as invented, and the frame stays unseen, so
                // a required one is also lost unless it comes out again correctly.
                if (x.timestamp != timestamp) {
                    Fault("frame " + std::to_string(match) + " with another timestamp");
                    ++v_.invented;
                    return;
                }
                break;
            }
        }
        if (match == kNone) {
            Fault("a frame of " + std::to_string(n) + " bytes never sent");
            ++v_.invented;
        } else if (seen_[match]) {
            Fault("frame " + std::to_string(match) + " again");
            ++v_.duplicated;
        } else {
            seen_[match] = true;
            ++v_.delivered;
            // latest_ is the highest index so far and does not fall back: for 0, 2, 1, 3 only
            // frame 1 is inverted. An inverted frame still counts as delivered.
            if (latest_ != kNone && match < latest_) {
                Fault("frame " + std::to_string(match) + " after " + std::to_string(latest_));
                ++v_.inverted;
            }
            if (latest_ == kNone || match > latest_) {
                latest_ = match;
            }
        }
    }
    // Call it once, at the end: the losses are added to the running verdict.
    Verdict Finish() {
        for (std::size_t i = 0; i < sent_.required; ++i) {
            if (!seen_[i]) {
                ++v_.lost;
            }
        }
        return v_;
    }

private:
    static constexpr std::size_t kNone = static_cast<std::size_t>(-1);
    void Fault(const std::string& what) {
        if (v_.firstFault.empty()) {
            v_.firstFault = what;
        }
    }
    const Stream& sent_;
    std::vector<bool> seen_;
    std::unordered_multimap<std::uint64_t, std::size_t> index_;
    std::size_t latest_ = kNone;
    Verdict v_;
};

} // namespace

Stream Produce(const Row& row, Source source) {
    return source == Source::Library ? ProduceLibrary(row) : ProduceReference(row);
}

Verdict JudgeByReference(const std::vector<Bytes>& datagrams, const Stream& sent) {
    Judge judge(sent);
    refpeer::Decoder dec;
    for (const Bytes& d : datagrams) {
        dec.OnRecvFecData(d.data(), static_cast<std::uint32_t>(d.size()));
        std::int32_t len = 0;
        std::uint32_t ts = 0;
        // Drained after each datagram, so the order the Judge sees is the order in which frames
        // became ready.
        while (const std::uint8_t* p = dec.GetFrameData(&len, &ts)) {
            judge.Take(p, static_cast<std::size_t>(len), ts);
        }
    }
    Verdict v = judge.Finish();
    v.restarts = dec.restarts;
    return v;
}

Verdict JudgeByLibrary(const std::vector<Bytes>& datagrams, const Stream& sent) {
    Judge judge(sent);
    IFecDecoder* dec = CreateFecDecoder();
    for (const Bytes& d : datagrams) {
        FecDecoderReceive(dec, d.data(), static_cast<std::uint32_t>(d.size()));
        std::int32_t len = 0;
        std::uint32_t ts = 0;
        while (const unsigned char* p = FecDecoderGetFrame(dec, &len, &ts)) {
            judge.Take(p, static_cast<std::size_t>(len), ts);
        }
    }
    FecDecoderStats stats{};
    stats.dwSize = sizeof stats;
    // Read before the decoder is destroyed, with dwSize already filled in.
    FecDecoderGetStats(dec, &stats);
    DestroyFecDecoder(dec);
    Verdict v = judge.Finish();
    v.restarts = static_cast<std::size_t>(stats.qwEngineRestarts);
    return v;
}

std::vector<Bytes> Lose(const Stream& s, int m, double p, std::uint32_t seed) {
    std::mt19937 rng(seed);
    std::map<std::uint32_t, int> lost; // by parity count and block number
    std::vector<Bytes> kept;
    for (std::size_t i = 0; i < s.datagrams.size(); ++i) {
        const Bytes& d = s.datagrams[i];
        // Drawn for each datagram, even one that must be kept, so a decision to keep one does not
        // shift the draws after it.
        const bool drop = std::uniform_real_distribution<double>(0, 1)(rng) < p;
        if (!drop || i >= s.tailStart || d.size() < 5 + 516) {
            kept.push_back(d);
            continue;
        }
        std::vector<std::uint32_t> keys;
        // Packets of 516 bytes follow a 5-byte header: a datagram of 1037 bytes has them at 5 and
        // 521. A shorter remainder, such as a trailer, is not counted.
        for (std::size_t pos = 5; pos + 516 <= d.size(); pos += 516) {
            // Parity count 4 and block bytes 44, 1 (block 300) give 4 * 65536 + 300 = 262444. The
            // parity count keeps equal block numbers apart when a reconfiguration changes it.
            keys.push_back(static_cast<std::uint32_t>(d[4]) << 16 | d[pos] | (d[pos + 1] << 8));
        }
        bool allowed = true;
        for (std::uint32_t key : keys) {
            allowed = allowed && lost[key] < m;
        }
        // A datagram goes or stays whole, so one packet whose block has no loss left to spare
        // keeps the others too.
        if (!allowed) {
            kept.push_back(d);
            continue;
        }
        for (std::uint32_t key : keys) {
            ++lost[key];
        }
    }
    return kept;
}

std::vector<Bytes> Move(const std::vector<Bytes>& d, std::size_t from, long by) {
    std::vector<Bytes> out(d);
    if (from >= out.size()) {
        return out;
    }
    Bytes moved = out[from];
    out.erase(out.begin() + static_cast<long>(from));
    // Counted after the removal: moving c in a b c d e by 1 gives a b d c e. A move past either
    // end stops at that end.
    long to = static_cast<long>(from) + by;
    to = std::max(0L, std::min(to, static_cast<long>(out.size())));
    out.insert(out.begin() + to, moved);
    return out;
}

} // namespace compat
