/*
 * Tests the thread message port: tasks posted from any thread are queued for the thread that
 * opened the port and run only when that thread dispatches its messages. PumpUntil drives that
 * dispatching against a deadline. The tests cover run order, the running thread, refusal and
 * dropping after Close, closing a port from inside its own task, and a wait on an empty queue.
 */
#include "platform/message_pump.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Pumps the calling thread's queue until the condition holds or the deadline passes.
template <class Condition>
bool PumpUntil(Condition condition, std::chrono::milliseconds deadline = 20s) {
    // Dispatches before testing the condition, so tasks already queued run first, and waits only
    // for the time left, so the loop ends by the deadline.
    const auto end = std::chrono::steady_clock::now() + deadline;
    for (;;) {
        platform::DispatchThreadMessages();
        if (condition()) {
            return true;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) {
            return false;
        }
        platform::WaitThreadMessage(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
    }
}

TEST(MessagePump, TasksPostedFromAnotherThreadRunOnTheOwnerInOrderOnlyWhilePumping) {
    const auto port = platform::ThreadMessagePort::Open();
    ASSERT_TRUE(port);
    const auto owner = std::this_thread::get_id();
    std::vector<int> ran;  // touched by the owning thread only
    std::atomic<bool> wrongThread{false};
    std::atomic<bool> posted{false};
    std::thread poster([&] {
        for (int i = 0; i < 5; ++i) {
            EXPECT_TRUE(port->Post([&, i] {
                if (std::this_thread::get_id() != owner) {
                    wrongThread = true;
                }
                ran.push_back(i);
            }));
        }
        posted = true;
    });
    // Joining first puts all five tasks in the queue before any pumping, so an empty ran shows
    // that posting alone runs nothing.
    poster.join();
    EXPECT_TRUE(ran.empty()) << "nothing runs before the owner pumps";
    ASSERT_TRUE(PumpUntil([&] { return ran.size() == 5; }));
    EXPECT_EQ(ran, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_FALSE(wrongThread);
    port->Close();
}

TEST(MessagePump, AClosedPortRefusesTasksAndDropsThoseNotYetRun) {
    const auto port = platform::ThreadMessagePort::Open();
    ASSERT_TRUE(port);
    int ran = 0;
    ASSERT_TRUE(port->Post([&] { ++ran; }));
    port->Close();
    EXPECT_FALSE(port->Post([&] { ++ran; }));
    // The task posted before Close is still queued; dispatching here shows it was dropped, not
    // run.
    platform::DispatchThreadMessages();
    EXPECT_EQ(ran, 0);
}

TEST(MessagePump, ATaskMayCloseItsOwnPortAndPostedWorkOfOtherPortsStillRuns) {
    auto first = platform::ThreadMessagePort::Open();
    const auto second = platform::ThreadMessagePort::Open();
    ASSERT_TRUE(first && second);
    int ran = 0;
    ASSERT_TRUE(first->Post([&] {
        // first is captured by reference, so the task closes and releases the port that is running
        // it.
        first->Close();
        first.reset();
        ++ran;
    }));
    ASSERT_TRUE(second->Post([&] { ++ran; }));
    ASSERT_TRUE(PumpUntil([&] { return ran == 2; }));
    second->Close();
}

TEST(MessagePump, WaitingWithAnEmptyQueueTimesOut) {
    // Drains anything left by earlier tests so the wait starts on an empty queue.
    platform::DispatchThreadMessages();
    EXPECT_FALSE(platform::WaitThreadMessage(10ms));
}

}  // namespace
