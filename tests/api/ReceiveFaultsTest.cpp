// What crafted, replayed and unlucky datagrams cost a decoder, through the public interface only.
// Every row is one lossless stream of numbered frames (each one pack unit) fed to a decoder
// datagram by datagram as the encoder sends them, with a recipe that inserts, replays or drops
// datagrams on the way. An attacker without the key can compute a CRC (the checksum is no
// secret) and sees every datagram; with the key it can only replay what it saw. Each row bounds
// the frames the stream may lose and the frames that were never sent that may come out; no row
// allows a frame twice or out of order.

#include "GfReference.h"
#include "StreamHarness.h"

#include <wyvelle/wyvelle.h>

#include <isa-l/crc.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <ostream>
#include <random>
#include <vector>

using namespace wyt;

namespace {

constexpr std::size_t kSlice = 516;
constexpr std::size_t kFrameLen = 499; // one pack unit: one frame per data packet

enum class Guard {
    None,
    Crc,       // the CRC trailer on both ends
    Mac,       // a key on both ends
    HeaderMac, // the stream header and a key on both ends
};

const char* GuardName(Guard g) {
    return g == Guard::None  ? "none"
           : g == Guard::Crc ? "crc"
           : g == Guard::Mac ? "mac"
                             : "header+mac";
}

Bytes TestKey() {
    Bytes key(WYVELLE_KEY_SIZE);
    for (std::size_t i = 0; i < key.size(); ++i) {
        key[i] = static_cast<std::uint8_t>(0x5C + 29 * i);
    }
    return key;
}

std::uint32_t Crc32c(const std::uint8_t* p, std::size_t n) {
    return ~crc32_iscsi(const_cast<unsigned char*>(p), static_cast<int>(n), 0xFFFFFFFFu);
}

// The guard's bytes after the packets (and the stream header, when there is one).
std::size_t TailOf(Guard g) {
    return g == Guard::None  ? 0
           : g == Guard::Crc ? WYVELLE_CRC_TRAILER
           : g == Guard::Mac ? WYVELLE_MAC_TRAILER
                             : WYVELLE_STREAM_HEADER + WYVELLE_MAC_TRAILER;
}

class Link;
using Recipe = std::function<void(Link&, std::size_t index, const Bytes& d)>;

struct Row {
    const char* name;
    int k = 8, m = 4;
    Guard guard = Guard::None;
    int frames = 2000;
    Recipe recipe{};
    std::size_t maxLost = 0;    // frames sent that may not come out
    std::size_t maxForeign = 0; // frames never sent that may come out
    // Between frames of the first stream: a change of k:m, say (frame index, the link).
    std::function<void(Link&, int)> between{};
};

void PrintTo(const Row& row, std::ostream* os) {
    *os << row.name;
}

// The encoder's datagrams straight into the decoder, through the row's recipe.
class Link : public IFecSink {
public:
    explicit Link(const Row& row) : row_(row), enc_(CreateFecEncoder()), dec_(CreateFecDecoder()) {
        enc_->SetFecSink(this);
        const Bytes key = TestKey();
        if (row.guard == Guard::Crc) {
            EXPECT_EQ(FecEncoderSetOption(enc_, WYVELLE_ENC_TRAILER, 1), 1);
            EXPECT_EQ(FecDecoderSetOption(dec_, WYVELLE_DEC_TRAILER, 1), 1);
        } else if (row.guard != Guard::None) {
            EXPECT_EQ(FecEncoderSetKey(enc_, key.data(), WYVELLE_KEY_SIZE), 1);
            EXPECT_EQ(FecDecoderSetKey(dec_, key.data(), WYVELLE_KEY_SIZE), 1);
        }
        if (row.guard == Guard::HeaderMac) {
            EXPECT_EQ(FecEncoderSetOption(enc_, WYVELLE_ENC_STREAM_HEADER, 1), 1);
            EXPECT_EQ(FecDecoderSetOption(dec_, WYVELLE_DEC_STREAM_HEADER, 1), 1);
        }
        enc_->InitFecEnc(row.k, row.m, 512);
        k_ = row.k;
        m_ = row.m;
    }
    ~Link() {
        DestroyFecEncoder(enc_);
        DestroyFecDecoder(dec_);
    }
    Link(const Link&) = delete;
    Link& operator=(const Link&) = delete;

    int32_t OnSendFecData(const unsigned char* p, int32_t n) override {
        const Bytes d(p, p + n);
        const std::size_t index = sent_++;
        if (row_.recipe) {
            row_.recipe(*this, index, d);
        } else {
            Deliver(d);
        }
        return 0;
    }

    void Deliver(const Bytes& d) {
        dec_->OnRecvFecData(d.data(), static_cast<uint32_t>(d.size()));
        Take();
    }

    void SendFrames(int count) {
        for (int i = 0; i < count; ++i) {
            if (row_.between) {
                row_.between(*this, i);
            }
            const std::uint32_t serial = static_cast<std::uint32_t>(sizes_.size());
            Bytes buf(6);
            const Bytes f = stream::FrameBytes(serial, kFrameLen);
            buf.insert(buf.end(), f.begin(), f.end());
            sizes_.push_back(kFrameLen);
            enc_->SendFrameData(buf.data() + 6, static_cast<int32_t>(kFrameLen), 0);
        }
        FecEncoderFlush(enc_);
        Take();
    }

    void Reconfigure(int k, int m) {
        k_ = k;
        m_ = m;
        enc_->InitFecEnc(k, m, 512);
    }

    // A datagram as the encoder would build it around these packets, with the row's guard as
    // an attacker without the key can make it (a forged MAC is just wrong).
    Bytes Craft(int parityCount, const std::vector<Bytes>& packets, std::uint8_t flags = 1) const {
        Bytes d{3, 0, 0, flags, static_cast<std::uint8_t>(parityCount)};
        for (const Bytes& p : packets) {
            d.insert(d.end(), p.begin(), p.end());
        }
        if (row_.guard == Guard::Crc) {
            const std::uint32_t crc = Crc32c(d.data(), d.size());
            for (int i = 0; i < 4; ++i) {
                d.push_back(static_cast<std::uint8_t>(crc >> (8 * i)));
            }
        } else {
            d.resize(d.size() + TailOf(row_.guard), 0xA5);
        }
        return d;
    }

    int k() const { return k_; }
    Guard guard() const { return row_.guard; }
    int m() const { return m_; }
    std::size_t sent() const { return sent_; }

    struct Tally {
        std::size_t sent = 0, delivered = 0, lost = 0, foreign = 0, repeated = 0, reordered = 0;
    };
    Tally Count() {
        Take();
        Tally t = tally_;
        t.sent = sizes_.size();
        t.lost = t.sent - t.delivered;
        return t;
    }

private:
    void Take() {
        for (Frame& f : DrainFrames(dec_)) {
            const Bytes& d = f.data;
            const std::uint32_t serial = d.size() >= 4 ? Le32(d.data()) : 0xFFFFFFFFu;
            if (serial >= sizes_.size() || d != stream::FrameBytes(serial, sizes_[serial])) {
                ++tally_.foreign;
                continue;
            }
            if (static_cast<long>(serial) <= last_) {
                ++(seen_[serial] ? tally_.repeated : tally_.reordered);
                continue;
            }
            if (seen_.size() <= serial) {
                seen_.resize(serial + 1, false);
            }
            seen_[serial] = true;
            last_ = serial;
            ++tally_.delivered;
        }
    }

    const Row& row_;
    IFecEncoder* enc_;
    IFecDecoder* dec_;
    int k_ = 0, m_ = 0;
    std::size_t sent_ = 0;
    std::vector<std::size_t> sizes_;
    std::vector<bool> seen_;
    long last_ = -1;
    Tally tally_;
};

// The header word of a packet, and a packet with it and the given payload.
Bytes Packet(std::uint16_t block, int index, int k, int m, const Bytes& payload) {
    Bytes p(kSlice, 0);
    PutLe32(p.data(), HeaderWord(block, index, k, m));
    std::copy(payload.begin(), payload.begin() + std::min<std::size_t>(512, payload.size()),
              p.begin() + 4);
    return p;
}

Bytes Noise(std::uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes b(512);
    for (std::uint8_t& x : b) {
        x = static_cast<std::uint8_t>(rng());
    }
    return b;
}

// A pack unit holding one frame of the attacker's, `serial` far from any sent.
Bytes ForeignUnit(std::uint32_t serial) {
    Bytes u(512, 0);
    const Bytes f = stream::FrameBytes(0x40000000u + serial, kFrameLen);
    u[0] = 1;
    PutLe16(&u[1], static_cast<std::uint16_t>(6 + kFrameLen));
    u[7] = static_cast<std::uint8_t>(serial);
    u[8] = 0x80;
    std::copy(f.begin(), f.end(), u.begin() + 13);
    return u;
}

// The packets of a datagram: (header word, bytes) as sent, without the guard.
std::vector<Bytes> PacketsOf(const Bytes& d, Guard g) {
    std::vector<Bytes> out;
    const std::size_t end = d.size() - TailOf(g);
    for (std::size_t pos = 5; pos + kSlice <= end; pos += kSlice) {
        out.emplace_back(d.begin() + static_cast<std::ptrdiff_t>(pos),
                         d.begin() + static_cast<std::ptrdiff_t>(pos + kSlice));
    }
    return out;
}

// The data packet of a datagram, if it has one.
const Bytes* DataPacketIn(const std::vector<Bytes>& packets) {
    for (const Bytes& p : packets) {
        const FecPacket fp = ParsePacket(p.data(), 512);
        if (!fp.IsParity()) {
            return &p;
        }
    }
    return nullptr;
}

// Delivers every datagram; at datagram `at`, first `make` what to insert.
Recipe InsertAt(std::size_t at, std::function<std::vector<Bytes>(Link&, const Bytes&)> make) {
    return [at, make](Link& link, std::size_t i, const Bytes& d) {
        if (i == at) {
            for (const Bytes& x : make(link, d)) {
                link.Deliver(x);
            }
        }
        link.Deliver(d);
    };
}

// Fault 1: one datagram of another parity count that claims to be a new encoder's first packet.
std::vector<Bytes> FirstPacketOfOtherParity(Link& link, const Bytes&) {
    const int m = link.m() == 32 ? 31 : link.m() + 1;
    return {link.Craft(m, {Packet(0, 0, link.k(), m, Noise(1))})};
}

// Fault 1: one datagram of 126 packets (65,021 bytes), the data packets of the blocks the stream
// is about to send, each a unit with a frame of the attacker's.
std::vector<Bytes> JumboAhead(Link& link, const Bytes& d) {
    const std::vector<Bytes> own = PacketsOf(d, link.guard());
    const Bytes* data = DataPacketIn(own);
    const std::uint16_t base = data != nullptr ? ParsePacket(data->data(), 512).block : 0;
    std::vector<Bytes> packets;
    for (int i = 0; i < 126; ++i) {
        packets.push_back(Packet(static_cast<std::uint16_t>(base + 1 + i / link.k()), i % link.k(),
                                 link.k(), link.m(), ForeignUnit(static_cast<std::uint32_t>(i))));
    }
    return {link.Craft(link.m(), packets)};
}

// Two packets, as many as a datagram may hold: the next block's first two data packets, each a
// unit with a frame of the attacker's, sent before the stream's own.
std::vector<Bytes> TwoAhead(Link& link, const Bytes& d) {
    const std::vector<Bytes> own = PacketsOf(d, link.guard());
    const Bytes* data = DataPacketIn(own);
    const std::uint16_t base = data != nullptr ? ParsePacket(data->data(), 512).block : 0;
    const std::uint16_t next = static_cast<std::uint16_t>(base + 1);
    return {link.Craft(link.m(), {Packet(next, 0, link.k(), link.m(), ForeignUnit(1)),
                                  Packet(next, 1, link.k(), link.m(), ForeignUnit(2))})};
}

// A restart forged under the first block numbers: four datagrams of new bytes in a row.
std::vector<Bytes> FourUnderTheFirstBlocks(Link& link, const Bytes&) {
    std::vector<Bytes> out;
    for (int i = 0; i < 4; ++i) {
        out.push_back(link.Craft(
            link.m(), {Packet(static_cast<std::uint16_t>(i / link.k()), i % link.k(), link.k(),
                              link.m(), ForeignUnit(static_cast<std::uint32_t>(i)))}));
    }
    return out;
}

// A jump forged far ahead: 64 datagrams in a row, each a data packet of its own.
std::vector<Bytes> SixtyFourDatagramsFarAhead(Link& link, const Bytes&) {
    std::vector<Bytes> out;
    for (int i = 0; i < 64; ++i) {
        out.push_back(link.Craft(
            link.m(), {Packet(static_cast<std::uint16_t>(20000 + i / link.k()), i % link.k(),
                              link.k(), link.m(), Noise(static_cast<std::uint32_t>(500 + i)))}));
    }
    return out;
}

// Fault 1: four datagrams of another shape, one packet each.
std::vector<Bytes> FourOfAnotherShape(Link& link, const Bytes&) {
    std::vector<Bytes> out;
    for (int i = 0; i < 4; ++i) {
        out.push_back(link.Craft(3, {Packet(static_cast<std::uint16_t>(100 + i), 0, 5, 3,
                                            Noise(static_cast<std::uint32_t>(10 + i)))}));
    }
    return out;
}

// Fault 1: 64 packets of the stream's shape far ahead, in one datagram.
std::vector<Bytes> SixtyFourFarAhead(Link& link, const Bytes&) {
    std::vector<Bytes> packets;
    for (int i = 0; i < 64; ++i) {
        packets.push_back(Packet(static_cast<std::uint16_t>(20000 + i / link.k()), i % link.k(),
                                 link.k(), link.m(), Noise(static_cast<std::uint32_t>(100 + i))));
    }
    return {link.Craft(link.m(), packets)};
}

// Fault 1: two such datagrams 32,768 blocks apart.
std::vector<Bytes> TwoFarApart(Link& link, const Bytes& d) {
    std::vector<Bytes> out = SixtyFourFarAhead(link, d);
    std::vector<Bytes> packets;
    for (int i = 0; i < 64; ++i) {
        packets.push_back(Packet(static_cast<std::uint16_t>(20000 + 32768 + i / link.k()),
                                 i % link.k(), link.k(), link.m(),
                                 Noise(static_cast<std::uint32_t>(300 + i))));
    }
    out.push_back(link.Craft(link.m(), packets));
    return out;
}

// Fault 3: a parity packet 12 blocks ahead of the datagram it is sent before, every 50 datagrams:
// it must not give up the blocks before it.
Recipe ParityAheadEvery50() {
    return [](Link& link, std::size_t i, const Bytes& d) {
        if (i >= 40 && i % 50 == 0) {
            const std::vector<Bytes> own = PacketsOf(d, link.guard());
            const Bytes* data = DataPacketIn(own);
            if (data != nullptr) {
                const FecPacket fp = ParsePacket(data->data(), 512);
                link.Deliver(link.Craft(
                    link.m(), {Packet(static_cast<std::uint16_t>(fp.block + 12), link.k(), link.k(),
                                      link.m(), Noise(static_cast<std::uint32_t>(i)))}));
            }
        }
        link.Deliver(d);
    };
}

// Fault 3: after the first data packet of every block, a claim that the block was closed after
// it, with the parity that claim gives (computed from the packet the attacker saw).
Recipe ClaimAfterFirstDataPacket() {
    return [](Link& link, std::size_t, const Bytes& d) {
        link.Deliver(d);
        const std::vector<Bytes> own = PacketsOf(d, link.guard());
        const Bytes* data = DataPacketIn(own);
        if (data == nullptr) {
            return;
        }
        const FecPacket fp = ParsePacket(data->data(), 512);
        if (fp.index != 0 || link.k() < 2) {
            return;
        }
        for (int t = 0; t < link.m(); ++t) {
            Bytes parity(512);
            for (int j = 0; j < 512; ++j) {
                std::vector<std::uint8_t> column(static_cast<std::size_t>(link.k()), 0);
                column[0] = fp.payload[static_cast<std::size_t>(j)];
                parity[static_cast<std::size_t>(j)] = gfref::Parity(column, link.m())[t];
            }
            const std::uint8_t flags = static_cast<std::uint8_t>(1 | (1 << 2)); // one data packet
            link.Deliver(link.Craft(
                link.m(), {Packet(fp.block, link.k() + t, link.k(), link.m(), parity)}, flags));
        }
    };
}

// Fault 3: two datagrams under the first block numbers, each a unit with a frame of the
// attacker's.
std::vector<Bytes> TwoUnderFirstBlocks(Link& link, const Bytes&) {
    return {link.Craft(link.m(), {Packet(0, 0, link.k(), link.m(), ForeignUnit(1))}),
            link.Craft(link.m(), {Packet(0, 1 % link.k(), link.k(), link.m(), ForeignUnit(2))})};
}

// Fault 1 without an attacker: 8:4, then 8:2 for two frames, then 8:4 again, and the first
// datagram of the last stream lost.
Recipe LoseFirstAfterSecondSwitch(std::shared_ptr<int> switches) {
    return [switches](Link& link, std::size_t, const Bytes& d) {
        const Datagram g = ParseDatagram(d);
        if (*switches == 2 && link.m() == 4 && !g.packets.empty() && g.packets.back().block == 0 &&
            g.packets.back().index == 0 && !g.packets.back().IsParity()) {
            ++*switches; // the one datagram lost
            return;
        }
        link.Deliver(d);
    };
}

Row ShapeFlap() {
    auto switches = std::make_shared<int>(0);
    Row r{.name = "LiveChange84To82To84FirstDatagramLost", .frames = 8000};
    r.recipe = LoseFirstAfterSecondSwitch(switches);
    r.between = [switches](Link& link, int f) {
        if (f == 4000) {
            link.Reconfigure(8, 2);
            *switches = 1;
        } else if (f == 4003) {
            link.Reconfigure(8, 4);
            *switches = 2;
        }
    };
    r.maxLost = 0;
    return r;
}

// Fault 2: after a change to 8:2, one replay of the first datagram of the 8:4 stream.
Row ReplayAfterShapeChange(Guard g) {
    auto recorded = std::make_shared<std::vector<Bytes>>();
    Row r{.name = "ReplayOfFirstDatagramAfterShapeChange", .guard = g};
    r.recipe = [recorded](Link& link, std::size_t i, const Bytes& d) {
        if (recorded->empty()) {
            recorded->push_back(d);
        }
        link.Deliver(d);
        if (link.m() == 2 && i % 500 == 0) {
            link.Deliver(recorded->front());
        }
    };
    r.between = [](Link& link, int f) {
        if (f == 500) {
            link.Reconfigure(8, 2);
        }
    };
    return r;
}

// Fault 2: 48 datagrams recorded from block 100 on, replayed once the stream has gone 32,800
// blocks further, where their block numbers read as far ahead.
Row ReplayBurstHalfAWrapLater(Guard g) {
    auto recorded = std::make_shared<std::vector<Bytes>>();
    Row r{.name = "ReplayBurstOf48HalfAWrapLater", .guard = g, .frames = 264000};
    r.recipe = [recorded](Link& link, std::size_t, const Bytes& d) {
        link.Deliver(d);
        const Datagram gd = ParseDatagram(d);
        if (gd.packets.empty()) {
            return;
        }
        const FecPacket& last = gd.packets.back();
        if (recorded->size() < 48 && last.block >= 100 && last.block < 1000) {
            recorded->push_back(d);
        }
        if (last.block == 32900 && last.index == 0) {
            for (const Bytes& x : *recorded) {
                link.Deliver(x);
            }
        }
    };
    return r;
}

// Fault 2: two of the stream's first datagrams replayed just after the block numbers wrapped.
Row ReplayAfterTheWrap(Guard g) {
    auto recorded = std::make_shared<std::vector<Bytes>>();
    Row r{.name = "TwoReplaysAfterTheWrap", .k = 2, .m = 1, .guard = g, .frames = 132000};
    r.recipe = [recorded](Link& link, std::size_t, const Bytes& d) {
        if (recorded->size() < 2) {
            recorded->push_back(d);
        }
        link.Deliver(d);
        const Datagram gd = ParseDatagram(d);
        if (!gd.packets.empty() && gd.packets.back().block == 5 && gd.packets.back().index == 1 &&
            link.sent() > 1000) {
            for (const Bytes& x : *recorded) {
                link.Deliver(x);
            }
        }
    };
    return r;
}

std::vector<Row> Rows() {
    std::vector<Row> rows;
    // Forgeries of an attacker without the key, from here to the rows of the other faults.
    const std::size_t forgedFrom = rows.size();
    for (Guard g : {Guard::None, Guard::Crc}) {
        for (auto [k, m] : {std::pair{8, 4}, std::pair{1, 1}, std::pair{32, 32}}) {
            Row r{.name = "", .k = k, .m = m, .guard = g};
            r.recipe = InsertAt(300, FirstPacketOfOtherParity);
            r.maxLost = 0;
            rows.push_back(r);
        }
    }
    // Taken for a new stream, and the stream's own datagrams take it back where it left off.
    rows.push_back(
        {.name = "FourDatagramsOfAnotherShape", .recipe = InsertAt(300, FourOfAnotherShape)});
    rows.push_back({.name = "FourDatagramsOfAForgedRestart",
                    .frames = 6000,
                    .recipe = InsertAt(3000, FourUnderTheFirstBlocks),
                    .maxForeign = 4});
    rows.push_back({.name = "SixtyFourDatagramsOfAForgedJump",
                    .frames = 6000,
                    .recipe = InsertAt(3000, SixtyFourDatagramsFarAhead)});
    // No encoder puts more than two packets in a datagram: one of 126 is refused whole.
    for (Guard g : {Guard::None, Guard::Crc}) {
        rows.push_back({.name = "OneDatagramOf126PacketsAhead",
                        .guard = g,
                        .frames = 6000,
                        .recipe = InsertAt(3000, JumboAhead)});
    }
    // Two forged packets take the places of the stream's own: the frames of the units they name.
    rows.push_back({.name = "TwoPacketsAheadInOneDatagram",
                    .frames = 6000,
                    .recipe = InsertAt(3000, TwoAhead),
                    .maxLost = 2,
                    .maxForeign = 2});
    rows.push_back({.name = "SixtyFourPacketsFarAheadInOneDatagram",
                    .recipe = InsertAt(300, SixtyFourFarAhead)});
    rows.push_back(
        {.name = "TwoDatagramsFarAhead32768BlocksApart", .recipe = InsertAt(300, TwoFarApart)});
    // 39 forged datagrams: about one frame each, where every block after them was lost.
    rows.push_back({.name = "ParityAheadEvery50", .recipe = ParityAheadEvery50(), .maxLost = 40});
    rows.push_back({.name = "ClaimAfterFirstDataPacketOfEveryBlock",
                    .frames = 400,
                    .recipe = ClaimAfterFirstDataPacket()});
    rows.push_back({.name = "TwoDatagramsUnderTheFirstBlocks",
                    .recipe = InsertAt(300, TwoUnderFirstBlocks),
                    .maxLost = 8,
                    .maxForeign = 2});
    // With the key on both ends a forged MAC is just wrong: each forgery costs nothing.
    for (std::size_t i = forgedFrom, end = rows.size(); i < end; ++i) {
        if (rows[i].guard == Guard::None) {
            Row keyed = rows[i];
            keyed.guard = Guard::Mac;
            keyed.maxLost = 0;
            keyed.maxForeign = 0;
            rows.push_back(keyed);
        }
    }
    rows.push_back(ShapeFlap());
    for (Guard g : {Guard::None, Guard::Mac, Guard::HeaderMac}) {
        rows.push_back(ReplayAfterShapeChange(g));
        rows.push_back(ReplayBurstHalfAWrapLater(g));
        rows.push_back(ReplayAfterTheWrap(g));
    }
    return rows;
}

class ReceiveFaults : public testing::TestWithParam<Row> {};

TEST_P(ReceiveFaults, CostStaysWithinTheRowsBound) {
    const Row& row = GetParam();
    Link link(row);
    link.SendFrames(row.frames);
    const Link::Tally t = link.Count();
    std::printf("%s k=%d m=%d guard=%s: sent %zu, delivered %zu, lost %zu, foreign %zu, repeated "
                "%zu, reordered %zu\n",
                row.name, row.k, row.m, GuardName(row.guard), t.sent, t.delivered, t.lost,
                t.foreign, t.repeated, t.reordered);
    EXPECT_LE(t.lost, row.maxLost);
    EXPECT_LE(t.foreign, row.maxForeign);
    EXPECT_EQ(t.repeated, 0u);
    EXPECT_EQ(t.reordered, 0u);
}

INSTANTIATE_TEST_SUITE_P(Rows, ReceiveFaults, testing::ValuesIn(Rows()),
                         [](const testing::TestParamInfo<Row>& info) {
                             return std::string(info.param.name[0] ? info.param.name : "Row") +
                                    "_" + std::to_string(info.index);
                         });

} // namespace
