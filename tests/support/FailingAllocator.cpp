#include "FailingAllocator.h"

#include <cstdlib>
#include <malloc.h>
#include <new>

namespace {

long g_live = 0;
long g_liveBytes = 0;
long g_allocations = 0;
long g_noThrowIndex = 0;
long g_failAt = -1;
bool g_armed = false;
bool g_injected = false;

void* Obtain(std::size_t size) {
    if (g_armed) {
        ++g_allocations;
    }
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) {
        ++g_live;
        g_liveBytes += static_cast<long>(malloc_usable_size(p));
    }
    return p;
}

void* ObtainNoThrow(std::size_t size) {
    // With g_failAt = 2, requests 0 and 1 pass, the third is refused and later ones pass again. A
    // refused request is not added to g_allocations.
    if (g_armed && g_noThrowIndex++ == g_failAt) {
        g_injected = true;
        return nullptr;
    }
    return Obtain(size);
}

void* ObtainThrowing(std::size_t size) {
    void* p = Obtain(size);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

void Release(void* p) {
    if (p != nullptr) {
        --g_live;
        g_liveBytes -= static_cast<long>(malloc_usable_size(p));
        std::free(p);
    }
}

} // namespace

namespace failing_alloc {

long Live() {
    return g_live;
}
long LiveBytes() {
    return g_liveBytes;
}
long Allocations() {
    return g_allocations;
}
bool Injected() {
    return g_injected;
}

Armed::Armed(long failAt) {
    g_allocations = 0;
    g_noThrowIndex = 0;
    g_failAt = failAt;
    g_injected = false;
    g_armed = true;
}

Armed::~Armed() {
    g_armed = false;
}

} // namespace failing_alloc

void* operator new(std::size_t size) {
    return ObtainThrowing(size);
}
void* operator new[](std::size_t size) {
    return ObtainThrowing(size);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return ObtainNoThrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return ObtainNoThrow(size);
}
void operator delete(void* p) noexcept {
    Release(p);
}
void operator delete[](void* p) noexcept {
    Release(p);
}
void operator delete(void* p, std::size_t) noexcept {
    Release(p);
}
void operator delete[](void* p, std::size_t) noexcept {
    Release(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    Release(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    Release(p);
}
