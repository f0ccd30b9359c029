// Soak: long streams of frames through an encoder, a hostile channel and a decoder, using only
// the public interface.
//
// Every frame carries its sequence number, its length and a checksum of the whole frame, so the
// receiving end knows each frame it gets for intact, corrupted, repeated or out of order. The
// channel loses datagrams in bursts (Gilbert-Elliott), swaps neighbours, repeats datagrams,
// truncates some, and slips in garbage that the decoder must refuse. Hostile shapes also change
// payload bytes on the way and forge packets of the stream's own shape. The sender restarts now
// and then (a new encoder, or InitFecEnc with the same k and m, with or without sending its open
// unit first), so block and frame numbers start again from 0 and 1 in the middle of the run;
// bursts of copies of old datagrams come back long after the originals, and stray datagrams of
// random bytes (any parity count in their header) arrive between the real ones.
//
// The sending side knows which data packets carry each frame and which packets reached the
// decoder, so it can tell for every frame whether its packets were all recoverable (each one
// arrived, or its block got k distinct packets). Requirements, for the shapes without damage on
// the way: no corrupted, repeated or reordered frame, and every recoverable frame delivered,
// across restarts: the frames of every stream count, in the one order they were sent in. Frames
// whose last pieces were still in the open unit when the sender restarted never went out whole
// and are counted apart.
// Resident memory is printed at start, after warm-up and at the end; it must stay flat.
//
//   wyvelle_soak [--datagrams N] [--threads T] [--seed S] [--quick] [--shape K,M] [--run-seed R]
// Each shape's line names the seed of its own run; --shape with --run-seed repeats that run alone.
// The seed can also come from WYVELLE_SEED, as for the tests; WYVELLE_SOAK_OFF switches channel
// effects off. The exit code is 0 only if every requirement held.
#include <wyvelle/wyvelle.h>

#include "TestSeed.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>

// psapi.h needs the types that windows.h defines.
#include <psapi.h>
#else
#include <unistd.h>
#endif

namespace {

// The four exported functions. On Windows the program loads Wyvelle.dll from its own folder and
// binds them by ordinal, as an application does; elsewhere it links the library.
struct Library {
    IFecEncoder*(WYVELLE_CALL* createEncoder)(void) = nullptr;
    void(WYVELLE_CALL* destroyEncoder)(IFecEncoder*) = nullptr;
    IFecDecoder*(WYVELLE_CALL* createDecoder)(void) = nullptr;
    void(WYVELLE_CALL* destroyDecoder)(IFecDecoder*) = nullptr;
};
Library g_lib;

bool LoadLibraryFunctions() {
#if defined(_WIN32)
    char path[MAX_PATH];
    const DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string dll(path, n);
    dll = dll.substr(0, dll.find_last_of("\\/") + 1) + "Wyvelle.dll";
    HMODULE module = LoadLibraryA(dll.c_str());
    if (module == nullptr) {
        std::fprintf(stderr, "cannot load %s\n", dll.c_str());
        return false;
    }
    auto bind = [&](unsigned ordinal) {
        return reinterpret_cast<void (*)(void)>(GetProcAddress(module, MAKEINTRESOURCEA(ordinal)));
    };
    g_lib.createEncoder = reinterpret_cast<decltype(g_lib.createEncoder)>(bind(1));
    g_lib.destroyEncoder = reinterpret_cast<decltype(g_lib.destroyEncoder)>(bind(2));
    g_lib.createDecoder = reinterpret_cast<decltype(g_lib.createDecoder)>(bind(3));
    g_lib.destroyDecoder = reinterpret_cast<decltype(g_lib.destroyDecoder)>(bind(4));
    return g_lib.createEncoder && g_lib.destroyEncoder && g_lib.createDecoder &&
           g_lib.destroyDecoder;
#else
    g_lib = Library{&CreateFecEncoder, &DestroyFecEncoder, &CreateFecDecoder, &DestroyFecDecoder};
    return true;
#endif
}

long ResidentKiB() {
#if defined(_WIN32)
    PROCESS_MEMORY_COUNTERS pmc;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &pmc, sizeof(pmc))) {
        return static_cast<long>(pmc.WorkingSetSize / 1024);
    }
    return -1;
#else
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) {
        return -1;
    }
    long pages = 0, resident = 0;
    const int got = std::fscanf(f, "%ld %ld", &pages, &resident);
    std::fclose(f);
    return got == 2 ? resident * (sysconf(_SC_PAGESIZE) / 1024) : -1;
#endif
}

std::uint64_t Fnv(const std::uint8_t* p, std::size_t n, std::uint64_t h = 1469598103934665603ull) {
    for (std::size_t i = 0; i < n; ++i) {
        h = (h ^ p[i]) * 1099511628211ull;
    }
    return h;
}

void Put32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) {
        p[i] = static_cast<std::uint8_t>(v >> (8 * i));
    }
}
std::uint32_t Get32(const std::uint8_t* p) {
    return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
void Put64(std::uint8_t* p, std::uint64_t v) {
    Put32(p, static_cast<std::uint32_t>(v));
    Put32(p + 4, static_cast<std::uint32_t>(v >> 32));
}
std::uint64_t Get64(const std::uint8_t* p) {
    return Get32(p) | (static_cast<std::uint64_t>(Get32(p + 4)) << 32);
}

// Frame layout: sequence number, total length, checksum of everything else, payload.
constexpr std::size_t kFrameHeader = 16;
constexpr std::uint32_t kFillerBit = 0x80000000u; // frames sent only to push the stream on

struct Shape {
    int k, m;
    bool hostile;
};

struct Stats {
    std::uint64_t datagrams = 0, garbage = 0, framesSent = 0, delivered = 0, dropped = 0,
                  corrupted = 0, repeated = 0, reordered = 0, recoverable = 0, recoverableLost = 0,
                  recoveredBlocks = 0, restarts = 0, cut = 0, replayed = 0, strays = 0;
    void Add(const Stats& o) {
        datagrams += o.datagrams;
        garbage += o.garbage;
        framesSent += o.framesSent;
        delivered += o.delivered;
        dropped += o.dropped;
        corrupted += o.corrupted;
        repeated += o.repeated;
        reordered += o.reordered;
        recoverable += o.recoverable;
        recoverableLost += o.recoverableLost;
        recoveredBlocks += o.recoveredBlocks;
        restarts += o.restarts;
        cut += o.cut;
        replayed += o.replayed;
        strays += o.strays;
    }
};

// Channel and sender effects, each of which can be switched off for looking into a failure:
// WYVELLE_SOAK_OFF=loss,swap,dup,cut,junk,damage,restart,replay,stray
struct Effects {
    bool loss = true, swap = true, dup = true, cut = true, junk = true, damage = true;
    bool restart = true, replay = true, stray = true;
};
Effects g_effects;

struct Options {
    std::uint64_t datagrams = 2000000;
    unsigned threads = 0;
    std::uint64_t seed = 1;
    std::uint64_t runSeed = 0; // when set, the seed of every run instead of one derived from seed
    int onlyK = 0, onlyM = 0;
};

// One encoder, channel and decoder for one shape, with bounded bookkeeping: everything is kept
// in rings indexed by block or frame number, so the program itself does not grow.
class Run : public IFecSink {
public:
    Run(const Shape& s, std::uint64_t seed) : shape_(s), rng_(seed) {
        enc_ = g_lib.createEncoder();
        dec_ = g_lib.createDecoder();
        if (enc_ == nullptr || dec_ == nullptr) {
            std::fprintf(stderr, "cannot create encoder or decoder\n");
            std::exit(2);
        }
        enc_->SetFecSink(this);
        enc_->InitFecEnc(s.k, s.m, 512);
        frames_.resize(kFrameRing);
        blocks_.resize(kBlockRing);
        delivered_.assign(kFrameRing, UINT32_MAX);
        frameBuf_.resize(70000);
        history_.resize(kHistory);
        for (std::vector<std::uint8_t>& h : history_) {
            h.reserve(5 + 2 * 516);
        }
    }
    ~Run() {
        g_lib.destroyEncoder(enc_);
        g_lib.destroyDecoder(dec_);
    }

    void Go(std::uint64_t datagrams, std::atomic<std::uint64_t>& progress) {
        std::uint64_t reported = 0;
        while (stats_.datagrams < datagrams) {
            if (g_effects.restart && nextFrame_ - lastRestartFrame_ >= kMinStreamFrames &&
                rng_() % kRestartEvery == 0) {
                lastRestartFrame_ = nextFrame_;
                Restart();
            }
            SendFrame(false);
            if (stats_.datagrams - reported >= 4096) {
                progress += stats_.datagrams - reported;
                reported = stats_.datagrams;
            }
        }
        // Push the last counted frames through: more blocks behind them, then judge them all.
        const std::uint64_t until = dataSerial_ / shape_.k + kJudgeLag + 2;
        while (dataSerial_ / shape_.k < until) {
            SendFrame(true);
        }
        progress += stats_.datagrams - reported;
        Judge(UINT64_MAX);
    }

    const Stats& stats() const { return stats_; }
    const Shape& shape() const { return shape_; }

    int32_t OnSendFecData(const unsigned char* p, int32_t len) override {
        ++stats_.datagrams;
        const int packet = 516;
        const int packets = (len - 5) / packet;
        if (len < 5 + packet || (len - 5) % packet != 0 || packets > 2) {
            std::fprintf(stderr, "encoder sent a datagram of %d bytes\n", len);
            std::exit(2);
        }
        const std::uint8_t* last = p + len - packet;
        const std::uint32_t w = Get32(last);
        const int lastIndex = static_cast<int>((w >> 16) & 0x3F);
        Packet pk[2];
        int count = 0;
        // The block of the next data packet: parity always belongs to an earlier one of the
        // same stream, whose block numbers count from streamBase_.
        const std::uint64_t current = dataSerial_ / shape_.k;
        auto parity = [&](const std::uint8_t* at) {
            const std::uint32_t pw = Get32(at);
            const std::uint64_t behind = (current - streamBase_ - (pw & 0xFFFF)) & 0xFFFF;
            pk[count++] = Packet{current - behind, static_cast<int>((pw >> 16) & 0x3F)};
        };
        if (packets == 2) {
            parity(p + 5);
        }
        if (lastIndex >= shape_.k) {
            // A datagram of parity alone.
            if (packets != 1 || (shape_.m <= shape_.k && !switching_)) {
                std::fprintf(stderr, "unexpected parity-only datagram (k %d m %d)\n", shape_.k,
                             shape_.m);
                std::exit(2);
            }
            parity(last);
        } else {
            // Serial of this data packet: the engine numbers them without gaps from 0 in every
            // stream.
            const std::uint64_t serial = dataSerial_++;
            const std::uint64_t block = serial / shape_.k;
            const int index = static_cast<int>(serial % shape_.k);
            if ((w & 0xFFFF) != ((block - streamBase_) & 0xFFFF) || lastIndex != index) {
                std::fprintf(stderr, "encoder numbering broke at packet %" PRIu64 "\n", serial);
                std::exit(2);
            }
            AssignPieces(last + 4, serial);
            pk[count++] = Packet{block, index};
        }
        Channel(p, static_cast<std::size_t>(len), pk, count);
        const std::uint64_t block = dataSerial_ / shape_.k;
        if (block > judgedTo_ + kJudgeLag) {
            Judge(block - kJudgeLag);
        }
        return 0;
    }

private:
    static constexpr std::size_t kFrameRing = 1 << 16;
    static constexpr std::size_t kBlockRing = 1 << 12;
    static constexpr std::uint64_t kJudgeLag = 64; // blocks after which a frame's fate is known

    static constexpr std::size_t kHistory = 1024;   // datagrams kept for replays
    static constexpr unsigned kRestartEvery = 3000; // frames, on average
    // A stream restarted again within its first blocks, while late copies and replays of the
    // stream before it still arrive under the same block numbers, is the one case the receiver
    // cannot always tell apart (its parity has nothing to be recognised by); the stream-event
    // tests restart short streams without such copies.
    static constexpr std::uint64_t kMinStreamFrames = 400;
    static constexpr unsigned kReplayEvery = 4000; // datagrams, on average
    static constexpr unsigned kStrayEvery = 300;   // datagrams, on average

    struct Packet {
        std::uint64_t block;
        int index;
    };
    struct FrameInfo {
        std::uint64_t seq = UINT64_MAX;
        std::uint64_t first = UINT64_MAX, last = 0; // data packet serials of its pieces
        bool filler = false, complete = false;
        bool cut = false; // its last pieces were in the open unit when the sender restarted
    };
    struct BlockInfo {
        std::uint64_t block = UINT64_MAX;
        std::uint64_t arrived = 0; // mask of distinct packet indices that reached the decoder
    };

    BlockInfo& BlockAt(std::uint64_t b) {
        BlockInfo& bi = blocks_[b % kBlockRing];
        if (bi.block != b) {
            bi.block = b;
            bi.arrived = 0;
        }
        return bi;
    }

    bool Available(std::uint64_t serial) {
        const std::uint64_t b = serial / shape_.k;
        const BlockInfo& bi = BlockAt(b);
        const int index = static_cast<int>(serial % shape_.k);
        if (bi.arrived & (1ull << index)) {
            return true;
        }
        return __builtin_popcountll(bi.arrived) >= shape_.k;
    }

    // Decides the fate of every complete frame whose pieces all lie in blocks before `before`.
    void Judge(std::uint64_t before) {
        while (judgedFrame_ < nextFrame_) {
            FrameInfo& f = frames_[judgedFrame_ % kFrameRing];
            if (!f.complete || (!f.cut && f.last / shape_.k >= before)) {
                break;
            }
            if (!f.filler && !f.cut) {
                bool recoverable = true;
                for (std::uint64_t s = f.first; s <= f.last && recoverable; ++s) {
                    recoverable = Available(s);
                }
                const bool got = delivered_[f.seq % kFrameRing] == f.seq;
                if (!got) {
                    ++stats_.dropped;
                }
                if (recoverable && !shape_.hostile) {
                    ++stats_.recoverable;
                    if (!got) {
                        ++stats_.recoverableLost;
                        if (stats_.recoverableLost <= 3) {
                            std::fprintf(stderr,
                                         "k %d m %d: frame %" PRIu64 " (packets %" PRIu64
                                         "..%" PRIu64 ") recoverable but not delivered\n",
                                         shape_.k, shape_.m, f.seq, f.first, f.last);
                        }
                    }
                }
            }
            ++judgedFrame_;
        }
        judgedTo_ = before == UINT64_MAX ? judgedTo_ : before;
    }

    // Walks the pieces of a unit as it leaves, so each frame learns its first and last packet.
    void AssignPieces(const std::uint8_t* unit, std::uint64_t serial) {
        const int count = unit[0] & 3;
        int offset = 7;
        for (int i = 0; i < count; ++i) {
            const int size = (unit[1 + 2 * i] | (unit[2 + 2 * i] << 8)) & 0x3FF;
            if (offset + 2 > 512 || emittedFrame_ >= nextFrame_) {
                std::fprintf(stderr, "unit of packet %" PRIu64 " has unexpected pieces\n", serial);
                std::exit(2);
            }
            FrameInfo& f = frames_[emittedFrame_ % kFrameRing];
            if (f.first == UINT64_MAX) {
                f.first = serial;
            }
            f.last = serial;
            if (unit[offset + 1] & 0x80) {
                f.complete = true;
                ++emittedFrame_;
            }
            offset += size;
        }
    }

    // The sender starts over: a new encoder or InitFecEnc with the same shape, after sending its
    // open unit or not. What the encoder still sends while it is destroyed or reconfigured (the
    // open unit, filler units, the parity still due, parity alone included) is numbered as the
    // old stream; frames whose last pieces did not go out are cut. The new stream's block 0
    // begins a fresh block of the soak's numbering.
    void Restart() {
        ++stats_.restarts;
        if (rng_() % 2 == 0) {
            enc_->SendFrameData(frameBuf_.data() + 6, 0, 1);
        }
        switching_ = true;
        if (rng_() % 2 == 0) {
            g_lib.destroyEncoder(enc_);
            enc_ = g_lib.createEncoder();
            if (enc_ == nullptr) {
                std::fprintf(stderr, "cannot create encoder\n");
                std::exit(2);
            }
            enc_->SetFecSink(this);
        }
        enc_->InitFecEnc(shape_.k, shape_.m, 512);
        switching_ = false;
        for (; emittedFrame_ < nextFrame_; ++emittedFrame_) {
            FrameInfo& f = frames_[emittedFrame_ % kFrameRing];
            f.complete = true;
            f.cut = true;
            stats_.cut += f.filler ? 0 : 1;
        }
        const std::uint64_t k = static_cast<std::uint64_t>(shape_.k);
        dataSerial_ = (dataSerial_ + k - 1) / k * k;
        streamBase_ = dataSerial_ / k;
    }

    void SendFrame(bool filler) {
        std::uniform_int_distribution<int> small(kFrameHeader, 3000);
        int len = small(rng_);
        const std::uint32_t r = static_cast<std::uint32_t>(rng_());
        if (r % 100 == 0) {
            len = 3000 + static_cast<int>(rng_() % 57000); // a large frame now and then
        } else if (r % 7 == 0) {
            len = kFrameHeader + static_cast<int>(rng_() % 40); // a run of tiny ones
        }
        const std::uint64_t seq = nextFrame_;
        if (nextFrame_ - judgedFrame_ >= kFrameRing) {
            std::fprintf(stderr, "frame ring overflow\n");
            std::exit(2);
        }
        FrameInfo& f = frames_[seq % kFrameRing];
        f = FrameInfo{};
        f.seq = seq;
        f.filler = filler;
        ++nextFrame_;
        if (!filler) {
            ++stats_.framesSent;
        }
        std::uint8_t* frame = frameBuf_.data() + 6;
        Put32(frame, static_cast<std::uint32_t>(seq) | (filler ? kFillerBit : 0));
        Put32(frame + 4, static_cast<std::uint32_t>(len));
        std::uint64_t x = rng_();
        for (int i = kFrameHeader; i < len; ++i) {
            x ^= x << 13;
            x ^= x >> 7;
            x ^= x << 17;
            frame[i] = static_cast<std::uint8_t>(x);
        }
        std::uint64_t sum = Fnv(frame, 8);
        sum = Fnv(frame + kFrameHeader, static_cast<std::size_t>(len) - kFrameHeader, sum);
        Put64(frame + 8, sum);
        enc_->SendFrameData(frame, len, 0);
    }

    void Channel(const std::uint8_t* p, std::size_t len, const Packet* pk, int count) {
        Remember(p, len, pk, count);
        MaybeReplay();
        MaybeStray();
        // Gilbert-Elliott: a good state with rare losses and a bad state with many.
        std::uniform_real_distribution<double> u(0.0, 1.0);
        bad_ = bad_ ? u(rng_) > 0.25 : u(rng_) < 0.01;
        if (g_effects.loss && u(rng_) < (bad_ ? 0.45 : 0.01)) {
            MaybeGarbage();
            return;
        }
        std::vector<std::uint8_t>& d = scratch_;
        d.assign(p, p + len);
        int surviving = count;
        const double roll = u(rng_);
        if (g_effects.cut && roll < 0.005) {
            // Truncated: only whole 516-byte slices after the header are taken.
            const std::size_t cut = 1 + rng_() % (len - 1);
            d.resize(cut);
            const int slices = cut >= 5 ? static_cast<int>((cut - 5) / 516) : 0;
            surviving = std::min(count, slices);
        } else if (g_effects.damage && shape_.hostile && roll < 0.02) {
            // Damage on the way: a few bytes anywhere after the datagram header.
            const int flips = 1 + static_cast<int>(rng_() % 3);
            for (int i = 0; i < flips; ++i) {
                d[5 + rng_() % (len - 5)] ^= static_cast<std::uint8_t>(1 + rng_() % 255);
            }
        }
        if (g_effects.swap && held_.empty() && u(rng_) < 0.02) {
            held_ = d; // overtaken by the next datagram
            heldCount_ = surviving;
            std::copy(pk, pk + surviving, heldPackets_);
        } else {
            Arrive(pk, surviving);
            Deliver(d);
            if (!held_.empty()) {
                Arrive(heldPackets_, heldCount_);
                Deliver(held_);
                held_.clear();
            }
        }
        if (g_effects.dup && u(rng_) < 0.01) {
            Deliver(d); // repeated
        }
        MaybeGarbage();
    }

    // The receiver's in-order rule, as a model: blocks leave oldest first; a block with no
    // packet yet does not hold back a later one; the oldest block hands out its data packets up
    // to its first gap, and is passed over, gaps and all, once 9 blocks are open or 3 to 8 are
    // open and the newest lies more than n packets ahead; a packet of a block that has left, or
    // that is older than a block whose packets have begun to leave, is late and lost. Only
    // packets that arrive in time count towards a block's recovery.
    void Arrive(const Packet* pk, int count) {
        for (int i = 0; i < count; ++i) {
            if (pk[i].block < lateBelow_) {
                continue;
            }
            BlockAt(pk[i].block).arrived |= 1ull << pk[i].index;
            maxSeen_ = std::max(maxSeen_, pk[i].block);
        }
        const std::uint64_t dataMask = (1ull << shape_.k) - 1;
        for (std::uint64_t b = lateBelow_; b <= maxSeen_; ++b) {
            const std::uint64_t got = BlockAt(b).arrived;
            if (got == 0) {
                continue;
            }
            if ((got & dataMask) == dataMask || __builtin_popcountll(got) >= shape_.k) {
                lateBelow_ = b + 1;
                continue;
            }
            int open = 0;
            for (std::uint64_t c = b; c <= maxSeen_; ++c) {
                open += BlockAt(c).arrived != 0 ? 1 : 0;
            }
            const int newestIndex = 63 - __builtin_clzll(BlockAt(maxSeen_).arrived);
            const long long ahead =
                static_cast<long long>(shape_.k) * static_cast<long long>(maxSeen_ - b) +
                newestIndex;
            if (open > 8 || (open >= 3 && ahead > shape_.k + shape_.m)) {
                lateBelow_ = b + 1;
                continue;
            }
            if (got & 1) {
                lateBelow_ = b; // its first data packet has left: older blocks are late now
            }
            break;
        }
    }

    // Every datagram sent, for replays later.
    void Remember(const std::uint8_t* p, std::size_t len, const Packet* pk, int count) {
        const std::size_t slot = static_cast<std::size_t>(sentCount_++ % kHistory);
        history_[slot].assign(p, p + len);
        historyCount_[slot] = count;
        std::copy(pk, pk + count, historyPackets_[slot]);
    }

    // Now and then a burst of copies of 9 to 20 datagrams sent 50 to 500 datagrams ago.
    void MaybeReplay() {
        if (!g_effects.replay || rng_() % kReplayEvery != 0) {
            return;
        }
        const std::uint64_t count = 9 + rng_() % 12;
        const std::uint64_t back = 50 + rng_() % 451 + count;
        if (back > sentCount_ || back >= kHistory) {
            return;
        }
        for (std::uint64_t i = sentCount_ - back; i < sentCount_ - back + count; ++i) {
            const std::size_t slot = static_cast<std::size_t>(i % kHistory);
            Arrive(historyPackets_[slot], historyCount_[slot]);
            Deliver(history_[slot]);
            ++stats_.replayed;
        }
    }

    // A datagram of random bytes, its header included: any parity count, any header words.
    void MaybeStray() {
        if (!g_effects.stray || rng_() % kStrayEvery != 0) {
            return;
        }
        ++stats_.strays;
        garbage_.resize(521 + rng_() % 600);
        for (auto& b : garbage_) {
            b = static_cast<std::uint8_t>(rng_());
        }
        Deliver(garbage_);
    }

    void MaybeGarbage() {
        std::uniform_real_distribution<double> u(0.0, 1.0);
        if (!g_effects.junk || u(rng_) >= (shape_.hostile ? 0.03 : 0.01)) {
            return;
        }
        ++stats_.garbage;
        std::vector<std::uint8_t>& g = garbage_;
        const int kind = static_cast<int>(rng_() % 4);
        std::size_t len = kind == 0   ? rng_() % 5
                          : kind == 1 ? 5 + rng_() % 516
                                      : 521 + 516 * (rng_() % 3);
        g.resize(len);
        for (auto& b : g) {
            b = static_cast<std::uint8_t>(rng_());
        }
        if (len >= 5) {
            g[0] = 3;
            g[4] = static_cast<std::uint8_t>(shape_.m); // same stream, or the engine restarts
        }
        for (std::size_t off = 5; off + 516 <= len; off += 516) {
            std::uint32_t w = Get32(&g[off]);
            const int k = static_cast<int>(w >> 27) + 1, m = static_cast<int>((w >> 22) & 31) + 1;
            const bool sameShape = k == shape_.k && m == shape_.m;
            if (kind == 3 && shape_.hostile) {
                // Forged: the stream's shape, a block near the current one, any index.
                const std::uint64_t block = dataSerial_ / shape_.k - 2 + rng_() % 4;
                w = static_cast<std::uint32_t>(block & 0xFFFF) |
                    (static_cast<std::uint32_t>(rng_() % (shape_.k + shape_.m)) << 16) |
                    (static_cast<std::uint32_t>(shape_.m - 1) << 22) |
                    (static_cast<std::uint32_t>(shape_.k - 1) << 27);
            } else if (sameShape) {
                w ^= 1u << 27; // keep it foreign to the stream
            }
            Put32(&g[off], w);
        }
        Deliver(g);
    }

    void Deliver(const std::vector<std::uint8_t>& d) {
        dec_->OnRecvFecData(d.data(), static_cast<std::uint32_t>(d.size()));
        for (;;) {
            int32_t n = 0;
            std::uint32_t stamp = 0;
            const unsigned char* f = dec_->GetFrameData(&n, &stamp);
            if (f == nullptr) {
                break;
            }
            Check(f, n);
        }
    }

    void Check(const unsigned char* f, int32_t n) {
        if (n < static_cast<int32_t>(kFrameHeader) ||
            Get32(f + 4) != static_cast<std::uint32_t>(n)) {
            ++stats_.corrupted;
            return;
        }
        std::uint64_t sum = Fnv(f, 8);
        sum = Fnv(f + kFrameHeader, static_cast<std::size_t>(n) - kFrameHeader, sum);
        if (sum != Get64(f + 8)) {
            ++stats_.corrupted;
            return;
        }
        const std::uint32_t tag = Get32(f);
        if (tag & kFillerBit) {
            return;
        }
        const std::uint64_t s = tag; // a run sends far fewer than 2^31 frames
        if (delivered_[s % kFrameRing] == s) {
            ++stats_.repeated;
            return;
        }
        if (haveLast_ && s < lastDelivered_) {
            ++stats_.reordered;
        }
        haveLast_ = true;
        lastDelivered_ = s;
        delivered_[s % kFrameRing] = static_cast<std::uint32_t>(s);
        ++stats_.delivered;
    }

    Shape shape_;
    std::mt19937_64 rng_;
    IFecEncoder* enc_ = nullptr;
    IFecDecoder* dec_ = nullptr;
    Stats stats_;
    std::vector<FrameInfo> frames_;
    std::vector<BlockInfo> blocks_;
    std::vector<std::uint32_t> delivered_;
    std::vector<std::uint8_t> frameBuf_, scratch_, garbage_, held_;
    std::vector<std::vector<std::uint8_t>> history_;
    int historyCount_[kHistory] = {};
    Packet historyPackets_[kHistory][2] = {};
    std::uint64_t sentCount_ = 0;
    std::uint64_t streamBase_ = 0; // soak block number of the current stream's block 0
    bool switching_ = false;       // inside Restart's calls into the encoder
    std::uint64_t lastRestartFrame_ = 0;
    Packet heldPackets_[2];
    int heldCount_ = 0;
    std::uint64_t lateBelow_ = 0, maxSeen_ = 0;
    std::uint64_t dataSerial_ = 0, nextFrame_ = 0, emittedFrame_ = 0, judgedFrame_ = 0;
    std::uint64_t judgedTo_ = 0, lastDelivered_ = 0;
    bool haveLast_ = false, bad_ = false;
};

} // namespace

int main(int argc, char** argv) {
    Options opt;
    bool seedGiven = false;
    if (const char* off = std::getenv("WYVELLE_SOAK_OFF")) {
        const std::string o = off;
        g_effects.loss = o.find("loss") == std::string::npos;
        g_effects.swap = o.find("swap") == std::string::npos;
        g_effects.dup = o.find("dup") == std::string::npos;
        g_effects.cut = o.find("cut") == std::string::npos;
        g_effects.junk = o.find("junk") == std::string::npos;
        g_effects.damage = o.find("damage") == std::string::npos;
        g_effects.restart = o.find("restart") == std::string::npos;
        g_effects.replay = o.find("replay") == std::string::npos;
        g_effects.stray = o.find("stray") == std::string::npos;
    }
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a == "--datagrams" && i + 1 < argc) {
            opt.datagrams = std::strtoull(argv[++i], nullptr, 0);
        } else if (a == "--threads" && i + 1 < argc) {
            opt.threads = static_cast<unsigned>(std::strtoul(argv[++i], nullptr, 0));
        } else if (a == "--seed" && i + 1 < argc) {
            opt.seed = std::strtoull(argv[++i], nullptr, 0);
            seedGiven = true;
        } else if (a == "--shape" && i + 1 < argc) {
            if (std::sscanf(argv[++i], "%d,%d", &opt.onlyK, &opt.onlyM) != 2) {
                opt.onlyK = 0;
            }
        } else if (a == "--run-seed" && i + 1 < argc) {
            opt.runSeed = std::strtoull(argv[++i], nullptr, 0);
        } else if (a == "--quick") {
            opt.datagrams = 200000;
        } else {
            std::fprintf(stderr,
                         "usage: wyvelle_soak [--datagrams N] [--threads T] [--seed S] [--quick] "
                         "[--shape K,M] [--run-seed R]\n");
            return 2;
        }
    }
    // --seed wins over the environment, as it did before the variable was shared with the tests.
    if (!seedGiven) {
        opt.seed = TestSeed(opt.seed);
    }
    if (!LoadLibraryFunctions()) {
        return 2;
    }
    std::vector<Shape> shapes = {
        {4, 2, false},  {8, 4, false},   {2, 4, false},  {1, 1, false},
        {16, 8, false}, {32, 32, false}, {10, 3, false}, {3, 5, false},
        {8, 4, true},   {4, 6, true},    {16, 2, true},
    };
    if (opt.onlyK > 0) {
        shapes = {Shape{opt.onlyK, opt.onlyM, false}};
    }
    if (opt.threads == 0) {
        opt.threads = std::max(1u, std::min<unsigned>(std::thread::hardware_concurrency(),
                                                      static_cast<unsigned>(shapes.size())));
    }
    const std::uint64_t each = std::max<std::uint64_t>(1, opt.datagrams / shapes.size());
    std::printf("soak: %zu shapes, %" PRIu64 " datagrams each, %u threads, seed %" PRIu64
                " (set WYVELLE_SEED or --seed to repeat)\n",
                shapes.size(), each, opt.threads, opt.seed);
    const long rssStart = ResidentKiB();
    std::printf("resident memory at start: %ld KiB\n", rssStart);
    std::fflush(stdout);

    std::atomic<std::uint64_t> progress{0};
    std::atomic<long> rssWarm{-1};
    std::atomic<std::size_t> next{0};
    std::atomic<std::size_t> finished{0};
    std::vector<Stats> results(shapes.size());
    std::mutex printLock;
    std::vector<std::thread> workers;
    const std::uint64_t total = each * shapes.size();
    for (unsigned t = 0; t < opt.threads; ++t) {
        workers.emplace_back([&] {
            for (;;) {
                const std::size_t i = next++;
                if (i >= shapes.size()) {
                    return;
                }
                const std::uint64_t runSeed =
                    opt.runSeed != 0 ? opt.runSeed : opt.seed * 1000003 + i;
                Run run(shapes[i], runSeed);
                run.Go(each, progress);
                results[i] = run.stats();
                ++finished;
                std::lock_guard<std::mutex> g(printLock);
                const Stats& s = results[i];
                std::printf("k %2d m %2d %-7s datagrams %10" PRIu64 " frames sent %9" PRIu64
                            " delivered %9" PRIu64 " dropped %8" PRIu64 " corrupted %4" PRIu64
                            " repeated %" PRIu64 " reordered %" PRIu64 " recoverable lost %" PRIu64
                            " of %" PRIu64 " | restarts %" PRIu64 " (frames cut %" PRIu64
                            "), replayed %" PRIu64 ", strays %" PRIu64 " | run seed %" PRIu64 "\n",
                            shapes[i].k, shapes[i].m, shapes[i].hostile ? "hostile" : "clean",
                            s.datagrams, s.framesSent, s.delivered, s.dropped, s.corrupted,
                            s.repeated, s.reordered, s.recoverableLost, s.recoverable, s.restarts,
                            s.cut, s.replayed, s.strays, runSeed);
                std::fflush(stdout);
            }
        });
    }
    // Warm-up ends when a tenth of the datagrams have gone through.
    while (progress.load() < total / 10 && finished.load() < shapes.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    rssWarm = ResidentKiB();
    // The same again near the end, while the streams are still running.
    while (progress.load() < total - total / 10 && finished.load() < shapes.size()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const long rssLate = ResidentKiB();
    for (auto& w : workers) {
        w.join();
    }
    const long rssEnd = ResidentKiB();

    Stats all, clean;
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        all.Add(results[i]);
        if (!shapes[i].hostile) {
            clean.Add(results[i]);
        }
    }
    std::printf("total: datagrams %" PRIu64 " (+%" PRIu64 " garbage), frames sent %" PRIu64
                ", delivered %" PRIu64 ", dropped %" PRIu64 ", corrupted %" PRIu64
                " (clean shapes %" PRIu64 ", hostile shapes %" PRIu64 ")\n",
                all.datagrams, all.garbage, all.framesSent, all.delivered, all.dropped,
                all.corrupted, clean.corrupted, all.corrupted - clean.corrupted);
    std::printf("clean shapes: recoverable frames %" PRIu64 ", of them lost %" PRIu64
                ", repeated %" PRIu64 ", reordered %" PRIu64 "\n",
                clean.recoverable, clean.recoverableLost, clean.repeated, clean.reordered);
    std::printf("sender restarts %" PRIu64 " (frames cut by them %" PRIu64
                "), datagrams replayed %" PRIu64 ", stray datagrams %" PRIu64 "\n",
                all.restarts, all.cut, all.replayed, all.strays);
    std::printf("resident memory: start %ld KiB, at 10%% %ld KiB, at 90%% %ld KiB, end %ld KiB\n",
                rssStart, rssWarm.load(), rssLate, rssEnd);
    bool ok = true;
    auto require = [&](bool cond, const char* what) {
        if (!cond) {
            std::printf("FAILED: %s\n", what);
            ok = false;
        }
    };
    require(clean.corrupted == 0, "no corrupted frame without damage on the way");
    require(clean.recoverableLost == 0, "every recoverable frame delivered");
    require(clean.repeated == 0 && clean.reordered == 0, "no frame repeated or out of order");
    require(clean.recoverable > clean.framesSent / 2, "most frames recoverable (channel sanity)");
    // Flat: what the program holds is fixed after warm-up; allow allocator slack.
    require(rssWarm.load() < 0 || rssLate - rssWarm.load() < 8 * 1024,
            "resident memory flat while streaming (less than 8 MiB growth from 10% to 90%)");
    std::printf("%s\n", ok ? "soak: all requirements held" : "soak: requirements broken");
    return ok ? 0 : 1;
}
