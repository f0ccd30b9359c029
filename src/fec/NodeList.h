#pragma once

#include "fec/ListNode.h"

// Circular doubly linked list through a sentinel, m_pHead: its next is the first node and its
// previous the last. Derived classes walk the links directly. A list whose sentinel could not be
// obtained has m_pHead null and holds nothing; derived classes treat it as unusable.
class CNodeList {
public:
    CNodeList() noexcept;
    virtual ~CNodeList();
    CNodeList(const CNodeList&) = delete;
    CNodeList& operator=(const CNodeList&) = delete;

    // Links pNode directly after pPos (the sentinel or a node of this list). No checks.
    void InsertAfter(CListNode* pPos, CListNode* pNode);
    // Unlinks pNode (a node of this list) and destroys it when owned; false for the sentinel.
    bool Remove(CListNode* pNode);
    int GetCount() const;

    CListNode* m_pHead;
};
