// The register writer: one object owning the writer connection (with its
// statements), the thread that moves queued records into the register, and
// the capture gaps' bookkeeping. The thread writes when a job completes,
// every 20 seconds, and once more when it is stopped. Records it cannot write are held, in
// order, and tried again while it runs; at stop it keeps trying within the
// stop's budget and keeps what is left in a file beside the register, which
// it writes in first at the next start.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/sync.h"
#include "register/capture_gaps.h"
#include "register/register_db.h"
#include "register/writer_inbox.h"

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

class RegisterWriter {
  public:
    // Takes its work from `inbox`, which outlives it.
    explicit RegisterWriter(WriterInbox& inbox = RegisterInbox());
    // Stops the thread, if it runs, with no budget for its final passes.
    ~RegisterWriter();
    RegisterWriter(const RegisterWriter&) = delete;
    RegisterWriter& operator=(const RegisterWriter&) = delete;

    // Starts the thread and waits until it has opened the register; false
    // (the reason logged, the thread stopped) when it could not be started
    // or the register did not open within the budget. Work that grows with
    // the register (its after-open steps) is not waited for: the thread
    // runs it afterwards, between its passes, and a stop interrupts it.
    bool Start(const WriterOptions& options = {});
    // Stops the thread after its final passes and waits for it.
    void Stop(std::chrono::milliseconds stopBudget = FILES_QUEUE_STOP_BUDGET);
    // One pass over the open register; true when every record taken was
    // written whole. A record that failed for a passing reason goes back to
    // the head of the queue with nothing of it stored; one the register
    // refuses for good is dropped and its paths are logged.
    bool SaveAllRecords();
    // Listening to the recognition server stopped (with the cause: stop,
    // pause, a lost session) or started again, at the time of the call:
    // the gap is opened or closed at the next pass. Any thread, while the
    // thread runs; a stop's gap is written by the final passes.
    void ListeningStopped(std::string_view cause);
    void ListeningStarted();
    // Marks the closed gap reconciled (or reported) as `mark` says,
    // registering `documents` first (none when they are only reported), all
    // in one transaction. A document one of whose files the register lists
    // by then is left out, so nothing is registered twice. Waits for the
    // thread: the number of documents registered; nullopt when it refused,
    // stopped, or `stop` was set (nothing stored).
    std::optional<std::size_t> ReconcileGap(std::int64_t gapId, CaptureGapMark mark,
                                            std::vector<BackfillDocument> documents,
                                            platform::Event& stop);
    // Wakes the thread for a pass, as a captured job does.
    void Wake();
    // The connection; the thread's alone while it runs.
    WriterConnection& Connection() { return connection_; }

    // Defined with the thread's routines.
    struct Thread;

  private:
    WriterConnection connection_;
    std::unique_ptr<Thread> thread_;  // after connection_: stopped first
};

// The one writer the service starts; the routines below are over it.
RegisterWriter& ServiceRegisterWriter();

// The same, over the service's writer.
bool InitFilesQueueThread(const WriterOptions& options = {});
void FreeFilesQueueThread(std::chrono::milliseconds stopBudget = FILES_QUEUE_STOP_BUDGET);
bool SaveAllRecordsToFile();
void FilesQueueListeningStopped(std::string_view cause);
void FilesQueueListeningStarted();
std::optional<std::size_t> FilesQueueReconcileGap(std::int64_t gapId, CaptureGapMark mark,
                                                  std::vector<BackfillDocument> documents,
                                                  platform::Event& stop);
