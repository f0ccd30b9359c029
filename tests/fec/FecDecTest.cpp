/*
 * Feeds hand-built packets to a CFecDec and checks what comes out, in what order, and what state a
 * call leaves behind. Input writes header, payload and length into one reusable buffer,
 * AddFecPacket takes it, and Drain pulls packets out until the queue is empty. Payload bytes are
 * computed from block, index and offset, so Drain can verify a packet, even a rebuilt one, from
 * its header alone. Several tests also read the window's block list, output queue and sequence
 * tracker directly.
 */
#include "fec/FecDec.h"
#include "fec/FecEnc.h"
#include "fec/FecRecvBlock.h"
#include "fec/FecRecvWindow.h"
#include "fec/PacketQueue.h"
#include "fec/SeqTracker.h"

#include "TestPackets.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

using namespace fectest;

namespace {

constexpr int kLen = 512;

// Caller-side input buffer, as the decoder object keeps one: 2048 bytes of room, length set.
struct Input {
    CPacketBuf buf{2048};
    void Set(int n, int k, int block, int index, const std::vector<std::uint8_t>& row) {
        WriteHeader(buf, n, k, block, index);
        std::copy(row.begin(), row.end(), buf.m_pBuf + 4);
        buf.m_nLen = static_cast<int>(row.size());
    }
    // Writes the plain pattern whatever the index, so an index of k or above gets no real parity.
    // Tests that rebuild a packet take rows from BlockRows and call Set.
    void Fill(int n, int k, int block, int index, int len = kLen) {
        std::vector<std::uint8_t> row(len);
        for (int j = 0; j < len; ++j) {
            row[j] = PayloadByte(block, index, j);
        }
        Set(n, k, block, index, row);
    }
};

std::vector<int> OpenBlocks(const CFecDec& dec) {
    std::vector<int> out;
    const CListNode* head = dec.m_pWindow->m_pHead;
    // The list is a ring closed by the window's head node, which is no block itself; a head
    // pointing at itself yields an empty vector.
    for (const CListNode* p = head->m_pNext; p != head; p = p->m_pNext) {
        out.push_back(static_cast<const CFecRecvBlock*>(p)->m_wBlockNo);
    }
    return out;
}

// Pops everything: (block, index) of each packet, and checks its bytes against PayloadByte.
std::vector<std::pair<int, int>> Drain(CFecDec& dec, int len = kLen) {
    std::vector<std::pair<int, int>> out;
    CPacketBuf dest(2048);
    for (;;) {
        // Read before the call because GetDataPacket's result counts the packet it hands out: with
        // two queued it returns 2, then 1. A result of 0 is accepted only when nothing was queued.
        const int before = dec.m_pWindow->m_pOutQueue->GetCount();
        const int got = dec.GetDataPacket(&dest);
        if (got <= 0) {
            EXPECT_EQ(before, 0);
            break;
        }
        // Packets that waited for room in the queue join it as it empties.
        EXPECT_GE(got, before);
        EXPECT_EQ(dest.m_nLen, len);
        const int block = dest.GetBlockNo(), index = dest.GetPackNo();
        for (int j = 0; j < len; ++j) {
            if (dest.m_pBuf[4 + j] != PayloadByte(block, index, j)) {
                ADD_FAILURE() << "payload of " << block << "/" << index << " at " << j;
                break;
            }
        }
        out.emplace_back(block, index);
    }
    return out;
}

TEST(FecDec, StartsUnconfigured) {
    CFecDec dec(128);
    ASSERT_NE(dec.m_pWindow, nullptr);
    EXPECT_EQ(dec.m_nN, 0);
    EXPECT_EQ(dec.m_nK, 0);
    EXPECT_EQ(dec.m_pWindow->m_pCodec, nullptr);
    EXPECT_EQ(dec.m_pWindow->m_pOutQueue->m_nMaxCount, 128);
    CPacketBuf dest(2048);
    EXPECT_EQ(dec.GetDataPacket(&dest), 0);
    dec.Flush();
    EXPECT_EQ(dec.GetDataPacket(&dest), 0);
}

TEST(FecDec, QueueLimitIsPassedOn) {
    // The pairs straddle both ends of the accepted range: 10 and 200 are kept, while 5 and 201
    // become 80 rather than the nearest limit.
    const std::pair<int, int> limits[] = {{5, 80}, {10, 10}, {200, 200}, {201, 80}};
    for (const auto& [asked, used] : limits) {
        CFecDec dec(asked);
        EXPECT_EQ(dec.m_pWindow->m_pOutQueue->m_nMaxCount, used) << asked;
    }
}

TEST(FecDec, RefusesBadPacketsBeforeConfiguring) {
    struct Case {
        std::string name;
        int n, k, index, len, bufSize; // bufSize < 0: inert buffer
    };
    // Each case must fail before the shape is stored, or one bad packet would lock the engine to
    // its n and k. In the length case, 2048 bytes of storage less the 4 header bytes leave 2044
    // for payload, so 2045 is one too many.
    const std::vector<Case> cases = {
        {"index beyond the header rule", 12, 8, 16, kLen, 2048},
        {"index 4 for n = 3", 3, 2, 4, kLen, 2048},
        {"length beyond the storage", 12, 8, 0, 2045, 2048},
        {"negative length", 12, 8, 0, -1, 2048},
        {"no storage", 12, 8, 0, 0, -1},
    };
    for (const auto& c : cases) {
        CFecDec dec(128);
        CPacketBuf p(c.bufSize < 0 ? -1 : c.bufSize - 4);
        if (p.m_pBuf != nullptr) {
            WriteHeader(p, c.n, c.k, 3, c.index);
        }
        p.m_nLen = c.len;
        EXPECT_FALSE(dec.AddFecPacket(&p)) << c.name;
        EXPECT_EQ(dec.m_nN, 0) << c.name;
        EXPECT_EQ(dec.m_pWindow->m_pCodec, nullptr) << c.name;
        EXPECT_EQ(dec.m_pWindow->GetCount(), 0) << c.name;
    }
    CFecDec dec(128);
    EXPECT_FALSE(dec.AddFecPacket(nullptr));
}

TEST(FecDec, FirstValidPacketFixesTheShape) {
    CFecDec dec(128);
    Input in;
    in.Fill(12, 8, 4, 0);
    ASSERT_TRUE(dec.AddFecPacket(&in.buf));
    EXPECT_EQ(dec.m_nN, 12);
    EXPECT_EQ(dec.m_nK, 8);
    EXPECT_EQ(dec.m_pWindow->m_nN, 12);
    EXPECT_EQ(dec.m_pWindow->m_nK, 8);
    ASSERT_NE(dec.m_pWindow->m_pCodec, nullptr);
    EXPECT_EQ(dec.m_pWindow->m_pCodec->GetM(), 4);
    EXPECT_EQ(Drain(dec), (std::vector<std::pair<int, int>>{{4, 0}}));
    // {13, 8} keeps k and {12, 7} keeps n, so an engine comparing just one of the two would let a
    // packet through.
    const int shapes[][2] = {{13, 8}, {12, 7}, {11, 8}, {2, 1}, {64, 32}};
    for (const auto& s : shapes) {
        in.Fill(s[0], s[1], 4, 1);
        EXPECT_FALSE(dec.AddFecPacket(&in.buf)) << s[0] << "," << s[1];
        EXPECT_EQ(dec.m_nN, 12);
        EXPECT_EQ(OpenBlocks(dec), (std::vector<int>{4}));
        EXPECT_EQ(dec.m_pWindow->m_pOutQueue->GetCount(), 0);
    }
    // Index 1 was refused under every other shape above; accepting it now shows that a refusal
    // does not mark the position as received.
    in.Fill(12, 8, 4, 1);
    EXPECT_TRUE(dec.AddFecPacket(&in.buf));
    EXPECT_EQ(Drain(dec), (std::vector<std::pair<int, int>>{{4, 1}}));
}

TEST(FecDec, WorksOnItsOwnCopy) {
    CFecDec dec(128);
    Input in;
    in.Fill(3, 2, 0, 0, 100);
    std::vector<std::uint8_t> before(in.buf.m_pBuf, in.buf.m_pBuf + 2052);
    ASSERT_TRUE(dec.AddFecPacket(&in.buf));
    EXPECT_EQ(std::vector<std::uint8_t>(in.buf.m_pBuf, in.buf.m_pBuf + 2052), before);
    EXPECT_EQ(in.buf.m_nLen, 100);
    // Overwriting the caller's payload between add and get exposes an engine that queued a pointer
    // to this buffer: the packet would come out as 0xEE.
    std::fill(in.buf.m_pBuf + 4, in.buf.m_pBuf + 104, 0xEE);
    CPacketBuf dest(100);
    ASSERT_EQ(dec.GetDataPacket(&dest), 1);
    std::unique_ptr<CPacketBuf> expected(NewFilledPacket(3, 2, 0, 0, 100));
    EXPECT_EQ(WireBytes(dest), WireBytes(*expected));
}

TEST(FecDec, LostDataPacketIsRebuiltAndDeliveredInOrder) {
    CFecDec dec(128);
    Input in;
    const auto rows0 = BlockRows(6, 4, 0, kLen);
    const auto rows1 = BlockRows(6, 4, 1, kLen);
    // Sender order for k = 4, m = 2, with data packet 2 of block 0 lost.
    in.Set(6, 4, 0, 0, rows0[0]);
    ASSERT_TRUE(dec.AddFecPacket(&in.buf));
    in.Set(6, 4, 0, 1, rows0[1]);
    ASSERT_TRUE(dec.AddFecPacket(&in.buf));
    in.Set(6, 4, 0, 3, rows0[3]);
    ASSERT_TRUE(dec.AddFecPacket(&in.buf));
    EXPECT_EQ(Drain(dec), (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}}));
    // Row 4 is the first parity row and the fourth packet to arrive, which is enough for k = 4 to
    // rebuild packet 2. Packet 3, held back until now, follows it into the queue and the block
    // leaves the window.
    in.Set(6, 4, 0, 4, rows0[4]);
    ASSERT_TRUE(dec.AddFecPacket(&in.buf));
    EXPECT_EQ(OpenBlocks(dec), (std::vector<int>{}));
    in.Set(6, 4, 1, 0, rows1[0]);
    ASSERT_TRUE(dec.AddFecPacket(&in.buf));
    in.Set(6, 4, 0, 5, rows0[5]);
    EXPECT_TRUE(dec.AddFecPacket(&in.buf)) << "late, taken and dropped";
    EXPECT_EQ(Drain(dec), (std::vector<std::pair<int, int>>{{0, 2}, {0, 3}, {1, 0}}));
}

TEST(FecDec, FullQueueHoldsDeliveryUntilTheCallerTakesPackets) {
    // The queue keeps 128; a packet ready beyond that waits in its block instead of pushing out
    // one the caller has not taken yet.
    CFecDec dec(128);
    Input in;
    // With k = 1 each packet completes its block, so blocks 0 to 127 fill the queue and close,
    // while block 128 stays open with its packet.
    for (int b = 0; b < 129; ++b) {
        in.Fill(2, 1, b, 0, 8);
        ASSERT_TRUE(dec.AddFecPacket(&in.buf));
    }
    EXPECT_EQ(dec.m_pWindow->m_pOutQueue->GetCount(), 128);
    EXPECT_EQ(OpenBlocks(dec), (std::vector<int>{128}));
    const auto out = Drain(dec, 8);
    ASSERT_EQ(out.size(), 129u);
    for (int i = 0; i < 129; ++i) {
        EXPECT_EQ(out[i], std::make_pair(i, 0));
    }
}

TEST(FecDec, TooSmallDestinationLeavesThePacketQueued) {
    CFecDec dec(128);
    Input in;
    in.Fill(2, 1, 0, 0, 512);
    ASSERT_TRUE(dec.AddFecPacket(&in.buf));
    in.Fill(2, 1, 1, 0, 512);
    ASSERT_TRUE(dec.AddFecPacket(&in.buf));
    // One byte short of the 512 needed. All 511 + 4 = 515 bytes of storage are poisoned, so a
    // partial copy, header included, would show.
    CPacketBuf small(511);
    small.m_nLen = 7;
    std::fill(small.m_pBuf, small.m_pBuf + 515, 0x5A);
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(dec.GetDataPacket(&small), 0);
        EXPECT_EQ(small.m_nLen, 7);
        EXPECT_TRUE(
            std::all_of(small.m_pBuf, small.m_pBuf + 515, [](auto b) { return b == 0x5A; }));
        EXPECT_EQ(dec.m_pWindow->m_pOutQueue->GetCount(), 2);
    }
    CPacketBuf exact(512);
    EXPECT_EQ(dec.GetDataPacket(&exact), 2);
    EXPECT_EQ(exact.GetBlockNo(), 0);
    EXPECT_EQ(dec.GetDataPacket(nullptr), 0);
    EXPECT_EQ(dec.GetDataPacket(&exact), 1);
    EXPECT_EQ(exact.GetBlockNo(), 1);
}

TEST(FecDec, BlockNumbersWrapFrom65535To0) {
    CFecDec dec(128);
    Input in;
    // The numbers drop from 65535 to 0 midway, so an engine comparing them as plain integers would
    // take blocks 0 and 1 for old ones. Two packets complete a block here, which lets the tracker
    // end at 1.
    for (int b : {65534, 65535, 0, 1}) {
        for (int i = 0; i < 2; ++i) {
            in.Fill(3, 2, b, i, 16);
            ASSERT_TRUE(dec.AddFecPacket(&in.buf));
        }
    }
    EXPECT_EQ(dec.m_pWindow->m_pSeqTracker->m_wLastBlockNo, 1);
    const auto out = Drain(dec, 16);
    EXPECT_EQ(out,
              (std::vector<std::pair<int, int>>{
                  {65534, 0}, {65534, 1}, {65535, 0}, {65535, 1}, {0, 0}, {0, 1}, {1, 0}, {1, 1}}));
}

TEST(FecDec, RefusedPacketLeavesAnEmptyBlock) {
    for (bool giveUp : {false, true}) {
        CFecDec dec(128);
        Input in;
        in.Fill(6, 4, 30, 7, 16); // index 7 passes the header rule for n = 6
        // The header check lets 7 through, so the shape is set and block 30 opened before the
        // packet is refused: n = 6 has only indexes 0 to 5. The empty block then holds back block
        // 31.
        EXPECT_FALSE(dec.AddFecPacket(&in.buf));
        EXPECT_EQ(dec.m_nN, 6) << "the engine is configured all the same";
        EXPECT_EQ(OpenBlocks(dec), (std::vector<int>{30}));
        in.Fill(6, 4, 31, 0, 16);
        ASSERT_TRUE(dec.AddFecPacket(&in.buf));
        EXPECT_EQ(OpenBlocks(dec), (std::vector<int>{30, 31}));
        EXPECT_EQ(dec.m_pWindow->m_pOutQueue->GetCount(), 0);
        if (giveUp) {
            // Five blocks on (position 20 > 3n - 1): block 30 is given up and 31 follows.
            in.Fill(6, 4, 35, 0, 16);
            // Block 35 is (35 - 30) * 4 = 20 positions past the start of block 30, and the limit
            // is 3 * 6 - 1 = 17. Packet 0 of block 31 can then leave, while block 35 waits behind
            // the gaps in 31.
            ASSERT_TRUE(dec.AddFecPacket(&in.buf));
            EXPECT_EQ(dec.m_pWindow->m_pSeqTracker->m_wLastBlockNo, 30);
            EXPECT_EQ(Drain(dec, 16), (std::vector<std::pair<int, int>>{{31, 0}}));
        }
    }
}

TEST(FecDec, FlushDeliversWhatIsThereAndFinishDrainsAtTheCallersPace) {
    Input in;
    for (bool finish : {false, true}) {
        CFecDec dec(128);
        // n = 34, k = 2: three blocks with gaps, none given up yet.
        for (auto [b, i] : std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {2, 1}}) {
            // Packet 0 is missing from each block, so packet 1 cannot leave in order. The large n
            // keeps the blocks open: the furthest position is 2 * 2 + 1 = 5, far below 3 * 34 - 1
            // = 101.
            in.Fill(34, 2, b, i, 16);
            ASSERT_TRUE(dec.AddFecPacket(&in.buf));
        }
        EXPECT_EQ(OpenBlocks(dec), (std::vector<int>{0, 1, 2}));
        EXPECT_EQ(dec.m_pWindow->m_pOutQueue->GetCount(), 0);
        EXPECT_FALSE(dec.IsDrained());
        if (finish) {
            dec.Finish();
        } else {
            dec.Flush();
            EXPECT_EQ(OpenBlocks(dec), (std::vector<int>{}));
            // The window is already empty, so a second Flush must neither repeat packets nor move
            // the tracker past block 2.
            dec.Flush();
        }
        EXPECT_EQ(Drain(dec, 16), (std::vector<std::pair<int, int>>{{0, 1}, {1, 1}, {2, 1}}));
        EXPECT_TRUE(dec.IsDrained());
        EXPECT_EQ(dec.m_pWindow->m_pSeqTracker->m_wLastBlockNo, 2);
    }
}

} // namespace
