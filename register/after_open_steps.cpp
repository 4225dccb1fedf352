/*
 * Runs the register's after-open steps, here seven CREATE INDEX statements, each counted done once
 * sqlite_master holds an index of its name. PendingAfterOpenSteps picks the ones still missing.
 * RunAfterOpenStep builds an AfterOpenStepRun for one of them, which registers its connection with
 * the AfterOpenInterrupt, runs the statement under a SQLite progress handler and then unregisters
 * it. The handler counts virtual-machine steps for the percent published on the status board, logs
 * progress, and ends the statement early when a stop is requested or the yield callback asks for
 * it. AfterOpenInterrupt's flag and running connection are shared between the thread that asks and
 * the thread that runs, under its lock.
 */
#include "register/after_open_steps.h"

#include "common/log/log.h"
#include "platform/utc_time.h"
#include "register/agent_status_board.h"
#include "register/register_db.h"
#include "register/sqlite_toolbox.h"

#include <algorithm>
#include <cstdint>
#include <sqlite3.h>
#include <string>

namespace {

// How many virtual-machine steps pass between two looks at the clock, the
// interrupt and the queue: about a thousand rows, a fraction of a
// millisecond.
constexpr int kProgressEvery = 10'000;
// The status board is not worth updating more often than this.
constexpr std::chrono::milliseconds kPublishPeriod{1'000};

// The done check looks only for an index of that name in sqlite_master, so a step counts as done
// once its index exists, whatever columns it was built on.
#define AFTER_OPEN_INDEX(name, table, columns, perRow)                                        \
    AfterOpenStep {                                                                           \
        "index " name, "CREATE INDEX " name " ON " table " " columns,                         \
            "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name = '" name "';", \
            table, perRow                                                                     \
    }

// The four indexes of every register first, then the ones that serve the
// agent's look-ups (a document's results, the statistics from a mark, the
// check of a requested path). An index scan costs 8 steps per row and one
// more per column.
const AfterOpenStep kSteps[] = {
    AFTER_OPEN_INDEX("SF_FileDate_Index", "SourceFiles", "(SF_FileDate)", 9),
    AFTER_OPEN_INDEX("RF_FileDate_Index", "RecognizedFiles", "(RF_FileDate)", 9),
    AFTER_OPEN_INDEX("RF_Deleted_Index", "RecognizedFiles", "(RF_Deleted)", 9),
    AFTER_OPEN_INDEX("RF_DeletedDateTime_Index", "RecognizedFiles", "(RF_DeletedDateTime)", 9),
    AFTER_OPEN_INDEX("RF_Deleted_SF_ID_Index", "RecognizedFiles", "(RF_Deleted, SF_ID)", 10),
    AFTER_OPEN_INDEX("SF_FileName_Index", "SourceFiles", "(SF_FileName)", 9),
    AFTER_OPEN_INDEX("RF_FileName_Index", "RecognizedFiles", "(RF_FileName)", 9),
};

#undef AFTER_OPEN_INDEX

// Runs a query that yields one count through DBCountCallback. A failing query gives `otherwise`,
// and so does one that returns no row, because `value` starts there.
std::int64_t Count(sqlite3* db, const std::string& sql, std::int64_t otherwise) {
    std::int64_t value = otherwise;
    if (sqlite3_exec(db, sql.c_str(), DBCountCallback, &value, nullptr) != SQLITE_OK) {
        return otherwise;
    }
    return value;
}

long long MillisecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 start)
        .count();
}

}  // namespace

std::span<const AfterOpenStep> AfterOpenSteps() {
    return kSteps;
}

// The fallback of 0 makes an unreadable check count as not done, so the step is listed. The order
// of kSteps is kept, so the four common indexes always come before the look-up ones.
std::vector<const AfterOpenStep*> PendingAfterOpenSteps(sqlite3* db) {
    std::vector<const AfterOpenStep*> pending;
    for (const AfterOpenStep& step : kSteps) {
        if (Count(db, step.doneSql, 0) == 0) {
            pending.push_back(&step);
        }
    }
    return pending;
}

// The flag is set first and under the same lock Enter takes: a step that has not yet entered is
// refused there, and one already inside is interrupted here.
void AfterOpenInterrupt::Request() {
    std::lock_guard guard(lock_);
    requested_ = true;
    // Under the lock, so the connection is not closed meanwhile: the step's
    // runner clears it under the same lock before it returns.
    if (running_ != nullptr) {
        sqlite3_interrupt(running_);
    }
}

// Only the flag is reset. A step refused or interrupted before this stays Interrupted and is found
// pending at the next look.
void AfterOpenInterrupt::Clear() {
    std::lock_guard guard(lock_);
    requested_ = false;
}

// One step's run: its progress handler and its place in the interrupt.
class AfterOpenStepRun {
  public:
    AfterOpenStepRun(sqlite3* db, const AfterOpenStep& step, std::size_t number, std::size_t count,
                     const AfterOpenStepOptions& options)
        : db_(db), step_(step), number_(number), count_(count), options_(options) {}

    AfterOpenStepResult Run(int& rc) {
        // The step must be its own transaction. Inside a caller's transaction, a failure's
        // rollback would also undo the caller's work, and an interrupted step would not be sure to
        // leave nothing behind. Example: an open BEGIN makes autocommit 0, and the step returns
        // Failed with SQLITE_MISUSE without running.
        if (sqlite3_get_autocommit(db_) == 0) {
            rc = SQLITE_MISUSE;
            return AfterOpenStepResult::Failed;
        }
        // The largest key stands for the row count: a count would read the
        // whole table before the step began.
        rows_ =
            Count(db_, std::string("SELECT IFNULL(MAX(rowid), 0) FROM ") + step_.table + ";", 0);
        LogFormat(LOG_INFO, 0, "RunAfterOpenStep: %s (%zu of %zu), about %lld rows...", step_.name,
                  number_, count_, static_cast<long long>(rows_));
        Publish(0);
        // A stop requested before this point is seen here, so the statement never starts. It ends
        // Interrupted with SQLITE_INTERRUPT, like one cut short.
        if (!Enter()) {
            rc = SQLITE_INTERRUPT;
            return Ended(AfterOpenStepResult::Interrupted, rc);
        }
        // SQLite calls OnProgress about every kProgressEvery virtual-machine steps of this
        // connection. A non-zero return from it aborts the statement, which then returns
        // SQLITE_INTERRUPT.
        sqlite3_progress_handler(db_, kProgressEvery, &AfterOpenStepRun::OnProgress, this);
        rc = Exec(db_, step_.sql);
        // The handler is removed before `this` goes away, so later statements on the writer's
        // connection neither count into this run nor call a dangling context.
        sqlite3_progress_handler(db_, 0, nullptr, nullptr);
        Leave();
        if (rc == SQLITE_OK) {
            return Ended(AfterOpenStepResult::Done, rc);
        }
        // An interrupted statement leaves its transaction undone; any other
        // failure is undone here, so the writer's next pass starts clean.
        RollbackTransaction(db_);
        // Any sign of an interruption makes the result Interrupted rather than Failed: the code
        // itself, a yield, or a stop flag raised while the statement was failing for another
        // reason.
        const bool interrupted = rc == SQLITE_INTERRUPT || yielded_ ||
                                 (options_.interrupt != nullptr && options_.interrupt->Requested());
        return Ended(interrupted ? AfterOpenStepResult::Interrupted : AfterOpenStepResult::Failed,
                     rc);
    }

  private:
    bool Enter() {
        if (options_.interrupt == nullptr) {
            return true;
        }
        std::lock_guard guard(options_.interrupt->lock_);
        if (options_.interrupt->requested_) {
            return false;
        }
        options_.interrupt->running_ = db_;
        return true;
    }

    void Leave() {
        if (options_.interrupt != nullptr) {
            std::lock_guard guard(options_.interrupt->lock_);
            options_.interrupt->running_ = nullptr;
        }
    }

    // Example: about 100,000 rows at 9 steps per row expect 900,000 steps; after 45 calls of the
    // handler vmSteps_ is 450,000, which gives 50. An empty table gives an expectation of 0, and
    // the percent stays 0.
    int Percent() const {
        const double expected = static_cast<double>(rows_) * step_.vmStepsPerRow;
        if (expected <= 0) {
            return 0;
        }
        // The last stretch (the index's own pages) runs on after the count
        // says all: never more than 99 before the end.
        return static_cast<int>(std::min(99.0, 100.0 * static_cast<double>(vmSteps_) / expected));
    }

    void Publish(int percent) {
        PublishRegisterIndexing(
            RegisterIndexing{step_.name, number_, count_, percent, startedUtcMs_});
        lastPublish_ = std::chrono::steady_clock::now();
    }

    // The order matters: a stop or a yield ends the statement before any publishing or logging.
    // Publishing happens at most once per kPublishPeriod, and logging once per logPeriod, each
    // counted from its own last time.
    static int OnProgress(void* context) {
        auto& run = *static_cast<AfterOpenStepRun*>(context);
        run.vmSteps_ += kProgressEvery;
        if (run.options_.interrupt != nullptr && run.options_.interrupt->Requested()) {
            return 1;
        }
        if (run.options_.yield && run.options_.yield()) {
            run.yielded_ = true;
            return 1;
        }
        const auto now = std::chrono::steady_clock::now();
        if (now - run.lastPublish_ >= kPublishPeriod) {
            run.Publish(run.Percent());
        }
        if (now - run.lastLog_ >= run.options_.logPeriod) {
            run.lastLog_ = now;
            LogFormat(LOG_INFO, 0, "RunAfterOpenStep: %s (%zu of %zu): about %d%% after %lld s.",
                      run.step_.name, run.number_, run.count_, run.Percent(),
                      MillisecondsSince(run.start_) / 1000);
        }
        return 0;
    }

    AfterOpenStepResult Ended(AfterOpenStepResult result, int rc) {
        const long long ms = MillisecondsSince(start_);
        switch (result) {
            case AfterOpenStepResult::Done:
                LogFormat(LOG_INFO, 0, "RunAfterOpenStep: %s (%zu of %zu) done in %lld ms.",
                          step_.name, number_, count_, ms);
                break;
            case AfterOpenStepResult::Interrupted:
                LogFormat(LOG_INFO, static_cast<std::uint32_t>(rc),
                          "RunAfterOpenStep: %s (%zu of %zu) interrupted after %lld ms (%s); it "
                          "is run again from its start.",
                          step_.name, number_, count_, ms,
                          yielded_ ? "documents to write" : "stop");
                break;
            case AfterOpenStepResult::Failed:
                LogFormat(LOG_ERROR, static_cast<std::uint32_t>(rc),
                          "RunAfterOpenStep: %s (%zu of %zu) failed after %lld ms: %s.", step_.name,
                          number_, count_, ms, sqlite3_errstr(rc));
                break;
        }
        return result;
    }

    // step_ and options_ are references. They are kept valid because the run object lives only
    // within the RunAfterOpenStep call that received them.
    sqlite3* const db_;
    const AfterOpenStep& step_;
    const std::size_t number_;
    const std::size_t count_;
    const AfterOpenStepOptions& options_;
    // The steady clock measures the durations that are logged. The UTC time is only what the
    // status board shows as the step's start.
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
    const std::int64_t startedUtcMs_ = platform::UtcNowMs();
    std::chrono::steady_clock::time_point lastLog_ = start_;
    std::chrono::steady_clock::time_point lastPublish_ = start_;
    std::int64_t rows_ = 0;
    std::int64_t vmSteps_ = 0;
    bool yielded_ = false;
};

AfterOpenStepResult RunAfterOpenStep(sqlite3* db, const AfterOpenStep& step, std::size_t number,
                                     std::size_t count, const AfterOpenStepOptions& options,
                                     int* sqliteResult) {
    int rc = SQLITE_OK;
    // Run writes the statement's result into rc even on the early returns, so `sqliteResult` is
    // always set when given.
    const AfterOpenStepResult result = AfterOpenStepRun(db, step, number, count, options).Run(rc);
    if (sqliteResult != nullptr) {
        *sqliteResult = rc;
    }
    return result;
}

bool RunAfterOpenStepsNow(sqlite3* db) {
    const auto pending = PendingAfterOpenSteps(db);
    const AfterOpenStepOptions options;
    bool done = true;
    for (std::size_t i = 0; i < pending.size(); ++i) {
        // RunAfterOpenStep stands first in the &&, so every pending step is still run after one
        // has failed; `done` only records that some step did not finish. With default options
        // nothing can interrupt or yield.
        done = RunAfterOpenStep(db, *pending[i], i + 1, pending.size(), options) ==
                   AfterOpenStepResult::Done &&
               done;
    }
    // Cleared once at the end, because each run only publishes and never removes its entry from
    // the board.
    PublishRegisterIndexing(std::nullopt);
    return done;
}
