#pragma once

#if defined(_WIN32)
#include <windows.h>
#else
#include <pthread.h>
#endif

// A re-entrant lock: the thread that holds it may enter it again, and leaves it as often.
class CCriticalSection {
public:
    CCriticalSection() noexcept;
    ~CCriticalSection();
    CCriticalSection(const CCriticalSection&) = delete;
    CCriticalSection& operator=(const CCriticalSection&) = delete;

    void Enter() noexcept;
    void Leave() noexcept;

private:
#if defined(_WIN32)
    CRITICAL_SECTION m_cs;
#else
    pthread_mutex_t m_mutex;
#endif
};
