#include "platform/Platform.h"

#include <wyvelle/wyvelle.h>

#include <cstring>
#include <ctime>
#include <dlfcn.h>
#include <mutex>

namespace {
// The handler is set rarely (normally once at start) and read for every log text; one small
// lock keeps handler and context together.
std::mutex g_HandlerMutex;
WyvelleDebugHandler g_pfnHandler = nullptr;
void* g_pHandlerContext = nullptr;
} // namespace

extern "C" WYVELLE_API void WYVELLE_CALL SetFecDebugHandler(WyvelleDebugHandler pfnHandler,
                                                            void* pContext) {
    std::lock_guard<std::mutex> guard(g_HandlerMutex);
    g_pfnHandler = pfnHandler;
    g_pHandlerContext = pContext;
}

void PlatformDebugOutput(const char* pszText) {
    std::lock_guard<std::mutex> guard(g_HandlerMutex);
    if (g_pfnHandler != nullptr && pszText != nullptr) {
        g_pfnHandler(pszText, g_pHandlerContext);
    }
}

std::uint32_t PlatformTickCount() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    std::uint64_t qwMs = static_cast<std::uint64_t>(ts.tv_sec) * 1000u +
                         static_cast<std::uint64_t>(ts.tv_nsec) / 1000000u;
    return static_cast<std::uint32_t>(qwMs);
}

bool PlatformGetModuleFileName(char* pszPath, std::size_t nSize) {
    Dl_info info{};
    if (pszPath == nullptr || nSize == 0 ||
        dladdr(reinterpret_cast<void*>(&PlatformGetModuleFileName), &info) == 0 ||
        info.dli_fname == nullptr) {
        return false;
    }
    std::size_t nLen = std::strlen(info.dli_fname);
    if (nLen >= nSize) {
        return false;
    }
    std::memcpy(pszPath, info.dli_fname, nLen + 1);
    return true;
}
