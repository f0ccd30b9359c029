// A decoder receiving stray datagrams between those of its stream: packets whose header word
// reads as a valid one of another block shape, with the stream's parity count in the datagram
// header. They must not cost the stream anything, while a real change of block shape must still
// restart the decoder.
#include <wyvelle/wyvelle.h>

#include "CollectingSink.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

struct EncoderDeleter {
    void operator()(IFecEncoder* e) const { DestroyFecEncoder(e); }
};
struct DecoderDeleter {
    void operator()(IFecDecoder* d) const { DestroyFecDecoder(d); }
};

Bytes Frame(int seq, int len) {
    Bytes f(len);
    for (int i = 0; i < len; ++i) {
        f[i] = static_cast<std::uint8_t>(seq * 31 + i * 7);
    }
    return f;
}

// The datagrams of `count` frames of 700 bytes, numbered from `first`, the last unit pushed out.
std::vector<Bytes> Stream(int k, int m, int first, int count) {
    CollectingSink sink;
    std::unique_ptr<IFecEncoder, EncoderDeleter> enc(CreateFecEncoder());
    enc->SetFecSink(&sink);
    enc->InitFecEnc(k, m, 512);
    for (int i = 0; i < count; ++i) {
        Bytes buf(6);
        const Bytes f = Frame(first + i, 700);
        buf.insert(buf.end(), f.begin(), f.end());
        enc->SendFrameData(buf.data() + 6, 700, 0);
    }
    Bytes tail(6);
    enc->SendFrameData(tail.data() + 6, 0, 1); // pushes the open unit out
    return sink.datagrams;
}

// One datagram with one packet of shape (k, m) for block `block`, the given parity count in
// its header and a payload of zeros.
Bytes Stray(int k, int m, int headerParity, std::uint16_t block) {
    Bytes d(5 + 516, 0);
    d[0] = 3;
    d[3] = 1;
    d[4] = static_cast<std::uint8_t>(headerParity);
    const std::uint32_t w = block | (0u << 16) | (static_cast<std::uint32_t>(m - 1) << 22) |
                            (static_cast<std::uint32_t>(k - 1) << 27);
    for (int i = 0; i < 4; ++i) {
        d[5 + i] = static_cast<std::uint8_t>(w >> (8 * i));
    }
    return d;
}

std::vector<Bytes> Drain(IFecDecoder* dec) {
    std::vector<Bytes> frames;
    int32_t len = 0;
    std::uint32_t stamp = 0;
    while (const unsigned char* f = dec->GetFrameData(&len, &stamp)) {
        frames.emplace_back(f, f + len);
    }
    return frames;
}

struct StrayCase {
    const char* name;
    int strayK, strayM; // shape of the stray packets
    int run;            // how many in a row after every datagram of the stream
    std::uint16_t block;
};

TEST(StrayPacket, ForeignShapesBetweenDatagramsCostTheStreamNothing) {
    const StrayCase cases[] = {
        {"one packet of k 3", 3, 2, 1, 77},
        {"one packet of k 32 m 32", 32, 32, 1, 5000},
        {"seven in a row of one shape", 5, 2, 7, 1234},
        {"one packet of k 4 m 3 (parity count in the header says 2)", 4, 3, 1, 9},
    };
    for (const StrayCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Bytes> stream = Stream(4, 2, 0, 20);
        std::unique_ptr<IFecDecoder, DecoderDeleter> dec(CreateFecDecoder());
        std::vector<Bytes> got;
        for (std::size_t i = 0; i < stream.size(); ++i) {
            dec->OnRecvFecData(stream[i].data(), static_cast<std::uint32_t>(stream[i].size()));
            for (int r = 0; r < c.run; ++r) {
                const Bytes s = Stray(c.strayK, c.strayM, 2, c.block);
                dec->OnRecvFecData(s.data(), static_cast<std::uint32_t>(s.size()));
            }
            // And the datagram once more: it must not come out twice.
            dec->OnRecvFecData(stream[i].data(), static_cast<std::uint32_t>(stream[i].size()));
            for (Bytes& f : Drain(dec.get())) {
                got.push_back(std::move(f));
            }
        }
        ASSERT_EQ(got.size(), 20u);
        for (int i = 0; i < 20; ++i) {
            EXPECT_EQ(got[i], Frame(i, 700)) << "frame " << i;
        }
    }
}

// A sender that changes k but not m: its new stream starts at block 0 and restarts the decoder
// at once; when all of block 0 is lost, eight packets of the new shape in a row do it.
TEST(StrayPacket, RealShapeChangeStillRestarts) {
    for (const bool loseBlockZero : {false, true}) {
        SCOPED_TRACE(loseBlockZero ? "block 0 of the new stream lost" : "whole new stream");
        std::unique_ptr<IFecDecoder, DecoderDeleter> dec(CreateFecDecoder());
        for (const Bytes& d : Stream(4, 2, 0, 6)) {
            dec->OnRecvFecData(d.data(), static_cast<std::uint32_t>(d.size()));
        }
        EXPECT_EQ(Drain(dec.get()).size(), 6u);
        const std::vector<Bytes> next = Stream(3, 2, 100, 30);
        std::vector<Bytes> got;
        for (std::size_t i = loseBlockZero ? 3 : 0; i < next.size(); ++i) {
            dec->OnRecvFecData(next[i].data(), static_cast<std::uint32_t>(next[i].size()));
            for (Bytes& f : Drain(dec.get())) {
                got.push_back(std::move(f));
            }
        }
        if (!loseBlockZero) {
            ASSERT_EQ(got.size(), 30u);
        } else {
            // The packets before the restart are lost with what they carried; every frame that
            // begins after them arrives, in order.
            ASSERT_GE(got.size(), 20u);
        }
        const int first = 100 + 30 - static_cast<int>(got.size());
        for (std::size_t i = 0; i < got.size(); ++i) {
            EXPECT_EQ(got[i], Frame(first + static_cast<int>(i), 700)) << "frame " << i;
        }
    }
}

// One stray packet of the stream's own shape from far ahead: it must neither stall the stream
// (a block that has begun to deliver makes every older one late) nor hold the force rule on
// (every block would then leave at its first gap).
TEST(StrayPacket, OneFarAheadPacketOfTheStreamsShapeCostsNothing) {
    struct Case {
        const char* name;
        int ahead; // blocks ahead of the stream when it arrives
        int index;
    };
    const Case cases[] = {
        {"data packet 17 blocks ahead", 17, 0},
        {"data packet 1000 blocks ahead", 1000, 0},
        {"parity packet 1000 blocks ahead", 1000, 5},
        {"data packet 30000 blocks ahead", 30000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::vector<Bytes> stream = Stream(4, 2, 0, 200);
        std::unique_ptr<IFecDecoder, DecoderDeleter> dec(CreateFecDecoder());
        std::vector<Bytes> got;
        for (std::size_t i = 0; i < stream.size(); ++i) {
            if (i == 40) {
                // Datagram 40 carries data of block 10.
                Bytes s = Stray(4, 2, 2, static_cast<std::uint16_t>(10 + c.ahead));
                s[7] = static_cast<std::uint8_t>((s[7] & 0xC0) | c.index);
                s[9] = 1; // a pack unit that claims one piece
                dec->OnRecvFecData(s.data(), static_cast<std::uint32_t>(s.size()));
            }
            dec->OnRecvFecData(stream[i].data(), static_cast<std::uint32_t>(stream[i].size()));
            for (Bytes& f : Drain(dec.get())) {
                got.push_back(std::move(f));
            }
        }
        ASSERT_EQ(got.size(), 200u);
        for (int i = 0; i < 200; ++i) {
            EXPECT_EQ(got[i], Frame(i, 700)) << "frame " << i;
        }
    }
}

// A stream that really jumps far ahead (a long outage) is taken up again after a short run.
TEST(StrayPacket, RealJumpAheadIsTakenUpAgain) {
    const std::vector<Bytes> stream = Stream(4, 2, 0, 400);
    std::unique_ptr<IFecDecoder, DecoderDeleter> dec(CreateFecDecoder());
    std::vector<Bytes> got;
    for (std::size_t i = 0; i < stream.size(); ++i) {
        if (i >= 20 && i < 20 + 4 * 40) {
            continue; // 40 blocks lost
        }
        dec->OnRecvFecData(stream[i].data(), static_cast<std::uint32_t>(stream[i].size()));
        for (Bytes& f : Drain(dec.get())) {
            got.push_back(std::move(f));
        }
    }
    // 700-byte frames, about 0.7 per datagram: some 115 are lost with the outage, and a few more
    // with the packets dropped before the run lets the stream in again.
    ASSERT_GE(got.size(), 250u);
    // Whatever arrives is whole and in order: a run of the frames before the outage, then a run
    // ending with the last frame.
    std::size_t i = 0;
    while (i < got.size() && got[i] == Frame(static_cast<int>(i), 700)) {
        ++i;
    }
    ASSERT_GE(i, 10u);
    const int tailFirst = 400 - static_cast<int>(got.size() - i);
    for (std::size_t j = i; j < got.size(); ++j) {
        EXPECT_EQ(got[j], Frame(tailFirst + static_cast<int>(j - i), 700)) << "frame " << j;
    }
}

} // namespace
