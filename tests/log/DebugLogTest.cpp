/*
 * Checks the debug log through captured handler output and a replaceable clock. WriteLog filters
 * by level, sends a timestamp line when the second differs from that of the previous written
 * message, then sends the formatted text. The fixture installs the fake clock and uses up the
 * first stamp before capturing, so a test sees a stamp only after moving the clock. The threaded
 * test swaps in an atomic clock that moves on every reading.
 */
#include "log/DebugLog.h"

#include "LogCapture.h"

#include <wyvelle/wyvelle.h>

#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <limits>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

// A plain variable without synchronization, so it suits only tests that log from one thread.
std::time_t g_fakeNow = 0;
std::time_t FakeTime() {
    return g_fakeNow;
}

// The expected timestamp line, built with strftime rather than ctime.
std::string StampFor(std::time_t t) {
    std::tm parts{};
    localtime_r(&t, &parts);
    char buf[64];
    // %e pads a one-digit day with a space, which keeps the date and time at 24 characters; the
    // carriage return and line feed make 26.
    std::strftime(buf, sizeof buf, "%a %b %e %H:%M:%S %Y", &parts);
    return std::string(buf) + "\r\n";
}

class DebugLog : public ::testing::Test {
protected:
    void SetUp() override {
        g_fakeNow = 1700000000;
        // The fake clock must be in place before the warm-up message, since that message's second
        // is the one remembered. The capture starts after it, so the warm-up text is not recorded.
        g_DebugLog.SetTimeSource(&FakeTime);
        // Consume the stamp for the starting second so each test sees only its own lines.
        SetFecDebugHandler(nullptr, nullptr);
        WriteLog(1, "warm-up");
        capture_.emplace();
    }
    void TearDown() override {
        capture_.reset();
        g_DebugLog.SetTimeSource(nullptr);
    }
    std::vector<std::string> Texts() { return capture_->Texts(); }
    void ClearTexts() { capture_->Clear(); }

private:
    std::optional<LogCapture> capture_;
};

TEST_F(DebugLog, OneStampLinePerChangeOfSecondInEitherDirection) {
    WriteLog(3, "a\n");
    WriteLog(3, "b\n");
    g_fakeNow = 1700000001;
    WriteLog(3, "c\n");
    WriteLog(2, "d\n");
    g_fakeNow = 1699990000; // the clock was set back
    WriteLog(1, "e\n");
    // This second was stamped before, yet it is stamped again: the comparison is with the last
    // second used, not with all seconds seen.
    g_fakeNow = 1700000001;
    WriteLog(1, "f\n");
    const std::vector<std::string> expected = {"a\r\n",
                                               "b\r\n",
                                               StampFor(1700000001),
                                               "c\r\n",
                                               "d\r\n",
                                               StampFor(1699990000),
                                               "e\r\n",
                                               StampFor(1700000001),
                                               "f\r\n"};
    EXPECT_EQ(Texts(), expected);
}

TEST_F(DebugLog, StampLineHasCtimeShape) {
    // Two dates with a one-digit and a two-digit day of month.
    for (std::time_t t : {std::time_t{1704412800}, std::time_t{1735603199}}) {
        ClearTexts();
        g_fakeNow = t;
        WriteLog(3, "x");
        const std::vector<std::string> texts = Texts();
        ASSERT_EQ(texts.size(), 2u);
        EXPECT_EQ(texts[0], StampFor(t));
        EXPECT_EQ(texts[0].size(), 26u);
    }
}

TEST_F(DebugLog, UnformattableSecondShowsPlaceholder) {
    // The year of this time does not fit the int field of std::tm, so no calendar date can be
    // made. The placeholder has the same 26 characters as a real stamp.
    g_fakeNow = std::numeric_limits<std::time_t>::max();
    WriteLog(3, "late");
    const std::vector<std::string> expected = {"??? ??? ?? ??:??:?? ????\r\n", "late"};
    EXPECT_EQ(Texts(), expected);
}

TEST_F(DebugLog, LevelsAboveThreeAreDroppedWithoutStamp) {
    struct Case {
        int level;
        bool written;
    };
    // There is no lower bound: zero and negative levels, down to INT_MIN, are written like level
    // 1.
    const Case cases[] = {{4, false}, {5, false}, {INT_MAX, false}, {3, true},      {2, true},
                          {1, true},  {0, true},  {-1, true},       {INT_MIN, true}};
    std::time_t second = 1710000000;
    for (const Case& c : cases) {
        ClearTexts();
        g_fakeNow = ++second; // a new second each time: a written message brings its stamp
        WriteLog(c.level, "level %d", c.level);
        const std::vector<std::string> texts = Texts();
        if (c.written) {
            const std::vector<std::string> expected = {StampFor(second),
                                                       "level " + std::to_string(c.level)};
            EXPECT_EQ(texts, expected) << c.level;
        } else {
            EXPECT_TRUE(texts.empty()) << c.level;
        }
    }
}

TEST_F(DebugLog, OnlyTheFinalLineFeedGrowsACarriageReturn) {
    struct Case {
        const char* format;
        std::string out;
    };
    const Case cases[] = {
        {"CFecDecoder::ProcessFrameData 1\n", "CFecDecoder::ProcessFrameData 1\r\n"},
        {"CFecDecoder::InitFecDec\r\n", "CFecDecoder::InitFecDec\r\r\n"},
        {"\n", "\r\n"},
        {"a\nb", "a\nb"},
        {"a\n\n", "a\n\r\n"},
        {"no ending", "no ending"},
        {"", ""},
    };
    for (const Case& c : cases) {
        ClearTexts();
        // Despite its name, the field is passed as an argument to "%s" and is not itself the
        // format. The clock stands still, so exactly one text arrives and no stamp.
        WriteLog(3, "%s", c.format);
        const std::vector<std::string> texts = Texts();
        ASSERT_EQ(texts.size(), 1u) << c.format;
        EXPECT_EQ(texts[0], c.out) << c.format;
    }
}

TEST_F(DebugLog, LongMessagesAreCutTo1022Characters) {
    struct Case {
        std::string message;
        std::string out;
    };
    std::string random(2000, ' ');
    for (std::size_t i = 0; i < random.size(); ++i) {
        // Stepping by 7 through 26 letters visits each letter before repeating, so a lost or
        // shifted character would show in the comparison.
        random[i] = static_cast<char>('a' + (i * 7) % 26);
    }
    std::string lineFeedAt1022 = random;
    lineFeedAt1022[1021] = '\n';
    std::string exactly1022 = random.substr(0, 1021) + "\n";
    // The cut comes before the line feed is expanded. A line feed at offset 1021 is the last
    // character kept and becomes two, giving 1023 in all; one at offset 1023 is cut away, so that
    // text ends with no carriage return.
    const Case cases[] = {
        {random, random.substr(0, 1022)},
        {lineFeedAt1022, random.substr(0, 1021) + "\r\n"},
        {exactly1022, random.substr(0, 1021) + "\r\n"},
        {random.substr(0, 1023) + "\n", random.substr(0, 1022)},
        {random.substr(0, 1021), random.substr(0, 1021)},
    };
    for (const Case& c : cases) {
        ClearTexts();
        WriteLog(3, "%s", c.message.c_str());
        const std::vector<std::string> texts = Texts();
        ASSERT_EQ(texts.size(), 1u);
        EXPECT_EQ(texts[0], c.out) << c.message.size();
    }
}

TEST_F(DebugLog, EmptyMessageIsStillSentAfterItsStamp) {
    // The first empty message falls in the warm-up second and arrives alone; five seconds later
    // the second one brings a stamp with it.
    WriteLog(3, "%s", "");
    g_fakeNow += 5;
    WriteLog(3, "%s", "");
    const std::vector<std::string> expected = {"", StampFor(g_fakeNow), ""};
    EXPECT_EQ(Texts(), expected);
}

TEST_F(DebugLog, FormatsArguments) {
    WriteLog(1, "Size(%d) Error wPackSize1=%d,%s %u\n", 512, -3, "x", 7u);
    const std::vector<std::string> expected = {"Size(512) Error wPackSize1=-3,x 7\r\n"};
    EXPECT_EQ(Texts(), expected);
}

// Threads read this clock concurrently, so the increment is atomic and each reading returns a
// different second.
std::atomic<std::time_t> g_tickingNow{2000000000};
std::time_t TickingTime() {
    return ++g_tickingNow;
}

TEST_F(DebugLog, StampAndMessageStayTogetherAcrossThreads) {
    // Every write sees a new second, so every message brings a stamp; with the lock held from the
    // clock reading to the last output, each stamp is followed at once by its own message.
    g_DebugLog.SetTimeSource(&TickingTime);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kPerThread; ++i) {
                WriteLog(2, "thread %d message %d\n", t, i);
            }
        });
    }
    for (std::thread& th : threads) {
        th.join();
    }
    const std::vector<std::string> texts = Texts();
    // 4 threads with 300 messages each give 1200 stamps and 1200 messages, 2400 texts in all.
    // Stamps must sit at even positions and messages at odd ones.
    ASSERT_EQ(texts.size(), static_cast<std::size_t>(2 * kThreads * kPerThread));
    std::vector<int> next(kThreads, 0);
    for (std::size_t i = 0; i < texts.size(); i += 2) {
        EXPECT_EQ(texts[i].size(), 26u) << i;
        EXPECT_EQ(texts[i].substr(24), "\r\n");
        int thread = -1;
        int message = -1;
        ASSERT_EQ(std::sscanf(texts[i + 1].c_str(), "thread %d message %d", &thread, &message), 2)
            << texts[i + 1];
        // The range is checked with ASSERT because thread is used as an index into next just
        // below.
        ASSERT_GE(thread, 0);
        ASSERT_LT(thread, kThreads);
        // Threads may interleave in any order, but each one's own messages must arrive as 0, 1, 2
        // and so on, which also rules out losses and duplicates.
        EXPECT_EQ(message, next[thread]++);
        EXPECT_EQ(texts[i + 1], "thread " + std::to_string(thread) + " message " +
                                    std::to_string(message) + "\r\n");
    }
}

} // namespace
