/*
 * Checks how received packets are filtered, grouped into blocks and delivered in order. A packet
 * enters through AddPacket, where the sequence tracker can drop it as late; otherwise it joins a
 * block in a list kept in serial order. OutputPackets then moves packets from the oldest block to
 * the output queue, and finishing a block advances the tracker's last delivered number. Tests that
 * inspect the block list add packets without calling OutputPackets, while delivery tests alternate
 * the two. SetParam and a codec must come before the first packet that is meant to be stored.
 */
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

// A window with its parameters and codec set, plus views that turn its linked lists into vectors
// for comparison.
struct Window {
    CFecRecvWindow w{128};
    int n, k;
    Window(int n, int k) : n(n), k(k) {
        EXPECT_TRUE(w.SetParam(n, k));
        w.m_pCodec = CRsCodecCache::Get(n - k); // the window borrows it, as from its engine
    }
    // Packets made here carry filler even at parity indices, so tests using Add check order and
    // bookkeeping, not rebuilt bytes. The raw pointer is handed to AddPacket and not deleted here,
    // whatever the result. True does not mean stored: late packets that are dropped also return
    // true.
    bool Add(int block, int index) {
        return w.AddPacket(NewFilledPacket(n, k, block, index, kLen));
    }
    std::vector<int> Blocks() const {
        std::vector<int> out;
        // The list is circular around a head node that holds no block, so the walk ends on
        // returning to the head, and an empty list gives an empty vector.
        for (CListNode* p = w.m_pHead->m_pNext; p != w.m_pHead; p = p->m_pNext) {
            out.push_back(static_cast<CFecRecvBlock*>(p)->m_wBlockNo);
        }
        return out;
    }
    // Call this only while a block is open: in an empty list the node after the head is the head
    // itself, which is not a CFecRecvBlock.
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
    // a is ahead of b when a - b modulo 65536 lies in 1..32767. So 0 is ahead of 65535 (difference
    // 1), while 32768 and 0 are exactly half the range apart and neither is ahead of the other.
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

TEST(SeqTracker, FirstPacketSeedsAndLateRunsAdmitEveryNinth) {
    CSeqTracker t;
    EXPECT_TRUE(t.m_bFirst);
    EXPECT_EQ(t.m_wLastBlockNo, 0);
    EXPECT_EQ(t.m_nLateCount, 0);
    EXPECT_FALSE(t.IsLatePacket(0));
    EXPECT_FALSE(t.m_bFirst);
    // The first packet sets the last delivered block to the one before it, here 0 - 1 modulo
    // 65536. The first block thus counts as ahead, and so do further packets of it.
    EXPECT_EQ(t.m_wLastBlockNo, 65535);
    EXPECT_FALSE(t.IsLatePacket(0)) << "the last delivered block stays 65535";

    t.m_wLastBlockNo = 10;
    // Alternating blocks that are equal to or behind the last one, up to 32768 behind.
    const int late[] = {10, 9, 0, (10 - 32768) & 0xFFFF, 10, 3, 7, 8};
    std::string got;
    for (int run = 0; run < 2; ++run) {
        for (int b : late) {
            got += t.IsLatePacket(static_cast<std::uint16_t>(b)) ? 'L' : '.';
        }
        // Eight late packets in a row are refused; the ninth is let through and the count returns
        // to 0, so the second pass of the loop gives the same pattern.
        got += t.IsLatePacket(10) ? 'L' : '.';
        EXPECT_EQ(t.m_nLateCount, 0);
    }
    EXPECT_EQ(got, "LLLLLLLL.LLLLLLLL.");
    // A packet that is ahead ends a run.
    got.clear();
    // Block 11 clears the three late packets before it. Had the count carried on, block 6 would
    // have been the ninth late packet and been admitted, instead of block 9.
    for (int b : {1, 2, 3, 11, 1, 2, 3, 4, 5, 6, 7, 8, 9}) {
        got += t.IsLatePacket(static_cast<std::uint16_t>(b)) ? 'L' : '.';
    }
    EXPECT_EQ(got, "LLL.LLLLLLLL.");
    EXPECT_EQ(t.m_wLastBlockNo, 10) << "the tracker only filters; delivery moves it";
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
    // -1 means that no block is open; a result of 0 means that a block is open but nothing could
    // be released.
    EXPECT_EQ(w.OutputPackets(), -1);
    EXPECT_FALSE(w.NeedFlush());

    // The pairs probe both edges: k and n - k must each lie in 1..32. (64, 32) sits on both upper
    // limits, (65, 32) has 33 parity packets, (32, 32) has none, and (-1, -2) has a valid
    // difference but a negative k.
    const std::pair<std::pair<int, int>, bool> params[] = {
        {{2, 1}, true},  {{33, 1}, true},  {{33, 32}, true},  {{64, 32}, true},
        {{1, 1}, false}, {{34, 1}, false}, {{65, 32}, false}, {{32, 32}, false},
        {{0, 0}, false}, {{33, 0}, false}, {{66, 33}, false}, {{-1, -2}, false}};
    for (const auto& [nk, ok] : params) {
        CFecRecvWindow p(10);
        // Valid values are set first so the checks below can show that a refused call leaves 6 and
        // 4 untouched.
        EXPECT_TRUE(p.SetParam(6, 4));
        EXPECT_EQ(p.SetParam(nk.first, nk.second), ok) << nk.first << "," << nk.second;
        EXPECT_EQ(p.m_nN, ok ? nk.first : 6);
        EXPECT_EQ(p.m_nK, ok ? nk.second : 4);
    }
}

TEST(PacketQueue, LimitRule) {
    // Requests from 10 to 200 are used as given; values outside that range fall back to 80 instead
    // of being clamped to the nearer limit.
    const std::pair<int, int> limits[] = {{5, 80},    {9, 80},   {10, 10}, {128, 128},
                                          {200, 200}, {201, 80}, {0, 80},  {-5, 80}};
    for (const auto& [asked, used] : limits) {
        EXPECT_EQ(CPacketQueue(asked).m_nMaxCount, used) << asked;
    }
}

TEST(PacketQueue, KeepsTheNewestAndPopsIntoBigEnoughBuffers) {
    CPacketQueue q(10);
    // Twelve pushes into a queue of ten push out packets 0 and 1, so the head is packet 2 with 20
    // + 2 payload bytes. The differing lengths make the buffer size matter.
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
        // The result is the count before removal: 10 for the first pop and 1 for the last. This
        // leaves 0 free to mean that nothing was popped, as with a buffer that is too small, an
        // empty queue or a null destination.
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
    // The first arrival in each case is its oldest block, so the tracker's seed lies just before
    // it and no later arrival is late. In the wrap case 65534 seeds 65533, and block 0 is then 3
    // ahead.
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
            // The running index gives repeated blocks a different packet each time, so the second
            // arrival for block 5 is new data and not a duplicate.
            EXPECT_TRUE(win.Add(b, index++ % 8)) << c.name;
        }
        EXPECT_EQ(win.Blocks(), c.order) << c.name;
    }
}

TEST(RecvWindow, NinthLatePacketOpensABlockAtTheFront) {
    Window win(12, 8);
    ASSERT_TRUE(win.Add(10, 0));
    ASSERT_TRUE(win.Add(11, 0));
    // Block 9 is behind the tracker's seed, 9: late.
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(win.Add(9, i)) << i;
        EXPECT_EQ(win.Blocks(), (std::vector<int>{10, 11})) << i;
    }
    EXPECT_EQ(win.w.m_pSeqTracker->m_nLateCount, 8);
    EXPECT_TRUE(win.Add(9, 3));
    EXPECT_EQ(win.w.m_pSeqTracker->m_nLateCount, 0);
    EXPECT_EQ(win.Blocks(), (std::vector<int>{9, 10, 11}));
    // Only the ninth packet, index 3, was stored. The eight before it returned true but left no
    // trace in the block's mask.
    EXPECT_EQ(win.Oldest()->m_qwRecvMask, 1u << 3);
}

TEST(RecvWindow, StaleParityNeverReopensADeliveredBlock) {
    // k = 1, m = 32: each data packet travels behind up to 32 parity packets of delivered blocks.
    Window win(33, 1);
    auto add = [&](int block, int index) {
        const bool taken = win.Add(block, index);
        win.w.OutputPackets();
        return taken;
    };
    ASSERT_TRUE(add(40, 0));
    ASSERT_EQ(win.Queued().size(), 1u);
    for (int i = 0; i < 40; ++i) {
        // The blocks run from 40 down to 31, four packets each, with parity indices throughout.
        // Forty late packets would be enough for several admissions if parity were counted, and
        // with k = 1 one admitted packet would complete an old block.
        EXPECT_TRUE(add(40 - i / 4, 1 + i % 32)) << i;
    }
    EXPECT_TRUE(win.Blocks().empty());
    EXPECT_EQ(win.w.m_pSeqTracker->m_nLateCount, 0);
    EXPECT_EQ(win.Queued().size(), 1u) << "no old block was rebuilt and delivered again";

    // Late data packets still count, so a sender that restarted its numbering gets back in.
    for (int i = 0; i < 8; ++i) {
        EXPECT_TRUE(add(3, 0));
    }
    EXPECT_TRUE(win.Blocks().empty());
    // The ninth late data packet opens block 3. With k = 1 that packet completes it, and the
    // OutputPackets call inside add delivers it at once, so the queue grows from 1 to 2.
    EXPECT_TRUE(add(3, 0));
    EXPECT_EQ(win.Queued().size(), 2u);
}

TEST(RecvWindow, BlockOlderThanAStartedDeliveryIsLate) {
    // Block 6 has released its packet 0 and waits for 1; block 5 shows up only now (its data
    // was lost and its parity travels behind block 6's data when m > k).
    Window win(5, 2);
    auto add = [&](int block, int index) {
        const bool taken = win.Add(block, index);
        win.w.OutputPackets();
        return taken;
    };
    ASSERT_TRUE(add(4, 0));
    ASSERT_TRUE(add(4, 1));
    ASSERT_TRUE(add(6, 0));
    ASSERT_EQ(win.Queued(), (std::vector<std::pair<int, int>>{{4, 0}, {4, 1}, {6, 0}}));
    // Block 5 is ahead of the last delivered block, 4, yet must be treated as late. Its two parity
    // packets would complete it, and its data would then come out between packets 0 and 1 of block
    // 6.
    EXPECT_TRUE(add(5, 3));
    EXPECT_TRUE(add(5, 4));
    EXPECT_EQ(win.Blocks(), (std::vector<int>{6}));
    EXPECT_TRUE(add(6, 1));
    EXPECT_EQ(win.Queued(), (std::vector<std::pair<int, int>>{{4, 0}, {4, 1}, {6, 0}, {6, 1}}));

    // While the oldest block has released nothing, an older block still goes to the front.
    Window fresh(5, 2);
    ASSERT_TRUE(fresh.Add(4, 0));
    ASSERT_TRUE(fresh.Add(4, 1));
    fresh.w.OutputPackets();
    fresh.w.OutputPackets();
    // No OutputPackets call follows this packet, so block 6 has released nothing and block 5 can
    // still be placed before it.
    ASSERT_TRUE(fresh.Add(6, 1));
    EXPECT_TRUE(fresh.Add(5, 3));
    EXPECT_EQ(fresh.Blocks(), (std::vector<int>{5, 6}));
}

TEST(RecvWindow, ForceRule) {
    struct Arrival {
        int block, index;
    };
    struct Case {
        std::string name;
        int n, k;
        std::vector<Arrival> arrivals;
        bool force;
    };
    std::vector<Arrival> nine, eight;
    for (int b = 0; b < 9; ++b) {
        // Each block gets a single packet, fewer than k = 2, so none is complete. The two lists
        // differ only in the ninth block, which is what tips the result.
        nine.push_back({b, b == 0 ? 1 : 0});
        if (b < 8) {
            eight.push_back({b, b == 0 ? 1 : 0});
        }
    }
    // With three blocks open and n = 16, k = 4, the outcome turns on the newest block's highest
    // index, between 8 and 9; index 15 in the middle block changes nothing. A large jump in block
    // number does not force with just two blocks open, whereas a complete oldest block is enough
    // by itself.
    const std::vector<Case> cases = {
        {"n16 k4 highest index 8", 16, 4, {{5, 1}, {6, 0}, {7, 8}}, false},
        {"n16 k4 highest index 9", 16, 4, {{5, 1}, {6, 0}, {7, 9}}, true},
        {"n16 k4 only the newest block's index counts", 16, 4, {{5, 1}, {6, 15}, {7, 8}}, false},
        {"n12 k8 three blocks", 12, 8, {{5, 1}, {6, 0}, {7, 0}}, true},
        {"n12 k8 two blocks far apart", 12, 8, {{5, 1}, {900, 11}}, false},
        {"n12 k8 across the wrap", 12, 8, {{65535, 1}, {0, 0}, {1, 0}}, true},
        {"n34 k2 eight blocks", 34, 2, eight, false},
        {"n34 k2 nine blocks", 34, 2, nine, true},
        {"oldest complete", 3, 1, {{5, 0}}, true},
        {"one incomplete block", 12, 8, {{5, 11}}, false},
    };
    for (const auto& c : cases) {
        Window win(c.n, c.k);
        for (const auto& a : c.arrivals) {
            ASSERT_TRUE(win.Add(a.block, a.index)) << c.name;
        }
        EXPECT_EQ(win.w.NeedFlush(), c.force) << c.name;
    }
}

TEST(RecvWindow, GapHoldsDeliveryUntilForcedThenIsSkippedForGood) {
    Window win(6, 4);
    for (int i : {0, 1, 3}) {
        ASSERT_TRUE(win.Add(0, i));
    }
    ASSERT_TRUE(win.Add(1, 0));
    // Packets 0 and 1 go out, then delivery stops at the missing index 2, although packet 3 is
    // already there.
    EXPECT_EQ(win.w.OutputPackets(), 2);
    EXPECT_EQ(win.Oldest()->m_nNextOut, 2);
    EXPECT_EQ(win.w.OutputPackets(), 0) << "nothing behind the gap with two blocks open";
    // A third open block forces the oldest one: the gap at 2 is skipped, packet 3 goes out, and
    // block 0 is removed and becomes the last delivered number.
    ASSERT_TRUE(win.Add(2, 0));
    EXPECT_EQ(win.w.OutputPackets(), 1);
    EXPECT_EQ(win.Blocks(), (std::vector<int>{1, 2}));
    EXPECT_EQ(win.w.m_pSeqTracker->m_wLastBlockNo, 0);
    EXPECT_EQ(win.Queued(), (std::vector<std::pair<int, int>>{{0, 0}, {0, 1}, {0, 3}}));
    // The skipped packet comes too late and is dropped.
    EXPECT_TRUE(win.Add(0, 2));
    EXPECT_EQ(win.Blocks(), (std::vector<int>{1, 2}));
    EXPECT_EQ(win.w.m_pOutQueue->GetCount(), 3);
}

TEST(RecvWindow, OneStepFinishesAtMostOneBlock) {
    Window win(6, 4);
    for (int b : {3, 4}) {
        for (int i = 0; i < 4; ++i) {
            ASSERT_TRUE(win.Add(b, i));
        }
    }
    // Block 4 is complete as well, but one call stops after finishing block 3, so a caller has to
    // call again to drain the window.
    EXPECT_EQ(win.w.OutputPackets(), 4);
    EXPECT_EQ(win.Blocks(), (std::vector<int>{4}));
    EXPECT_EQ(win.w.m_pSeqTracker->m_wLastBlockNo, 3);
    EXPECT_EQ(win.w.OutputPackets(), 4);
    EXPECT_EQ(win.Blocks(), (std::vector<int>{}));
    EXPECT_EQ(win.w.m_pSeqTracker->m_wLastBlockNo, 4);
    EXPECT_EQ(win.w.OutputPackets(), -1);
    EXPECT_EQ(win.Queued().size(), 8u);
}

TEST(RecvWindow, RebuiltBlockIsDeliveredWhole) {
    Window win(6, 4);
    // Real parity is needed here because the rebuilt bytes are compared. Data packets 0 and 2 with
    // parity 4 and 5 make k = 4 packets, enough to restore 1 and 3, including their headers.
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
    for (bool force : {false, true}) {
        // The block is opened before the packet is judged, so a refusal leaves it in the list with
        // no packets.
        Window win(6, 4);
        // Index 6 passes the header rule for n = 6 but no block of 6 packets has it.
        EXPECT_FALSE(win.Add(20, 6));
        ASSERT_EQ(win.Blocks(), (std::vector<int>{20}));
        EXPECT_EQ(win.Oldest()->m_nRecvCount, 0);
        if (force) {
            ASSERT_TRUE(win.Add(21, 0));
            ASSERT_TRUE(win.Add(22, 0));
            ASSERT_TRUE(win.w.NeedFlush());
        }
        // The result is 0 in both runs, but under force the empty block is still removed and
        // counted as delivered. A return of 0 therefore does not prove that the window is
        // unchanged.
        EXPECT_EQ(win.w.OutputPackets(), 0);
        if (force) {
            EXPECT_EQ(win.Blocks(), (std::vector<int>{21, 22}));
            EXPECT_EQ(win.w.m_pSeqTracker->m_wLastBlockNo, 20);
        } else {
            EXPECT_EQ(win.Blocks(), (std::vector<int>{20}));
            EXPECT_EQ(win.Oldest()->m_nNextOut, 0);
        }
    }
}

TEST(RecvWindow, WithoutCodecEveryBlockRefuses) {
    // A bare window is used because the Window helper would set the codec. The refused packet
    // still leaves its block open, while the null packet is refused with false.
    CFecRecvWindow w(128);
    ASSERT_TRUE(w.SetParam(6, 4));
    EXPECT_FALSE(w.AddPacket(NewFilledPacket(6, 4, 1, 0, kLen)));
    EXPECT_EQ(w.GetCount(), 1);
    EXPECT_FALSE(w.AddPacket(nullptr));
}

} // namespace
