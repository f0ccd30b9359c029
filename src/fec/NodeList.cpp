/*
 * Keeps nodes in a ring around a heap-allocated sentinel, so linking and unlinking need no special
 * case for an empty list or its ends. Destruction empties the ring through Remove, which lets
 * m_bOwned decide whether a node dies with its link.
 */
#include "fec/NodeList.h"

#include "platform/Alloc.h"

CNodeList::CNodeList() noexcept : m_pHead(NewObject<CListNode>()) {
    if (m_pHead != nullptr) {
        m_pHead->m_pPrev = m_pHead;
        m_pHead->m_pNext = m_pHead;
    }
}

CNodeList::~CNodeList() {
    if (m_pHead == nullptr) {
        return;
    }
    // Ends even with unowned nodes, since Remove unlinks those too.
    while (m_pHead->m_pNext != m_pHead) {
        Remove(m_pHead->m_pNext);
    }
    delete m_pHead;
}

void CNodeList::InsertAfter(CListNode* pPos, CListNode* pNode) {
    pNode->m_pPrev = pPos;
    pNode->m_pNext = pPos->m_pNext;
    pPos->m_pNext = pNode;
    pNode->m_pNext->m_pPrev = pNode;
}

bool CNodeList::Remove(CListNode* pNode) {
    if (pNode == m_pHead) {
        return false;
    }
    pNode->m_pPrev->m_pNext = pNode->m_pNext;
    pNode->m_pNext->m_pPrev = pNode->m_pPrev;
    if (pNode->m_bOwned) {
        delete pNode;
    }
    return true;
}

int CNodeList::GetCount() const {
    if (m_pHead == nullptr) {
        return 0;
    }
    int nCount = 0;
    for (const CListNode* p = m_pHead->m_pNext; p != m_pHead; p = p->m_pNext) {
        ++nCount;
    }
    return nCount;
}
