#pragma once

#include <cstddef>
#include <new>
#include <utility>

// Allocation rule of the whole library.
//
// Callers may be built with another compiler and another runtime, so no C++ exception may ever
// leave the library. Every allocation therefore goes through NewObject / NewArray, which use the
// non-throwing forms of new and report failure as a null pointer. Each owner tests the pointers
// it obtains and, when one is null, takes the refusal path of the operation at hand: a
// constructor leaves its object inert (the state every later call already refuses), an operation
// on a packet refuses that packet. Nothing in the library calls a throwing allocator or a standard
// container that could throw.
template <class T, class... Args> T* NewObject(Args&&... args) noexcept {
    return new (std::nothrow) T(std::forward<Args>(args)...);
}

template <class T> T* NewArray(std::size_t nCount) noexcept {
    return new (std::nothrow) T[nCount];
}

// Zero-initialised array (pointers null, numbers 0).
template <class T> T* NewZeroArray(std::size_t nCount) noexcept {
    return new (std::nothrow) T[nCount]();
}
