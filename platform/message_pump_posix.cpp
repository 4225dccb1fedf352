/*
 * Emulates a thread message queue on Linux. Each thread has a ThreadQueue of wake-ups, and each
 * port keeps its own task list and a shared reference to its owner's queue. Post appends a task
 * and one wake-up. DispatchThreadMessages on the owning thread turns each wake-up into one RunOne
 * of that port, and WaitThreadMessage sleeps on the condition variable until a wake-up is queued.
 */
#include "platform/message_pump.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>

namespace platform {

namespace {

class Port;

// A thread's queue holds wake-ups for its ports, as a Windows thread's queue
// holds the messages posted to its windows.
struct ThreadQueue {
    std::mutex lock;
    std::condition_variable posted;
    // The references are weak, so a queued wake-up does not keep a port alive; expired ones are
    // skipped on dispatch.
    std::deque<std::weak_ptr<Port>> wakeups;
};

std::shared_ptr<ThreadQueue>& CurrentQueue() {
    // Created on first use by each thread. Ports hold copies of this pointer, so the queue
    // outlives its thread while any port exists.
    thread_local std::shared_ptr<ThreadQueue> queue = std::make_shared<ThreadQueue>();
    return queue;
}

class Port final : public ThreadMessagePort, public std::enable_shared_from_this<Port> {
  public:
    explicit Port(std::shared_ptr<ThreadQueue> owner) : owner_(std::move(owner)) {}

    bool Post(std::function<void()> task) override {
        {
            // The port lock and the queue lock are taken one after the other, never together, so
            // no lock order needs keeping.
            std::lock_guard guard(lock_);
            if (closed_) {
                return false;
            }
            tasks_.push_back(std::move(task));
        }
        {
            std::lock_guard guard(owner_->lock);
            owner_->wakeups.push_back(weak_from_this());
        }
        owner_->posted.notify_all();
        return true;
    }

    void Close() override {
        // Declared before the guard, so the dropped tasks are destroyed only after the lock is
        // released.
        std::deque<std::function<void()>> dropped;
        std::lock_guard guard(lock_);
        closed_ = true;
        dropped.swap(tasks_);
    }

    // On the owning thread: runs one task per wake-up, as one message is
    // one call of the window procedure.
    void RunOne() {
        std::function<void()> task;
        {
            std::lock_guard guard(lock_);
            if (closed_ || tasks_.empty()) {
                return;
            }
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }

  private:
    std::shared_ptr<ThreadQueue> owner_;
    std::mutex lock_;
    bool closed_ = false;
    std::deque<std::function<void()>> tasks_;
};

}  // namespace

std::shared_ptr<ThreadMessagePort> ThreadMessagePort::Open() {
    return std::make_shared<Port>(CurrentQueue());
}

void DispatchThreadMessages() {
    ThreadQueue& queue = *CurrentQueue();
    for (;;) {
        std::weak_ptr<Port> wakeup;
        {
            std::lock_guard guard(queue.lock);
            if (queue.wakeups.empty()) {
                return;
            }
            wakeup = std::move(queue.wakeups.front());
            queue.wakeups.pop_front();
        }
        if (auto port = wakeup.lock()) {
            port->RunOne();
        }
    }
}

bool WaitThreadMessage(std::chrono::milliseconds timeout) {
    ThreadQueue& queue = *CurrentQueue();
    std::unique_lock guard(queue.lock);
    return queue.posted.wait_for(guard, timeout, [&] { return !queue.wakeups.empty(); });
}

}  // namespace platform
