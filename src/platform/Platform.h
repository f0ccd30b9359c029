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

// Writes the full path of the library's own module file, terminated, into pszPath (nSize bytes).
// Returns false when the path cannot be found.
bool PlatformGetModuleFileName(char* pszPath, std::size_t nSize);

// The load rule: true when the file part of pszPath (name and extension, drive and directories
// stripped, either separator accepted) is "Wyvelle.dll" in any letter case.
bool IsPermittedModuleName(const char* pszPath);
