#include "log/DebugLog.h"

#include "platform/Platform.h"

#include <cstdio>
#include <cstring>

namespace {

constexpr int kLogLevel = 3;
constexpr int kMessageChars = 1022; // what formatting may fill; one more for "\r\n" growth
constexpr int kStampChars = 24;     // ctime's text without its own line feed

std::time_t RealTime() {
    return std::time(nullptr);
}

// Fills pszLine (at least 27 bytes) with the first 24 characters of the ctime text for t and
// "\r\n". A second the C library cannot turn into text (ctime gives null) shows as question marks
// in the same shape, so a reader still sees where a new second began.
void FormatStamp(std::time_t t, char* pszLine) {
    const char* pszText = nullptr;
#if defined(_WIN32)
    pszText = std::ctime(&t); // thread-local buffer in the Windows C runtime
#else
    char szBuf[64];
    pszText = ctime_r(&t, szBuf); // ctime's static buffer would race with the application
#endif
    if (pszText == nullptr || std::strlen(pszText) < static_cast<std::size_t>(kStampChars)) {
        pszText = "??? ??? ?? ??:??:?? ????";
    }
    std::memcpy(pszLine, pszText, kStampChars);
    pszLine[kStampChars] = '\r';
    pszLine[kStampChars + 1] = '\n';
    pszLine[kStampChars + 2] = '\0';
}

} // namespace

// Constructed ahead of every other object of the library: nothing that runs at load may find the
// log unbuilt, whatever order the linker gives the translation units.
#if defined(__GNUC__)
__attribute__((init_priority(101)))
#endif
CDebugLog g_DebugLog(kLogLevel);

CDebugLog::CDebugLog(int nLevel) noexcept
    : m_nLevel(nLevel), m_tLastStamp(0), m_pfnTime(&RealTime) {}

CDebugLog::~CDebugLog() {}

void CDebugLog::LogV(int nLevel, const char* pszFormat, std::va_list args) {
    if (nLevel > m_nLevel) {
        return;
    }
    WriteV(pszFormat, args);
}

void CDebugLog::WriteV(const char* pszFormat, std::va_list args) {
    char szStamp[kStampChars + 3];
    char szMessage[kMessageChars + 2];

    m_cs.Enter();
    const std::time_t tNow = m_pfnTime();
    if (tNow != m_tLastStamp) {
        m_tLastStamp = tNow;
        FormatStamp(tNow, szStamp);
        PlatformDebugOutput(szStamp);
    }

    szMessage[0] = '\0';
    if (pszFormat != nullptr && std::vsnprintf(szMessage, kMessageChars + 1, pszFormat, args) < 0) {
        szMessage[0] = '\0';
    }
    szMessage[kMessageChars] = '\0';

    const std::size_t nLen = std::strlen(szMessage);
    if (nLen >= 1 && szMessage[nLen - 1] == '\n') {
        szMessage[nLen - 1] = '\r';
        szMessage[nLen] = '\n';
        szMessage[nLen + 1] = '\0';
    }
    PlatformDebugOutput(szMessage);
    m_cs.Leave();
}

void CDebugLog::SetTimeSource(TimeSource pfnTime) {
    m_cs.Enter();
    m_pfnTime = pfnTime != nullptr ? pfnTime : &RealTime;
    m_cs.Leave();
}

void WriteLog(int nLevel, const char* pszFormat, ...) {
    std::va_list args;
    va_start(args, pszFormat);
    g_DebugLog.LogV(nLevel, pszFormat, args);
    va_end(args);
}
