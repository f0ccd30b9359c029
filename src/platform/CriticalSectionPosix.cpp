/*
 * Wraps a recursive pthread mutex that lives as long as the object; each Enter needs its own
 * Leave.
 */
#include "platform/CriticalSection.h"

CCriticalSection::CCriticalSection() noexcept {
    pthread_mutexattr_t attr;
    pthread_mutexattr_init(&attr);
    // With a default mutex, a thread entering twice could block itself.
    pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
    pthread_mutex_init(&m_mutex, &attr);
    pthread_mutexattr_destroy(&attr);
}

CCriticalSection::~CCriticalSection() {
    pthread_mutex_destroy(&m_mutex);
}

void CCriticalSection::Enter() noexcept {
    pthread_mutex_lock(&m_mutex);
}

void CCriticalSection::Leave() noexcept {
    pthread_mutex_unlock(&m_mutex);
}
