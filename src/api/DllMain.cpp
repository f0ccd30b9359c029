#include <windows.h>

#include <cstdlib>
#include <cstring>

namespace {
// Room for a path of the classic Windows limit, terminator included.
constexpr DWORD kPathChars = 260;
} // namespace

// The library answers only to its own file name: an application that loads a renamed copy
// ("Wyvelle2.dll", "Wyvelle.dll.bak") gets a failed load, not a second, differently named
// instance. The directory it was loaded from does not matter, nor does letter case.
// g_DebugLog is already constructed here; a refused load destroys it again on the way out.
extern "C" BOOL WINAPI DllMain(HINSTANCE hInstance, DWORD dwReason, LPVOID /*pReserved*/) {
    if (dwReason != DLL_PROCESS_ATTACH) {
        return TRUE;
    }
    char szPath[kPathChars] = {};
    DWORD dwLen = GetModuleFileNameA(hInstance, szPath, kPathChars);
    // A path cut at the buffer's end is not the module's name; its tail could still happen to
    // read "Wyvelle.dll", so it is refused rather than compared.
    if (dwLen == 0 || dwLen >= kPathChars) {
        return FALSE;
    }
    char szDrive[kPathChars];
    char szDir[kPathChars];
    char szName[kPathChars];
    char szExt[kPathChars];
    _splitpath(szPath, szDrive, szDir, szName, szExt);
    // Name and extension come from one path shorter than the buffer, so both fit together.
    std::strncat(szName, szExt, kPathChars - 1 - std::strlen(szName));
    return _stricmp(szName, "Wyvelle.dll") == 0 ? TRUE : FALSE;
}
