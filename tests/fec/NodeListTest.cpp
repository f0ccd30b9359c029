/*
 * Checks the circular doubly linked list that other containers build on: one sentinel node closes
 * the ring, and the list deletes the nodes it owns. Nodes that log their own destruction make both
 * the moment and the order of deletion visible.
 */
#include "fec/NodeList.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct TracedNode : CListNode {
    TracedNode(std::string* log, char name) : log(log), name(name) {}
    ~TracedNode() override { *log += name; }
    std::string* log;
    char name;
};

struct TracedList : CNodeList {
    // The sentinel's previous node is the tail, or the sentinel itself when the list is empty, so
    // one insert covers both cases.
    void Append(CListNode* node) { InsertAfter(m_pHead->m_pPrev, node); }
};

TEST(NodeList, EmptyListPointsAtItsSentinel) {
    TracedList list;
    EXPECT_EQ(list.GetCount(), 0);
    EXPECT_EQ(list.m_pHead->m_pNext, list.m_pHead);
    EXPECT_EQ(list.m_pHead->m_pPrev, list.m_pHead);
    // Removing the sentinel would break the ring, so it must be refused.
    EXPECT_FALSE(list.Remove(list.m_pHead));
    EXPECT_EQ(list.m_pHead->m_pNext, list.m_pHead);
}

TEST(NodeList, AppendRemoveAndDestroyInOrder) {
    std::string log;
    {
        TracedList list;
        auto* a = new TracedNode(&log, 'a');
        list.Append(a);
        EXPECT_EQ(list.GetCount(), 1);
        EXPECT_EQ(a->m_pPrev, list.m_pHead);
        EXPECT_EQ(a->m_pNext, list.m_pHead);
        auto* b = new TracedNode(&log, 'b');
        auto* c = new TracedNode(&log, 'c');
        list.Append(b);
        list.Append(c);
        EXPECT_TRUE(list.Remove(b));
        EXPECT_EQ(log, "b");
        EXPECT_EQ(list.GetCount(), 2);
        EXPECT_EQ(a->m_pNext, c);
        EXPECT_EQ(c->m_pPrev, a);
        list.Append(new TracedNode(&log, 'd'));
    }
    // Remove deleted b at once; the list's destructor then frees the rest from head to tail.
    EXPECT_EQ(log, "bacd");
}

TEST(NodeList, UnownedNodeIsOnlyUnlinked) {
    std::string log;
    TracedNode keep(&log, 'k');
    // The node lives on the stack, so the list must not delete it.
    keep.m_bOwned = 0;
    {
        TracedList list;
        list.Append(&keep);
        EXPECT_TRUE(list.Remove(&keep));
        EXPECT_EQ(list.GetCount(), 0);
    }
    EXPECT_EQ(log, "");
}

} // namespace
