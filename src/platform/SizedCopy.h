#pragma once

#include <cstdint>
#include <cstring>

// The public structs begin with dwSize, which the caller sets to the size of the struct it was
// built with: a caller built against an older header passes a shorter struct, and the library
// touches nothing beyond it. Their fields from offset 4 on (or from 8, after a 4-byte field that
// stays the library's) are dwField bytes each, so "wholly within dwSize" is a whole number of
// them.

// Fills the fields of *pDest that lie wholly within dwSize (all but dwSize itself) from full, a
// struct of the same type filled whole.
template <class T>
void CopyWithin(T* pDest, const T& full, std::uint32_t dwSize, std::uint32_t dwStart,
                std::uint32_t dwField) {
    const std::uint32_t dwRoom =
        dwSize < sizeof(T) ? dwSize : static_cast<std::uint32_t>(sizeof(T));
    if (dwRoom < dwStart) {
        return;
    }
    const std::uint32_t dwEnd = dwStart + (dwRoom - dwStart) / dwField * dwField;
    std::memcpy(reinterpret_cast<std::uint8_t*>(pDest) + 4,
                reinterpret_cast<const std::uint8_t*>(&full) + 4, dwEnd - 4);
}

// The other way: *pFull, filled with defaults, takes the caller's fields that lie wholly within
// the caller's dwSize.
template <class T>
void ReadWithin(T* pFull, const T& given, std::uint32_t dwStart, std::uint32_t dwField) {
    CopyWithin(pFull, given, given.dwSize, dwStart, dwField);
}
