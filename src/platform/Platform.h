#pragma once

#include <cstddef>
#include <cstdint>

// The platform services the library needs, behind one small layer with a Win32 and a POSIX
// implementation. Locks live in CCriticalSection.

// Sends one piece of text to the debugger channel.
void PlatformDebugOutput(const char* pszText);

// The millisecond clock of the piece timestamps: 32 bits that wrap, counting from an arbitrary
// point, never going backwards between wraps.
std::uint32_t PlatformTickCount();

// Fills nLen bytes at p from the system's random source; false when it could not (the bytes are
// then unspecified, and the caller mixes in what it has).
bool PlatformRandom(void* p, std::size_t nLen);
