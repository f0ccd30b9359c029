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

bool PlatformGetModuleFileName(char* pszPath, std::size_t nSize) {
    if (pszPath == nullptr || nSize == 0) {
        return false;
    }
    pszPath[0] = '\0';
    // The module that holds this very function is the library, whatever name the application
    // loaded it under and whatever the process's main module is.
    HMODULE hModule = nullptr;
    if (!GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                            reinterpret_cast<LPCSTR>(&PlatformGetModuleFileName), &hModule)) {
        return false;
    }
    DWORD dwSize = nSize > 0x7FFFFFFFu ? 0x7FFFFFFFu : static_cast<DWORD>(nSize);
    DWORD dwLen = GetModuleFileNameA(hModule, pszPath, dwSize);
    // A full buffer means the path was cut (and, on older systems, left unterminated).
    if (dwLen == 0 || dwLen >= dwSize) {
        pszPath[0] = '\0';
        return false;
    }
    return true;
}
