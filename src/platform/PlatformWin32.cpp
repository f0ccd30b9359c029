#include "platform/Platform.h"

#include <windows.h>

#include <mmsystem.h>

void PlatformDebugOutput(const char* pszText) {
    if (pszText != nullptr) {
        OutputDebugStringA(pszText);
    }
}

// The multimedia timer: the millisecond count since system start, wrapping after 49.7 days.
std::uint32_t PlatformTickCount() {
    return static_cast<std::uint32_t>(timeGetTime());
}
