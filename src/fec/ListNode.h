#pragma once

#include <cstdint>

// Node of the intrusive circular list. Removing an owned node from its list destroys it.
class CListNode {
public:
    CListNode() noexcept : m_pPrev(nullptr), m_pNext(nullptr), m_bOwned(1) {}
    virtual ~CListNode() = default;
    CListNode(const CListNode&) = delete;
    CListNode& operator=(const CListNode&) = delete;

    CListNode* m_pPrev;
    CListNode* m_pNext;
    std::uint8_t m_bOwned;
};
