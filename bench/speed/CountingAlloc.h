#pragma once

// Heap accounting for the memory figures of a benchmark program: replaces the global allocation
// functions, keeping each block's size in front of it. Include in exactly one file per program.

#include <atomic>
#include <cstdlib>
#include <new>

namespace {
std::atomic<long long> g_liveBytes{0};
std::atomic<long long> g_allocCount{0};
constexpr std::size_t kHeader = 16;

// Kept out of line so that the compiler never pairs a visible new with this free.
[[gnu::noinline]] void* CountedAlloc(std::size_t size) {
    void* p = std::malloc(size + kHeader);
    if (p == nullptr) {
        return nullptr;
    }
    *static_cast<std::size_t*>(p) = size;
    g_liveBytes += static_cast<long long>(size);
    ++g_allocCount;
    return static_cast<char*>(p) + kHeader;
}

[[gnu::noinline]] void CountedFree(void* p) {
    if (p == nullptr) {
        return;
    }
    char* base = static_cast<char*>(p) - kHeader;
    g_liveBytes -= static_cast<long long>(*reinterpret_cast<std::size_t*>(base));
    std::free(base);
}
} // namespace

void* operator new(std::size_t size) {
    void* p = CountedAlloc(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}
void* operator new[](std::size_t size) {
    return operator new(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return CountedAlloc(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return CountedAlloc(size);
}
void operator delete(void* p) noexcept {
    CountedFree(p);
}
void operator delete[](void* p) noexcept {
    CountedFree(p);
}
void operator delete(void* p, std::size_t) noexcept {
    CountedFree(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    CountedFree(p);
}
