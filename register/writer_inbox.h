// The register writer's inbox: everything the writer is handed, guarded by
// one lock, with the one event that wakes the writer. Captured records,
// listening's stops and starts, and a capture gap's reconciliation each have
// their own post; a writer's pass takes the records first, then the changes
// of listening, then the reconciliation.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sync.h"
#include "register/pending_records.h"

// What a look into the result folders made of a gap.
struct CaptureGapMark {
    std::int64_t filesFound = 0;
    bool reported = false;  // its documents are listed in a report, not registered
    std::string skipped{};  // the subfolders that could not be read
};

// A document found in a result folder after a gap: the file registered as its
// source and its other files, registered as its results.
struct BackfillDocument {
    std::u16string source;
    std::vector<std::u16string> results;
};

// Listening stopped (with its cause) or started again, at a UTC time in
// milliseconds since 1970.
struct ListeningChange {
    std::int64_t atUtcMs = 0;
    std::optional<std::string> stoppedCause;  // none: listening started
};

// A gap's reconciliation handed to the writer, and its outcome.
struct GapReconciliation {
    std::int64_t gapId = 0;
    CaptureGapMark mark;
    std::vector<BackfillDocument> documents;
    std::optional<std::size_t> registered;  // nullopt: nothing stored
    platform::Event done{platform::Event::Reset::Manual};
};

class WriterInbox {
  public:
    WriterInbox() = default;
    WriterInbox(const WriterInbox&) = delete;
    WriterInbox& operator=(const WriterInbox&) = delete;

    // Wakes the writer; safe at any time. Posting a record does not: the job
    // capture wakes it once per job, after the job's records are posted.
    void Wake() { wake_.Set(); }
    // Auto-reset: the writer waits on it.
    platform::Event& WakeEvent() { return wake_; }

    // Records: posted behind every record waiting; one the writer could not
    // write goes back at the head, ahead of everything posted.
    void PostRecord(std::unique_ptr<SourceFileRecord> record);
    void PutBackRecord(std::unique_ptr<SourceFileRecord> record);
    // The oldest record; null when none.
    std::unique_ptr<SourceFileRecord> TakeRecord();
    bool NoRecords() const;
    // Records waiting (not those a writer pass holds at the moment).
    std::size_t RecordCount() const;
    // The UTF-16 units of every path and password waiting.
    std::size_t RecordTextUnits() const;
    // Every record waiting, handed over to be released outside the lock.
    std::deque<std::unique_ptr<SourceFileRecord>> TakeAllRecords();

    // Listening's stops and starts, in order; posting wakes the writer.
    void PostListening(ListeningChange change);
    bool ListeningPending() const;
    // The writer's side: the first change waiting (it stays first until it
    // is dropped, once the register has it), and the first stop waiting.
    std::optional<ListeningChange> FirstListening() const;
    void DropFirstListening();
    std::optional<ListeningChange> FirstStop() const;

    // Hands the writer a gap's outcome and waits until it is through.
    // Nullopt when the writer refused (another is waiting, or no run takes
    // it), its run ended, or `stop` was set before it took the job.
    std::optional<std::size_t> Reconcile(std::int64_t gapId, CaptureGapMark mark,
                                         std::vector<BackfillDocument> documents,
                                         platform::Event& stop);
    // The writer's side: the reconciliation waiting, if any. The writer
    // sets its outcome and `done`.
    std::shared_ptr<GapReconciliation> TakeReconciliation();

    // A writer's run begins: changes of listening left from a run before
    // are known from the register, so they are dropped; reconciliations
    // are taken from here on.
    void OpenRun();
    // The run's end: a reconciliation the writer never took is refused
    // (nothing stored), and none is taken from here on.
    void CloseRun();

  private:
    void AddRecord(std::unique_ptr<SourceFileRecord> record, bool atHead);

    // Held only for the moves, never during database work or logging.
    mutable std::mutex lock_;
    std::deque<std::unique_ptr<SourceFileRecord>> records_;  // under lock_
    std::size_t textUnits_ = 0;                              // of records_, under lock_
    std::deque<ListeningChange> listening_;                  // under lock_
    std::shared_ptr<GapReconciliation> reconciliation_;      // under lock_
    bool taking_ = false;                                    // under lock_
    platform::Event wake_{platform::Event::Reset::Auto};
};

// The inbox of the service's register writer, where the job capture posts.
WriterInbox& RegisterInbox();
