// The timer service in process: arming values, callback delivery, merged expirations,
// publication across threads, the poll-set limit, and stopping from either thread.
#include "TovikTime.h"
#include "TovikTestSupport.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

namespace
{

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using tovik_test::waitFor;

// Counts the threads of the whole process, so the tests compare it with an earlier baseline rather
// than with a fixed number. A field that cannot be read gives -1.
long threadCount()
{
    return tovik_test::procStatusField(getpid(), "Threads").value_or(-1);
}

// The count before a service starts. A first thread is made and joined beforehand, as that
// is when ThreadSanitizer adds a thread of its own.
long baselineThreads()
{
    std::thread([] {}).join();
    // join returns before the kernel drops the thread from the count, and under load that can
    // take a while: the baseline is the lowest count seen over a short settling time.
    long lowest = threadCount();
    // Twenty rounds of 10 ms settle for at least 200 ms. Keeping the minimum works because a
    // thread that is slow to leave can only raise a reading.
    for (int i = 0; i < 20; ++i)
    {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        lowest = std::min(lowest, threadCount());
    }
    return lowest;
}

// What a callback saw, shared with the test thread.
struct CallLog
{
    // Guards times and timers; count is atomic and stays outside it.
    std::mutex mutex;
    std::vector<Clock::time_point> times;
    std::vector<TovikTimerCtrl_t*> timers;
    // Read by the callback without the lock, so it has to be set before the timer is started. Zero
    // means no sleep.
    Clock::duration sleepFirst{}; // the first call lasts this long
    std::atomic<int> count{0};

    // Runs on the service's thread. The time is noted before any sleep, so times holds the start
    // of each call, while count rises at its end.
    void record(TovikTimerCtrl_t* pTimer)
    {
        bool first = false;
        {
            std::lock_guard lock(mutex);
            times.push_back(Clock::now());
            timers.push_back(pTimer);
            first = times.size() == 1;
        }
        // The sleep comes after the lock is released, so that snapshot can still copy the times
        // while a long call is in progress.
        if (first && sleepFirst != Clock::duration{})
        {
            std::this_thread::sleep_for(sleepFirst);
        }
        // Raised last: a test that sees count reach 1 knows that the first entry is in both
        // vectors and that the first call's sleep is over.
        count.fetch_add(1);
    }
    // Returns a copy, so a test can examine it while a periodic timer goes on appending.
    std::vector<Clock::time_point> snapshot()
    {
        std::lock_guard lock(mutex);
        return times;
    }
};

// The service hands a callback its timer record, not the user argument; the log is reached through
// pArgs. A timer that can fire with this callback therefore needs a log that is not null.
void recordCall(void* pTimer)
{
    auto* timer = static_cast<TovikTimerCtrl_t*>(pTimer);
    static_cast<CallLog*>(timer->pArgs)->record(timer);
}

double msSince(Clock::time_point from, Clock::time_point to)
{
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// Holds one service and two logs. Each test constructs the service itself, which lets some of them
// take thread or descriptor counts at the right moment, and TearDown stops it even when an
// assertion ended the test early.
class TimerTest : public ::testing::Test
{
  protected:
    void TearDown() override
    {
        EXPECT_EQ(TovikTimersDestroy(&ctrl_), 0);
    }

    // Starts a timer that reports to log. EXPECT is used because ASSERT cannot leave a function
    // that returns a value; a caller that needs the record checks it for null.
    TovikTimerCtrl_t* start(CallLog* log, TovikTimerType_t type, int_t periodMs,
                            pVoidFuncUnspec_t fn = recordCall)
    {
        TovikTimerCtrl_t* timer = nullptr;
        EXPECT_EQ(TovikTimerStart(&ctrl_, &timer, fn, log, type, periodMs), 0);
        return timer;
    }

    // Owned by the fixture so that they outlive the service, which TearDown stops.
    CallLog log_;
    CallLog log2_;
    TovikTimersCtrl_t ctrl_{};
};

// ---- arming ----------------------------------------------------------------------------

struct ArmCase
{
    TovikTimerType_t type;
    int_t periodMs;
    long valueSec, valueNsec;       // first expiry as armed
    long intervalSec, intervalNsec; // then every
};

// Runs the fixture once for each row of ArmCase, comparing what the kernel holds for the
// descriptor with the seconds and nanoseconds in the row.
class TimerArmTest : public TimerTest, public ::testing::WithParamInterface<ArmCase>
{
};

TEST_P(TimerArmTest, ArmsTheDescriptorFromThePeriod)
{
    const ArmCase& c = GetParam();
    ASSERT_EQ(TovikTimersConstruct(&ctrl_), 0);
    CallLog& log = log_;
    TovikTimerCtrl_t* timer = start(&log, c.type, c.periodMs);
    ASSERT_NE(timer, nullptr);
    // The record keeps the period as unsigned, so the row with -1500 is compared after the same
    // conversion.
    EXPECT_EQ(timer->periodMs, static_cast<uint_t>(c.periodMs));
    EXPECT_EQ(timer->type, c.type);
    EXPECT_EQ(timer->pArgs, &log);
    EXPECT_EQ(ctrl_.pTimers.load(), timer);

    itimerspec now{};
    // timerfd_gettime reports the time left until the next expiry, not the value first armed, so
    // it_value has already shrunk a little, while it_interval comes back as it was set.
    ASSERT_EQ(timerfd_gettime(timer->fileDesc, &now), 0);
    EXPECT_EQ(now.it_interval.tv_sec, c.intervalSec);
    EXPECT_EQ(now.it_interval.tv_nsec, c.intervalNsec);
    // What is left of the first expiry: at most what was armed, and not much less.
    const long armedNs = c.valueSec * 1000000000L + c.valueNsec;
    const long leftNs = now.it_value.tv_sec * 1000000000L + now.it_value.tv_nsec;
    EXPECT_LE(leftNs, armedNs);
    // The 100 ms margin covers the delay between arming and reading: for 250 ms armed, more than
    // 150 ms must be left. With nothing armed, the upper bound alone already demands zero.
    if (armedNs > 0)
    {
        EXPECT_GT(leftNs, armedNs - 100'000'000L);
    }
}

// The period splits into whole seconds and a remainder in nanoseconds: 61001 ms is 61 s and 1 ms,
// hence 1000000 ns. Periodic rows repeat the value as the interval; single-shot rows have a zero
// interval, which makes a timerfd expire once.
INSTANTIATE_TEST_SUITE_P(
    Periods, TimerArmTest,
    ::testing::Values(ArmCase{TK_TIMER_PERIODIC, 1500, 1, 500000000, 1, 500000000},
                      ArmCase{TK_TIMER_PERIODIC, 1000, 1, 0, 1, 0},
                      ArmCase{TK_TIMER_PERIODIC, 999, 0, 999000000, 0, 999000000},
                      ArmCase{TK_TIMER_SINGLE_SHOT, 250, 0, 250000000, 0, 0},
                      ArmCase{TK_TIMER_SINGLE_SHOT, 61001, 61, 1000000, 0, 0},
                      // Nothing armed: the timer is listed but never fires.
                      ArmCase{TK_TIMER_PERIODIC, 0, 0, 0, 0, 0},
                      ArmCase{TK_TIMER_PERIODIC, -1500, 0, 0, 0, 0}));

TEST_F(TimerTest, BadTypeIsRefusedBeforeAnythingIsCreated)
{
    ASSERT_EQ(TovikTimersConstruct(&ctrl_), 0);
    // Counted after Construct, so descriptors the service opened for itself belong to the
    // baseline.
    const int fdsBefore = tovik_test::openFdCount();
    for (const auto type : {TK_TIMER_TY_MAX, static_cast<TovikTimerType_t>(-1)})
    {
        // A pointer that is not null beforehand shows that the refused start really clears the
        // output. It is compared but never dereferenced.
        auto* timer = reinterpret_cast<TovikTimerCtrl_t*>(0x1);
        EXPECT_EQ(TovikTimerStart(&ctrl_, &timer, recordCall, nullptr, type, 1000), EINVAL);
        EXPECT_EQ(timer, nullptr);
    }
    EXPECT_EQ(tovik_test::openFdCount(), fdsBefore);
    EXPECT_EQ(ctrl_.pTimers.load(), nullptr);
}

// ---- delivery --------------------------------------------------------------------------

TEST_F(TimerTest, SingleShotCallsOnceAndStaysListed)
{
    ASSERT_EQ(TovikTimersConstruct(&ctrl_), 0);
    CallLog& log = log_;
    const auto started = Clock::now();
    TovikTimerCtrl_t* timer = start(&log, TK_TIMER_SINGLE_SHOT, 250);
    ASSERT_TRUE(waitFor([&] { return log.count.load() == 1; }, 2s));
    // Over three more periods of 250 ms pass here, so a timer armed as periodic by mistake would
    // show up as extra calls.
    std::this_thread::sleep_for(800ms);
    const auto times = log.snapshot();
    ASSERT_EQ(times.size(), 1u);
    // The clock was read before the arming, so the time of the start itself is included. The upper
    // limit leaves 150 ms for scheduling.
    EXPECT_GE(msSince(started, times[0]), 249.0);
    EXPECT_LE(msSince(started, times[0]), 400.0);
    EXPECT_EQ(log.timers[0], timer);
    EXPECT_EQ(ctrl_.pTimers.load(), timer);
}

TEST_F(TimerTest, NullFunctionExpiryIsConsumedAndNothingIsCalled)
{
    ASSERT_EQ(TovikTimersConstruct(&ctrl_), 0);
    CallLog& log = log_;
    TovikTimerCtrl_t* silent = start(&log, TK_TIMER_SINGLE_SHOT, 100, nullptr);
    // Expires 50 ms after the silent timer, so its call shows that the thread got past the expiry
    // without a function and still serves others.
    TovikTimerCtrl_t* other = start(&log, TK_TIMER_SINGLE_SHOT, 150);
    ASSERT_NE(silent, nullptr);
    ASSERT_TRUE(waitFor([&] { return log.count.load() == 1; }, 2s));
    // The thread read the count: the descriptor is no longer readable.
    pollfd entry{silent->fileDesc, POLLIN, 0};
    // A timerfd stays readable until its expiration count is read, so a zero from this poll, which
    // does not wait, means the count was consumed.
    ASSERT_TRUE(waitFor([&] { return poll(&entry, 1, 0) == 0; }, 1s));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(log.count.load(), 1);
    EXPECT_EQ(log.timers[0], other);
}

TEST_F(TimerTest, EachTimerGetsItsOwnRecord)
{
    ASSERT_EQ(TovikTimersConstruct(&ctrl_), 0);
    CallLog& logA = log_;
    CallLog& logB = log2_;
    TovikTimerCtrl_t* a = start(&logA, TK_TIMER_PERIODIC, 100);
    TovikTimerCtrl_t* b = start(&logB, TK_TIMER_PERIODIC, 130);
    ASSERT_NE(a, b);
    ASSERT_TRUE(waitFor([&] { return logA.count >= 3 && logB.count >= 3; }, 3s));
    // Stopping first ends the writes to both logs, so the loops below can read timers without the
    // mutex. The pNext checks then also rely on the detached records staying allocated and linked.
    EXPECT_EQ(TovikTimersDestroy(&ctrl_), 0);
    for (auto* seen : logA.timers)
    {
        EXPECT_EQ(seen, a);
    }
    for (auto* seen : logB.timers)
    {
        EXPECT_EQ(seen, b);
    }
    // Newest first.
    EXPECT_EQ(b->pNext, a);
    EXPECT_EQ(a->pNext, nullptr);
}

// Expirations piling up during a long callback give one further call, not one per expiry,
// and the timer keeps its own schedule afterwards.
TEST_F(TimerTest, LongCallbackIsFollowedByExactlyOneMergedCall)
{
    ASSERT_EQ(TovikTimersConstruct(&ctrl_), 0);
    CallLog& log = log_;
    // The first call runs from 1 s to 4.5 s. The expiries at 2, 3 and 4 s pile up and give one
    // call at 4.5 s; the next regular expiry follows at 5 s.
    log.sleepFirst = 3500ms;
    const auto started = Clock::now();
    start(&log, TK_TIMER_PERIODIC, 1000);
    ASSERT_TRUE(waitFor([&] { return log.count.load() >= 3; }, 8s));
    // Ends near 5.3 s, before the expiry at 6 s, so an extra call for a piled-up expiry would be
    // seen but a regular fourth one would not.
    std::this_thread::sleep_for(300ms);
    const auto t = log.snapshot();
    ASSERT_EQ(t.size(), 3u) << "calls at 1 s, 4.5 s (merged) and 5 s only";
    EXPECT_NEAR(msSince(started, t[0]), 1000, 100);
    EXPECT_NEAR(msSince(t[0], t[1]), 3500, 100);    // at once after the long call
    EXPECT_NEAR(msSince(started, t[2]), 5000, 100); // back on its schedule
}

// ---- publication -----------------------------------------------------------------------

struct Published
{
    int value = 0; // written before the start, read by the callback without a lock
    std::atomic<int> seen{-1};
};

// Reads value without synchronisation of its own, so the order between the test's write and this
// read has to come from TovikTimerStart. The atomic seen only carries the result back.
void readPublished(void* pTimer)
{
    auto* p = static_cast<Published*>(static_cast<TovikTimerCtrl_t*>(pTimer)->pArgs);
    p->seen.store(p->value);
}

TEST_F(TimerTest, CallbackSeesWhatTheStarterWroteBeforeTheStart)
{
    ASSERT_EQ(TovikTimersConstruct(&ctrl_), 0);
    Published data;
    data.value = 42;
    TovikTimerCtrl_t* timer = nullptr;
    ASSERT_EQ(TovikTimerStart(&ctrl_, &timer, readPublished, &data, TK_TIMER_SINGLE_SHOT, 50), 0);
    ASSERT_TRUE(waitFor([&] { return data.seen.load() != -1; }, 2s));
    EXPECT_EQ(data.seen.load(), 42);
}

TEST_F(TimerTest, ConcurrentStartsLoseNoTimer)
{
    ASSERT_EQ(TovikTimersConstruct(&ctrl_), 0);
    constexpr int kThreads = 8;
    constexpr int kEach = 40;
    // Sized before the threads start, so the outer vector never reallocates and each thread
    // appends to its own inner one without a lock.
    std::vector<std::vector<TovikTimerCtrl_t*>> started(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i)
    {
        threads.emplace_back(
            [&, i]
            {
                for (int n = 0; n < kEach; ++n)
                {
                    TovikTimerCtrl_t* timer = nullptr;
                    // A period of 3600000 ms is one hour, so no timer expires during the test and
                    // the null function does not matter.
                    EXPECT_EQ(TovikTimerStart(&ctrl_, &timer, nullptr, nullptr, TK_TIMER_PERIODIC,
                                              3600000),
                              0);
                    started[i].push_back(timer);
                }
            });
    }
    for (auto& t : threads)
    {
        t.join();
    }
    std::vector<TovikTimerCtrl_t*> listed;
    for (auto* p = ctrl_.pTimers.load(); p != nullptr; p = p->pNext)
    {
        listed.push_back(p);
    }
    // 8 threads with 40 starts each must give 320 entries. A push that overwrote another thread's
    // new list head would leave fewer.
    ASSERT_EQ(listed.size(), static_cast<size_t>(kThreads * kEach));
    for (const auto& mine : started)
    {
        for (auto* timer : mine)
        {
            EXPECT_NE(std::find(listed.begin(), listed.end(), timer), listed.end());
        }
    }
}

// The thread's poll set has 1000 entries; a timer beyond them would go unwatched, so the
// start refuses it and leaves no descriptor behind.
TEST_F(TimerTest, TimerBeyondThePollSetIsRefused)
{
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Each timer holds a descriptor, so the 1000 timers need room beside those the process already
    // has open. A soft limit may be raised up to the hard one without privileges.
    if (limit.rlim_cur < 1100)
    {
        if (limit.rlim_max < 1100)
        {
            GTEST_SKIP() << "needs 1100 descriptors";
        }
        limit.rlim_cur = 1100;
        ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &limit), 0);
    }
    ASSERT_EQ(TovikTimersConstruct(&ctrl_), 0);
    for (uint_t n = 0; n < TOVIK_TIMERS_MAX; ++n)
    {
        TovikTimerCtrl_t* timer = nullptr;
        ASSERT_EQ(TovikTimerStart(&ctrl_, &timer, nullptr, nullptr, TK_TIMER_PERIODIC, 3600000), 0)
            << "timer " << n + 1;
    }
    // Taken with the list full, so a descriptor created for the refused timer and left open would
    // raise the second count.
    const int fdsBefore = tovik_test::openFdCount();
    TovikTimerCtrl_t* timer = reinterpret_cast<TovikTimerCtrl_t*>(0x1);
    EXPECT_EQ(TovikTimerStart(&ctrl_, &timer, recordCall, nullptr, TK_TIMER_PERIODIC, 100), ENOMEM);
    EXPECT_EQ(timer, nullptr);
    EXPECT_EQ(tovik_test::openFdCount(), fdsBefore);
}

// ---- construct and destroy -------------------------------------------------------------

TEST_F(TimerTest, ConstructAndDestroyTwiceRunOneThread)
{
    const long before = baselineThreads();
    EXPECT_EQ(TovikTimersConstruct(&ctrl_), 0);
    // Kept to show that the second Construct succeeds without replacing the running thread.
    const pthread_t first = ctrl_.threadId;
    EXPECT_EQ(TovikTimersConstruct(&ctrl_), 0);
    EXPECT_EQ(ctrl_.configuredFlg, 1u);
    EXPECT_TRUE(pthread_equal(first, ctrl_.threadId));
    EXPECT_EQ(threadCount(), before + 1);

    const auto t0 = Clock::now();
    EXPECT_EQ(TovikTimersDestroy(&ctrl_), 0);
    EXPECT_LE(msSince(t0, Clock::now()), 250.0) << "one poll time-out at most";
    EXPECT_EQ(ctrl_.configuredFlg, 0u);
    // The joined thread leaves the count a moment after join returns.
    EXPECT_TRUE(waitFor([&] { return threadCount() == before; }, 1s));
    // Destroying a stopped service must succeed too; TearDown depends on this after each test that
    // has already stopped it.
    EXPECT_EQ(TovikTimersDestroy(&ctrl_), 0);
    EXPECT_EQ(threadCount(), before);
}

TEST_F(TimerTest, ConstructAfterDestroyStartsAFreshServiceWithAnEmptyList)
{
    ASSERT_EQ(TovikTimersConstruct(&ctrl_), 0);
    CallLog& old = log_;
    start(&old, TK_TIMER_PERIODIC, 100);
    ASSERT_TRUE(waitFor([&] { return old.count.load() >= 1; }, 2s));
    ASSERT_EQ(TovikTimersDestroy(&ctrl_), 0);
    // Read after Destroy has joined the thread, so no old call can still be counting and the
    // number is final.
    const int oldCalls = old.count.load();

    ASSERT_EQ(TovikTimersConstruct(&ctrl_), 0);
    EXPECT_EQ(ctrl_.pTimers.load(), nullptr);
    CallLog& fresh = log2_;
    start(&fresh, TK_TIMER_PERIODIC, 100);
    // Three new calls take about 300 ms, long enough for the old 100 ms timer to fire again if it
    // were still watched.
    ASSERT_TRUE(waitFor([&] { return fresh.count.load() >= 3; }, 2s));
    EXPECT_EQ(old.count.load(), oldCalls) << "a detached timer fired";
}

struct DestroyInside
{
    TovikTimersCtrl_t* pCtrl = nullptr;
    std::atomic<int> calls{0};
    std::atomic<int> result{-1};
    std::atomic<long> destroyUs{-1};
};

// Calls Destroy on the service's own thread, which cannot join itself. calls is raised last, so a
// test that sees it also sees the result and the duration.
void destroyFromCallback(void* pTimer)
{
    auto* d = static_cast<DestroyInside*>(static_cast<TovikTimerCtrl_t*>(pTimer)->pArgs);
    const auto t0 = Clock::now();
    const int rc = TovikTimersDestroy(d->pCtrl);
    d->destroyUs.store(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    d->result.store(rc);
    d->calls.fetch_add(1);
}

TEST_F(TimerTest, DestroyFromInsideACallbackDoesNotWaitForItself)
{
    const long before = baselineThreads();
    ASSERT_EQ(TovikTimersConstruct(&ctrl_), 0);
    DestroyInside d;
    d.pCtrl = &ctrl_;
    TovikTimerCtrl_t* timer = nullptr;
    // Periodic on purpose: if the service survived the Destroy, the 300 ms pause below would bring
    // further calls.
    ASSERT_EQ(TovikTimerStart(&ctrl_, &timer, destroyFromCallback, &d, TK_TIMER_PERIODIC, 100), 0);
    ASSERT_TRUE(waitFor([&] { return d.calls.load() == 1; }, 2s));
    EXPECT_EQ(d.result.load(), 0);
    EXPECT_LT(d.destroyUs.load(), 50000);
    // The thread ends at the top of its next cycle and is never called again.
    EXPECT_TRUE(waitFor([&] { return threadCount() == before; }, 2s));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(d.calls.load(), 1);
    EXPECT_EQ(ctrl_.configuredFlg, 0u);
    EXPECT_EQ(ctrl_.pTimers.load(), nullptr);
}

struct SlowCall
{
    std::atomic<bool> entered{false};
    std::atomic<bool> finished{false};
};

void slowCallback(void* pTimer)
{
    auto* s = static_cast<SlowCall*>(static_cast<TovikTimerCtrl_t*>(pTimer)->pArgs);
    // exchange returns the former value: the first call gets false and goes on to sleep, while
    // later ones return at once and do not lengthen the stop.
    if (s->entered.exchange(true))
    {
        return;
    }
    std::this_thread::sleep_for(600ms);
    s->finished.store(true);
}

TEST_F(TimerTest, DestroyFromAnotherThreadWaitsForTheRunningCallback)
{
    ASSERT_EQ(TovikTimersConstruct(&ctrl_), 0);
    SlowCall s;
    TovikTimerCtrl_t* timer = nullptr;
    ASSERT_EQ(TovikTimerStart(&ctrl_, &timer, slowCallback, &s, TK_TIMER_PERIODIC, 50), 0);
    // Looks every 1 ms so that Destroy begins early in the 600 ms sleep. finished is set after
    // that sleep, so finding it true proves that Destroy waited.
    ASSERT_TRUE(waitFor([&] { return s.entered.load(); }, 2s, 1ms));
    EXPECT_EQ(TovikTimersDestroy(&ctrl_), 0);
    EXPECT_TRUE(s.finished.load()) << "Destroy returned while the callback still ran";
}

} // namespace
