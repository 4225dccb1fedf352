/*
 * Implements events and waitable timers as flags under one process-wide mutex: WaitAny registers
 * its condition variable with each object, checks every object in order after each wake, and
 * sleeps until the earlier of its timeout and any timer's due time.
 */
#include "platform/sync.h"

#include <algorithm>

namespace platform {

std::mutex& Waitable::Lock() {
    static std::mutex lock;
    return lock;
}

void Waitable::WakeWaiters() {
    // Callers hold Lock(); notifying a waiter makes it scan every object it waits on again.
    for (Waiter* waiter : waiters_) {
        waiter->cv.notify_one();
    }
}

void Event::Set() {
    std::lock_guard guard(Lock());
    set_ = true;
    WakeWaiters();
}

void Event::Clear() {
    std::lock_guard guard(Lock());
    // Clearing makes nothing signalled, so no waiter needs to be woken.
    set_ = false;
}

bool Event::IsSet() const {
    std::lock_guard guard(Lock());
    return set_;
}

void Event::Consume() {
    // Runs under Lock() when a wait releases the event; a manual-reset event stays set for every
    // other waiter.
    if (!manual_) {
        set_ = false;
    }
}

void WaitableTimer::Set(std::chrono::milliseconds firstDue, std::chrono::milliseconds period) {
    std::lock_guard guard(Lock());
    due_ = SyncClock::now() + firstDue;
    period_ = period;
    signalled_ = false;
    WakeWaiters();  // their deadline changed
}

void WaitableTimer::Cancel() {
    std::lock_guard guard(Lock());
    IsSignalled(SyncClock::now());  // a due time already passed keeps its signal
    due_.reset();
}

bool WaitableTimer::IsSignalled(SyncClock::time_point now) {
    if (due_ && now >= *due_) {
        signalled_ = true;
        if (period_ > SyncClock::duration::zero()) {
            // Catches up without queuing: due at 100 ms with a 30 ms period and checked at 165 ms,
            // missed is 2 and the next due time is 190 ms, giving a single signal for all the
            // missed periods.
            const auto missed = (now - *due_) / period_;
            *due_ += period_ * (missed + 1);
        } else {
            due_.reset();
        }
    }
    return signalled_;
}

std::optional<std::size_t> WaitAny(std::span<Waitable* const> objects,
                                   std::optional<std::chrono::milliseconds> timeout) {
    const auto start = SyncClock::now();
    std::optional<SyncClock::time_point> giveUp;
    if (timeout) {
        // A zero timeout makes giveUp equal to start, so the first scan is the only one.
        giveUp = start + *timeout;
    }
    Waitable::Waiter waiter;
    std::unique_lock lock(Waitable::Lock());
    for (Waitable* object : objects) {
        object->waiters_.push_back(&waiter);
    }
    std::optional<std::size_t> result;
    for (;;) {
        const auto now = SyncClock::now();
        for (std::size_t i = 0; i < objects.size(); ++i) {
            if (objects[i]->IsSignalled(now)) {
                objects[i]->Consume();
                result = i;
                break;
            }
        }
        if (result || (giveUp && now >= *giveUp)) {
            break;
        }
        std::optional<SyncClock::time_point> deadline = giveUp;
        for (Waitable* object : objects) {
            if (const auto due = object->NextDue(); due && (!deadline || *due < *deadline)) {
                deadline = due;
            }
        }
        if (deadline) {
            // Nothing wakes a waiter when a timer falls due, so it wakes itself at the earliest
            // due time and lets IsSignalled see the timer fire; spurious wakes just lead to
            // another scan.
            waiter.cv.wait_until(lock, *deadline);
        } else {
            waiter.cv.wait(lock);
        }
    }
    // The waiter lives on this stack, so it must leave every object's list before WaitAny returns.
    for (Waitable* object : objects) {
        auto& list = object->waiters_;
        list.erase(std::find(list.begin(), list.end(), &waiter));
    }
    return result;
}

std::optional<std::size_t> WaitAny(std::initializer_list<Waitable*> objects,
                                   std::optional<std::chrono::milliseconds> timeout) {
    return WaitAny(std::span<Waitable* const>(objects.begin(), objects.size()), timeout);
}

bool WaitFor(Waitable& object, std::optional<std::chrono::milliseconds> timeout) {
    return WaitAny({&object}, timeout).has_value();
}

}  // namespace platform
