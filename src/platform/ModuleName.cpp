#include "platform/Platform.h"

#include <cctype>
#include <cstring>

bool IsPermittedModuleName(const char* pszPath) {
    if (pszPath == nullptr) {
        return false;
    }
    // Same split as _splitpath: everything after the last directory separator (or drive colon)
    // is file name plus extension, and only that part counts.
    const char* pszName = pszPath;
    for (const char* p = pszPath; *p != '\0'; ++p) {
        if (*p == '\\' || *p == '/' || *p == ':') {
            pszName = p + 1;
        }
    }
    static const char szExpected[] = "Wyvelle.dll";
    if (std::strlen(pszName) != sizeof(szExpected) - 1) {
        return false;
    }
    for (std::size_t i = 0; i < sizeof(szExpected) - 1; ++i) {
        if (std::tolower(static_cast<unsigned char>(pszName[i])) !=
            std::tolower(static_cast<unsigned char>(szExpected[i]))) {
            return false;
        }
    }
    return true;
}
