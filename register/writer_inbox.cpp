/*
 * Keeps the writer's queues under lock_, and keeps textUnits_ equal to the TextUnits sum over
 * records_ by adding on each insert and subtracting on each removal. Records enter by PostRecord
 * or PutBackRecord and leave by TakeRecord or TakeAllRecords. A listening change is copied out by
 * FirstListening and removed only by DropFirstListening, so one the writer has not yet stored
 * stays first. Reconcile is a rendezvous: it publishes one shared job, wakes the writer and blocks
 * on the job's done event, while OpenRun and CloseRun switch taking_, which gates new jobs.
 */
#include "register/writer_inbox.h"

#include <utility>

namespace {

// Counts UTF-16 units, not bytes: a 10-unit source, an empty password and two 8-unit destinations
// give 26.
std::size_t TextUnits(const SourceFileRecord& record) {
    std::size_t units = record.szSourceFile.size() + record.szPassword.size();
    for (const auto& node : record.pDestFiles) {
        units += node.szDestFile.size();
    }
    return units;
}

}  // namespace

void WriterInbox::PostRecord(std::unique_ptr<SourceFileRecord> record) {
    AddRecord(std::move(record), false);
}

void WriterInbox::PutBackRecord(std::unique_ptr<SourceFileRecord> record) {
    AddRecord(std::move(record), true);
}

void WriterInbox::AddRecord(std::unique_ptr<SourceFileRecord> record, bool atHead) {
    if (!record) {
        return;
    }
    // Counted before the lock is taken, so the walk over destinations stays outside it.
    const std::size_t units = TextUnits(*record);
    std::lock_guard guard(lock_);
    if (atHead) {
        records_.push_front(std::move(record));
    } else {
        records_.push_back(std::move(record));
    }
    textUnits_ += units;
}

std::unique_ptr<SourceFileRecord> WriterInbox::TakeRecord() {
    std::lock_guard guard(lock_);
    if (records_.empty()) {
        return nullptr;
    }
    auto record = std::move(records_.front());
    records_.pop_front();
    // Recounting the removed record subtracts what was added on insert: 26 taken from 40 leaves
    // 14.
    textUnits_ -= TextUnits(*record);
    return record;
}

bool WriterInbox::NoRecords() const {
    std::lock_guard guard(lock_);
    return records_.empty();
}

std::size_t WriterInbox::RecordCount() const {
    std::lock_guard guard(lock_);
    return records_.size();
}

std::size_t WriterInbox::RecordTextUnits() const {
    std::lock_guard guard(lock_);
    return textUnits_;
}

std::deque<std::unique_ptr<SourceFileRecord>> WriterInbox::TakeAllRecords() {
    std::deque<std::unique_ptr<SourceFileRecord>> taken;
    std::lock_guard guard(lock_);
    taken.swap(records_);
    // No record remains after the swap, so the count goes to zero with it.
    textUnits_ = 0;
    return taken;
}

void WriterInbox::PostListening(ListeningChange change) {
    {
        std::lock_guard guard(lock_);
        listening_.push_back(std::move(change));
    }
    // The writer is woken after the guard's scope ends, not while this thread still holds lock_.
    Wake();
}

bool WriterInbox::ListeningPending() const {
    std::lock_guard guard(lock_);
    return !listening_.empty();
}

std::optional<ListeningChange> WriterInbox::FirstListening() const {
    std::lock_guard guard(lock_);
    if (listening_.empty()) {
        return std::nullopt;
    }
    // A copy is returned and the change stays queued.
    return listening_.front();
}

void WriterInbox::DropFirstListening() {
    std::lock_guard guard(lock_);
    if (!listening_.empty()) {
        listening_.pop_front();
    }
}

std::optional<ListeningChange> WriterInbox::FirstStop() const {
    std::lock_guard guard(lock_);
    for (const auto& change : listening_) {
        // Starts ahead of the first stop are skipped but stay queued.
        if (change.stoppedCause) {
            return change;
        }
    }
    return std::nullopt;
}

std::optional<std::size_t> WriterInbox::Reconcile(std::int64_t gapId, CaptureGapMark mark,
                                                  std::vector<BackfillDocument> documents,
                                                  platform::Event& stop) {
    // Shared so the job outlives whichever side finishes first.
    auto job = std::make_shared<GapReconciliation>();
    job->gapId = gapId;
    job->mark = std::move(mark);
    job->documents = std::move(documents);
    {
        std::lock_guard guard(lock_);
        // One slot only: refused when no run is open or an earlier job is still untaken.
        if (!taking_ || reconciliation_) {
            return std::nullopt;
        }
        reconciliation_ = job;
    }
    Wake();
    // A nonzero index means stop was set, and the writer may not have taken the job yet.
    if (platform::WaitAny({&job->done, &stop}, std::nullopt) != 0u) {
        std::lock_guard guard(lock_);
        // Still here means the writer never took it; otherwise the writer holds it and must be
        // waited for.
        if (reconciliation_ == job) {
            reconciliation_.reset();  // withdrawn before the writer took it
            return std::nullopt;
        }
    }
    // Taken by the writer, which always sets `done` once it is through.
    platform::WaitFor(job->done);
    // Stays nullopt when CloseRun set done on a job the writer never took.
    return job->registered;
}

std::shared_ptr<GapReconciliation> WriterInbox::TakeReconciliation() {
    std::lock_guard guard(lock_);
    // Moving out empties the slot, which tells Reconcile the job was taken and lets another be
    // posted.
    return std::move(reconciliation_);
}

void WriterInbox::OpenRun() {
    std::lock_guard guard(lock_);
    listening_.clear();
    taking_ = true;
}

void WriterInbox::CloseRun() {
    std::lock_guard guard(lock_);
    taking_ = false;
    if (reconciliation_) {
        // Releases a Reconcile still waiting, which then returns the untouched nullopt.
        reconciliation_->done.Set();
        reconciliation_.reset();
    }
}

WriterInbox& RegisterInbox() {
    // Built once, on first call, so every caller shares one inbox.
    static WriterInbox inbox;
    return inbox;
}
