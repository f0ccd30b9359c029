/*
 * Pairs one Enter with one Leave, so guards nest on a re-entrant lock.
 */
#include "platform/ScopedLock.h"

CScopedLock::CScopedLock(CCriticalSection* pcs) noexcept : m_pcs(pcs) {
    if (m_pcs != nullptr) {
        m_pcs->Enter();
    }
}

CScopedLock::~CScopedLock() {
    if (m_pcs != nullptr) {
        m_pcs->Leave();
    }
}
