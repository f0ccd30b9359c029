// The reference peer against the worked examples and edge cases of the formats and rules it is
// written from, byte for byte: if the judge is wrong, nothing the suite says is worth anything.
#include "reference/ReferenceCodec.h"
#include "reference/ReferenceDecoder.h"
#include "reference/ReferenceEncoder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace refpeer;

namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- Field and code ----

TEST(ReferenceCodec, TablesStartAsTheFieldDoes) {
    const GfTables& t = Tables();
    // Each power doubles the one before; a result over 255 is reduced by 0x11D, so 128 goes to 256
    // ^ 0x11D = 29 and 232 to 464 ^ 0x11D = 205.
    const int exp0[] = {1, 2, 4, 8, 16, 32, 64, 128, 29, 58, 116, 232, 205, 135, 19, 38, 76};
    for (int i = 0; i < 17; ++i) {
        EXPECT_EQ(t.exp[i], exp0[i]) << i;
    }
    // The powers repeat after 255 steps, so the table goes on past 254. The sum of two logs, at
    // most 254 + 254 = 508, can then index it without a modulo.
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(t.exp[255 + i], exp0[i]);
    }
    // Entry 509 is the same power as entry 254, the inverse of 2: 142 doubled is 284, and 284 ^
    // 0x11D is 1.
    EXPECT_EQ(t.exp[509], 142);
    // These are the logs of 1 to 8, hence the i + 1 below: zero is no power of 2 and has no log,
    // so the test leaves log[0] alone.
    const int log1[] = {0, 1, 25, 2, 50, 26, 198, 3};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(t.log[i + 1], log1[i]);
    }
    EXPECT_EQ(t.log[29], 8);
}

TEST(ReferenceCodec, GeneratorsAsTabled) {
    // Coefficients are given as logs, lowest degree first, and the closing 0 is the leading
    // coefficient 1. The roots are the powers 1 to m of 2, so the constant term's log is 1 + 2 +
    // ... + m modulo 255: 3 for m = 2 and 10 for m = 4.
    const std::vector<std::vector<int>> logs = {
        {1, 0}, {3, 26, 0}, {6, 201, 199, 0}, {10, 81, 251, 76, 0}};
    for (int m = 1; m <= 4; ++m) {
        EXPECT_EQ(RsCodec(m).generator(), logs[m - 1]) << m;
    }
    EXPECT_EQ(RsCodec(8).generator(), (std::vector<int>{36, 203, 3, 220, 253, 211, 240, 176, 0}));
    // The root rule shows at full size too: 1 + 2 + ... + 32 = 528, and 528 modulo 255 is the 18
    // in front.
    EXPECT_EQ(RsCodec(32).generator(),
              (std::vector<int>{18,  251, 215, 28,  80,  107, 248, 53,  84, 194, 91,
                                59,  176, 99,  203, 137, 43,  104, 137, 0,  44,  149,
                                148, 218, 75,  11,  173, 254, 194, 109, 8,  11,  0}));
}

TEST(ReferenceCodec, EncodeWorkedExamples) {
    struct Case {
        int m;
        Bytes data;
        Bytes parity;
    };
    // The first data byte is the highest power. For m = 1 the root is 2, and 1, 2, 3 give ((1 * 4)
    // ^ (2 * 2) ^ 3) * 2 = 6. The single byte 1 gives back the generator's own coefficients from
    // the highest down, without the leading 1: logs 76, 251, 81, 10 are 0x1E, 0xD8, 0xE7, 0x74.
    const Case cases[] = {{4, {1, 2, 3}, {0xC7, 0x1C, 0x15, 0x1C}},
                          {4, {1}, {0x1E, 0xD8, 0xE7, 0x74}},
                          {4, {0, 0, 0}, {0, 0, 0, 0}},
                          {2, {1, 2, 3}, {0x4A, 0x98}},
                          {1, {1, 2, 3}, {0x06}}};
    for (const Case& c : cases) {
        Bytes out(static_cast<std::size_t>(c.m), 0xAA);
        ASSERT_TRUE(
            RsCodec(c.m).Encode(c.data.data(), static_cast<int>(c.data.size()), out.data(), c.m));
        EXPECT_EQ(out, c.parity) << "m " << c.m;
    }
    // Refusals write nothing.
    Bytes data(255, 1);
    Bytes out(32, 0xAA);
    // Data and parity together may fill a codeword of 255 bytes: 251 + 4 just fits and 252 + 4
    // does not. This accepted call writes four bytes, so the buffer is filled with 0xAA again
    // before the refusals are tried.
    EXPECT_TRUE(RsCodec(4).Encode(data.data(), 251, out.data(), 4));
    out.assign(32, 0xAA);
    EXPECT_FALSE(RsCodec(4).Encode(data.data(), 252, out.data(), 4));
    EXPECT_FALSE(RsCodec(4).Encode(data.data(), 0, out.data(), 4));
    // The parity count passed in has to be the codec's own; 3 for a codec of 4 is refused, though
    // the buffer has room. The next call fails for another reason: the two counts agree, but 33 is
    // over the limit of 32.
    EXPECT_FALSE(RsCodec(4).Encode(data.data(), 3, out.data(), 3));
    EXPECT_FALSE(RsCodec(33).Encode(data.data(), 3, out.data(), 33));
    EXPECT_EQ(out, Bytes(32, 0xAA));
}

TEST(ReferenceCodec, DecodeWorkedExampleAndEdgeCases) {
    const RsCodec codec(4);
    const Bytes codeword = {0x01, 0x02, 0x03, 0xC7, 0x1C, 0x15, 0x1C};
    {
        // Bytes 0 and 4 are declared erasures, while byte 2 (0x56 for 0x03) is an error the
        // decoder has to find itself. An erasure costs one parity byte and an error two, so 2 + 2
        // * 1 uses up all four. The result counts the bytes repaired, and their positions come
        // highest first, whatever the order of the erasure list.
        Bytes col = {0x00, 0x02, 0x56, 0xC7, 0x00, 0x15, 0x1C};
        const int erasures[] = {0, 4};
        int pos[4] = {-1, -1, -1, -1};
        EXPECT_EQ(codec.Decode(col.data(), 7, 4, erasures, 2, pos), 3);
        EXPECT_EQ(col, codeword);
        EXPECT_EQ((std::vector<int>{pos[0], pos[1], pos[2]}), (std::vector<int>{4, 2, 0}));
    }
    {
        Bytes col = codeword;
        // A column that is already a codeword returns 0 even with an erasure declared, and the
        // position array is left as it was. Callers must therefore go by the return value and not
        // by the array.
        const int erasures[] = {1};
        int pos[4] = {-7, -7, -7, -7};
        EXPECT_EQ(codec.Decode(col.data(), 7, 4, erasures, 1, pos), 0);
        EXPECT_EQ(pos[0], -7) << "positions written for an intact column";
    }
    {
        // An erasure whose zero fill is right still counts.
        const Bytes word = {0x00, 0x02, 0x03, 0x1D, 0x6C, 0x6B, 0xE3};
        Bytes col = word;
        col[1] = 0;
        // Only byte 1 was damaged, yet the count is 2: once a column needs any repair, both
        // declared erasures are reported, in contrast to the intact column above.
        const int erasures[] = {0, 1};
        int pos[4] = {};
        EXPECT_EQ(codec.Decode(col.data(), 7, 4, erasures, 2, pos), 2);
        EXPECT_EQ(col, word);
        EXPECT_EQ(pos[0], 1);
        EXPECT_EQ(pos[1], 0);
    }
    {
        Bytes col = codeword;
        for (int i : {0, 2, 5, 6}) {
            col[static_cast<std::size_t>(i)] = 0;
        }
        // Four erasures are the most that four parity bytes can fill, and they leave nothing over
        // for finding an undeclared error.
        const int erasures[] = {0, 2, 5, 6};
        int pos[4] = {};
        EXPECT_EQ(codec.Decode(col.data(), 7, 4, erasures, 4, pos), 4);
        EXPECT_EQ(col, codeword);
        EXPECT_EQ((std::vector<int>{pos[0], pos[1], pos[2], pos[3]}),
                  (std::vector<int>{6, 5, 2, 0}));
    }
    {
        Bytes col = codeword;
        col[0] = 0;
        const Bytes before = col;
        // Each refusal returns -1 for a reason of its own: more erasures than parity bytes, a
        // position equal to the length, a negative position, and a parity count other than the
        // codec's. The column must come out unchanged, damage included, so a caller can still use
        // what it received.
        const int five[] = {0, 1, 2, 3, 4};
        EXPECT_EQ(codec.Decode(col.data(), 7, 4, five, 5, nullptr), -1);
        const int outside[] = {7};
        EXPECT_EQ(codec.Decode(col.data(), 7, 4, outside, 1, nullptr), -1);
        const int negative[] = {-1};
        EXPECT_EQ(codec.Decode(col.data(), 7, 4, negative, 1, nullptr), -1);
        EXPECT_EQ(codec.Decode(col.data(), 7, 3, nullptr, 0, nullptr), -1);
        EXPECT_EQ(col, before);
    }
    {
        // Errors without erasures.
        Bytes col = codeword;
        // Without erasures four parity bytes find and repair up to two wrong bytes. The steps
        // build on each other: each successful decode has to restore the codeword in place, since
        // the next damage is applied to the same column.
        col[3] ^= 0x55;
        int pos[4] = {};
        EXPECT_EQ(codec.Decode(col.data(), 7, 4, nullptr, 0, pos), 1);
        EXPECT_EQ(pos[0], 3);
        EXPECT_EQ(col, codeword);
        col[1] ^= 0x11;
        col[6] ^= 0x22;
        EXPECT_EQ(codec.Decode(col.data(), 7, 4, nullptr, 0, pos), 2);
        EXPECT_EQ(pos[0], 6);
        EXPECT_EQ(pos[1], 1);
        EXPECT_EQ(col, codeword);
        // Three errors are beyond the limit of two, and for this column the decoder notices it:
        // -1, with the three wrong bytes left as they are.
        for (int i : {0, 1, 2}) {
            col[static_cast<std::size_t>(i)] ^= 0x01;
        }
        const Bytes three = col;
        EXPECT_EQ(codec.Decode(col.data(), 7, 4, nullptr, 0, pos), -1);
        EXPECT_EQ(col, three);
    }
    {
        // 255 zero bytes are a valid codeword, so the longest length passes with 0. At 256 the
        // length itself is refused, whatever the bytes hold.
        Bytes col(256, 0);
        EXPECT_EQ(codec.Decode(col.data(), 255, 4, nullptr, 0, nullptr), 0);
        col[0] = 1;
        EXPECT_EQ(codec.Decode(col.data(), 256, 4, nullptr, 0, nullptr), -1);
    }
}

// Every erasure pattern of up to m, for a few shapes: the decoder restores what the encoder made.
TEST(ReferenceCodec, EncodeThenDecodeEveryErasureCount) {
    // The shapes go from the shortest parity here to the largest one, with a single data packet
    // and with as many data packets as parity.
    for (const auto& [k, m] :
         {std::pair{3, 4}, std::pair{8, 8}, std::pair{1, 32}, std::pair{32, 32}}) {
        const RsCodec codec(m);
        Bytes col(static_cast<std::size_t>(k + m));
        for (int i = 0; i < k; ++i) {
            col[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(37 * i + 11);
        }
        ASSERT_TRUE(codec.Encode(col.data(), k, col.data() + k, m));
        for (int e = 1; e <= m; ++e) {
            Bytes damaged = col;
            std::vector<int> erasures;
            for (int i = 0; i < e; ++i) {
                // Positions advance by 7 and wrap round: with k + m = 16 and e = 2 they are 2 and
                // 9. The search below keeps a position that comes up again, as it does when k + m
                // is 7, from being listed twice.
                const int at = (i * 7 + e) % (k + m);
                if (std::find(erasures.begin(), erasures.end(), at) == erasures.end()) {
                    erasures.push_back(at);
                    damaged[static_cast<std::size_t>(at)] = 0;
                }
            }
            // Any result from 0 up is accepted, not the number of erasures: zeroing a byte that
            // was zero already damages nothing, and an intact column returns 0. The comparison
            // that follows is what proves the repair.
            EXPECT_GE(codec.Decode(damaged.data(), k + m, m, erasures.data(),
                                   static_cast<int>(erasures.size()), nullptr),
                      0);
            EXPECT_EQ(damaged, col) << "k " << k << " m " << m << " erasures " << e;
        }
    }
}

// ---- Header word ----

Packet MakePacket(int payload) {
    // len counts the payload alone, while bytes also holds the 4-byte header in front of it; the
    // length checks in the tests below speak of len.
    Packet p;
    p.bytes.assign(static_cast<std::size_t>(4 + payload), 0);
    p.len = payload;
    return p;
}

TEST(ReferenceHeader, WordsAndValidity) {
    Packet p = MakePacket(8);
    // Bytes 0 and 1 are the block number, low byte first: 258 is 02 01. The other two form a
    // little-endian word: index in bits 0 to 5, parity count less one in bits 6 to 10, k less one
    // in bits 11 to 15. For (12, 8) and index 5 that is 5 + 3 * 64 + 7 * 2048 = 0x38C5, stored as
    // C5 38.
    SetFecHeader(p, 12, 8, 258, 5);
    EXPECT_EQ(Bytes(p.bytes.begin(), p.bytes.begin() + 4), (Bytes{0x02, 0x01, 0xC5, 0x38}));
    // The largest values fill every bit and the smallest ones below leave every bit clear, because
    // both counts are stored less one. An all-zero header is thus a valid packet: block 0, index
    // 0, n = 2, k = 1.
    SetFecHeader(p, 64, 32, 65535, 63);
    EXPECT_EQ(Bytes(p.bytes.begin(), p.bytes.begin() + 4), (Bytes{0xFF, 0xFF, 0xFF, 0xFF}));
    SetFecHeader(p, 2, 1, 0, 0);
    EXPECT_EQ(Bytes(p.bytes.begin(), p.bytes.begin() + 4), (Bytes{0, 0, 0, 0}));
    EXPECT_TRUE(IsValidFecPacket(p));
    for (int index = 0; index < 64; ++index) {
        SetFecHeader(p, 12, 8, 0, 0);
        // The top two bits of this byte belong to the parity count, so only the low six are
        // replaced.
        p.bytes[2] = static_cast<std::uint8_t>((p.bytes[2] & 0xC0) | index);
        // This check is looser than index < n: with n = 12 it lets 12 to 15 through. A receive
        // block therefore has to compare the index with n itself, as the test with index 12
        // further down shows.
        EXPECT_EQ(IsValidFecPacket(p), index <= 15) << index;
    }
    for (int index = 0; index < 64; ++index) {
        SetFecHeader(p, 2, 1, 0, 0);
        p.bytes[2] = static_cast<std::uint8_t>(index);
        EXPECT_EQ(IsValidFecPacket(p), index <= 3) << index;
    }
    // k runs from 1 to 32 and the parity count n - k from 1 to 32. The accepted pairs are the
    // corners of that range, and the refused ones step over an edge: (34, 1) would need 33 parity
    // packets, (32, 32) has none.
    EXPECT_TRUE(IsValidFecParam(2, 1));
    EXPECT_TRUE(IsValidFecParam(33, 1));
    EXPECT_TRUE(IsValidFecParam(33, 32));
    EXPECT_TRUE(IsValidFecParam(64, 32));
    for (const auto& [n, k] : {std::pair{1, 1}, std::pair{34, 1}, std::pair{65, 32},
                               std::pair{32, 32}, std::pair{0, 0}, std::pair{33, 0}}) {
        EXPECT_FALSE(IsValidFecParam(n, k)) << n << "," << k;
    }
}

// ---- Block encoder ----

TEST(ReferenceBlockEncoder, ScheduleAsTabled) {
    // (k, m): per call, the (block, index) of the parity handed out.
    struct Case {
        int k, m, call;
        std::vector<std::pair<int, int>> parity;
    };
    // Parity r of block b leaves with call (b + 1) * k + r, counted from 0, so a finished block
    // hands out one parity packet per call, starting with the call after its last data packet. For
    // (2, 3) and call 4 this gives block 0 its third parity (index 4) and block 1 its first (index
    // 2). When m is larger than k, several blocks are handing out parity at once.
    const Case cases[] = {{4, 2, 3, {}},
                          {4, 2, 4, {{0, 4}}},
                          {4, 2, 5, {{0, 5}}},
                          {4, 2, 6, {}},
                          {4, 2, 7, {}},
                          {4, 2, 8, {{1, 4}}},
                          {2, 3, 2, {{0, 2}}},
                          {2, 3, 3, {{0, 3}}},
                          {2, 3, 4, {{0, 4}, {1, 2}}},
                          {2, 3, 5, {{1, 3}}},
                          {2, 3, 6, {{1, 4}, {2, 2}}},
                          {1, 3, 3, {{0, 3}, {1, 2}, {2, 1}}}};
    for (const Case& c : cases) {
        BlockEncoder enc(c.k + c.m, c.k, 16);
        Packet in = MakePacket(16);
        std::vector<const Packet*> parity;
        const Packet* data = nullptr;
        for (int call = 0; call <= c.call; ++call) {
            // EncodePacket replaces the list on each call instead of adding to it; the comparison
            // after the loop sees the last call's parity alone.
            ASSERT_TRUE(enc.EncodePacket(in, &data, &parity));
        }
        // The data packet comes back in the call that took it, numbered by counting alone; just
        // the parity is delayed.
        EXPECT_EQ(data->BlockNo(), c.call / c.k);
        EXPECT_EQ(data->Index(), c.call % c.k);
        std::vector<std::pair<int, int>> got;
        for (const Packet* p : parity) {
            got.emplace_back(p->BlockNo(), p->Index());
        }
        EXPECT_EQ(got, c.parity) << "k " << c.k << " m " << c.m << " call " << c.call;
    }
    // k = 1, m = 32: call c below 32 hands out c packets, from 32 on always 32.
    BlockEncoder wide(33, 1, 16);
    // Each earlier block adds one packet to a call until its 32 are used up, so the count grows
    // with the call number and stays at 32 once the oldest block runs dry as a new one joins.
    Packet in = MakePacket(16);
    std::vector<const Packet*> parity;
    const Packet* data = nullptr;
    for (int call = 0; call < 40; ++call) {
        ASSERT_TRUE(wide.EncodePacket(in, &data, &parity));
        EXPECT_EQ(static_cast<int>(parity.size()), call < 32 ? call : 32) << call;
    }
}

TEST(ReferenceBlockEncoder, WorkedParityAndLengthRule) {
    // The arguments are n, k and size, so this is two data and two parity packets of 3 bytes, and
    // a and b fill block 0.
    BlockEncoder enc(4, 2, 3);
    Packet a = MakePacket(3);
    const Bytes pa = {1, 2, 3};
    const Bytes pb = {4, 5, 6};
    std::memcpy(a.Payload(), pa.data(), 3);
    Packet b = MakePacket(3);
    std::memcpy(b.Payload(), pb.data(), 3);
    const Packet* data = nullptr;
    std::vector<const Packet*> parity;
    ASSERT_TRUE(enc.EncodePacket(a, &data, &parity));
    EXPECT_EQ(data->bytes, (Bytes{0x00, 0x00, 0x40, 0x08, 1, 2, 3}));
    ASSERT_TRUE(enc.EncodePacket(b, &data, &parity));
    EXPECT_EQ(data->bytes, (Bytes{0x00, 0x00, 0x41, 0x08, 4, 5, 6}));
    ASSERT_TRUE(enc.EncodePacket(a, &data, &parity));
    ASSERT_EQ(parity.size(), 1u);
    // Parity is worked out byte column by byte column. The first column, 1 and 4, gives 0x04 and
    // 0x10, which open the two parity packets; 2 and 5 give 0x26 and 0x48. Header byte 0x42 is
    // index 2 beside the same shape bits, and the block number is still 0 although the call took
    // block 1's first data packet.
    EXPECT_EQ(parity[0]->bytes, (Bytes{0x00, 0x00, 0x42, 0x08, 0x04, 0x26, 0x30}));
    ASSERT_TRUE(enc.EncodePacket(a, &data, &parity));
    ASSERT_EQ(parity.size(), 1u);
    EXPECT_EQ(parity[0]->bytes, (Bytes{0x00, 0x00, 0x43, 0x08, 0x10, 0x48, 0x60}));

    // The first packet fixes the length; a longer first one is refused and the next call is
    // again the first.
    BlockEncoder lengths(10, 8, 512);
    EXPECT_FALSE(lengths.EncodePacket(MakePacket(513), &data, &parity));
    EXPECT_TRUE(lengths.EncodePacket(MakePacket(100), &data, &parity));
    EXPECT_EQ(data->Index(), 0);
    // 512 is within the size given to the constructor, but this stream was fixed at 100 by its
    // first accepted packet. The refusal uses up no index, as the next packet gets 1.
    EXPECT_FALSE(lengths.EncodePacket(MakePacket(512), &data, &parity));
    EXPECT_TRUE(lengths.EncodePacket(MakePacket(100), &data, &parity));
    EXPECT_EQ(data->Index(), 1);
    // The constructor reports nothing for a bad shape or size; the encoder shows it by refusing
    // its packets. The cases are k = 0, 33 parity packets, size 0 and a size over 512.
    for (const auto& [n, k, size] : {std::tuple{2, 0, 512}, std::tuple{41, 8, 512},
                                     std::tuple{10, 8, 0}, std::tuple{10, 8, 513}}) {
        EXPECT_FALSE(BlockEncoder(n, k, size).EncodePacket(MakePacket(1), &data, &parity));
    }
}

// ---- Receive block ----

Packet Block(int n, int k, std::uint16_t block, int index, std::uint8_t fill, int len = 16) {
    Packet p = MakePacket(len);
    SetFecHeader(p, n, k, block, index);
    std::memset(p.Payload(), fill, static_cast<std::size_t>(len));
    return p;
}

// A block's n packets with their parity, data packet i filled with i + 1.
std::vector<Packet> WholeBlock(int n, int k, std::uint16_t block) {
    std::vector<Packet> all;
    for (int i = 0; i < k; ++i) {
        all.push_back(Block(n, k, block, i, static_cast<std::uint8_t>(i + 1)));
    }
    const RsCodec codec(n - k);
    std::vector<Packet> parity;
    for (int r = 0; r < n - k; ++r) {
        parity.push_back(Block(n, k, block, k + r, 0));
    }
    // The code runs across the packets: byte j of the k data packets forms one column, and parity
    // byte r of that column becomes byte j of packet k + r. Headers are outside the code, so a
    // receiver has to make up the header of a rebuilt packet itself. The 16 here is the default
    // length of Block, and both have to change together.
    for (int j = 0; j < 16; ++j) {
        Bytes col(static_cast<std::size_t>(k));
        for (int i = 0; i < k; ++i) {
            col[static_cast<std::size_t>(i)] = all[static_cast<std::size_t>(i)].Payload()[j];
        }
        Bytes out(static_cast<std::size_t>(n - k));
        codec.Encode(col.data(), k, out.data(), n - k);
        for (int r = 0; r < n - k; ++r) {
            parity[static_cast<std::size_t>(r)].Payload()[j] = out[static_cast<std::size_t>(r)];
        }
    }
    all.insert(all.end(), parity.begin(), parity.end());
    return all;
}

bool Offer(RecvBlock& b, const Packet& p) {
    // AddPacket works on an owning pointer that it may take over, so it gets a copy and the
    // caller's packet can be offered again.
    auto owned = std::make_unique<Packet>(p);
    return b.AddPacket(owned);
}

TEST(ReferenceRecvBlock, CompletionRecoveryAndRefusals) {
    const RsCodec codec(4);
    const std::vector<Packet> all = WholeBlock(12, 8, 7);
    {
        RecvBlock b(7, 12, 8, &codec);
        // All eight data packets complete the block without any decoding. The parity packet
        // offered afterwards is answered with true but not counted, so true means "not refused"
        // and not "stored".
        for (int i = 0; i < 8; ++i) {
            EXPECT_TRUE(Offer(b, all[static_cast<std::size_t>(i)]));
        }
        EXPECT_TRUE(b.complete);
        EXPECT_EQ(b.recoveries, 0);
        EXPECT_TRUE(Offer(b, all[10]));
        EXPECT_EQ(b.recvCount, 8);
    }
    {
        RecvBlock b(7, 12, 8, &codec);
        // Data packet 7 is missing and parity packet 8 is the eighth to arrive, which is enough to
        // rebuild. The whole packet is compared, header included. The absent parity packets stay
        // absent: a rebuild fills in data slots only.
        for (int i : {0, 1, 2, 3, 4, 5, 6, 8}) {
            EXPECT_TRUE(Offer(b, all[static_cast<std::size_t>(i)]));
        }
        EXPECT_TRUE(b.complete);
        EXPECT_EQ(b.recoveries, 1);
        ASSERT_TRUE(b.slots[7]);
        EXPECT_EQ(b.slots[7]->bytes, all[7].bytes);
        EXPECT_FALSE(b.slots[9]);
        EXPECT_FALSE(b.slots[11]);
    }
    {
        RecvBlock b(7, 12, 8, &codec);
        EXPECT_TRUE(Offer(b, all[0]));
        EXPECT_FALSE(Offer(b, all[0])) << "a duplicate before completion";
        EXPECT_FALSE(Offer(b, Block(12, 8, 7, 1, 1, 15))) << "another length";
        EXPECT_FALSE(Offer(b, Block(12, 8, 8, 1, 1))) << "another block";
        EXPECT_FALSE(Offer(b, Block(13, 8, 7, 1, 1))) << "another n";
        EXPECT_FALSE(Offer(b, Block(12, 7, 7, 1, 1))) << "another k";
        Packet high = Block(12, 8, 7, 0, 1);
        // The index is patched in by hand to get the value n, which the general packet check still
        // lets through; the block's own comparison has to stop it.
        high.bytes[2] = static_cast<std::uint8_t>((high.bytes[2] & 0xC0) | 12);
        EXPECT_FALSE(Offer(b, high)) << "index n";
        EXPECT_EQ(b.recvCount, 1);
    }
    {
        RecvBlock b(7, 12, 8, &codec);
        // A refused first packet must not fix the block's length, or the 16-byte packet after it
        // would be turned away.
        EXPECT_FALSE(Offer(b, Block(12, 8, 7, 0, 1, 0))) << "an empty first packet";
        EXPECT_TRUE(Offer(b, all[1]));
        EXPECT_EQ(b.packLen, 16);
    }
    {
        // Complete with fewer than n packets: further packets, copies too, are taken and
        // discarded.
        const RsCodec c2(2);
        const std::vector<Packet> small = WholeBlock(4, 2, 1);
        RecvBlock some(1, 4, 2, &c2);
        EXPECT_TRUE(Offer(some, small[0]));
        EXPECT_TRUE(Offer(some, small[1]));
        EXPECT_TRUE(Offer(some, small[0]));
        EXPECT_TRUE(Offer(some, small[3]));
        EXPECT_EQ(some.recvCount, 2);
    }
}

// ---- Receive window and engine ----

Packet Data(std::uint16_t block, int index, int n = 16, int k = 4) {
    return Block(n, k, block, index, static_cast<std::uint8_t>(block * 8 + index + 1));
}

TEST(ReferenceWindow, LateRunAdmitsTheNinth) {
    SeqTracker t;
    // A fresh tracker stands at 65535, one before block 0, so a stream that starts at 0 is not
    // taken as late.
    EXPECT_FALSE(t.IsLate(0));
    EXPECT_EQ(t.lastBlockNo, 65535);
    // Eight late packets in a row are turned down and the ninth is let in with the count back at
    // 0. That way a sender that has started its numbering again is not shut out for good.
    t.lastBlockNo = 0;
    EXPECT_FALSE(t.IsLate(1));
    for (int i = 1; i <= 8; ++i) {
        EXPECT_TRUE(t.IsLate(0)) << i;
    }
    EXPECT_FALSE(t.IsLate(0)) << "the 9th";
    EXPECT_EQ(t.lateCount, 0);
    t.lastBlockNo = 65535;
    EXPECT_FALSE(t.IsLate(0)) << "0 is ahead of 65535";
    t.lastBlockNo = 100;
    // Distance is taken modulo 65536. The last block itself and up to 32768 behind it are late;
    // 32769 behind is the same as 32767 ahead, so it counts as new.
    EXPECT_TRUE(t.IsLate(100));
    EXPECT_TRUE(t.IsLate(static_cast<std::uint16_t>(100 - 32768)));
    EXPECT_FALSE(t.IsLate(static_cast<std::uint16_t>(100 - 32769))) << "ahead again";
}

TEST(ReferenceWindow, ForceRuleExamples) {
    auto window = [](int n, int k, std::vector<std::pair<std::uint16_t, int>> packets) {
        // The window is driven without an Engine here, so the test sets the shape and a codec for
        // n - k itself before the first packet goes in.
        auto w = std::make_unique<RecvWindow>(128);
        w->SetParam(n, k);
        w->codec = std::make_unique<RsCodec>(n - k);
        for (const auto& [block, index] : packets) {
            w->AddPacket(std::make_unique<Packet>(Data(block, index, n, k)));
        }
        return w;
    };
    // n = 16, k = 4, blocks 5, 6, 7: x = 4 * 2 + the newest block's highest index.
    EXPECT_FALSE(window(16, 4, {{5, 1}, {6, 0}, {7, 8}})->NeedFlush());
    // The gap is given up once x is greater than n: index 8 above gives 8 + 8 = 16, which only
    // equals n, and index 9 gives 17. The next case has x = 8 * 2 + 0 = 16 against n = 12.
    EXPECT_TRUE(window(16, 4, {{5, 1}, {6, 0}, {7, 9}})->NeedFlush());
    EXPECT_TRUE(window(12, 8, {{5, 1}, {6, 0}, {7, 0}})->NeedFlush());
    EXPECT_FALSE(window(12, 8, {{5, 1}, {6, 0}})->NeedFlush()) << "two blocks";
    std::vector<std::pair<std::uint16_t, int>> nine;
    for (std::uint16_t b = 5; b < 14; ++b) {
        nine.emplace_back(b, 1);
    }
    EXPECT_TRUE(window(64, 32, nine)->NeedFlush());
}

TEST(ReferenceEngine, DeliveryOrderGapsAndTheOldestBlock) {
    Engine e(128);
    // Draining the queue after each step shows what that step alone released. The destination is
    // far larger than the packets, since one that is too small would end the loop with packets
    // still queued.
    auto queued = [&] {
        std::vector<std::pair<int, int>> out;
        Packet dest = MakePacket(2048);
        while (e.GetDataPacket(dest) > 0) {
            out.emplace_back(dest.BlockNo(), dest.Index());
        }
        return out;
    };
    // Block 0: packets 0, 2, 3; delivery stops at the gap.
    EXPECT_TRUE(e.AddFecPacket(Data(0, 0)));
    EXPECT_TRUE(e.AddFecPacket(Data(0, 2)));
    EXPECT_TRUE(e.AddFecPacket(Data(0, 3)));
    EXPECT_EQ(queued(), (std::vector<std::pair<int, int>>{{0, 0}}));
    // Blocks 1 and 2 open: with three blocks the spread forces the gap.
    EXPECT_TRUE(e.AddFecPacket(Data(1, 0)));
    EXPECT_TRUE(e.AddFecPacket(Data(2, 0)));
    // Index 9 takes the spread to 4 * 2 + 9 = 17, over n = 16, which gives up on packet 1 of block
    // 0. Being parity (k is 4), it never shows up among the delivered packets itself.
    EXPECT_TRUE(e.AddFecPacket(Data(2, 9)));
    EXPECT_EQ(queued(), (std::vector<std::pair<int, int>>{{0, 2}, {0, 3}}));
    // The late copy of the skipped packet is dropped but taken, and its delivery step moves the
    // next block's leading packet out.
    EXPECT_TRUE(e.AddFecPacket(Data(0, 1)));
    // Block 0 is finished with and is now the last block number, which is what makes its packet 1
    // late. AddFecPacket still answers true, so the return value does not tell whether a packet
    // was of use.
    EXPECT_EQ(e.window.tracker.lastBlockNo, 0);
    EXPECT_EQ(queued(), (std::vector<std::pair<int, int>>{{1, 0}}));
    // Another shape after the first packet: refused, nothing changes.
    EXPECT_FALSE(e.AddFecPacket(Block(12, 8, 3, 0, 1)));
    // A block opened before the next number is delivered first: the oldest block, whatever its
    // number (block 1 is waiting at index 1, block 2 leaves before it only once forced).
    Engine skip(128);
    // Starting at block 5 is fine for a fresh engine: the first packet also sets the shape, and no
    // earlier block is waited for.
    EXPECT_TRUE(skip.AddFecPacket(Data(5, 0)));
    for (int i = 1; i < 4; ++i) {
        EXPECT_TRUE(skip.AddFecPacket(Data(5, i)));
    }
    EXPECT_TRUE(skip.AddFecPacket(Data(7, 0)));
    EXPECT_TRUE(skip.AddFecPacket(Data(7, 1)));
    Packet dest = MakePacket(2048);
    std::vector<int> blocks;
    while (skip.GetDataPacket(dest) > 0) {
        blocks.push_back(dest.BlockNo());
    }
    EXPECT_EQ(blocks, (std::vector<int>{5, 5, 5, 5, 7, 7})) << "block 6 never looked for";
}

TEST(ReferenceEngine, QueueLimitsAndSmallDestinations) {
    // A limit from 10 to 200 is taken as given, and anything outside falls back to 80.
    EXPECT_EQ(RecvWindow(5).maxCount, 80);
    EXPECT_EQ(RecvWindow(201).maxCount, 80);
    EXPECT_EQ(RecvWindow(10).maxCount, 10);
    EXPECT_EQ(RecvWindow(200).maxCount, 200);
    Engine e(128);
    // 33 blocks of 4 data packets make 132, four more than the queue holds, so exactly block 0 is
    // pushed out and the front is block 1. When nobody reads, the oldest packets are the ones
    // lost.
    for (int b = 0; b < 33; ++b) {
        for (int i = 0; i < 4; ++i) {
            e.AddFecPacket(Data(static_cast<std::uint16_t>(b), i));
        }
    }
    EXPECT_EQ(e.window.queue.size(), 128u);
    EXPECT_EQ(e.window.queue.front().BlockNo(), 1) << "the 129th pushed out the oldest";
    // One byte too small for the 16-byte payload: the call returns 0, as for an empty queue, and
    // the packet stays where it is for a larger destination.
    Packet small = MakePacket(15);
    EXPECT_EQ(e.GetDataPacket(small), 0);
    EXPECT_EQ(e.window.queue.size(), 128u);
}

// ---- Decoder object ----

Bytes Datagram(int m, const std::vector<Packet>& packets) {
    // The five bytes in front end with the parity count, and each packet after them is 4 + 512
    // bytes in the decoder tests: one packet makes 521 bytes and two make 1037.
    Bytes d = {3, 0, 0, 1, static_cast<std::uint8_t>(m)};
    for (const Packet& p : packets) {
        d.insert(d.end(), p.bytes.begin(), p.bytes.end());
    }
    return d;
}

Packet Unit512(std::uint16_t block, int index, int n, int k, const Bytes& unit) {
    Packet p = MakePacket(512);
    SetFecHeader(p, n, k, block, index);
    std::memcpy(p.Payload(), unit.data(), unit.size());
    return p;
}

// A unit of pieces (MainNo, SubNo | end bit, timestamp, data).
Bytes UnitOf(const std::vector<std::tuple<int, int, bool, Bytes>>& pieces) {
    Bytes u(512, 0);
    // Byte 0 counts the pieces and bytes 1 to 6 are three little-endian sizes, so a unit holds at
    // most three pieces, starting at byte 7. A size includes the piece's 6-byte header, which
    // leaves 505 bytes for pieces and 499 for the data of a single one. Piece i is stamped 100 +
    // i; the upper timestamp bytes stay zero.
    u[0] = static_cast<std::uint8_t>(pieces.size());
    std::size_t pos = 7;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        const auto& [mainNo, subNo, end, data] = pieces[i];
        const std::size_t size = data.size() + 6;
        u[1 + 2 * i] = static_cast<std::uint8_t>(size);
        u[2 + 2 * i] = static_cast<std::uint8_t>(size >> 8);
        u[pos] = static_cast<std::uint8_t>(mainNo);
        u[pos + 1] = static_cast<std::uint8_t>(subNo | (end ? 0x80 : 0));
        u[pos + 2] = static_cast<std::uint8_t>(100 + i);
        std::copy(data.begin(), data.end(), u.begin() + static_cast<long>(pos + 6));
        pos += size;
    }
    return u;
}

std::vector<std::string> Texts(const Decoder& d) {
    std::vector<std::string> out;
    for (const auto& m : d.log) {
        out.push_back(m.text);
    }
    return out;
}

TEST(ReferenceDecoder, DatagramsAreCutIntoSlices) {
    const Bytes unit = UnitOf({{1, 0, true, Bytes(10, 7)}});
    Decoder d;
    d.OnRecvFecData(Datagram(2, {Unit512(0, 0, 4, 2, unit)}).data(), 521);
    // The first datagram already counts as a change of parity count, so the decoder closes and
    // sets up before it takes the packet.
    EXPECT_EQ(Texts(d), (std::vector<std::string>{"CFecDecoder::CloseFecDec\r\n",
                                                  "CFecDecoder::InitFecDec\r\n",
                                                  "CFecDecoder::OnRecvFecData InitFecDec\r\n"}));
    ASSERT_EQ(d.engine->window.blocks.size(), 1u);
    EXPECT_EQ(d.engine->window.blocks.front().recvCount, 1);

    // 1037 bytes: two packets, the first one first; 1036: one; 520 and 4: none.
    Decoder two;
    Bytes d1037 = Datagram(2, {Unit512(0, 4, 6, 4, unit), Unit512(0, 0, 6, 4, unit)});
    two.OnRecvFecData(d1037.data(), 1037);
    EXPECT_EQ(two.engine->window.blocks.front().recvCount, 2);
    EXPECT_EQ(two.engine->window.blocks.front().maxIndex, 4);
    Decoder one;
    one.OnRecvFecData(d1037.data(), 1036);
    EXPECT_EQ(one.engine->window.blocks.front().recvCount, 1);
    Decoder none;
    none.OnRecvFecData(d1037.data(), 520);
    // The length is checked after the parity count has been acted on: 520 bytes hold no whole
    // packet but still cause the setup, hence three setup messages and then the error.
    EXPECT_EQ(none.log.back().text,
              "ERROR      CFecDecoder::OnRecvFecData iDataLen < m_dwFecPackSize+4\r\n");
    EXPECT_EQ(none.log.size(), 4u) << "restarted first, then dropped";
    none.OnRecvFecData(d1037.data(), 4);
    EXPECT_EQ(none.log.back().text, "ERROR********************CFecDecoder::OnRecvFecData 1\n");

    // A new parity count starts a fresh engine, dropping what the old one held.
    Decoder restart;
    restart.OnRecvFecData(d1037.data(), 521);
    Bytes other = Datagram(3, {Unit512(0, 0, 5, 2, unit)});
    restart.OnRecvFecData(other.data(), 521);
    // Only the second setup counts as a restart, not the first. The new n is 2 + 3 = 5.
    EXPECT_EQ(restart.restarts, 1u);
    EXPECT_EQ(restart.engine->n, 5);

    // Closed: the same parity count finds no engine.
    restart.CloseFecDec();
    restart.OnRecvFecData(other.data(), 521);
    EXPECT_EQ(restart.log.back().text,
              "ERROR      CFecDecoder::OnRecvFecData m_pFecDec == NULL\r\n");
    std::int32_t len = -1;
    std::uint32_t ts = 7;
    // With no engine, GetFrameData returns null and leaves both outputs untouched. An open decoder
    // with no frame ready sets the length to 0 instead, which the next test checks.
    EXPECT_EQ(restart.GetFrameData(&len, &ts), nullptr);
    EXPECT_EQ(len, -1);
    EXPECT_EQ(ts, 7u);
}

TEST(ReferenceDecoder, FramesFromUnits) {
    // Three one-piece frames in one unit, then a frame across three units.
    Decoder d;
    const Bytes a(10, 1), b(10, 2), c(10, 3);
    std::vector<Bytes> units = {UnitOf({{1, 0, true, a}, {2, 0, true, b}, {3, 0, true, c}}),
                                UnitOf({{4, 0, false, Bytes(499, 4)}}),
                                UnitOf({{4, 1, false, Bytes(499, 5)}}),
                                UnitOf({{4, 2, true, Bytes(2, 6)}})};
    std::vector<Bytes> got;
    std::vector<std::uint32_t> stamps;
    // All four units are data packets of one block and arrive in order, so each is passed on at
    // once without waiting for parity. The second and third only add to frame 4; the unit with the
    // end bit releases it, 499 + 499 + 2 = 1000 bytes.
    for (std::size_t i = 0; i < units.size(); ++i) {
        const Bytes dg = Datagram(2, {Unit512(0, static_cast<int>(i), 6, 4, units[i])});
        d.OnRecvFecData(dg.data(), static_cast<std::uint32_t>(dg.size()));
        std::int32_t len = 0;
        std::uint32_t ts = 0;
        while (const std::uint8_t* p = d.GetFrameData(&len, &ts)) {
            got.emplace_back(p, p + len);
            stamps.push_back(ts);
        }
        EXPECT_EQ(len, 0);
    }
    ASSERT_EQ(got.size(), 4u);
    EXPECT_EQ(got[0], a);
    EXPECT_EQ(got[2], c);
    EXPECT_EQ(stamps[0], 100u);
    EXPECT_EQ(stamps[1], 101u);
    Bytes big(499, 4);
    big.insert(big.end(), 499, 5);
    big.insert(big.end(), 2, 6);
    EXPECT_EQ(got[3], big);
}

TEST(ReferenceDecoder, UnitAndPieceEdgeCases) {
    // With k = 1 each unit is a whole block and is delivered as soon as it arrives, so block rules
    // do not get in the way of the piece rules. The decoder comes from the caller so that its log
    // can be read afterwards.
    auto run = [](const std::vector<Bytes>& units, Decoder& d) {
        std::vector<Bytes> got;
        for (std::size_t i = 0; i < units.size(); ++i) {
            const Bytes dg =
                Datagram(1, {Unit512(static_cast<std::uint16_t>(i), 0, 2, 1, units[i])});
            d.OnRecvFecData(dg.data(), static_cast<std::uint32_t>(dg.size()));
            std::int32_t len = 0;
            std::uint32_t ts = 0;
            while (const std::uint8_t* p = d.GetFrameData(&len, &ts)) {
                got.emplace_back(p, p + len);
            }
        }
        return got;
    };
    {
        // Size fields adding up to 506: the unit is dropped with the message.
        Bytes u = UnitOf({{1, 0, true, Bytes(294, 1)}, {2, 0, true, Bytes(199, 2)}});
        // The pieces really take 300 + 205 = 505 bytes, the most that fits behind the 7-byte unit
        // header. Raising the second size to 206 is one byte too many, and even the first piece,
        // which is in order, is dropped with the unit.
        u[1] = 44; // 300
        u[2] = 1;
        u[3] = 206;
        u[4] = 0;
        Decoder d;
        EXPECT_TRUE(run({u}, d).empty());
        EXPECT_EQ(d.log.back().text, "CFecDecoder::ReadRemainData m_nReminPos Size(512) Error "
                                     "wPackSize1=300,wPackSize2=206,wPackSize3=0 \n");
    }
    {
        // One piece of 505 bytes fits; sizes are read in 10 bits, marks above ignored.
        Bytes u = UnitOf({{1, 0, true, Bytes(499, 1)}});
        // 505 is 0x1F9, so its high byte is 1; the extra bits make it 0x1D, and the low ten bits
        // still read 505.
        u[2] = static_cast<std::uint8_t>(u[2] | 0x1C);
        Decoder d;
        EXPECT_EQ(run({u}, d), std::vector<Bytes>{Bytes(499, 1)});
    }
    {
        // A 6-byte piece with SubNo 0 and the end bit completes nothing; a lost first piece
        // drops the frame with a message per later piece; the next frame comes through.
        Decoder d;
        const std::vector<Bytes> got =
            run({UnitOf({{1, 0, true, Bytes()}}), UnitOf({{2, 1, false, Bytes(20, 2)}}),
                 UnitOf({{2, 2, true, Bytes(20, 2)}}), UnitOf({{3, 0, true, Bytes(5, 3)}})},
                d);
        EXPECT_EQ(got, std::vector<Bytes>{Bytes(5, 3)});
        EXPECT_EQ(d.log[d.log.size() - 1].text,
                  "YYYYYYYYYYYYYYYYYProcessFrameData MainNo:2,0,SubNo:2,0,bEnd:1\n");
    }
    {
        // A piece after a finished frame with its MainNo and the next SubNo is appended to it
        // (the reading this peer takes), and ends a frame of both.
        Decoder d;
        const std::vector<Bytes> got =
            run({UnitOf({{1, 0, true, Bytes(3, 1)}}), UnitOf({{1, 1, true, Bytes(2, 2)}})}, d);
        ASSERT_EQ(got.size(), 2u);
        EXPECT_EQ(got[1], (Bytes{1, 1, 1, 2, 2}));
    }
    {
        // A piece shorter than its header is skipped with a message.
        Bytes u = UnitOf({{1, 0, true, Bytes(4, 1)}});
        // The size field is set to 5, one less than the six header bytes that every piece needs.
        u[1] = 5;
        Decoder d;
        run({u}, d);
        EXPECT_EQ(d.log.back().text, "CFecDecoder::ProcessFrameData 1\n");
    }
    {
        // A 60,000-byte frame grows the buffer and comes out whole.
        std::vector<Bytes> units;
        Bytes frame;
        // 120 full pieces carry 59,880 bytes and the last one the remaining 120. The highest SubNo
        // is 120, which still fits the seven bits beside the end bit.
        for (int s = 0; s < 121; ++s) {
            const bool end = s == 120;
            const Bytes piece(end ? 60000 - 120 * 499 : 499, static_cast<std::uint8_t>(s));
            frame.insert(frame.end(), piece.begin(), piece.end());
            units.push_back(UnitOf({{9, s, end, piece}}));
        }
        Decoder d;
        EXPECT_EQ(run(units, d), std::vector<Bytes>{frame});
    }
}

// ---- Encoder object ----

struct Captured {
    // The encoder's sink writes into datagrams through this, so the list is declared first: it is
    // built before the encoder and destroyed after it. For the same reason a Captured must stay
    // where it was made; a copy's encoder would write into the original.
    std::vector<Bytes> datagrams;
    Encoder enc{[this](const std::uint8_t* p, int n) { datagrams.emplace_back(p, p + n); },
                [] { return 0x01020304u; }};
};

TEST(ReferenceEncoder, PiecesUnitsAndDatagrams) {
    {
        // Three 10-byte frames share one unit, sent after the third.
        Captured c;
        c.enc.InitFecEnc(4, 2, 512);
        for (int f = 0; f < 3; ++f) {
            // Six spare bytes go in front of each frame, since the encoder writes the piece header
            // there.
            Bytes buf(16, static_cast<std::uint8_t>(f));
            c.enc.SendFrameData(buf.data() + 6, 10, 0);
        }
        ASSERT_EQ(c.datagrams.size(), 1u);
        const Bytes& d = c.datagrams[0];
        EXPECT_EQ(d.size(), 521u);
        EXPECT_EQ(Bytes(d.begin(), d.begin() + 5), (Bytes{3, 0, 0, 1, 2}));
        // The unit starts after the 5-byte datagram header and the 4-byte packet header.
        const std::uint8_t* u = d.data() + 9;
        EXPECT_EQ(u[0], 3);
        EXPECT_EQ(u[1], 16);
        EXPECT_EQ(u[3], 16);
        EXPECT_EQ(u[5], 16);
        for (int p = 0; p < 3; ++p) {
            EXPECT_EQ(u[7 + 16 * p], p + 1) << "MainNo";
            EXPECT_EQ(u[8 + 16 * p], 0x80) << "SubNo 0 with the end bit";
            // The clock gives 0x01020304, and the low byte comes first.
            EXPECT_EQ(u[9 + 16 * p], 4) << "timestamp";
        }
        // Three pieces of 16 bytes end at 7 + 48 = 55; the rest of the unit is zero.
        EXPECT_EQ(u[55], 0);
    }
    {
        // A 1000-byte frame: two units leave at once, the third piece waits; piece headers are
        // written into the caller's buffer.
        Captured c;
        c.enc.InitFecEnc(4, 2, 512);
        Bytes buf(1006, 0xEE);
        c.enc.SendFrameData(buf.data() + 6, 1000, 0);
        ASSERT_EQ(c.datagrams.size(), 2u);
        EXPECT_EQ(c.datagrams[0][9 + 1] | (c.datagrams[0][9 + 2] << 8), 505);
        EXPECT_EQ(c.datagrams[1][9 + 8], 1) << "SubNo 1";
        EXPECT_EQ(buf[0], 1);
        // The second piece starts at frame byte 499, so its header lands six bytes earlier, over
        // data that has already been sent. The frame in the caller's buffer is no longer intact
        // after the call.
        EXPECT_EQ(buf[6 + 493], 1) << "the second piece's header over frame bytes 493 to 498";
        EXPECT_EQ(buf[6 + 992 + 1], 0x82) << "the third: SubNo 2 with the end bit";
        // A frame with flag 1 sends the open unit first, byte 3 then 3; with flag 2, 1.
        Bytes more(16, 1);
        // The unit sent here is the one left open with the tail of the 1000-byte frame. The new
        // 10-byte frame then waits in a fresh unit until the next call, so byte 3 reflects the
        // flag of the call that forced the sending, not that of the frames inside.
        c.enc.SendFrameData(more.data() + 6, 10, 1);
        ASSERT_EQ(c.datagrams.size(), 3u);
        EXPECT_EQ(c.datagrams[2][3], 3);
        c.enc.SendFrameData(more.data() + 6, 10, 2);
        ASSERT_EQ(c.datagrams.size(), 4u);
        EXPECT_EQ(c.datagrams[3][3], 1);
    }
    {
        // k = 4, m = 2: datagrams 5 and 6 carry block 0's parity, 9 and 10 block 1's; k = 2,
        // m = 4: datagrams 3 and 4 carry parity, none from 5 on.
        for (const auto& [k, m] : {std::pair{4, 2}, std::pair{2, 4}}) {
            Captured c;
            c.enc.InitFecEnc(k, m, 512);
            for (int f = 0; f < 12; ++f) {
                Bytes buf(505, 1);
                // A 499-byte frame fills a unit exactly, so each call sends one datagram. 1037
                // bytes means one data packet and one parity packet, and any other size is marked
                // '-'.
                c.enc.SendFrameData(buf.data() + 6, 499, 0);
            }
            ASSERT_EQ(c.datagrams.size(), 12u);
            std::string sizes;
            for (const Bytes& d : c.datagrams) {
                sizes += d.size() == 1037 ? 'P' : '-';
            }
            EXPECT_EQ(sizes, k == 4 ? "----PP--PP--" : "--PP--------") << k << "," << m;
        }
    }
    {
        // InitFecEnc again restarts numbering; (8, 2, 0) after (8, 2, 512) changes nothing;
        // shapes out of range send nothing.
        Captured c;
        c.enc.InitFecEnc(8, 2, 512);
        Bytes buf(505, 1);
        c.enc.SendFrameData(buf.data() + 6, 499, 0);
        c.enc.InitFecEnc(8, 2, 0);
        c.enc.SendFrameData(buf.data() + 6, 499, 0);
        // The packet header follows the five datagram bytes, and the index is in the low six bits
        // of its third byte.
        EXPECT_EQ(c.datagrams[1][5 + 2] & 0x3F, 1) << "index 1: nothing changed";
        c.enc.InitFecEnc(8, 2, 512);
        c.enc.SendFrameData(buf.data() + 6, 499, 0);
        EXPECT_EQ(c.datagrams[2][5 + 2] & 0x3F, 0) << "index 0 again";
        EXPECT_EQ(c.datagrams[2][5 + 4 + 7], 1) << "frame number 1 again";
        // Each case breaks one limit: k and m must be from 1 to 32 and the packet size at most
        // 512. SendFrameData on such an encoder is harmless and sends nothing.
        for (const auto& [k, m, p] :
             {std::tuple{0, 2, 512}, std::tuple{8, 0, 512}, std::tuple{33, 2, 512},
              std::tuple{8, 33, 512}, std::tuple{8, 2, 513}}) {
            Captured none;
            none.enc.InitFecEnc(k, m, p);
            none.enc.SendFrameData(buf.data() + 6, 499, 0);
            EXPECT_TRUE(none.datagrams.empty());
        }
    }
}

// The reference encoder and decoder agree: every frame of a stream, in order, with a lost data
// packet of a block rebuilt from its parity.
TEST(ReferencePeer, RoundTripWithARepairedLoss) {
    std::vector<Bytes> frames;
    for (int f = 0; f < 60; ++f) {
        Bytes b(static_cast<std::size_t>(100 + 37 * f), 0);
        for (std::size_t i = 0; i < b.size(); ++i) {
            b[i] = static_cast<std::uint8_t>(f * 7 + i);
        }
        frames.push_back(b);
    }
    Captured c;
    c.enc.InitFecEnc(4, 2, 512);
    for (const Bytes& f : frames) {
        // The encoder writes headers into the buffer it is given, so it gets a copy and the
        // original stays good for the comparison at the end.
        Bytes buf(f.size() + 6);
        std::copy(f.begin(), f.end(), buf.begin() + 6);
        c.enc.SendFrameData(buf.data() + 6, static_cast<int>(f.size()), 0);
    }
    // Full-size frames follow so that the unit left open by the last real frame goes out and the
    // last blocks get the later datagrams that carry their parity.
    for (int t = 0; t < 40; ++t) {
        Bytes buf(505, 0);
        c.enc.SendFrameData(buf.data() + 6, 499, 0);
    }
    Decoder d;
    std::vector<Bytes> got;
    for (std::size_t i = 0; i < c.datagrams.size(); ++i) {
        // A block's packets are spread over six datagrams in a row, four with its data and two
        // with its parity, and losses are nine apart, so a block misses one packet at most and two
        // parity packets are enough.
        if (i % 9 == 3) {
            continue; // a lost datagram now and then, never two of a block
        }
        d.OnRecvFecData(c.datagrams[i].data(), static_cast<std::uint32_t>(c.datagrams[i].size()));
        std::int32_t len = 0;
        std::uint32_t ts = 0;
        while (const std::uint8_t* p = d.GetFrameData(&len, &ts)) {
            got.emplace_back(p, p + len);
        }
    }
    // Tail frames come out behind the real ones, so there may be more than 60; only the first 60
    // are compared, in order.
    ASSERT_GE(got.size(), frames.size());
    EXPECT_EQ(std::vector<Bytes>(got.begin(), got.begin() + 60), frames);
}

} // namespace
