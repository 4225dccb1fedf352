// Events, periodic waitable timers and a wait on several objects, with the
// semantics of their Win32 namesakes: manual- and auto-reset events, timers
// with a relative first due time and a period, and a wait-any that serves the
// earliest signalled object in the order given. One implementation for both
// targets, over a process-wide mutex and a condition variable per waiter.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <initializer_list>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

namespace platform {

using SyncClock = std::chrono::steady_clock;

class Waitable {
  public:
    // Touches the shared lock so that it is built before, and so outlives,
    // every object that uses it, static ones included.
    Waitable() { Lock(); }
    Waitable(const Waitable&) = delete;
    Waitable& operator=(const Waitable&) = delete;
    virtual ~Waitable() = default;

  protected:
    friend std::optional<std::size_t> WaitAny(std::span<Waitable* const>,
                                              std::optional<std::chrono::milliseconds>);
    struct Waiter {
        std::condition_variable cv;
    };
    static std::mutex& Lock();
    // Everything below runs under Lock().
    virtual bool IsSignalled(SyncClock::time_point now) = 0;
    virtual void Consume() = 0;
    virtual std::optional<SyncClock::time_point> NextDue() const { return std::nullopt; }
    void WakeWaiters();

  private:
    std::vector<Waiter*> waiters_;
};

class Event final : public Waitable {
  public:
    enum class Reset { Manual, Auto };
    explicit Event(Reset reset, bool initiallySet = false)
        : manual_(reset == Reset::Manual), set_(initiallySet) {}

    void Set();
    void Clear();
    // Looks without waiting and, unlike a wait, never consumes an auto-reset event.
    bool IsSet() const;

  private:
    bool IsSignalled(SyncClock::time_point) override { return set_; }
    void Consume() override;

    const bool manual_;
    bool set_;
};

// A synchronisation timer (auto-reset): signalled when due, released by one
// wait. A periodic timer that no one waits for does not queue its missed periods.
class WaitableTimer final : public Waitable {
  public:
    WaitableTimer() = default;
    // Arms the timer: first due after firstDue, then every period (0: once).
    // Arming clears a pending signal.
    void Set(std::chrono::milliseconds firstDue, std::chrono::milliseconds period);
    // Disarms the timer; a signal already pending stays.
    void Cancel();

  private:
    bool IsSignalled(SyncClock::time_point now) override;
    void Consume() override { signalled_ = false; }
    std::optional<SyncClock::time_point> NextDue() const override { return due_; }

    std::optional<SyncClock::time_point> due_;
    SyncClock::duration period_{};
    bool signalled_ = false;
};

// Waits until one of the objects is signalled and returns its index; when
// several are, the first in the given order wins and only it is consumed.
// No timeout waits for ever; a timeout of zero only looks. nullopt: timed out.
std::optional<std::size_t> WaitAny(std::span<Waitable* const> objects,
                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);
std::optional<std::size_t> WaitAny(std::initializer_list<Waitable*> objects,
                                   std::optional<std::chrono::milliseconds> timeout = std::nullopt);
bool WaitFor(Waitable& object, std::optional<std::chrono::milliseconds> timeout = std::nullopt);

}  // namespace platform
