#pragma once

// Whole streams through the public interface: numbered frames into encoders (with restarts and
// changes of shape), the datagrams through a scripted channel (loss, reordering, replays, stray
// datagrams) into a decoder, and an independent judgement of what the decoder had to deliver.
//
// The judgement is worked out from the datagrams alone. Every sent datagram is split into FEC
// packets and every data packet's pack unit into its pieces, so each frame knows the data packets
// that carry it. A packet counts as received when a copy of it reached the decoder no more than
// `patience` datagrams after the stream had moved past it; a data packet is available when it was
// received or its block has at least k distinct received packets; a frame is recoverable when it
// was sent whole, with no other frame's piece between its pieces (which no decoder could rejoin),
// and every data packet carrying a piece of it is available. The decoder must then
// hand out every recoverable frame once, in the order sent, byte for byte, with the timestamp of
// its last piece, and nothing else.
//
// A decoder may still hold the last frames of a stream when input stops, so streams normally end
// with a tail: frames that keep the last stream going, sent cleanly, marked in their bytes and
// not required. A stream without a tail must have delivered, by the last datagram, every
// recoverable frame that no unavailable data packet of its stream precedes.

#include "Harness.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace wyt::stream {

// Bit 31 of a frame's serial marks the frames of the tail.
constexpr std::uint32_t kTailBit = 0x80000000u;
constexpr std::size_t kNone = static_cast<std::size_t>(-1);

// Frame bytes: serial (4 bytes), length (3 bytes), a check byte over everything else, then a
// pattern seeded by the serial. Frames shorter than 8 bytes keep a prefix of that header.
inline Bytes FrameBytes(std::uint32_t serial, std::size_t len) {
    Bytes b = PatternFrame(len < 8 ? 8 : len, serial * 2654435761u + 12345u);
    PutLe32(&b[0], serial);
    b[4] = static_cast<std::uint8_t>(len);
    b[5] = static_cast<std::uint8_t>(len >> 8);
    b[6] = static_cast<std::uint8_t>(len >> 16);
    std::uint8_t check = 0x5A;
    for (std::size_t i = 0; i < b.size(); ++i) {
        if (i != 7) {
            check = static_cast<std::uint8_t>((check ^ b[i]) * 31u + 7u);
        }
    }
    b[7] = check;
    b.resize(len);
    return b;
}

// What a delivered frame's own bytes claim, for messages.
inline std::string DescribeBytes(const Bytes& d) {
    if (d.size() < 8) {
        return std::to_string(d.size()) + " bytes";
    }
    const std::uint32_t serial = Le32(&d[0]);
    const std::size_t len = d[4] | (d[5] << 8) | (static_cast<std::size_t>(d[6]) << 16);
    const Bytes again = FrameBytes(serial, len);
    std::string s = std::to_string(d.size()) + " bytes claiming serial " +
                    std::to_string(serial & ~kTailBit) + ((serial & kTailBit) ? " (tail)" : "") +
                    " of " + std::to_string(len) + " bytes";
    if (len != d.size()) {
        s += ", length differs";
    } else if (again != d) {
        s += ", contents differ";
    }
    return s;
}

enum class Sizes {
    Tiny,   // 1..20 bytes: several frames share a unit
    Medium, // about 1000 bytes: three pieces
    Large,  // 2 KB .. 20 KB: many units
    Mixed,  // all of the above, and frames of exactly one unit
    Unit,   // 499 bytes: one unit each
};

inline std::size_t DrawSize(Sizes s, std::mt19937& rng) {
    switch (s) {
    case Sizes::Tiny:
        return 1 + rng() % 20;
    case Sizes::Medium:
        return 950 + rng() % 101;
    case Sizes::Large:
        return 2000 + rng() % 18001;
    case Sizes::Unit:
        return 499;
    case Sizes::Mixed:
        break;
    }
    const unsigned kind = rng() % 20;
    if (kind < 9) {
        return DrawSize(Sizes::Tiny, rng);
    }
    if (kind < 15) {
        return DrawSize(Sizes::Medium, rng);
    }
    if (kind < 16) {
        return 499;
    }
    return DrawSize(Sizes::Large, rng);
}

struct SentDatagram {
    Bytes bytes;
    int epoch = 0; // which stream: one more with every new encoder or InitFecEnc
    bool tail = false;
};

struct SentFrame {
    Bytes data; // empty for a call of length 0
    int epoch = 0;
    std::uint8_t number = 0; // the MainNo the encoder gives it
    int flag = 0;
    bool tail = false;
    std::size_t dueBy = kNone; // when set: out once datagrams [0, dueBy) have been fed
};

enum class Start { Fresh, NewEncoder, Reinit };

// The sending application: one encoder at a time, every datagram kept with its stream.
class Sender : public IFecSink {
public:
    Sender() = default;
    ~Sender() { DestroyFecEncoder(enc_); }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // Starts a stream of k data and m parity packets per block. Whatever the encoder still sends
    // while it is destroyed or reconfigured belongs to the stream before.
    void Begin(Start how, int k, int m) {
        if (how == Start::Reinit && enc_ != nullptr) {
            enc_->InitFecEnc(k, m, 512);
        } else {
            DestroyFecEncoder(enc_);
            enc_ = CreateFecEncoder();
            enc_->SetFecSink(this);
            // Every parity packet, as for decoders of this library: the model below expects
            // each block's m packets, with m > k too (the default keeps some home for original
            // decoders, which the compatibility suite judges).
            FecEncoderSetOption(enc_, WYVELLE_ENC_ORIGINAL_DECODERS, 0);
            FecEncoderSetOption(enc_, WYVELLE_ENC_STREAM_HEADER, header_ ? 1 : 0);
            FecEncoderSetOption(enc_, WYVELLE_ENC_TRIM_PACKETS, cut_ ? 1 : 0);
            enc_->InitFecEnc(k, m, 512);
        }
        ++epoch_;
        k_ = k;
        m_ = m;
        calls_ = 0;
        dataPackets_ = 0;
    }

    // Sends one frame; its serial is its position in frames(). Without an encoder (destroyed
    // from the sink) nothing happens.
    void Send(std::size_t len, int flag = 0) {
        if (enc_ == nullptr) {
            return;
        }
        SentFrame f;
        const std::uint32_t serial = static_cast<std::uint32_t>(frames_.size());
        f.data = FrameBytes(serial | (tail_ ? kTailBit : 0), len);
        f.epoch = epoch_;
        f.number = static_cast<std::uint8_t>(++calls_);
        f.flag = flag;
        f.tail = tail_;
        FrameBuffer buf(f.data);
        frames_.push_back(f); // before the call: frames sent from the sink come after this one
        enc_->SendFrameData(buf.data(), static_cast<int32_t>(len), flag);
    }

    // A frame of length 0 with flag 1: sends the open unit and nothing else.
    void Flush() { Send(0, 1); }

    // Destroys the encoder; allowed from inside the sink.
    void Destroy() {
        DestroyFecEncoder(enc_);
        enc_ = nullptr;
    }

    // The frames before `count` must be out once the datagrams so far have been fed.
    void MarkDue(std::size_t count) {
        for (std::size_t i = 0; i < count && i < frames_.size(); ++i) {
            if (frames_[i].dueBy == kNone) {
                frames_[i].dueBy = datagrams_.size();
            }
        }
    }

    // Frames sent from now on belong to the tail.
    void StartTail() { tail_ = true; }

    // Every encoder made from now on sends the stream header.
    void UseStreamHeader(bool on) { header_ = on; }
    bool header() const { return header_; }
    // And with it, packets cut short at both ends.
    void UseCutPackets(bool on) { cut_ = on; }
    bool cut() const { return cut_; }
    // What the stream header and trailer take at the end of each datagram.
    std::size_t tail() const { return header_ ? WYVELLE_STREAM_HEADER + WYVELLE_CRC_TRAILER : 0; }

    int k() const { return k_; }
    int m() const { return m_; }
    bool HasEncoder() const { return enc_ != nullptr; }
    int DataPacketsInStream() const { return dataPackets_; }
    const std::vector<SentDatagram>& datagrams() const { return datagrams_; }
    const std::vector<SentFrame>& frames() const { return frames_; }

    // Called after each datagram has been kept, inside the encoder's call; not again for the
    // datagrams that a call made from it produces.
    std::function<void(Sender&)> onDatagram;

    int32_t OnSendFecData(const unsigned char* p, int32_t n) override {
        SentDatagram d;
        d.bytes.assign(p, p + n);
        d.epoch = epoch_;
        d.tail = tail_;
        const Datagram g = ParseDatagram(d.bytes, tail());
        if (!g.packets.empty() && !g.packets.back().IsParity()) {
            ++dataPackets_;
        }
        datagrams_.push_back(std::move(d));
        if (onDatagram && !inHook_) {
            inHook_ = true;
            onDatagram(*this);
            inHook_ = false;
        }
        return 0;
    }

private:
    IFecEncoder* enc_ = nullptr;
    int epoch_ = -1;
    int k_ = 0, m_ = 0;
    int calls_ = 0;
    int dataPackets_ = 0;
    bool tail_ = false;
    bool header_ = false;
    bool cut_ = false;
    bool inHook_ = false;
    std::vector<SentDatagram> datagrams_;
    std::vector<SentFrame> frames_;
};

struct PacketRef {
    int epoch = 0;
    std::uint16_t block = 0;
    int index = 0;
    int k = 0, m = 0;
    std::size_t datagram = 0; // sent position
    bool IsParity() const { return index >= k; }
    long Serial() const { return static_cast<long>(block) * k + index; } // data packets only
};

inline std::uint64_t BlockKey(int epoch, std::uint16_t block) {
    return (static_cast<std::uint64_t>(epoch) << 16) | block;
}

struct PieceRef {
    std::size_t frame = 0;
    int subNo = 0;
    bool end = false;
};

// What the sent datagrams say, read independently of the library.
class Model {
public:
    struct FrameInfo {
        bool whole = false;       // every byte went out, in pieces 0.. up to the end piece
        bool interleaved = false; // another frame's piece sits between two of its pieces
        std::vector<PacketRef> packets;
        std::uint32_t lastStamp = 0;
    };
    struct BlockInfo {
        int k = 0, m = 0;
        std::vector<std::size_t> dataAt; // sent position of each data packet, kNone if never
        std::vector<int> paritySent;     // per parity index
    };

    std::vector<std::vector<PacketRef>> packets; // per sent datagram
    std::vector<std::vector<PieceRef>> pieces;   // per sent datagram: pieces of its data packet
    std::vector<FrameInfo> frames;               // per sent frame
    std::map<std::uint64_t, BlockInfo> blocks;
    std::vector<std::string> encoderFaults;

    explicit Model(const Sender& s) {
        const auto& sent = s.datagrams();
        const auto& given = s.frames();
        packets.resize(sent.size());
        pieces.resize(sent.size());
        frames.resize(given.size());
        // Per stream and frame number, the frames not yet begun, oldest first.
        std::map<std::pair<int, int>, std::vector<std::size_t>> waiting;
        std::map<std::pair<int, int>, std::size_t> nextWaiting;
        for (std::size_t i = 0; i < given.size(); ++i) {
            if (!given[i].data.empty()) {
                waiting[{given[i].epoch, given[i].number}].push_back(i);
            }
        }
        std::map<std::pair<int, int>, std::size_t> open; // frame being cut, per stream and number
        std::vector<std::size_t> offset(given.size(), 0);
        std::vector<int> nextSub(given.size(), 0);
        std::vector<bool> broken(given.size(), false);
        std::map<int, long> nextSerial;    // next data packet serial per stream
        std::map<int, std::size_t> lastOf; // frame of the last piece per stream
        std::map<int, long> dataCount;     // data packets per stream
        for (std::size_t di = 0; di < sent.size(); ++di) {
            const Datagram g = ParseDatagram(sent[di].bytes, s.tail());
            const int epoch = sent[di].epoch;
            for (const FecPacket& p : g.packets) {
                PacketRef r{epoch, p.block, p.index, p.k, p.m, di};
                BlockInfo& b = blocks[BlockKey(epoch, p.block)];
                if (b.k == 0) {
                    b.k = p.k;
                    b.m = p.m;
                    b.dataAt.assign(p.k, kNone);
                    b.paritySent.assign(p.m, 0);
                }
                if (p.k != b.k || p.m != b.m || p.index >= p.k + p.m) {
                    Fault("packet " + Name(r) + " does not fit its block's shape");
                    continue;
                }
                packets[di].push_back(r);
                if (p.IsParity()) {
                    if (++b.paritySent[p.index - p.k] == 2) {
                        Fault("parity " + Name(r) + " sent twice");
                    }
                    continue;
                }
                const long expected = nextSerial[epoch];
                if (r.Serial() != expected) {
                    Fault("data packet " + Name(r) + " follows data packet serial " +
                          std::to_string(expected - 1));
                }
                nextSerial[epoch] = r.Serial() + 1;
                ++dataCount[epoch];
                b.dataAt[p.index] = di;
                const Unit u = ParseUnit(p.payload);
                for (const Piece& pc : u.pieces) {
                    const std::pair<int, int> key{epoch, pc.mainNo};
                    std::size_t f = kNone;
                    if (pc.subNo == 0) {
                        // The oldest frame of that number not yet begun whose bytes these are;
                        // frames passed over were never sent (refused, or the stream stopped).
                        const std::vector<std::size_t>& w = waiting[key];
                        for (std::size_t& at = nextWaiting[key]; at < w.size() && f == kNone;
                             ++at) {
                            const Bytes& d = given[w[at]].data;
                            if (pc.data.size() <= d.size() &&
                                std::equal(pc.data.begin(), pc.data.end(), d.begin())) {
                                f = w[at];
                                open[key] = f;
                            }
                        }
                    } else if (open.count(key) == 0) {
                        // Its first pieces never went out: the next frame of that number.
                        const std::vector<std::size_t>& w = waiting[key];
                        std::size_t& at = nextWaiting[key];
                        if (at < w.size()) {
                            f = w[at++];
                            open[key] = f;
                            Fault("piece " + std::to_string(pc.subNo) + " of frame " +
                                  std::to_string(f) + " in " + Name(r) +
                                  " comes without its first pieces");
                            broken[f] = true;
                            nextSub[f] = pc.subNo;
                        }
                    } else {
                        f = open[key];
                        if (nextSub[f] != pc.subNo) {
                            // A piece went missing on the way out: the frame is not whole.
                            Fault("piece " + std::to_string(pc.subNo) + " of frame " +
                                  std::to_string(f) + " in " + Name(r) + " follows piece " +
                                  std::to_string(nextSub[f] - 1));
                            broken[f] = true;
                            nextSub[f] = pc.subNo;
                        }
                    }
                    if (f == kNone) {
                        Fault("piece " + std::to_string(pc.mainNo) + "/" +
                              std::to_string(pc.subNo) + " in " + Name(r) +
                              " belongs to no frame given");
                        continue;
                    }
                    const Bytes& want = given[f].data;
                    if (!broken[f] &&
                        (offset[f] + pc.data.size() > want.size() ||
                         !std::equal(pc.data.begin(), pc.data.end(), want.begin() + offset[f]))) {
                        Fault("piece " + std::to_string(pc.subNo) + " of frame " +
                              std::to_string(f) + " in " + Name(r) + " is not the frame's bytes");
                    }
                    if (pc.subNo > 0 && lastOf.count(epoch) != 0 && lastOf[epoch] != f) {
                        frames[f].interleaved = true;
                    }
                    lastOf[epoch] = f;
                    offset[f] += pc.data.size();
                    ++nextSub[f];
                    std::vector<PacketRef>& fp = frames[f].packets;
                    if (fp.empty() || fp.back().datagram != di) {
                        fp.push_back(r);
                    }
                    pieces[di].push_back(PieceRef{f, pc.subNo, pc.end});
                    if (pc.end) {
                        frames[f].whole = !broken[f] && offset[f] == want.size();
                        frames[f].lastStamp = pc.timestamp;
                        open.erase(key);
                    }
                }
            }
        }
        // The parity of block b leaves one packet per data packet from block b + 1 on.
        for (const auto& [key, b] : blocks) {
            const int epoch = static_cast<int>(key >> 16);
            const long block = static_cast<long>(key & 0xFFFF);
            if (dataCount[epoch] < (block + 1) * b.k + b.m) {
                continue;
            }
            for (int j = 0; j < b.m; ++j) {
                if (b.paritySent[j] == 0) {
                    Fault("parity " + std::to_string(block) + "/" + std::to_string(b.k + j) +
                          " of stream " + std::to_string(epoch) + " never sent");
                }
            }
        }
    }

    // All m parity packets of the block went out.
    bool Protected(int epoch, std::uint16_t block) const {
        auto it = blocks.find(BlockKey(epoch, block));
        if (it == blocks.end()) {
            return false;
        }
        for (int n : it->second.paritySent) {
            if (n == 0) {
                return false;
            }
        }
        return true;
    }

    static std::string Name(const PacketRef& r) {
        return std::to_string(r.block) + "/" + std::to_string(r.index) + " of stream " +
               std::to_string(r.epoch);
    }

private:
    void Fault(const std::string& s) {
        if (encoderFaults.size() < 20) {
            encoderFaults.push_back(s);
        }
    }
};

// One datagram as it reaches the decoder: a sent one (or a copy of it), or stray bytes.
struct Arrival {
    long origin = -1; // sent position; -1 for stray bytes
    bool copy = false;
    Bytes stray{};
};

struct Move { // count datagrams from start on, every stride-th, each `delay` positions late
    std::size_t start = 0;
    int count = 0;
    int stride = 1;
    int delay = 0;
    bool together = false; // all held back and released in one burst, `delay` after the last
};

struct Replay { // copies of count data-carrying datagrams from `at` (a share of the stream) on
    double at = 0;
    int count = 0;
    int delay = 0; // positions after the last copied one
};

struct ChannelPlan {
    std::set<std::size_t> drops{}; // sent positions
    double loss = 0;               // random loss
    bool lossBounded = true;       // at most m packets lost per block
    int displace = 0;              // random lateness of every datagram, 0..displace positions
    std::vector<Move> moves{};
    std::vector<Replay> replays{};
    double strays = 0; // chance of a stray datagram after each arrival
};

// The channel: drops, then lateness, then copies, then stray datagrams. Datagrams from
// `cleanFrom` on (the tail) are neither lost nor moved.
inline std::vector<Arrival> BuildArrivals(const Sender& s, const Model& model,
                                          const ChannelPlan& plan, std::size_t cleanFrom,
                                          std::mt19937& rng) {
    const auto& sent = s.datagrams();
    std::uniform_real_distribution<double> u(0, 1);
    std::set<std::size_t> drops = plan.drops;
    if (plan.loss > 0) {
        std::map<std::uint64_t, int> lost;
        for (std::size_t i : drops) {
            for (const PacketRef& r : model.packets[i]) {
                ++lost[BlockKey(r.epoch, r.block)];
            }
        }
        for (std::size_t i = 0; i < cleanFrom; ++i) {
            if (drops.count(i) != 0 || u(rng) >= plan.loss) {
                continue;
            }
            bool ok = true;
            for (const PacketRef& r : model.packets[i]) {
                ok = ok && (!plan.lossBounded || lost[BlockKey(r.epoch, r.block)] < r.m);
            }
            if (ok) {
                drops.insert(i);
                for (const PacketRef& r : model.packets[i]) {
                    ++lost[BlockKey(r.epoch, r.block)];
                }
            }
        }
    }
    std::vector<double> late(sent.size(), 0);
    if (plan.displace > 0) {
        for (std::size_t i = 0; i < cleanFrom; ++i) {
            late[i] = u(rng) * plan.displace;
        }
    }
    for (const Move& mv : plan.moves) {
        const std::size_t last = mv.start + static_cast<std::size_t>((mv.count - 1) * mv.stride);
        for (int j = 0; j < mv.count; ++j) {
            const std::size_t i = mv.start + static_cast<std::size_t>(j * mv.stride);
            if (i < cleanFrom) {
                late[i] = mv.together ? static_cast<double>(last - i) + mv.delay + 0.5 + 1e-4 * j
                                      : mv.delay + 0.5;
            }
        }
    }
    struct Keyed {
        double key;
        std::size_t order;
        Arrival a;
    };
    std::vector<Keyed> list;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (drops.count(i) == 0) {
            list.push_back(
                {static_cast<double>(i) + late[i], list.size(), Arrival{long(i), false, {}}});
        }
    }
    for (const Replay& rp : plan.replays) {
        std::size_t i = static_cast<std::size_t>(rp.at * static_cast<double>(cleanFrom));
        std::vector<std::size_t> chosen;
        for (; i < cleanFrom && static_cast<int>(chosen.size()) < rp.count; ++i) {
            for (const PacketRef& r : model.packets[i]) {
                if (!r.IsParity()) {
                    chosen.push_back(i);
                    break;
                }
            }
        }
        if (chosen.empty()) {
            continue;
        }
        const double base = static_cast<double>(chosen.back() + rp.delay) + 0.25;
        for (std::size_t j = 0; j < chosen.size(); ++j) {
            Arrival a{long(chosen[j]), true, {}};
            list.push_back({base + 1e-4 * static_cast<double>(j), list.size(), a});
        }
    }
    std::sort(list.begin(), list.end(), [](const Keyed& a, const Keyed& b) {
        return a.key != b.key ? a.key < b.key : a.order < b.order;
    });
    std::vector<Arrival> out;
    for (Keyed& k : list) {
        out.push_back(std::move(k.a));
        if (plan.strays > 0 && u(rng) < plan.strays) {
            Arrival a;
            a.stray.resize(521 + rng() % 600);
            for (std::uint8_t& b : a.stray) {
                b = static_cast<std::uint8_t>(rng());
            }
            out.push_back(std::move(a));
        }
    }
    return out;
}

struct Delivery {
    Bytes data;
    std::uint32_t stamp = 0;
    long fedUpTo = -1; // highest sent position fed when it came out
};

// Feeds every arrival and takes frames after each one and once more at the end.
inline std::vector<Delivery> RunDecoder(const Sender& s, const std::vector<Arrival>& arrivals) {
    IFecDecoder* dec = CreateFecDecoder();
    FecDecoderSetOption(dec, WYVELLE_DEC_STREAM_HEADER, s.header() ? 1 : 0);
    FecDecoderSetOption(dec, WYVELLE_DEC_TRIM_PACKETS, s.cut() ? 1 : 0);
    std::vector<Delivery> out;
    long fed = -1;
    auto take = [&] {
        for (Frame& f : DrainFrames(dec)) {
            out.push_back(Delivery{std::move(f.data), f.timestamp, fed});
        }
    };
    for (const Arrival& a : arrivals) {
        const Bytes& d =
            a.origin >= 0 ? s.datagrams()[static_cast<std::size_t>(a.origin)].bytes : a.stray;
        dec->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
        fed = std::max(fed, a.origin);
        take();
    }
    take();
    DestroyFecDecoder(dec);
    return out;
}

struct Outcome {
    std::size_t sent = 0, whole = 0, interleaved = 0, recoverable = 0, repaired = 0;
    std::size_t required = 0, delivered = 0, tailDelivered = 0, missing = 0, late = 0;
    std::size_t notSent = 0, repeated = 0, reordered = 0, badStamp = 0;
    std::size_t encoderFaults = 0;

    std::string Summary() const {
        char buf[400];
        std::snprintf(buf, sizeof buf,
                      "frames %zu (whole %zu, interleaved %zu), recoverable %zu (repaired %zu), "
                      "required %zu, delivered %zu (+%zu of the tail) | missing %zu, late %zu, "
                      "not sent %zu, repeated %zu, reordered %zu, bad timestamp %zu, encoder "
                      "faults %zu",
                      sent, whole, interleaved, recoverable, repaired, required, delivered,
                      tailDelivered, missing, late, notSent, repeated, reordered, badStamp,
                      encoderFaults);
        return buf;
    }
};

// The decoder's output against the model; every fault is reported (the first few in detail).
inline Outcome Judge(const Sender& s, const Model& model, const std::vector<Arrival>& arrivals,
                     const std::vector<Delivery>& got, int patience, bool tail) {
    const auto& given = s.frames();
    const auto& sent = s.datagrams();
    Outcome o;
    o.encoderFaults = model.encoderFaults.size();
    for (const std::string& f : model.encoderFaults) {
        ADD_FAILURE() << "encoder output: " << f;
    }

    // Which sent datagrams reached the decoder in time.
    std::vector<bool> received(sent.size(), false);
    long front = -1;
    for (const Arrival& a : arrivals) {
        if (a.origin < 0) {
            continue;
        }
        if (front - a.origin <= patience) {
            received[static_cast<std::size_t>(a.origin)] = true;
        }
        front = std::max(front, a.origin);
    }
    std::map<std::uint64_t, std::set<int>> distinct;
    for (std::size_t i = 0; i < sent.size(); ++i) {
        if (received[i]) {
            for (const PacketRef& r : model.packets[i]) {
                distinct[BlockKey(r.epoch, r.block)].insert(r.index);
            }
        }
    }
    auto available = [&](const PacketRef& r) {
        return received[r.datagram] ||
               static_cast<int>(distinct[BlockKey(r.epoch, r.block)].size()) >= r.k;
    };
    // Without a tail: the first data packet of each stream that is not available.
    std::map<int, long> firstGap;
    int lastEpoch = 0;
    for (const SentDatagram& d : sent) {
        lastEpoch = std::max(lastEpoch, d.epoch);
    }
    for (std::size_t i = 0; i < sent.size(); ++i) {
        for (const PacketRef& r : model.packets[i]) {
            if (!r.IsParity() && !available(r) && firstGap.count(r.epoch) == 0) {
                firstGap[r.epoch] = r.Serial();
            }
        }
    }

    std::vector<bool> required(given.size(), false);
    for (std::size_t i = 0; i < given.size(); ++i) {
        const Model::FrameInfo& fi = model.frames[i];
        if (given[i].tail || given[i].data.empty()) {
            continue;
        }
        ++o.sent;
        o.whole += fi.whole ? 1 : 0;
        o.interleaved += fi.interleaved ? 1 : 0;
        if (!fi.whole || fi.interleaved) {
            continue;
        }
        bool ok = true, repaired = false;
        for (const PacketRef& r : fi.packets) {
            ok = ok && available(r);
            repaired = repaired || !received[r.datagram];
        }
        if (!ok) {
            continue;
        }
        ++o.recoverable;
        o.repaired += repaired ? 1 : 0;
        required[i] = true;
        if (!tail && given[i].epoch == lastEpoch && firstGap.count(lastEpoch) != 0 &&
            fi.packets.back().Serial() > firstGap[lastEpoch]) {
            required[i] = false;
        }
        o.required += required[i] ? 1 : 0;
    }

    // Each delivered frame against the frames sent: its own serial first, else (frames too
    // short to hold one) the first frame after the last one delivered with the same bytes.
    std::vector<bool> seen(given.size(), false);
    long last = -1;
    int details = 0;
    auto detail = [&]() { return details++ < 6; };
    for (const Delivery& d : got) {
        long idx = -1;
        if (d.data.size() >= 4) {
            const std::size_t serial = Le32(&d.data[0]) & ~kTailBit;
            if (serial < given.size() && given[serial].data == d.data) {
                idx = static_cast<long>(serial);
            }
        } else {
            for (std::size_t i = static_cast<std::size_t>(last + 1); i < given.size(); ++i) {
                if (given[i].data == d.data) {
                    idx = static_cast<long>(i);
                    break;
                }
            }
            for (std::size_t i = 0; idx < 0 && i < given.size(); ++i) {
                if (given[i].data == d.data) {
                    idx = static_cast<long>(i);
                }
            }
        }
        // Byte-equal to a frame given to the encoder: its bytes went out (perhaps in a data
        // packet the encoder numbered but never sent, rebuilt from parity).
        if (idx < 0) {
            ++o.notSent;
            if (detail()) {
                ADD_FAILURE() << "delivered a frame that was never sent: " << DescribeBytes(d.data)
                              << ", after frame " << last;
            }
            continue;
        }
        const std::size_t i = static_cast<std::size_t>(idx);
        if (seen[i]) {
            ++o.repeated;
            if (detail()) {
                ADD_FAILURE() << "frame " << i << " delivered again, after frame " << last;
            }
        } else if (idx < last) {
            ++o.reordered;
            if (detail()) {
                ADD_FAILURE() << "frame " << i << " delivered after frame " << last;
            }
        }
        seen[i] = true;
        last = std::max(last, idx);
        ++(given[i].tail ? o.tailDelivered : o.delivered);
        if (model.frames[i].whole && d.stamp != model.frames[i].lastStamp) {
            ++o.badStamp;
            if (detail()) {
                ADD_FAILURE() << "frame " << i << " has timestamp " << d.stamp
                              << ", its last piece " << model.frames[i].lastStamp;
            }
        }
        if (given[i].dueBy != kNone && d.fedUpTo >= static_cast<long>(given[i].dueBy)) {
            ++o.late;
            if (detail()) {
                ADD_FAILURE() << "frame " << i << " was due once datagrams before "
                              << given[i].dueBy << " were in, came out after datagram "
                              << d.fedUpTo;
            }
        }
    }
    for (std::size_t i = 0; i < given.size(); ++i) {
        if (required[i] && !seen[i]) {
            ++o.missing;
            if (detail()) {
                const Model::FrameInfo& fi = model.frames[i];
                ADD_FAILURE() << "recoverable frame " << i << " (stream " << given[i].epoch << ", "
                              << given[i].data.size() << " bytes, packets "
                              << Model::Name(fi.packets.front()) << " .. "
                              << Model::Name(fi.packets.back()) << ") not delivered";
            }
        }
        if (given[i].dueBy != kNone && model.frames[i].whole && !given[i].tail && !seen[i]) {
            ++o.late;
            if (detail()) {
                ADD_FAILURE() << "frame " << i << " was due once datagrams before "
                              << given[i].dueBy << " were in, never came out";
            }
        }
    }
    EXPECT_EQ(o.missing, 0u) << "recoverable frames not delivered";
    EXPECT_EQ(o.notSent, 0u) << "frames delivered that were never sent";
    EXPECT_EQ(o.repeated, 0u) << "frames delivered twice";
    EXPECT_EQ(o.reordered, 0u) << "frames delivered out of order";
    EXPECT_EQ(o.badStamp, 0u) << "frames with another timestamp than their last piece's";
    EXPECT_EQ(o.late, 0u) << "frames that did not come out when due";
    return o;
}

} // namespace wyt::stream
