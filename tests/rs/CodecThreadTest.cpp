// The field tables are built lazily by the first codec of the process. Each CTest case runs in a
// process of its own, so here several threads race to construct that first codec, and every one
// of them must see complete tables.
#include "fec/FecDec.h"
#include "fec/FecEnc.h"
#include "fec/FecRecvWindow.h"
#include "fec/PacketBuf.h"
#include "rs/RsCodec.h"
#include "rs/RsCodecCache.h"

#include "GfReference.h"
#include "TestSeed.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <thread>
#include <vector>

namespace {

TEST(CodecThread, FirstCodecsRaceAndAllSeeCompleteTables) {
    constexpr int kThreads = 8;
    std::atomic<int> ready{0};
    std::array<std::vector<std::uint8_t>, kThreads> parity;
    std::array<bool, kThreads> encoded{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            const int m = 1 + t * 4; // 1, 5, ..., 29
            CRsCodec codec(m);
            std::vector<std::uint8_t> data(32);
            for (int i = 0; i < 32; ++i) {
                data[i] = static_cast<std::uint8_t>(i * 37 + t * 11 + 1);
            }
            parity[t].assign(m, 0);
            encoded[t] = codec.Encode(data.data(), 32, parity[t].data(), m);
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        const int m = 1 + t * 4;
        std::vector<std::uint8_t> data(32);
        for (int i = 0; i < 32; ++i) {
            data[i] = static_cast<std::uint8_t>(i * 37 + t * 11 + 1);
        }
        ASSERT_TRUE(encoded[t]) << "thread " << t;
        EXPECT_EQ(parity[t], gfref::Parity(data, m)) << "thread " << t;
    }
}

TEST(CodecThread, SharedCodecEncodesConcurrently) {
    const CRsCodec codec(16);
    constexpr int kThreads = 4;
    constexpr int kColumns = 2000;
    std::array<int, kThreads> mismatches{};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            std::uint32_t seed = 0x9E3779B9u * (t + 1);
            for (int c = 0; c < kColumns; ++c) {
                std::vector<std::uint8_t> data(16);
                for (auto& b : data) {
                    seed = seed * 1664525u + 1013904223u;
                    b = static_cast<std::uint8_t>(seed >> 24);
                }
                std::vector<std::uint8_t> p(16);
                if (!codec.Encode(data.data(), 16, p.data(), 16) || p != gfref::Parity(data, 16)) {
                    ++mismatches[t];
                }
            }
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    }
}

// Engines borrow the codec of their m from the process-wide cache. Here the first engines of
// two parity counts start on eight threads at once, so the threads race to build each codec;
// then every thread encodes blocks, checks the parity column by column against the long
// division above, loses a data packet of every block and has its decoder engine rebuild it, all
// through the shared codecs at the same time. Every engine of one m must hold the same codec.
TEST(CodecThread, EnginesOfOneParityCountShareOneCodecAcrossThreads) {
    constexpr int kThreads = 8;
    constexpr int kBlocks = 6;
    constexpr int kLen = 64;
    const std::uint32_t seed = static_cast<std::uint32_t>(TestSeed(20240611u));
    SCOPED_TRACE(testing::Message() << "WYVELLE_SEED=" << seed);

    struct Result {
        int m = 0;
        const CRsCodec* pEncCodec = nullptr;
        const CRsCodec* pDecCodec = nullptr;
        int badParity = 0;      // parity bytes that differ from the long division
        bool delivered = false; // every data packet came out of the decoder, byte for byte
    };
    std::array<Result, kThreads> results{};
    std::atomic<int> ready{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            Result& r = results[t];
            r.m = t % 2 == 0 ? 3 : 17;
            const int k = 2 + t; // every thread its own block shape
            ready.fetch_add(1);
            while (ready.load() < kThreads) {
            }
            CFecEnc enc(k + r.m, k, kLen);
            CFecDec dec(128);
            r.pEncCodec = enc.m_pCodec;
            if (enc.m_nN == 0) {
                return;
            }
            std::mt19937 rng(seed + static_cast<std::uint32_t>(t));
            std::vector<std::vector<std::uint8_t>> sent;    // data packets, header word first
            std::vector<std::vector<std::uint8_t>> network; // what reaches the decoder
            std::vector<std::vector<std::uint8_t>> parity;  // parity packets, in order
            CPacketBuf in(kLen);
            // A block's m parity packets go out one by one with the m packets after it, so m
            // more packets bring out all the parity of the last block.
            for (int c = 0; c < kBlocks * k + r.m; ++c) {
                for (int j = 0; j < kLen; ++j) {
                    in.GetPayload()[j] = static_cast<std::uint8_t>(rng());
                }
                CPacketBuf* pData = nullptr;
                CPacketBuf** ppParity = nullptr;
                int nParity = 0;
                if (!enc.EncodePacket(&in, &pData, &ppParity, &nParity)) {
                    return;
                }
                for (int i = 0; i < nParity; ++i) {
                    const std::uint8_t* p = ppParity[i]->m_pBuf;
                    if ((p[0] | (p[1] << 8)) < kBlocks) {
                        parity.emplace_back(p, p + 4 + kLen);
                        network.push_back(parity.back());
                    }
                }
                if (c < kBlocks * k) {
                    sent.emplace_back(pData->m_pBuf, pData->m_pBuf + 4 + kLen);
                    if (c % k != (c / k) % k) { // data packet b % k of block b is lost
                        network.push_back(sent.back());
                    }
                }
            }
            // Each parity packet's block and row from its header word.
            for (const auto& p : parity) {
                const int block = p[0] | (p[1] << 8);
                const int row = ((p[2] | (p[3] << 8)) & 0x3F) - k;
                if (row < 0 || row >= r.m) {
                    ++r.badParity;
                    continue;
                }
                for (int j = 0; j < kLen; ++j) {
                    std::vector<std::uint8_t> column(k);
                    for (int i = 0; i < k; ++i) {
                        column[i] = sent[block * k + i][4 + j];
                    }
                    if (gfref::Parity(column, r.m)[row] != p[4 + j]) {
                        ++r.badParity;
                    }
                }
            }
            if (parity.size() != static_cast<std::size_t>(kBlocks * r.m)) {
                ++r.badParity;
            }
            CPacketBuf pkt(2048);
            CPacketBuf dest(2048);
            std::vector<std::vector<std::uint8_t>> got;
            for (const auto& p : network) {
                std::memcpy(pkt.m_pBuf, p.data(), p.size());
                pkt.m_nLen = kLen;
                dec.AddFecPacket(&pkt);
                while (dec.GetDataPacket(&dest) > 0) {
                    got.emplace_back(dest.m_pBuf, dest.m_pBuf + 4 + dest.m_nLen);
                }
            }
            dec.Flush();
            while (dec.GetDataPacket(&dest) > 0) {
                got.emplace_back(dest.m_pBuf, dest.m_pBuf + 4 + dest.m_nLen);
            }
            r.pDecCodec = dec.m_pWindow != nullptr ? dec.m_pWindow->m_pCodec : nullptr;
            r.delivered = got == sent;
        });
    }
    for (auto& th : threads) {
        th.join();
    }
    const CRsCodec* pShared3 = CRsCodecCache::Get(3);
    const CRsCodec* pShared17 = CRsCodecCache::Get(17);
    ASSERT_NE(pShared3, nullptr);
    ASSERT_NE(pShared17, nullptr);
    EXPECT_NE(pShared3, pShared17);
    EXPECT_EQ(pShared3->GetM(), 3);
    EXPECT_EQ(pShared17->GetM(), 17);
    for (int t = 0; t < kThreads; ++t) {
        SCOPED_TRACE(testing::Message() << "thread " << t);
        const Result& r = results[t];
        const CRsCodec* pShared = r.m == 3 ? pShared3 : pShared17;
        EXPECT_EQ(r.pEncCodec, pShared);
        EXPECT_EQ(r.pDecCodec, pShared);
        EXPECT_EQ(r.badParity, 0);
        EXPECT_TRUE(r.delivered);
    }
}

} // namespace
