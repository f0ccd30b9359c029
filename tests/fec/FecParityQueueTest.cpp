/*
 * Checks the sending side's parity store: a group holds the m = n - k parity buffers of one block,
 * and the queue hands them out over several calls. AddGroup returns the row buffers for the caller
 * to fill, and GetParityPackets then copies one row per waiting group into output buffers that
 * belong to the queue. Each group keeps a cursor, m_nNextOut, so its rows leave in order across
 * calls. DrainPacket uses the same cursors but returns a single packet per call. The tests also
 * pin the two different empty answers: null when hand-out is refused, and a valid array with count
 * 0 when nothing is waiting.
 */
#include "fec/FecParityQueue.h"
#include "fec/FecParityGroup.h"
#include "fec/PacketBuf.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

namespace {

TEST(FecParityGroup, HoldsZeroedParityBuffersHandedOutInRowOrder) {
    CFecParityGroup group(321, 7, 3, 16);
    EXPECT_EQ(group.m_wBlockNo, 321);
    EXPECT_EQ(group.m_nN, 7);
    EXPECT_EQ(group.m_nK, 3);
    EXPECT_EQ(group.m_nM, 4);
    EXPECT_EQ(group.m_nPackSize, 16);
    EXPECT_EQ(group.m_nNextOut, 0);
    EXPECT_EQ(group.m_bOwned, 1);
    ASSERT_NE(group.m_ppPacket, nullptr);
    for (int t = 0; t < 4; ++t) {
        const CPacketBuf* p = group.m_ppPacket[t];
        EXPECT_EQ(p->m_nLen, 16);
        // The 16 payload bytes sit behind a 4-byte header, so the allocation is 20 while m_nLen
        // counts the payload alone.
        EXPECT_EQ(p->m_nBufSize, 20);
        EXPECT_EQ(p->GetHeaderWord(), 0u);
        for (int j = 0; j < 16; ++j) {
            EXPECT_EQ(p->GetPayload()[j], 0) << j;
        }
    }
    for (int t = 0; t < 4; ++t) {
        EXPECT_EQ(group.GetNextPacket(), group.m_ppPacket[t]);
        EXPECT_EQ(group.m_nNextOut, t + 1);
    }
    // An exhausted group answers null and leaves its cursor at m, so asking again cannot run past
    // the array.
    EXPECT_EQ(group.GetNextPacket(), nullptr);
    EXPECT_EQ(group.m_nNextOut, 4);

    // With n equal to k there are no parity rows (m = 0), so no array exists and the hand-out has
    // to stop before indexing it.
    CFecParityGroup none(1, 3, 3, 16);
    EXPECT_EQ(none.m_ppPacket, nullptr);
    EXPECT_EQ(none.GetNextPacket(), nullptr);
}

TEST(FecParityQueue, MaxOutIsMOverKRoundedUp) {
    // Each triple is k, m and the expected limit. For k = 5, m = 11 the limit is 11 / 5 rounded
    // up, which is 3. A group needs m calls to empty, so this is how many groups overlap when one
    // is added every k calls.
    const int cases[][3] = {{4, 2, 1},   {4, 4, 1}, {4, 8, 2}, {1, 3, 3},  {1, 32, 32},
                            {32, 32, 1}, {3, 4, 2}, {2, 3, 2}, {5, 11, 3}, {32, 1, 1}};
    for (const auto& c : cases) {
        CFecParityQueue queue(c[0] + c[1], c[0], 8);
        EXPECT_EQ(queue.m_nMaxOut, c[2]) << c[0] << "," << c[1];
        EXPECT_EQ(queue.m_nOutCount, 0);
        EXPECT_EQ(queue.m_nM, c[1]);
        ASSERT_NE(queue.m_ppOutPacket, nullptr);
        for (int i = 0; i < queue.m_nMaxOut; ++i) {
            EXPECT_EQ(queue.m_ppOutPacket[i]->m_nBufSize, 12);
        }
    }
}

// k = 2, m = 3: two groups overlap; each call takes one packet from each, oldest first, copies
// the row and writes the group's block number and k + row into the output header.
TEST(FecParityQueue, HandsOutOnePacketPerGroupAndPurgesFinishedGroups) {
    CFecParityQueue queue(5, 2, 4);
    // Every byte encodes its group, row and position, for example 0x80 + 16 * 2 + 3 = 0xA3. The
    // two tags give separate ranges, 0x80 to 0xA3 and 0x40 to 0x63, so a row copied from the wrong
    // group shows up.
    auto fill = [](CPacketBuf** rows, std::uint8_t tag) {
        for (int t = 0; t < 3; ++t) {
            for (int j = 0; j < 4; ++j) {
                rows[t]->GetPayload()[j] = static_cast<std::uint8_t>(tag + 16 * t + j);
            }
        }
    };
    using Out = std::vector<std::pair<unsigned, int>>;
    auto take = [&queue](int expectedCount) {
        // Starting from -1 proves that the call writes the count even when it hands out nothing.
        int count = -1;
        CPacketBuf** out = queue.GetParityPackets(&count);
        EXPECT_EQ(out, queue.m_ppOutPacket);
        EXPECT_EQ(count, expectedCount);
        EXPECT_EQ(queue.m_nOutCount, expectedCount);
        Out ids;
        for (int i = 0; i < count; ++i) {
            const CPacketBuf* p = out[i];
            EXPECT_EQ(p->GetK(), 2);
            EXPECT_EQ(p->GetM(), 3);
            EXPECT_EQ(p->m_nLen, 4);
            // Parity packets are numbered after the k data packets, so pack number 2 is row 0
            // here.
            const int row = p->GetPackNo() - 2;
            const std::uint8_t tag = p->GetBlockNo() == 65535 ? 0x80 : 0x40;
            for (int j = 0; j < 4; ++j) {
                EXPECT_EQ(p->GetPayload()[j], tag + 16 * row + j);
            }
            ids.emplace_back(p->GetBlockNo(), p->GetPackNo());
        }
        return ids;
    };

    EXPECT_EQ(take(0), Out{});
    fill(queue.AddGroup(65535), 0x80);
    EXPECT_EQ(queue.GetCount(), 1);
    EXPECT_EQ(take(1), (Out{{65535, 2}}));
    EXPECT_EQ(take(1), (Out{{65535, 3}}));
    // Block number 0 follows 65535, as it does when a 16-bit counter wraps. The older group must
    // still come first, so the order has to come from list position and not from comparing
    // numbers.
    fill(queue.AddGroup(0), 0x40);
    EXPECT_EQ(take(2), (Out{{65535, 4}, {0, 2}}));
    // Block 65535 gave its last row in the call above but is still linked. The next call purges
    // it, which is why the count drops to 1 only after that.
    EXPECT_EQ(queue.GetCount(), 2);
    EXPECT_EQ(take(1), (Out{{0, 3}}));
    EXPECT_EQ(queue.GetCount(), 1);
    EXPECT_EQ(take(1), (Out{{0, 4}}));
    EXPECT_EQ(take(0), Out{});
    EXPECT_EQ(queue.GetCount(), 0);
}

TEST(FecParityQueue, GuardRefusesMoreGroupsThanOneCallMayServe) {
    CFecParityQueue queue(6, 4, 4); // m_nMaxOut 1
    queue.AddGroup(1);
    queue.AddGroup(2);
    int count = -1;
    // The limit is 2 / 4 rounded up, so 1, and two groups are waiting. The refusal must come
    // before any cursor moves, otherwise rows would be lost without having been sent.
    EXPECT_EQ(queue.GetParityPackets(&count), nullptr);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(queue.m_nOutCount, 0);
    EXPECT_EQ(queue.GetCount(), 2);
    for (CListNode* n = queue.m_pHead->m_pNext; n != queue.m_pHead; n = n->m_pNext) {
        EXPECT_EQ(static_cast<CFecParityGroup*>(n)->m_nNextOut, 0);
    }
    // Once the older group is out of the way, hand-out resumes with the newer one.
    queue.Remove(queue.m_pHead->m_pNext);
    // Remove took out the older group, so one group is left and the limit holds again. Its cursor
    // never moved, hence row 0 with pack number 4.
    ASSERT_NE(queue.GetParityPackets(&count), nullptr);
    EXPECT_EQ(count, 1);
    EXPECT_EQ(queue.m_ppOutPacket[0]->GetBlockNo(), 2);
    EXPECT_EQ(queue.m_ppOutPacket[0]->GetPackNo(), 4);
}

TEST(FecParityQueue, AddGroupAppendsAtTheEnd) {
    CFecParityQueue queue(3, 2, 4);
    CPacketBuf** a = queue.AddGroup(10);
    CPacketBuf** b = queue.AddGroup(11);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    // New groups go in just before the sentinel, so the head's next is the oldest and its previous
    // is the newest.
    const auto* first = static_cast<CFecParityGroup*>(queue.m_pHead->m_pNext);
    const auto* last = static_cast<CFecParityGroup*>(queue.m_pHead->m_pPrev);
    EXPECT_EQ(first->m_wBlockNo, 10);
    EXPECT_EQ(first->m_ppPacket, a);
    EXPECT_EQ(last->m_wBlockNo, 11);
    EXPECT_EQ(last->m_ppPacket, b);
    EXPECT_EQ(first->m_nM, 1);
}

// Drain takes everything left, oldest group first and row by row, into output buffer 0, and
// ignores the per-call limit that GetParityPackets keeps.
TEST(FecParityQueue, DrainEmptiesTheQueueOldestGroupFirst) {
    CFecParityQueue queue(6, 4, 4); // m 2, m_nMaxOut 1
    CPacketBuf** a = queue.AddGroup(7);
    CPacketBuf** b = queue.AddGroup(8);
    CPacketBuf** c = queue.AddGroup(9);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    ASSERT_NE(c, nullptr);
    for (int t = 0; t < 2; ++t) {
        std::memset(a[t]->GetPayload(), 0x10 + t, 4);
        std::memset(b[t]->GetPayload(), 0x20 + t, 4);
        std::memset(c[t]->GetPayload(), 0x30 + t, 4);
    }
    // The oldest group has one row out already.
    static_cast<CFecParityGroup*>(queue.m_pHead->m_pNext)->GetNextPacket();
    // Block 7 starts at pack number 5 because its row 0, number 4, was already taken through the
    // shared cursor.
    const std::pair<int, int> want[] = {{7, 5}, {8, 4}, {8, 5}, {9, 4}, {9, 5}};
    for (const auto& w : want) {
        CPacketBuf* p = queue.DrainPacket();
        ASSERT_NE(p, nullptr);
        // Every drained packet reuses the same output buffer, so its content has to be used before
        // the next call overwrites it.
        EXPECT_EQ(p, queue.m_ppOutPacket[0]);
        EXPECT_EQ(p->GetBlockNo(), w.first);
        EXPECT_EQ(p->GetPackNo(), w.second);
        EXPECT_EQ(p->GetK(), 4);
        EXPECT_EQ(p->GetM(), 2);
        EXPECT_EQ(p->m_nLen, 4);
        // Rebuilds the memset value from the header: block 8, pack number 5 gives 0x10 * 2 + 1 =
        // 0x21.
        const int fill = 0x10 * (w.first - 6) + (w.second - 4);
        for (int j = 0; j < 4; ++j) {
            EXPECT_EQ(p->GetPayload()[j], fill) << j;
        }
    }
    EXPECT_EQ(queue.DrainPacket(), nullptr);
    EXPECT_EQ(queue.GetCount(), 0);
    EXPECT_EQ(queue.DrainPacket(), nullptr);
    int count = -1;
    // A drained queue still returns its output array, with count 0. Null is kept for refusal.
    ASSERT_NE(queue.GetParityPackets(&count), nullptr);
    EXPECT_EQ(count, 0);

    // k = 0 leaves the queue without output buffers, so there is no buffer 0 to drain into.
    CFecParityQueue broken(2, 0, 8);
    EXPECT_EQ(broken.DrainPacket(), nullptr);
}

TEST(FecParityQueue, InvalidShapeGivesNoOutputBuffers) {
    CFecParityQueue queue(2, 0, 8);
    EXPECT_FALSE(queue.IsComplete());
    EXPECT_EQ(queue.m_nMaxOut, 0);
    int count = -1;
    EXPECT_EQ(queue.GetParityPackets(&count), nullptr);
    EXPECT_EQ(count, 0);
}

} // namespace
