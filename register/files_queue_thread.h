// The register writer: a thread that owns the writer connection and moves
// queued records into the register when a job completes, every 20 seconds,
// and once more when it is stopped. Records it cannot write are held, in
// order, and tried again while it runs; at stop it keeps trying within the
// stop's budget and keeps what is left in a file beside the register, which
// it writes in first at the next start.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync.h"
#include "register/capture_gaps.h"

// First wake-up of the periodic timer after the start, and its period.
inline constexpr std::chrono::milliseconds FILES_QUEUE_TIMER_FIRST{10'000};
inline constexpr std::chrono::milliseconds FILES_QUEUE_TIMER_PERIOD{20'000};
// How soon held records (or a register that would not open) are tried again.
inline constexpr std::chrono::milliseconds FILES_QUEUE_RETRY_PERIOD{1'000};
// A pass commits at least this often, so a crash loses at most this much.
inline constexpr std::chrono::milliseconds FILES_QUEUE_COMMIT_INTERVAL{100};
inline constexpr std::size_t FILES_QUEUE_COMMIT_RECORDS = 1'000;
// How long the start waits for the register to open, and how long the stop
// keeps trying to write what is held before keeping it for the next start.
inline constexpr std::chrono::milliseconds FILES_QUEUE_START_BUDGET{10'000};
inline constexpr std::chrono::milliseconds FILES_QUEUE_STOP_BUDGET{12'000};
// While an after-open step (building a missing index) runs, captured records
// wait in the queue; past this many the step gives way, the writer writes
// them, and the step starts again.
inline constexpr std::size_t FILES_QUEUE_HELD_DURING_STEPS = 10'000;
// How soon a failed after-open step is tried again.
inline constexpr std::chrono::milliseconds FILES_QUEUE_STEP_RETRY_PERIOD{60'000};
// Writer passes failing for longer than this are reported to the operator.
inline constexpr std::chrono::minutes WRITER_FAILING_PERIOD{10};

// How the writer runs: given by its starter. The defaults are the service's.
struct WriterOptions {
    // The register file; empty: the one the configuration names for this run.
    std::u16string path;
    // How long the start waits for the register to open.
    std::chrono::milliseconds startBudget = FILES_QUEUE_START_BUDGET;
    // How long passes fail before the operator is told.
    std::chrono::milliseconds failingPeriod = WRITER_FAILING_PERIOD;
    // How long a capture gap lasts before the operator is told when it closes.
    std::chrono::milliseconds gapReportPeriod = CAPTURE_GAP_REPORT_PERIOD;
};

// Starts the writer and waits until it has opened the register; false (the
// reason logged, the writer stopped) when it could not be started or the
// register did not open within the budget. Work that grows with the register
// (its after-open steps) is not waited for: the writer runs it afterwards,
// between its passes, and a stop interrupts it.
bool InitFilesQueueThread(const WriterOptions& options = {});
// Stops the writer after its final passes and waits for it.
void FreeFilesQueueThread(std::chrono::milliseconds stopBudget = FILES_QUEUE_STOP_BUDGET);
// One writer pass over the open register; true when every record taken was
// written whole. A record that failed for a passing reason goes back to the
// head of the queue with nothing of it stored; one the register refuses for
// good is dropped and its paths are logged.
bool SaveAllRecordsToFile();
// Listening to the recognition server stopped (with the cause: stop, pause,
// a lost session) or started again, at the time of the call: the writer
// opens or closes the capture gap at its next pass. Any thread, while the
// writer runs; a stop's gap is written by the writer's final passes.
void FilesQueueListeningStopped(std::string_view cause);
void FilesQueueListeningStarted();
// Marks the closed gap reconciled (or reported) as `mark` says, registering
// `documents` first (none when they are only reported), all in one
// transaction of the writer. A document one of whose files the register
// lists by then is left out, so nothing is registered twice. Waits for the
// writer: the number of documents registered; nullopt when the writer
// refused, stopped, or `stop` was set (nothing stored).
std::optional<std::size_t> FilesQueueReconcileGap(std::int64_t gapId, CaptureGapMark mark,
                                                  std::vector<BackfillDocument> documents,
                                                  platform::Event& stop);
