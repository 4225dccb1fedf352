// The register's after-open steps: work on an existing register whose cost
// grows with the register (today: building the indexes a register made by an
// earlier version lacks), which must never hold up the start. The writer
// opens the register, the start goes on, and the writer then runs the steps
// one by one between its passes, on its own connection.
//
// A step is one statement in a transaction of its own: a step interrupted
// (by the stop, or to let the writer write what was captured meanwhile)
// leaves nothing of itself behind, and the next open finds it still needed.
// Any later migration whose cost grows with the register is added here.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <vector>

struct sqlite3;

struct AfterOpenStep {
    const char* name;     // as logged and shown in the status
    const char* sql;      // the one statement that does it
    const char* doneSql;  // a single count, nonzero once the step is done
    const char* table;    // the table the statement reads through (for progress)
    // SQLite's virtual-machine steps per row of that table, measured, from
    // which the share done is reckoned.
    int vmStepsPerRow;
};

// Every after-open step, in the order they run.
std::span<const AfterOpenStep> AfterOpenSteps();

// The steps the register on `db` still needs, in order. A step whose check
// cannot be read counts as needed: running it again is harmless.
std::vector<const AfterOpenStep*> PendingAfterOpenSteps(sqlite3* db);

// Interrupts the step going on (sqlite3_interrupt) and refuses every step
// after it until cleared. Request() may be called from any thread.
class AfterOpenInterrupt {
  public:
    void Request();
    void Clear();
    bool Requested() const { return requested_.load(); }

  private:
    friend class AfterOpenStepRun;
    std::mutex lock_;
    sqlite3* running_ = nullptr;  // guarded by lock_: the connection of the step going on
    std::atomic<bool> requested_{false};
};

enum class AfterOpenStepResult { Done, Interrupted, Failed };

struct AfterOpenStepOptions {
    AfterOpenInterrupt* interrupt = nullptr;
    // Asked often while the step runs; true ends it now (Interrupted), to be
    // run again later.
    std::function<bool()> yield;
    // How often the step's progress is logged.
    std::chrono::milliseconds logPeriod{10'000};
};

// Runs `step` (number `number` of `count`) on `db`, logging its start, its
// progress every logPeriod (about how much of its rows, and the time so far)
// and its end with the time it took, and publishing its progress on the
// status board. `sqliteResult`, when given, receives the statement's result.
// Not run (Failed) when `db` is inside a transaction.
AfterOpenStepResult RunAfterOpenStep(sqlite3* db, const AfterOpenStep& step, std::size_t number,
                                     std::size_t count, const AfterOpenStepOptions& options,
                                     int* sqliteResult = nullptr);

// Runs every step the register still needs, there and then, with nothing to
// interrupt it; for a register made outside the service (tools, benchmarks).
// False when one failed.
bool RunAfterOpenStepsNow(sqlite3* db);
