/*
 * Tests the platform tick count, debug output and lock. The tick is bracketed by two steady_clock
 * readings; debug text goes through Capture into g_texts and g_context, which are then compared.
 * The lock test sets a second thread against a holder that has entered twice.
 */
#include "platform/Platform.h"
#include "platform/CriticalSection.h"

#include <wyvelle/wyvelle.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(Platform, TickCountIsTheMonotonicMillisecondClock) {
    using namespace std::chrono;
    for (int i = 0; i < 5; ++i) {
        const auto before = duration_cast<milliseconds>(steady_clock::now().time_since_epoch());
        const std::uint32_t tick = PlatformTickCount();
        const auto after = duration_cast<milliseconds>(steady_clock::now().time_since_epoch());
        // 32 bits of the same clock: the reading lies between the two others, modulo 2^32.
        const std::uint32_t lo = static_cast<std::uint32_t>(before.count());
        const std::uint32_t hi = static_cast<std::uint32_t>(after.count());
        // Unsigned subtraction holds across a wrap: with lo 0xFFFFFFFE, hi 1 and tick 0 it
        // compares 2 with 3. A tick just before lo would become a huge value and fail.
        EXPECT_LE(tick - lo, hi - lo);
    }
    std::uint32_t last = PlatformTickCount();
    for (int i = 0; i < 1000; ++i) {
        const std::uint32_t now = PlatformTickCount();
        EXPECT_LT(now - last, 0x80000000u); // never goes back
        last = now;
    }
}

std::vector<std::string> g_texts;
void* g_context = nullptr;
void Capture(const char* text, void* context) {
    g_texts.emplace_back(text);
    g_context = context;
}

TEST(Platform, DebugOutputGoesToTheHandlerOrNowhere) {
    g_texts.clear();
    PlatformDebugOutput("dropped");
    int marker = 0;
    SetFecDebugHandler(&Capture, &marker);
    PlatformDebugOutput("one\r\n");
    PlatformDebugOutput("");
    PlatformDebugOutput(nullptr);
    // Unregister while marker still exists, since the handler's context points at it.
    SetFecDebugHandler(nullptr, nullptr);
    PlatformDebugOutput("dropped too");
    // The empty string arrives as an entry of its own; null adds none.
    EXPECT_EQ(g_texts, (std::vector<std::string>{"one\r\n", ""}));
    EXPECT_EQ(g_context, &marker);
}

TEST(PlatformThread, CriticalSectionIsRecursiveAndExcludesOthers) {
    CCriticalSection cs;
    std::atomic<bool> entered{false};
    cs.Enter();
    cs.Enter(); // a second entry by the holder must not block
    std::thread other([&] {
        cs.Enter();
        entered = true;
        cs.Leave();
    });
    // Gives the other thread time to reach Enter. If it starts later the check still passes, so a
    // slow machine causes no false failure.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered.load());
    cs.Leave();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(entered.load()); // still held once
    cs.Leave();
    other.join();
    EXPECT_TRUE(entered.load());
}

} // namespace
