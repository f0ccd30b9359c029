/*
 * Asks the limiter once, drops a refused message before any formatting, and writes the held-back
 * line directly, without asking again.
 */
#include "receiver/DecoderLog.h"

#include "log/DebugLog.h"
#include "log/LogLimiter.h"

void WriteDecoderLogV(CLogLimiter* pLimiter, int nLevel, const char* pFormat, std::va_list args) {
    int nHeldBack = 0;
    if (pLimiter != nullptr && !pLimiter->Admit(&nHeldBack)) {
        return;
    }
    if (nHeldBack > 0) {
        WriteLog(2, "CFecDecoder: %d messages held back\r\n", nHeldBack);
    }
    g_DebugLog.LogV(nLevel, pFormat, args);
}
