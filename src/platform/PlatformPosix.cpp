#include "platform/Platform.h"

#include <wyvelle/wyvelle.h>

#include <cerrno>
#include <ctime>
#include <pthread.h>
#include <sys/random.h>

namespace {
// The handler is set rarely (normally once at start) and read for every log text; one small
// lock keeps handler and context together, and is held while the handler runs so that once
// SetFecDebugHandler returns the old handler is no longer running and its context may go.
// Statically initialised, so it works however early a text is written, and it cannot throw.
pthread_mutex_t g_HandlerMutex = PTHREAD_MUTEX_INITIALIZER;

WyvelleDebugHandler g_pfnHandler = nullptr;
void* g_pHandlerContext = nullptr;
} // namespace

extern "C" WYVELLE_API void WYVELLE_CALL SetFecDebugHandler(WyvelleDebugHandler pfnHandler,
                                                            void* pContext) {
    pthread_mutex_lock(&g_HandlerMutex);
    g_pfnHandler = pfnHandler;
    g_pHandlerContext = pContext;
    pthread_mutex_unlock(&g_HandlerMutex);
}

void PlatformDebugOutput(const char* pszText) {
    pthread_mutex_lock(&g_HandlerMutex);
    if (g_pfnHandler != nullptr && pszText != nullptr) {
        g_pfnHandler(pszText, g_pHandlerContext);
    }
    pthread_mutex_unlock(&g_HandlerMutex);
}

std::uint32_t PlatformTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::uint64_t qwMs = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(qwMs);
}

bool PlatformRandom(void* p, std::size_t nLen) {
    std::uint8_t* pOut = static_cast<std::uint8_t*>(p);
    while (nLen > 0) {
        const ssize_t nGot = getrandom(pOut, nLen, 0);
        if (nGot < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        pOut += nGot;
        nLen -= static_cast<std::size_t>(nGot);
    }
    return true;
}
