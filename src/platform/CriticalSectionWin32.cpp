#include "platform/CriticalSection.h"

// A Win32 critical section is re-entrant for its owning thread, which is what every object lock
// of the library relies on (a sink may call back into the encoder that is calling it).
CCriticalSection::CCriticalSection() noexcept {
    InitializeCriticalSection(&m_cs);
}

CCriticalSection::~CCriticalSection() {
    DeleteCriticalSection(&m_cs);
}

void CCriticalSection::Enter() noexcept {
    EnterCriticalSection(&m_cs);
}

void CCriticalSection::Leave() noexcept {
    LeaveCriticalSection(&m_cs);
}
