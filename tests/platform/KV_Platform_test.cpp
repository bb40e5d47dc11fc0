/*
 * Checks the platform layer: time stamps, a stopwatch that adds up its running spells, replaceable
 * hooks for showing messages and processing pending ones, the task pool's waiting, passing back of
 * exceptions and release of task state, a limit on worker threads, and number parsing that ignores
 * the C locale. Each test stands alone. The hook test puts the default hooks back itself, so no
 * lambda that holds its locals outlives it.
 */
#include "platform/KV_Platform.h"
#include "platform/KV_TaskPool.h"

#include <atomic>
#include <chrono>
#include <clocale>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <thread>

using namespace std::chrono_literals;

// Whole days are dropped from the hours: 25 h + 1 ms shows as 01h, while 13 h 0 min 59.999 s keeps
// 13h. Every text ends in one space after the bracket.
TEST(TimeStamp, FormatsHoursMinutesSecondsAndMilliseconds)
{
    const struct
    {
        std::chrono::milliseconds Elapsed;
        const char* Expected;
    } cases[] = {
        {0ms, "[00h:00m:00s:000ms] "},
        {7ms, "[00h:00m:00s:007ms] "},
        {61'042ms, "[00h:01m:01s:042ms] "},
        {3'600'000ms * 13 + 59'999ms, "[13h:00m:59s:999ms] "},
        // whole days are not shown
        {3'600'000ms * 25 + 1ms, "[01h:00m:00s:001ms] "},
    };
    for (const auto& c : cases) {
        // Streaming the count into the failure names the case that failed, since the cases have no
        // names.
        EXPECT_EQ(FormatTimeStamp(c.Elapsed), c.Expected) << c.Elapsed.count();
    }
}

// Sleeps only give lower bounds, so running times are checked with GE. Only the stopped watch is
// compared for equality.
TEST(Stopwatch, StartsStoppedAtZeroAndContinuesAfterARestart)
{
    TStopwatch watch;
    EXPECT_FALSE(watch.IsRunning());
    EXPECT_EQ(watch.Elapsed(), 0ms);
    watch.Start();
    std::this_thread::sleep_for(5ms);
    watch.Stop();
    const auto first = watch.Elapsed();
    EXPECT_GE(first, 5ms);
    std::this_thread::sleep_for(5ms);
    EXPECT_EQ(watch.Elapsed(), first) << "a stopped watch does not count";
    // A second Start continues from the stored time and does not reset it, so the total reaches at
    // least first + 5 ms.
    watch.Start();
    std::this_thread::sleep_for(5ms);
    EXPECT_GE(watch.Elapsed(), first + 5ms);
}

TEST(PlatformHooks, MessagesGoToTheInstalledHookAndPendingMessagesAreProcessed)
{
    std::string shown;
    int processed = 0;
    SetShowMessageHook([&](const std::string& aText) { shown = aText; });
    SetProcessMessagesHook([&] { ++processed; });
    ShowMessage("Could not read or find file: \r\nx.fa");
    ProcessMessages();
    // Once reset, the second ProcessMessages no longer reaches the lambda, so processed stays at
    // 1.
    ResetPlatformHooks();
    ProcessMessages();
    EXPECT_EQ(shown, "Could not read or find file: \r\nx.fa");
    EXPECT_EQ(processed, 1);
}

// The first task spins until release is set, so a 20 ms wait must time out while it and the 20
// quick tasks are queued or running.
TEST(TaskPool, WaitForTimesOutWhileTasksRunAndReportsTheirEnd)
{
    TTaskPool pool;
    std::atomic<bool> release{false};
    std::atomic<int> done{0};
    pool.Run([&] {
        while (!release) {
            std::this_thread::sleep_for(1ms);
        }
        ++done;
    });
    for (int i = 0; i < 20; ++i) {
        pool.Run([&] { ++done; });
    }
    EXPECT_FALSE(pool.WaitFor(20ms));
    release = true;
    // Waits in 500 ms slices until WaitFor returns true. After that all 21 tasks have counted and
    // nothing is pending.
    while (!pool.WaitFor(500ms)) {
    }
    EXPECT_EQ(done, 21);
    EXPECT_EQ(pool.Pending(), 0u);
    EXPECT_TRUE(pool.WaitFor(0ms)) << "an empty pool is done at once";
}

// The exception thrown on a worker is rethrown by Wait in the calling thread, with its type kept.
TEST(TaskPool, AnExceptionInATaskReachesTheWaitingThread)
{
    TTaskPool pool;
    pool.Run([] { throw std::runtime_error("task failed"); });
    EXPECT_THROW(pool.Wait(), std::runtime_error);
}

// What a task holds is gone when a wait says it has finished: the caller may then end, or the
// process exit, and nothing of the task may be left on a worker (the leak checker would see it).
TEST(TaskPool, WhatATaskHoldsIsReleasedBeforeTheWaitEnds)
{
    // The destructor sleeps 50 ms before it sets the flag. If the pool dropped its copy of the
    // task only after Wait returned, released would still be false at the check.
    struct TSlowToRelease
    {
        explicit TSlowToRelease(std::atomic<bool>* aReleased)
            : Released(aReleased)
        {
        }
        TSlowToRelease(const TSlowToRelease&) = delete;
        TSlowToRelease& operator=(const TSlowToRelease&) = delete;
        std::atomic<bool>* Released;
        ~TSlowToRelease()
        {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
            *Released = true;
        }
    };
    std::atomic<bool> released{false};
    {
        TTaskPool pool;
        auto held = std::make_shared<TSlowToRelease>(&released);
        pool.Run([held] { (void)held; });
        // Dropping the test's reference leaves the lambda's capture as the only owner, so the
        // object dies wherever the pool drops the finished task.
        held.reset();
        pool.Wait();
        EXPECT_TRUE(released);
    }
}

// Blanks around the digits and one leading sign are accepted. Values beyond the 32-bit range
// (2147483648) fail in StrToInt, and the 64-bit minimum parses in StrToInt64. Each failure quotes
// the input in the fixed message.
TEST(Conversions, WholeNumbers)
{
    EXPECT_EQ(StrToInt("70"), 70);
    EXPECT_EQ(StrToInt(" -1 "), -1);
    EXPECT_EQ(StrToInt("+2147483647"), 2147483647);
    EXPECT_EQ(StrToInt64("-9223372036854775808"), INT64_MIN);
    for (const char* bad : {"", " ", "7a", "1.5", "2147483648", "--1", "9223372036854775808"}) {
        try {
            StrToInt(bad);
            FAIL() << bad;
        } catch (const TFormatError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "'" + std::string(bad) + "' ist kein gültiger Integerwert");
        }
    }
}

// The separator defaults to '.'. A comma is accepted only when ',' is passed, and then a point is
// refused.
TEST(Conversions, FloatsUseTheGivenDecimalSeparator)
{
    EXPECT_DOUBLE_EQ(StrToFloat("90"), 90.0);
    EXPECT_DOUBLE_EQ(StrToFloat("92.5"), 92.5);
    EXPECT_DOUBLE_EQ(StrToFloat("92,5", ','), 92.5);
    EXPECT_DOUBLE_EQ(StrToFloat(" -1e2 "), -100.0);
    for (const char* bad : {"", "92,5", "9O", ".", "1e"}) {
        try {
            StrToFloat(bad);
            FAIL() << bad;
        } catch (const TFormatError& e) {
            EXPECT_EQ(std::string(e.what()),
                      "'" + std::string(bad) + "' ist kein gültiger Gleitkommawert");
        }
    }
    EXPECT_THROW(StrToFloat("92.5", ','), TFormatError);
    EXPECT_THROW(StrToFloat("+-1"), TFormatError);
    EXPECT_THROW(StrToInt("+-1"), TFormatError);
}

TEST(Conversions, NumbersDoNotDependOnTheCLocale)
{
    // The current locale name is copied into a string first, since the pointer setlocale returns
    // may be overwritten by the next call.
    const std::string numbers = std::setlocale(LC_NUMERIC, nullptr);
    bool german = false;
    // Several spellings of the same locale are tried. If the C library has none of them, the test
    // is skipped.
    for (const char* name : {"de_DE.UTF-8", "de_DE.utf8", "de_DE"}) {
        if (std::setlocale(LC_NUMERIC, name) != nullptr) {
            german = true;
            break;
        }
    }
    if (!german) {
        GTEST_SKIP() << "no German locale in the C library here (the desktop test compiles one)";
    }
    // All three parses run while the German numeric locale is set. The locale is put back before
    // any check.
    const double point = StrToFloat("92.5");
    const double comma = StrToFloat("92,5", ',');
    const int64_t integer = StrToInt64("1234");
    std::setlocale(LC_NUMERIC, numbers.c_str());
    EXPECT_DOUBLE_EQ(point, 92.5);
    EXPECT_DOUBLE_EQ(comma, 92.5);
    EXPECT_EQ(integer, 1234);
}

TEST(TaskPool, RunsTasksWithOneThreadWhileTheCallerOnlyWaits)
{
    // The limit is held by a local object for the rest of the test, and WorkerThreads reports it
    // at once.
    const TThreadLimit oneThread(1);
    EXPECT_EQ(WorkerThreads(), 1u);
    TTaskPool pool;
    std::atomic<int> done{0};
    for (int i = 0; i < 50; ++i) {
        pool.Run([&] { ++done; });
    }
    // WaitForPending(0, 10s) returns true once no task is pending within ten seconds. False means
    // the single worker never ran them.
    EXPECT_TRUE(pool.WaitForPending(0, 10s)) << "no worker ran the tasks";
    EXPECT_EQ(done, 50);
}
