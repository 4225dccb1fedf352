/*
 * Checks the waiting primitives: auto-reset and manual-reset events, a waitable timer with a due
 * time and an optional period, and WaitAny, which returns the index of the first signalled object
 * in the list order, or nothing on timeout. Waiting on an auto-reset event or a timer consumes its
 * signal, while a manual event stays set until cleared. Several threads take part, with each timed
 * wait bounded so that a failure shows as a failed check rather than a hang.
 */
#include "platform/sync.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using platform::Event;
using platform::WaitableTimer;
using platform::WaitAny;
using platform::WaitFor;

// An upper bound on waits that should succeed quickly.
constexpr auto kGenerous = 10s;

TEST(Events, WaitAnyServesTheEarliestSignalledObjectInTheGivenOrder) {
    Event stop(Event::Reset::Manual);
    Event work(Event::Reset::Auto);
    work.Set();
    stop.Set();
    // Both set: the first in the list wins and the auto-reset one stays set.
    EXPECT_EQ(WaitAny({&stop, &work}, 0ms), 0u);
    EXPECT_TRUE(work.IsSet());
    // With work first, it is chosen and its signal consumed.
    EXPECT_EQ(WaitAny({&work, &stop}, 0ms), 0u);
    EXPECT_FALSE(work.IsSet());
    // stop is manual, so it is still set and is found at index 1.
    EXPECT_EQ(WaitAny({&work, &stop}, 0ms), 1u);
    stop.Clear();
    EXPECT_EQ(WaitAny({&work, &stop}, 0ms), std::nullopt);
}

TEST(Events, AutoResetReleasesOneWaitPerSetAndManualResetStaysSet) {
    Event autoEvent(Event::Reset::Auto);
    autoEvent.Set();
    // Setting an already set event does not queue a second signal.
    autoEvent.Set();  // a second set of a set event adds nothing
    EXPECT_TRUE(WaitFor(autoEvent, 0ms));
    EXPECT_FALSE(WaitFor(autoEvent, 0ms));

    // The second argument starts the event set.
    Event manual(Event::Reset::Manual, true);
    EXPECT_TRUE(WaitFor(manual, 0ms));
    EXPECT_TRUE(WaitFor(manual, 0ms));
    manual.Clear();
    EXPECT_FALSE(WaitFor(manual, 0ms));
}

TEST(Events, AnotherThreadWakesAWaiterWithoutTimeLimit) {
    Event ready(Event::Reset::Auto);
    Event done(Event::Reset::Manual);
    std::thread waiter([&] {
        EXPECT_TRUE(WaitFor(ready));
        done.Set();
    });
    ready.Set();
    // A wait without a time limit blocks until the set; the manual done event lets the main thread
    // bound its own wait.
    EXPECT_TRUE(WaitFor(done, kGenerous));
    waiter.join();
    EXPECT_FALSE(ready.IsSet());  // the waiter consumed it
}

TEST(Events, EachSetOfAnAutoResetEventReleasesExactlyOneOfSeveralWaiters) {
    Event token(Event::Reset::Auto);
    Event stop(Event::Reset::Manual);
    std::atomic<int> taken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 4; ++i) {
        waiters.emplace_back([&] {
            // stop comes first and is manual, so once it is set every waiter gets index 0 on its
            // next wait and leaves the loop.
            while (WaitAny({&stop, &token}) == 1u) {
                ++taken;
            }
        });
    }
    for (int i = 0; i < 100; ++i) {
        // Waiting for the token to clear before the next set keeps two sets from merging into one
        // signal, which would leave taken short of 100.
        token.Set();
        // The next set happens only once the last one has been consumed.
        const auto deadline = std::chrono::steady_clock::now() + kGenerous;
        while (token.IsSet() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
        }
    }
    // A token clears before the waiter increments taken, so the count is awaited separately.
    const auto deadline = std::chrono::steady_clock::now() + kGenerous;
    while (taken < 100 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::yield();
    }
    stop.Set();
    for (auto& t : waiters) {
        t.join();
    }
    EXPECT_EQ(taken, 100);
}

TEST(Events, TimeoutEndsTheWaitAfterAtLeastItsLength) {
    Event never(Event::Reset::Manual);
    const auto start = std::chrono::steady_clock::now();
    // With a 30 ms limit and nothing set, WaitAny returns nothing, and no sooner than 30 ms.
    EXPECT_EQ(WaitAny({&never}, 30ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 30ms);
}

TEST(WaitableTimers, FirstDueThenEveryPeriod) {
    WaitableTimer timer;
    const auto start = std::chrono::steady_clock::now();
    // First due after 40 ms, then every 20 ms.
    timer.Set(40ms, 20ms);
    EXPECT_FALSE(WaitFor(timer, 0ms));
    ASSERT_TRUE(WaitFor(timer, kGenerous));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_TRUE(WaitFor(timer, kGenerous));
        // Periods count from the due times, so a late wake shortens the next gap.
        EXPECT_GE(std::chrono::steady_clock::now() - start, 40ms + 20ms * i);
    }
}

TEST(WaitableTimers, MissedPeriodsDoNotQueueAndCancelKeepsAPendingSignal) {
    WaitableTimer timer;
    timer.Set(1ms, 1ms);
    // Let many periods pass without a waiter, by waiting on something else.
    Event never(Event::Reset::Manual);
    // Used as a 30 ms sleep, during which about thirty periods pass with no waiter.
    WaitAny({&never}, 30ms);
    EXPECT_TRUE(WaitFor(timer, 0ms));
    timer.Cancel();
    // Missed periods collapse into one signal, and Cancel stops any more.
    EXPECT_FALSE(WaitFor(timer, 0ms));  // one signal, not thirty

    timer.Set(1ms, 0ms);
    WaitAny({&never}, 10ms);
    timer.Cancel();
    // Cancel stops future signals but does not clear one already due.
    EXPECT_TRUE(WaitFor(timer, 0ms));  // due before the cancel: still signalled
    EXPECT_FALSE(WaitFor(timer, 0ms));
}

TEST(WaitableTimers, ATimerAndAnEventTogetherKeepTheirOrder) {
    Event stop(Event::Reset::Manual);
    WaitableTimer timer;
    timer.Set(1ms, 0ms);
    WaitAny({&stop}, 10ms);
    stop.Set();
    // Both are signalled: stop wins by its place in the list, leaving the timer's signal in place.
    EXPECT_EQ(WaitAny({&stop, &timer}), 0u);
    EXPECT_EQ(WaitAny({&timer, &stop}), 0u);
    // The timer's signal was consumed by the previous wait, so only stop, at index 1, remains.
    EXPECT_EQ(WaitAny({&timer, &stop}), 1u);
}

TEST(WaitableTimers, ArmingWakesAWaiterSleepingWithoutDeadline) {
    WaitableTimer timer;
    Event done(Event::Reset::Manual);
    std::thread waiter([&] {
        EXPECT_TRUE(WaitFor(timer));
        done.Set();
    });
    // Arming the timer from another thread must wake a waiter already blocked on it.
    timer.Set(5ms, 0ms);
    EXPECT_TRUE(WaitFor(done, kGenerous));
    waiter.join();
}

}  // namespace
