#pragma once

#include "platform/CriticalSection.h"

#include <cstdarg>
#include <ctime>

// The process-wide diagnostic log. Texts go to the platform's debugger channel, each message
// preceded by a timestamp line whenever the wall-clock second has changed since the last one.
class CDebugLog {
public:
    // Where the log reads the wall clock; std::time unless a test installs another.
    using TimeSource = std::time_t (*)();

    explicit CDebugLog(int nLevel) noexcept;
    virtual ~CDebugLog();
    CDebugLog(const CDebugLog&) = delete;
    CDebugLog& operator=(const CDebugLog&) = delete;

    // Writes the message when nLevel does not exceed the log's level; the test costs nothing more
    // than a comparison, so callers may log freely.
    void LogV(int nLevel, const char* pszFormat, std::va_list args);
    // Writes the message whatever its level.
    void WriteV(const char* pszFormat, std::va_list args);

    // For tests: null restores the real clock. Takes the log's lock, so it is safe at any time.
    void SetTimeSource(TimeSource pfnTime);

private:
    CCriticalSection m_cs;
    int m_nLevel;
    std::time_t m_tLastStamp;
    TimeSource m_pfnTime;
};

extern CDebugLog g_DebugLog;

// printf-style entry point of the whole library.
void WriteLog(int nLevel, const char* pszFormat, ...)
#if defined(__GNUC__)
    __attribute__((format(printf, 2, 3)))
#endif
    ;
