#include "platform/Platform.h"

#include <windows.h>

#include <mmsystem.h>
#include <ntsecapi.h>

void PlatformDebugOutput(const char* pszText) {
    if (pszText != nullptr) {
        OutputDebugStringA(pszText);
    }
}

// The multimedia timer: the millisecond count since system start, wrapping after 49.7 days.
std::uint32_t PlatformTickCount() {
    return static_cast<std::uint32_t>(timeGetTime());
}

// RtlGenRandom (advapi32's SystemFunction036): the system's random source on every Windows
// version the library runs on.
bool PlatformRandom(void* p, std::size_t nLen) {
    std::uint8_t* pOut = static_cast<std::uint8_t*>(p);
    while (nLen > 0) {
        const ULONG dwChunk = nLen > 0x10000 ? 0x10000 : static_cast<ULONG>(nLen);
        if (!RtlGenRandom(pOut, dwChunk)) {
            return false;
        }
        pOut += dwChunk;
        nLen -= dwChunk;
    }
    return true;
}
