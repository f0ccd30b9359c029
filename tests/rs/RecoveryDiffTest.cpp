// The fast recovery against the column-by-column one: the same packets fed to two receive
// blocks (and two decoder engines), one whose codec has the reference kernel, one whose codec
// has a region kernel, must end in the same state after every packet, byte for byte. A block first
// recovers when its k-th packet arrives, and with exactly k rows every column decodes, so the
// refusal and correction paths of the row-wise recovery are exercised directly in RowsTest.

#include "fec/FecDec.h"
#include "fec/FecEnc.h"
#include "fec/FecRecvBlock.h"
#include "fec/PacketBuf.h"
#include "rs/GfRegion.h"
#include "rs/RsCodec.h"

#include "KernelParams.h"
#include "RsReference.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace {

std::unique_ptr<CPacketBuf> Copy(const CPacketBuf& p) {
    auto c = std::make_unique<CPacketBuf>(p.m_nLen);
    EXPECT_TRUE(c->CopyFrom(p));
    return c;
}

void ExpectSameBlock(const CFecRecvBlock& a, const CFecRecvBlock& b, int step) {
    ASSERT_EQ(a.m_bComplete, b.m_bComplete) << "step " << step;
    ASSERT_EQ(a.m_qwRecvMask, b.m_qwRecvMask) << "step " << step;
    ASSERT_EQ(a.m_nRecvCount, b.m_nRecvCount) << "step " << step;
    ASSERT_EQ(a.m_nPackLen, b.m_nPackLen) << "step " << step;
    ASSERT_EQ(a.m_wMaxIndex, b.m_wMaxIndex) << "step " << step;
    for (int i = 0; i < a.m_nN; ++i) {
        const CPacketBuf* pa = a.m_ppPacket[i];
        const CPacketBuf* pb = b.m_ppPacket[i];
        ASSERT_EQ(pa == nullptr, pb == nullptr) << "step " << step << " slot " << i;
        if (pa == nullptr) {
            continue;
        }
        ASSERT_EQ(pa->m_nLen, pb->m_nLen) << "step " << step << " slot " << i;
        ASSERT_EQ(std::memcmp(pa->m_pBuf, pb->m_pBuf, 4 + std::size_t(pa->m_nLen)), 0)
            << "step " << step << " slot " << i;
    }
}

// One region kernel against the reference kernel.
class RecoveryDiff : public testing::TestWithParam<EGfKernel> {};

TEST_P(RecoveryDiff, ReceiveBlockFastEqualsColumns) {
    std::mt19937_64 rng(rsref::FreshSeed());
    // Per m, a codec with the reference kernel and one with the kernel under test.
    std::vector<std::unique_ptr<CRsCodec>> columns, fastCodecs;
    for (int m = 0; m <= 32; ++m) {
        columns.push_back(std::make_unique<CRsCodec>(m, GF_KERNEL_REFERENCE));
        fastCodecs.push_back(std::make_unique<CRsCodec>(m, GetParam()));
    }
    int completed = 0, recoveredWithCorruption = 0, stuck = 0;
    for (int trial = 0; trial < 250; ++trial) {
        const int k = 1 + int(rng() % 32), m = 1 + int(rng() % 32), n = k + m;
        const int len = trial % 4 == 0 ? 1 + int(rng() % 600) : 512;
        SCOPED_TRACE(testing::Message()
                     << "trial " << trial << " k=" << k << " m=" << m << " len=" << len);
        const CRsCodec& codec = *columns[m];
        const std::uint16_t blockNo = std::uint16_t(rng());
        std::vector<std::unique_ptr<CPacketBuf>> packets;
        for (int i = 0; i < n; ++i) {
            packets.push_back(std::make_unique<CPacketBuf>(len));
            packets.back()->SetFecHeader(n, k, blockNo, std::uint16_t(i));
        }
        for (int i = 0; i < k; ++i) {
            for (int j = 0; j < len; ++j) {
                packets[i]->GetPayload()[j] = std::uint8_t(rng());
            }
        }
        {
            std::vector<const std::uint8_t*> in;
            std::vector<std::uint8_t*> out;
            for (int i = 0; i < k; ++i) {
                in.push_back(packets[i]->GetPayload());
            }
            for (int i = k; i < n; ++i) {
                out.push_back(packets[i]->GetPayload());
            }
            ASSERT_TRUE(codec.EncodeRows(in.data(), k, out.data(), m, len));
        }
        // Arrival: a random order of a random subset, with now and then a duplicate, and
        // corrupted bytes in some packets.
        std::vector<int> order(n);
        for (int i = 0; i < n; ++i) {
            order[i] = i;
        }
        std::shuffle(order.begin(), order.end(), rng);
        // Now and then one packet short of k: the block must stay incomplete in both.
        order.resize(std::max(1, k - 1 + int(rng() % (m + 2))));
        if (rng() % 4 == 0) {
            order.insert(order.begin() + int(rng() % order.size()), order[0]);
        }
        const int corrupt = int(rng() % 3);
        bool anyCorrupt = false;
        for (int c = 0; c < corrupt; ++c) {
            CPacketBuf& p = *packets[rng() % n];
            const int from = int(rng() % len);
            const int span = std::min(len - from, 1 + int(rng() % 40));
            for (int j = from; j < from + span; ++j) {
                p.GetPayload()[j] ^= std::uint8_t(1 + rng() % 255);
            }
            anyCorrupt = true;
        }
        CFecRecvBlock ref(blockNo, n, k, &codec);
        CFecRecvBlock fast(blockNo, n, k, fastCodecs[m].get());
        for (std::size_t s = 0; s < order.size(); ++s) {
            auto a = Copy(*packets[order[s]]);
            auto b = Copy(*packets[order[s]]);
            const bool ra = ref.AddPacket(a.get());
            const bool rb = fast.AddPacket(b.get());
            ASSERT_EQ(ra, rb) << "step " << s;
            if (ra) {
                a.release();
            }
            if (rb) {
                b.release();
            }
            ExpectSameBlock(ref, fast, int(s));
        }
        completed += ref.m_bComplete ? 1 : 0;
        recoveredWithCorruption += ref.m_bComplete && anyCorrupt ? 1 : 0;
        stuck += ref.m_bComplete ? 0 : 1;
    }
    std::cout << "complete " << completed << " (corrupted " << recoveredWithCorruption
              << "), not complete " << stuck << std::endl;
    EXPECT_GT(recoveredWithCorruption, 0);
    EXPECT_GT(stuck, 0);
}

// Whole engines: block encoder output with random loss, duplicates, reordering within a few
// blocks and corruption, into a reference decoder engine and a fast one.
TEST_P(RecoveryDiff, DecoderEngineFastEqualsColumns) {
    std::mt19937_64 rng(rsref::FreshSeed());
    struct Shape {
        int k, m;
    };
    const Shape shapes[] = {{4, 2}, {8, 4}, {2, 3}, {1, 32}, {32, 32}, {16, 8}, {5, 1}};
    long delivered = 0;
    for (const Shape& sh : shapes) {
        SCOPED_TRACE(testing::Message() << "k=" << sh.k << " m=" << sh.m);
        const int n = sh.k + sh.m, P = 512;
        CFecEnc enc(n, sh.k, P, GF_KERNEL_REFERENCE);
        ASSERT_EQ(enc.m_nN, n);
        std::vector<std::unique_ptr<CPacketBuf>> wire;
        CPacketBuf in(P);
        const int blocks = std::max(6, 200 / n);
        for (int i = 0; i < blocks * sh.k + 1; ++i) {
            for (int j = 0; j < P; ++j) {
                in.GetPayload()[j] = std::uint8_t(rng());
            }
            CPacketBuf* pData = nullptr;
            CPacketBuf** ppParity = nullptr;
            int count = 0;
            ASSERT_TRUE(enc.EncodePacket(&in, &pData, &ppParity, &count));
            for (int c = 0; c < count; ++c) {
                wire.push_back(Copy(*ppParity[c]));
            }
            wire.push_back(Copy(*pData));
        }
        // Damage: drop 0 to 40%, corrupt a few, duplicate a few, swap neighbours.
        const int lossPct = int(rng() % 41);
        std::vector<std::unique_ptr<CPacketBuf>> recv;
        for (auto& p : wire) {
            if (int(rng() % 100) < lossPct) {
                continue;
            }
            if (rng() % 40 == 0) {
                const int j = int(rng() % P);
                p->GetPayload()[j] ^= std::uint8_t(1 + rng() % 255);
            }
            if (rng() % 30 == 0) {
                recv.push_back(Copy(*p));
            }
            recv.push_back(std::move(p));
        }
        for (std::size_t i = 1; i < recv.size(); ++i) {
            if (rng() % 5 == 0) {
                std::swap(recv[i], recv[i - 1]);
            }
        }
        CFecDec ref(128, GF_KERNEL_REFERENCE), fast(128, GetParam());
        CPacketBuf outA(2048), outB(2048);
        auto drain = [&](bool flushFirst) {
            if (flushFirst) {
                ref.Flush();
                fast.Flush();
            }
            for (;;) {
                const int ra = ref.GetDataPacket(&outA);
                const int rb = fast.GetDataPacket(&outB);
                ASSERT_EQ(ra, rb);
                if (ra <= 0) {
                    break;
                }
                ASSERT_EQ(outA.m_nLen, outB.m_nLen);
                ASSERT_EQ(std::memcmp(outA.m_pBuf, outB.m_pBuf, 4 + std::size_t(outA.m_nLen)), 0);
                ++delivered;
            }
        };
        for (std::size_t i = 0; i < recv.size(); ++i) {
            const bool ra = ref.AddFecPacket(recv[i].get());
            const bool rb = fast.AddFecPacket(recv[i].get());
            ASSERT_EQ(ra, rb) << "packet " << i;
            if (rng() % 3 == 0) {
                drain(false);
            }
        }
        drain(true);
    }
    EXPECT_GT(delivered, 0);
}

INSTANTIATE_TEST_SUITE_P(Kernels, RecoveryDiff, testing::ValuesIn(kernels::Region()),
                         kernels::Name);

} // namespace
