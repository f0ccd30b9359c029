#pragma once

#include <cstdint>
#include <cstring>

// The public structs begin with dwSize, which the caller sets to the size of the struct it was
// built with: a caller built against an older header passes a shorter struct, and the library
// touches nothing beyond it. Their fields from offset dwStart on are counted in steps of dwField
// bytes, and the one 4-byte field between dwSize and offset 8, where there is one, comes with
// dwStart 8: "wholly within dwSize" is then a whole number of steps. A struct whose 8-byte fields
// come after 4-byte ones is counted in 8-byte steps from 8, so that no copy ends inside a wide
// field; a size that ends between two narrow fields then leaves both out.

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
