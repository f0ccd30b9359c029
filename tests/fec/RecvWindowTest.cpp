#include "fec/FecRecvBlock.h"
#include "fec/FecRecvWindow.h"
#include "fec/PacketNode.h"
#include "fec/PacketQueue.h"
#include "fec/SeqTracker.h"
#include "rs/RsCodecCache.h"

#include "TestPackets.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

using namespace fectest;

namespace {

constexpr int kLen = 32;

struct Window {
    CFecRecvWindow w{128};
    int n, k;
    Window(int n, int k) : n(n), k(k) {
        EXPECT_TRUE(w.SetParam(n, k));
        w.m_pCodec = CRsCodecCache::Get(n - k); // the window borrows it, as from its engine
    }
    bool Add(int block, int index) {
        return w.AddPacket(NewFilledPacket(n, k, block, index, kLen));
    }
    std::vector<int> Blocks() const {
        std::vector<int> out;
        for (CListNode* p = w.m_pHead->m_pNext; p != w.m_pHead; p = p->m_pNext) {
            out.push_back(static_cast<CFecRecvBlock*>(p)->m_wBlockNo);
        }
        return out;
    }
    CFecRecvBlock* Oldest() const { return static_cast<CFecRecvBlock*>(w.m_pHead->m_pNext); }
    // (block, index) of every queued packet, oldest first, read from the header words.
    std::vector<std::pair<int, int>> Queued() const {
        std::vector<std::pair<int, int>> out;
        CPacketQueue* q = w.m_pOutQueue;
        for (CListNode* p = q->m_pHead->m_pNext; p != q->m_pHead; p = p->m_pNext) {
            const CPacketBuf* b = static_cast<CPacketNode*>(p)->m_pPacket;
            out.emplace_back(b->GetBlockNo(), b->GetPackNo());
        }
        return out;
    }
};

TEST(SeqTracker, SerialOrder) {
    struct Case {
        int a, b;
        bool ahead;
    };
    const Case cases[] = {{1, 0, true},           {0, 1, false},
                          {5, 5, false},          {0, 65535, true},
                          {65535, 0, false},      {32767, 0, true},
                          {32768, 0, false},      {0, 32768, false},
                          {10 + 32767, 10, true}, {(10 + 32768) & 0xFFFF, 10, false}};
    for (const auto& c : cases) {
        EXPECT_EQ(IsBlockAhead(static_cast<std::uint16_t>(c.a), static_cast<std::uint16_t>(c.b)),
                  c.ahead)
            << c.a << " vs " << c.b;
    }
}

TEST(SeqTracker, SeedingAndLatePackets) {
    struct Case {
        int first;
        int last; // after seeding
    };
    // A stream seen first at one of its first block numbers began at block 0; one seen later
    // on was joined midway.
    const Case cases[] = {{0, 65535}, {3, 65535}, {4, 3}, {1000, 999}, {65535, 65534}};
    for (const Case& c : cases) {
        CSeqTracker t;
        EXPECT_TRUE(t.m_bFirst);
        EXPECT_FALSE(t.IsLatePacket(static_cast<std::uint16_t>(c.first))) << "nothing left yet";
        t.Seed(static_cast<std::uint16_t>(c.first));
        EXPECT_FALSE(t.m_bFirst);
        EXPECT_EQ(t.m_wLastBlockNo, c.last) << c.first;
        t.Seed(7);
        EXPECT_EQ(t.m_wLastBlockNo, c.last) << "seeded once";
    }
    CSeqTracker t;
    t.Seed(11);
    // Everything up to 32768 behind the last delivered block stays late, however often it comes.
    for (int round = 0; round < 20; ++round) {
        for (int b : {10, 9, 0, (10 - 32768) & 0xFFFF}) {
            EXPECT_TRUE(t.IsLatePacket(static_cast<std::uint16_t>(b))) << b;
        }
    }
    EXPECT_FALSE(t.IsLatePacket(11));
    EXPECT_FALSE(t.IsLatePacket((10 + 32767) & 0xFFFF));
}

TEST(SeqTracker, PrintsTellReplaysFromNewPackets) {
    CSeqTracker t;
    const std::vector<std::uint8_t> unit(512, 0x33);
    std::vector<std::uint8_t> other = unit;
    other[300] ^= 1;
    EXPECT_EQ(t.Compare(0, 0, unit.data(), 512), CSeqTracker::PRINT_UNKNOWN);
    t.RecordDelivered(0, 0, unit.data(), 512);
    EXPECT_EQ(t.Compare(0, 0, unit.data(), 512), CSeqTracker::PRINT_SAME);
    EXPECT_EQ(t.Compare(0, 0, other.data(), 512), CSeqTracker::PRINT_OTHER);
    EXPECT_EQ(t.Compare(0, 1, unit.data(), 512), CSeqTracker::PRINT_UNKNOWN);
    t.RecordSkipped(3, 31);
    EXPECT_EQ(t.Compare(3, 31, other.data(), 512), CSeqTracker::PRINT_SKIPPED);
    // Only the first block numbers are remembered.
    t.RecordDelivered(63, 0, unit.data(), 512);
    EXPECT_EQ(t.Compare(63, 0, unit.data(), 512), CSeqTracker::PRINT_SAME);
    t.RecordDelivered(64, 0, unit.data(), 512);
    EXPECT_EQ(t.Compare(64, 0, unit.data(), 512), CSeqTracker::PRINT_UNKNOWN);
    // The stream has gone past them: its next pass over the same numbers (after the block
    // numbers wrap) keeps what its first one left, so that a replay of its first packets is still
    // told from a restart.
    t.RecordDelivered(0, 0, other.data(), 512);
    EXPECT_EQ(t.Compare(0, 0, unit.data(), 512), CSeqTracker::PRINT_SAME);
    EXPECT_EQ(t.Compare(0, 0, other.data(), 512), CSeqTracker::PRINT_OTHER);
    // A new stream from its start prints them afresh; the old stream's stay recognisable.
    t.NewStream();
    t.SetFirstBlock(0);
    t.RecordDelivered(0, 0, other.data(), 512);
    EXPECT_EQ(t.Compare(0, 0, other.data(), 512), CSeqTracker::PRINT_SAME);
    EXPECT_EQ(t.Compare(0, 0, unit.data(), 512), CSeqTracker::PRINT_SAME);
    EXPECT_EQ(t.Compare(0, 1, unit.data(), 512), CSeqTracker::PRINT_UNKNOWN);
}

TEST(RecvWindow, ConstructionAndParameters) {
    CFecRecvWindow w(10);
    EXPECT_EQ(w.m_nN, 0);
    EXPECT_EQ(w.m_nK, 0);
    EXPECT_EQ(w.m_pCodec, nullptr);
    ASSERT_NE(w.m_pSeqTracker, nullptr);
    ASSERT_NE(w.m_pOutQueue, nullptr);
    EXPECT_EQ(w.m_pOutQueue->m_nMaxCount, 10);
    EXPECT_EQ(w.GetCount(), 0);
    EXPECT_EQ(w.OutputPackets(), -1);
    EXPECT_FALSE(w.NeedFlush());

    const std::pair<std::pair<int, int>, bool> params[] = {
        {{2, 1}, true},  {{33, 1}, true},  {{33, 32}, true},  {{64, 32}, true},
        {{1, 1}, false}, {{34, 1}, false}, {{65, 32}, false}, {{32, 32}, false},
        {{0, 0}, false}, {{33, 0}, false}, {{66, 33}, false}, {{-1, -2}, false}};
    for (const auto& [nk, ok] : params) {
        CFecRecvWindow p(10);
        EXPECT_TRUE(p.SetParam(6, 4));
        EXPECT_EQ(p.SetParam(nk.first, nk.second), ok) << nk.first << "," << nk.second;
        EXPECT_EQ(p.m_nN, ok ? nk.first : 6);
        EXPECT_EQ(p.m_nK, ok ? nk.second : 4);
    }
}

TEST(PacketQueue, LimitRule) {
    const std::pair<int, int> limits[] = {{5, 80},    {9, 80},   {10, 10}, {128, 128},
                                          {200, 200}, {201, 80}, {0, 80},  {-5, 80}};
    for (const auto& [asked, used] : limits) {
        EXPECT_EQ(CPacketQueue(asked).m_nMaxCount, used) << asked;
    }
}

TEST(PacketQueue, KeepsTheNewestAndPopsIntoBigEnoughBuffers) {
    CPacketQueue q(10);
    for (int i = 0; i < 12; ++i) {
        std::unique_ptr<CPacketBuf> p(NewFilledPacket(2, 1, i, 0, 20 + i));
        EXPECT_TRUE(q.PushPacket(p.get()));
        p->m_pBuf[4] ^= 0xFF; // the queue holds its own copy
    }
    EXPECT_EQ(q.GetCount(), 10);
    CPacketBuf tiny(20);
    EXPECT_EQ(q.PopPacket(&tiny), 0) << "head has 22 payload bytes";
    EXPECT_EQ(q.GetCount(), 10);
    CPacketBuf dest(2048);
    for (int i = 2; i < 12; ++i) {
        EXPECT_EQ(q.PopPacket(&dest), 12 - i);
        std::unique_ptr<CPacketBuf> expected(NewFilledPacket(2, 1, i, 0, 20 + i));
        EXPECT_EQ(WireBytes(dest), WireBytes(*expected)) << i;
    }
    EXPECT_EQ(q.PopPacket(&dest), 0);
    EXPECT_EQ(q.PopPacket(nullptr), 0);
}

TEST(RecvWindow, BlocksAreKeptInSerialOrder) {
    struct Case {
        std::string name;
        std::vector<int> arrivals;
        std::vector<int> order;
    };
    const std::vector<Case> cases = {
        {"in order", {5, 5, 6, 7}, {5, 6, 7}},
        {"shuffled", {5, 8, 6, 9, 7, 6}, {5, 6, 7, 8, 9}},
        {"across the wrap", {65534, 0, 65535, 1, 65535}, {65534, 65535, 0, 1}},
        {"gaps", {100, 115, 108, 101}, {100, 101, 108, 115}},
    };
    for (const auto& c : cases) {
        Window win(12, 8);
        int index = 0;
        for (int b : c.arrivals) {
            EXPECT_TRUE(win.Add(b, index++ % 8)) << c.name;
        }
        EXPECT_EQ(win.Blocks(), c.order) << c.name;
    }
}

TEST(RecvWindow, LatePacketsNeverReopenADeliveredBlock) {
    // k = 1, m = 32: each data packet travels behind up to 32 parity packets of delivered blocks.
    Window win(33, 1);
    auto add = [&](int block, int index) {
        const bool taken = win.Add(block, index);
        win.w.OutputPackets();
        return taken;
    };
    ASSERT_TRUE(add(40, 0));
    ASSERT_EQ(win.Queued().size(), 1u);
    for (int i = 0; i < 400; ++i) {
        EXPECT_TRUE(add(40 - i % 30, i % 33)) << i;
    }
    EXPECT_TRUE(win.Blocks().empty());
    EXPECT_EQ(win.Queued().size(), 1u) << "no old block was opened, rebuilt or delivered again";
    // Whether such packets are a restarted sender's is the gate's to decide: the window takes
    // every one of them for what it is, a late packet.
    EXPECT_EQ(win.w.m_Counters.m_qwLate, 400u);
}

TEST(RecvWindow, BlockWithNoPacketYetIsAGap) {
    // Block 5 shows up only after block 6 is complete (k = 1: one swap of neighbours). Block 6
    // must wait for it rather than leave and make block 5 late.
    Window win(3, 1);
    auto add = [&](int block, int index) {
        const bool taken = win.Add(block, index);
        win.w.OutputPackets();
        return taken;
    };
    ASSERT_TRUE(add(4, 0));
    ASSERT_TRUE(add(6, 0));
    EXPECT_EQ(win.Queued(), (std::vector<std::pair<int, int>>{{4, 0}}));
    ASSERT_TRUE(add(5, 0));
    EXPECT_EQ(win.Queued(), (std::vector<std::pair<int, int>>{{4, 0}, {5, 0}, {6, 0}}));
    EXPECT_TRUE(win.Blocks().empty());

    // A block of which nothing ever comes is given up once the stream has gone far enough past
    // it: its last parity (n - 1 positions) plus the displacement tolerated (2n).
    Window gap(3, 1);
    auto addGap = [&](int block) {
        EXPECT_TRUE(gap.Add(block, 0));
        gap.w.OutputPackets();
    };
    addGap(10);
    const int wait = 3 - 1 + 2 * 3; // positions past block 11's start
    for (int b = 12; b <= 11 + wait; ++b) {
        addGap(b);
        EXPECT_EQ(gap.Queued().size(), 1u) << b;
    }
    addGap(12 + wait);
    EXPECT_EQ(gap.Queued().size(), static_cast<std::size_t>(wait + 2));
    EXPECT_EQ(gap.w.m_pSeqTracker->m_wLastBlockNo, 12 + wait);
}

TEST(RecvWindow, GiveUpFollowsTheParitySchedule) {
    struct Case {
        std::string name;
        int n, k;
        int gapBlock;  // nothing of it arrives; the block before it is complete
        int highBlock; // the newest packet filed
        int highIndex;
    };
    // A missing block is given up once the newest packet was sent more than 3n - 1 positions
    // after the block's first data packet; a position is one data packet, and parity index j of
    // block b goes out at position b * k + j.
    const std::vector<Case> cases = {
        {"n12 k8 just within", 12, 8, 5, 9, 3},      // 8 * 4 + 3 = 35 = 3n - 1
        {"n12 k8 one past", 12, 8, 5, 9, 4},         // 36
        {"n16 k4 parity counts", 16, 4, 5, 16, 3},   // 4 * 11 + 3 = 47
        {"n16 k4 parity one past", 16, 4, 5, 16, 4}, // 48
        {"n33 k1 across the wrap", 33, 1, 65530, (65530 + 98) & 0xFFFF, 0},
        {"n33 k1 one past, wrapped", 33, 1, 65530, (65530 + 99) & 0xFFFF, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Window win(c.n, c.k);
        for (int i = 0; i < c.k; ++i) {
            ASSERT_TRUE(win.Add(c.gapBlock - 1, i));
        }
        win.w.OutputPackets();
        ASSERT_EQ(win.w.m_pSeqTracker->m_wLastBlockNo, c.gapBlock - 1);
        ASSERT_TRUE(win.Add(c.highBlock, c.highIndex));
        const int sent = c.k * static_cast<std::uint16_t>(c.highBlock - c.gapBlock) + c.highIndex;
        const bool past = sent > 3 * c.n - 1;
        EXPECT_EQ(win.w.NeedFlush(), past);
        win.w.OutputPackets();
        EXPECT_EQ(IsBlockAhead(win.w.m_pSeqTracker->m_wLastBlockNo,
                               static_cast<std::uint16_t>(c.gapBlock - 1)),
                  past);
    }
    Window complete(3, 1);
    ASSERT_TRUE(complete.Add(5, 0));
    EXPECT_TRUE(complete.w.NeedFlush()) << "a complete oldest block leaves at once";
}

TEST(RecvWindow, GapHoldsDeliveryUntilGivenUpThenIsSkippedForGood) {
    Window win(6, 4);
    for (int i : {0, 1, 3}) {
        ASSERT_TRUE(win.Add(0, i));
    }
    ASSERT_TRUE(win.Add(1, 0));
    EXPECT_EQ(win.w.OutputPackets(), 2);
    EXPECT_EQ(win.Oldest()->m_nNextOut, 2);
    EXPECT_EQ(win.w.OutputPackets(), 0) << "nothing behind the gap";
    // Position 18 = 4 * 4 + 2 is past 3n - 1 = 17 for block 0.
    ASSERT_TRUE(win.Add(4, 2));
    // Block 0 leaves with its gap skipped, and block 1 delivers up to its own gap.
    EXPECT_EQ(win.w.OutputPackets(), 2);
    EXPECT_EQ(win.Blocks(), (std::vector<int>{1, 4}));
    EXPECT_EQ(win.w.m_pSeqTracker->m_wLastBlockNo, 0);
    EXPECT_EQ(win.Queued(), (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 3}, {1, 0}}));
    // The skipped packet comes too late and is dropped.
    EXPECT_TRUE(win.Add(0, 2));
    EXPECT_EQ(win.Blocks(), (std::vector<int>{1, 4}));
    EXPECT_EQ(win.w.m_pOutQueue->GetCount(), 4);
}

TEST(RecvWindow, EveryCompleteBlockAtTheFrontLeavesInOneStep) {
    Window win(6, 4);
    for (int b : {13, 14, 15}) {
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(win.Add(b, i));
        }
    }
    EXPECT_EQ(win.w.OutputPackets(), 12);
    EXPECT_TRUE(win.Blocks().empty());
    EXPECT_EQ(win.w.m_pSeqTracker->m_wLastBlockNo, 15);
    EXPECT_EQ(win.w.OutputPackets(), -1);
    EXPECT_EQ(win.Queued().size(), 12u);
}

TEST(RecvWindow, DeliveryWaitsForRoomInTheOutputQueue) {
    // A full queue drops its oldest packet; blocks ready behind a rebuilt one must not push out
    // packets the caller has not taken yet, so they wait until it has room.
    Window win(33, 32);
    CFecRecvWindow& w = win.w;
    ASSERT_EQ(w.m_pOutQueue->m_nMaxCount, 128);
    for (int b = 0; b < 5; ++b) {
        for (int i = 0; i < 32; ++i) {
            ASSERT_TRUE(win.Add(b, i));
        }
    }
    EXPECT_EQ(w.OutputPackets(), 128);
    EXPECT_EQ(win.Blocks().size(), 1u);
    CPacketBuf dest(kLen);
    ASSERT_GT(w.m_pOutQueue->PopPacket(&dest), 0);
    EXPECT_EQ(dest.GetBlockNo(), 0);
    EXPECT_EQ(w.OutputPackets(), 1);
    EXPECT_EQ(win.Queued().front(), (std::pair<int, int>{0, 1}));
    EXPECT_EQ(win.Queued().back(), (std::pair<int, int>{4, 0}));
}

TEST(RecvWindow, RebuiltBlockIsDeliveredWhole) {
    Window win(6, 4);
    const auto rows = BlockRows(6, 4, 7, kLen);
    for (int i : {0, 2, 4, 5}) {
        ASSERT_TRUE(win.w.AddPacket(NewPacket(6, 4, 7, i, rows[i])));
    }
    ASSERT_TRUE(win.Oldest()->m_bComplete);
    EXPECT_EQ(win.w.OutputPackets(), 4);
    CPacketBuf dest(kLen);
    for (int i = 0; i < 4; ++i) {
        ASSERT_GT(win.w.m_pOutQueue->PopPacket(&dest), 0);
        std::unique_ptr<CPacketBuf> expected(NewPacket(6, 4, 7, i, rows[i]));
        EXPECT_EQ(WireBytes(dest), WireBytes(*expected)) << i;
    }
}

TEST(RecvWindow, RefusedPacketLeavesAnEmptyBlock) {
    for (bool giveUp : {false, true}) {
        Window win(6, 4);
        // Index 6 passes the header rule for n = 6 but no block of 6 packets has it.
        EXPECT_FALSE(win.Add(20, 6));
        ASSERT_EQ(win.Blocks(), (std::vector<int>{20}));
        EXPECT_EQ(win.Oldest()->m_nRecvCount, 0);
        if (giveUp) {
            ASSERT_TRUE(win.Add(21, 0));
            ASSERT_TRUE(win.Add(25, 0)); // 5 blocks on: position 20 > 17
            ASSERT_TRUE(win.w.NeedFlush());
        }
        EXPECT_EQ(win.w.OutputPackets(), giveUp ? 1 : 0);
        if (giveUp) {
            EXPECT_EQ(win.Queued(), (std::vector<std::pair<int, int>>{{21, 0}}));
            EXPECT_EQ(win.Blocks(), (std::vector<int>{21, 25}));
            EXPECT_EQ(win.w.m_pSeqTracker->m_wLastBlockNo, 20);
        } else {
            EXPECT_EQ(win.Blocks(), (std::vector<int>{20}));
            EXPECT_EQ(win.Oldest()->m_nNextOut, 0);
        }
    }
}

TEST(RecvWindow, WithoutCodecEveryBlockRefuses) {
    CFecRecvWindow w(128);
    ASSERT_TRUE(w.SetParam(6, 4));
    EXPECT_FALSE(w.AddPacket(NewFilledPacket(6, 4, 1, 0, kLen)));
    EXPECT_EQ(w.GetCount(), 1);
    EXPECT_FALSE(w.AddPacket(nullptr));
}

} // namespace
