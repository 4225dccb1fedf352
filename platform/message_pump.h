// The service thread's message queue. Windows: the thread's real window-message
// queue, pumped with PeekMessage/DispatchMessage. Linux: a task queue of the
// thread with the same pump call. Either way, work posted to a thread from any
// other thread runs on that thread, and only while it pumps.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace platform {

// Takes every message waiting in the calling thread's queue off the queue and
// dispatches it, until the queue is empty (no translation step).
void DispatchThreadMessages();

// Waits until the calling thread's queue holds a message or the time is up;
// true when a message is waiting.
bool WaitThreadMessage(std::chrono::milliseconds timeout);

// A destination in the queue of the thread that opened it.
class ThreadMessagePort {
  public:
    // Opens a port for the calling thread.
    static std::shared_ptr<ThreadMessagePort> Open();
    virtual ~ThreadMessagePort() = default;

    // Any thread: queues the task for the owning thread, which runs it while
    // it dispatches its messages. False when the port is closed or the
    // message could not be posted; the task is then dropped.
    virtual bool Post(std::function<void()> task) = 0;
    // The owning thread: closes the port; tasks not yet run are dropped.
    virtual void Close() = 0;
};

}  // namespace platform
