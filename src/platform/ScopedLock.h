#pragma once

#include "platform/CriticalSection.h"

// Holds a lock for the lifetime of the guard, so that every way out of a method releases it.
// A null lock makes the guard do nothing.
class CScopedLock {
public:
    explicit CScopedLock(CCriticalSection* pcs) noexcept;
    virtual ~CScopedLock();
    CScopedLock(const CScopedLock&) = delete;
    CScopedLock& operator=(const CScopedLock&) = delete;

private:
    CCriticalSection* m_pcs;
};
