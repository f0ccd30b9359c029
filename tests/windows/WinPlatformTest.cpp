/*
 * Checks the platform layer's tick count, debug output and lock against Win32 itself. Ticks are
 * bracketed by two direct timer reads, debug text is caught as the exception Windows raises for
 * it, and the lock is watched from a second thread that can finish only once the first has let go.
 */
#include "platform/CriticalSection.h"
#include "platform/Platform.h"

#include <windows.h>

#include <mmsystem.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

// The Win32 platform layer on its own, linked into this program.
namespace {

TEST(Win32Platform, TickCountIsTheMultimediaTimer) {
    for (int i = 0; i < 5; ++i) {
        const DWORD before = timeGetTime();
        const std::uint32_t tick = PlatformTickCount();
        const DWORD after = timeGetTime();
        // Unsigned differences hold across the timer's wrap, and a tick earlier than the first
        // read becomes a huge number and fails.
        EXPECT_LE(tick - before, after - before);
        Sleep(3);
    }
}

std::vector<std::string> g_texts;

// The second exception parameter points to the text, which is copied at once. The search goes on
// so that the code that raised the exception still gets to handle it.
LONG CALLBACK capture(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD* rec = info->ExceptionRecord;
    if (rec->ExceptionCode == DBG_PRINTEXCEPTION_C && rec->NumberParameters >= 2) {
        g_texts.emplace_back(reinterpret_cast<const char*>(rec->ExceptionInformation[1]));
    }
    return EXCEPTION_CONTINUE_SEARCH;
}

TEST(Win32Platform, DebugOutputGoesToTheDebuggerChannel) {
    g_texts.clear();
    PVOID handler = AddVectoredExceptionHandler(1, capture);
    ASSERT_NE(handler, nullptr);
    PlatformDebugOutput("one\r\r\n");
    PlatformDebugOutput("");
    PlatformDebugOutput(nullptr);
    PlatformDebugOutput("two");
    RemoveVectoredExceptionHandler(handler);
    // Four calls leave three texts: the null one must raise nothing, the empty one still counts.
    EXPECT_EQ(g_texts, (std::vector<std::string>{"one\r\r\n", "", "two"}));
}

struct LockRun {
    CCriticalSection* cs;
    volatile LONG entered;
};

DWORD WINAPI enter_and_leave(LPVOID arg) {
    auto* run = static_cast<LockRun*>(arg);
    run->cs->Enter();
    InterlockedExchange(&run->entered, 1);
    run->cs->Leave();
    return 0;
}

TEST(Win32Platform, CriticalSectionIsRecursiveAndExcludesOtherThreads) {
    CCriticalSection cs;
    LockRun run{&cs, 0};
    cs.Enter();
    cs.Enter(); // the holder enters again without blocking
    HANDLE other = CreateThread(nullptr, 0, enter_and_leave, &run, 0, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(WaitForSingleObject(other, 50), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(run.entered, 0);
    // Two Enters need two Leaves, so this one must not let the other thread in.
    cs.Leave();
    EXPECT_EQ(WaitForSingleObject(other, 50), static_cast<DWORD>(WAIT_TIMEOUT))
        << "still held once";
    EXPECT_EQ(run.entered, 0);
    cs.Leave();
    EXPECT_EQ(WaitForSingleObject(other, 10000), static_cast<DWORD>(WAIT_OBJECT_0));
    EXPECT_EQ(run.entered, 1);
    CloseHandle(other);
}

} // namespace
