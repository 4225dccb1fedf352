#include "register/register_writer.h"
#include "register/client_walks.h"

#include "common/config/config.h"
#include "common/log/log.h"
#include "common/log/operator_events.h"
#include "platform/file_identity.h"
#include "platform/local_time.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "register/agent_status_board.h"
#include "register/capture_gaps.h"
#include "register/kept_records.h"
#include "register/pending_records.h"
#include "register/register_db.h"
#include "register/register_path.h"
#include "platform/utc_time.h"
#include "register/after_open_steps.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <span>
#include <optional>
#include <string>
#include <thread>
#include <vector>

struct RegisterWriter::Thread {
    Thread(WriterConnection& connection, WriterInbox& owned) : db(connection), inbox(owned) {}

    WriterConnection& db;  // the owner's
    // Records, listening's changes and a gap's reconciliation, with the
    // event that wakes the thread.
    WriterInbox& inbox;
    std::thread thread;
    platform::Event FilesQueueStopEvent{platform::Event::Reset::Manual};
    platform::Event FilesQueueOpenedEvent{platform::Event::Reset::Manual};
    platform::WaitableTimer FilesQueueTimer;
    // Set before FilesQueueStopEvent: when the final passes give up.
    platform::SyncClock::time_point stopDeadline{};
    std::atomic<bool> keyRefused{false};  // set before FilesQueueOpenedEvent
    std::string keyRefusal;               // why, set with it
    bool running = false;
    // Listening's stops and starts, taken from the inbox, and the stamp.
    CaptureGapBook gaps{inbox};
    // Ends the after-open step going on when the writer is stopped.
    AfterOpenInterrupt stepInterrupt;
    WriterOptions options;  // set before the thread starts
};

namespace {

using Writer = RegisterWriter::Thread;

void LogPath(const char16_t* prefix, const std::u16string& path) {
    const std::u16string line = prefix + path;
    LogMessageW(line.c_str(), LOG_TRACE);
}

// A record the register refuses for good is dropped; its paths (never its
// password) are logged so that an operator can recover the document.
void LogDroppedRecord(const SourceFileRecord& record) {
    LogMessage(0, "SaveAllRecordsToFile: record refused by the register and dropped:", LOG_ERROR);
    LogMessageW((u"  Source File: " + record.szSourceFile).c_str(), LOG_ERROR);
    for (const auto& node : record.pDestFiles) {
        LogMessageW((u"    Destination File: " + node.szDestFile).c_str(), LOG_ERROR);
    }
}

// Writes one record inside its own savepoint; on failure none of its rows stay.
bool WriteRecord(WriterConnection& db, const SourceFileRecord& record) {
    LogPath(u"  Source File: ", record.szSourceFile);
    const std::uint64_t fileDate = platform::LocalDateTimeToTicks(record.stCaptureTime);
    if (!db.Savepoint()) {
        LogMessage(static_cast<std::uint32_t>(db.LastError()),
                   "SaveAllRecordsToFile: SAVEPOINT FAILED!", LOG_ERROR);
        return false;
    }
    std::int64_t sfId = 0;
    if (!db.AddSFile(record.szSourceFile, record.szPassword, fileDate, &sfId)) {
        LogMessage(0, "SaveAllRecordsToFile: DBAddSFile FAILED!", LOG_ERROR);
        db.RollbackToSavepoint();
        return false;
    }
    for (const auto& node : record.pDestFiles) {
        LogPath(u"    Destination File: ", node.szDestFile);
        if (!db.AddRFile(sfId, node.szDestFile, fileDate)) {
            LogMessage(0, "SaveAllRecordsToFile: DBAddRFile FAILED!", LOG_ERROR);
            db.RollbackToSavepoint();
            return false;
        }
    }
    db.ReleaseSavepoint();
    return true;
}

// The writer thread's own state; touched by no other thread.
struct WriterState {
    explicit WriterState(Writer& owner) : writer(owner), db(owner.db), inbox(owner.inbox) {}

    Writer& writer;
    WriterConnection& db;  // the writer's
    WriterInbox& inbox;    // the writer's
    std::u16string path;
    bool open = false;
    std::optional<platform::FileIdentity> identity;  // of the file the connection holds
    // Of the write-ahead log and index beside it, which the connection holds.
    std::optional<platform::FileIdentity> walIdentity;
    std::optional<platform::FileIdentity> shmIdentity;
    // What the file held before showed, for the one put in its place.
    struct CarriedOver {
        CoverageState coverage;
        std::optional<std::int64_t> lastDocumentId;
    };
    std::optional<CarriedOver> carried;
    bool failing = false;
    platform::SyncClock::time_point failingSince{};
    bool failingReported = false;
    bool keptOnDisk = false;     // a kept-records file waits to be written in
    std::uint64_t keptRoom = 0;  // taken for the kept-records file
    bool keptRoomShort = false;  // the room could not be grown (logged once)
    // The after-open steps the open register needs, in order; the first
    // stepsDone of them are done.
    std::vector<const AfterOpenStep*> steps;
    std::size_t stepsDone = 0;
    platform::SyncClock::time_point stepsSince{};
    platform::SyncClock::time_point nextStepAt{};  // after a failed step
    bool countDue = false;  // the open register's documents are yet to be counted
};

// Logged at every failed attempt; the operator is told once per spell that
// has lasted WRITER_FAILING_PERIOD, not for a lock that clears in a moment.
void ReportFailing(WriterState& state, const std::string& what) {
    LogFormat(LOG_ERROR, static_cast<std::uint32_t>(state.db.LastError()), "FilesQueueThread: %s",
              what.c_str());
    PublishWriterFailure(what);
    const auto now = platform::SyncClock::now();
    if (!state.failing) {
        state.failing = true;
        state.failingSince = now;
        state.failingReported = false;
    }
    if (!state.failingReported && now - state.failingSince >= state.writer.options.failingPeriod) {
        state.failingReported = true;
        const auto minutes =
            std::chrono::duration_cast<std::chrono::minutes>(now - state.failingSince).count();
        ReportOperatorEvent(OperatorEvent::WriterFailing,
                            "The register writer has been unable to write to " +
                                platform::Utf16ToUtf8(state.path) + " for " +
                                std::to_string(minutes) + " minutes: " + what +
                                " Documents are held and tried again.");
    }
}

void ReportWriting(WriterState& state) {
    if (state.failing) {
        state.failing = false;
        PublishWriterHealthy();
        LogMessage(0, "FilesQueueThread: the register is written again.", LOG_INFO);
    }
}

// The stops and starts of listening, in order; one the register refuses
// stays first in line for the next pass.
void WriteCoverageRequests(WriterState& state) {
    if (!state.writer.gaps.WritePosted(state.db.Handle())) {
        ReportFailing(state, "the capture gaps could not be written; tried again.");
    }
}

// A document whose files the register lists in none of their names; nullopt
// when the register could not be read.
std::optional<bool> Unregistered(sqlite3* db, const BackfillDocument& document) {
    std::vector<std::u16string_view> names{document.source};
    names.insert(names.end(), document.results.begin(), document.results.end());
    for (const auto name : names) {
        const auto listed = CoverageFileRegistered(db, name);
        if (!listed || *listed) {
            return listed ? std::optional(false) : std::nullopt;
        }
    }
    return true;
}

// The documents found after a gap and the gap's mark, in one transaction.
std::optional<std::size_t> WriteReconciliation(WriterConnection& db, const GapReconciliation& job) {
    if (!db.Begin()) {
        return std::nullopt;
    }
    std::size_t registered = 0;
    const std::uint64_t fileDate = platform::LocalTicksNow();
    bool ok = true;
    for (const auto& document : job.documents) {
        const auto unregistered = Unregistered(db.Handle(), document);
        if (!unregistered) {
            ok = false;
            break;
        }
        if (!*unregistered) {
            continue;
        }
        // Found this way, a protected document comes without its password.
        std::int64_t sfId = 0;
        ok = db.AddSFile(document.source, u"", fileDate, &sfId);
        for (std::size_t i = 0; ok && i < document.results.size(); ++i) {
            ok = db.AddRFile(sfId, document.results[i], fileDate);
        }
        if (!ok) {
            break;
        }
        ++registered;
    }
    ok = ok && CoverageMarkReconciled(db.Handle(), job.gapId, platform::UtcNowMs(), job.mark,
                                      static_cast<std::int64_t>(registered));
    if (!ok || !db.Commit()) {
        db.Rollback();
        return std::nullopt;
    }
    return registered;
}

void WriteReconciliationRequest(WriterState& state) {
    const auto job = state.inbox.TakeReconciliation();
    if (!job) {
        return;
    }
    job->registered = WriteReconciliation(state.db, *job);
    if (!job->registered) {
        ReportFailing(state, "a capture gap's reconciliation could not be written.");
    }
    job->done.Set();
}

// The write-ahead log and index beside the register path.
std::u16string WalPath(const std::u16string& path) {
    return path + u"-wal";
}
std::u16string ShmPath(const std::u16string& path) {
    return path + u"-shm";
}

// Closes the file that is no longer at the path, keeping what a file put in
// its place needs from it: the listening state and stamp, so that a crash
// right after still opens a gap, and the highest document id given, so
// that no id is given again.
void CloseMovedRegister(WriterState& state) {
    const auto lastDocumentId = state.db.LastDocumentId();
    if (state.carried) {
        // Moved again before it took what the one before carried: that
        // still holds, with the larger of the two ids.
        state.carried->lastDocumentId =
            std::max(lastDocumentId.value_or(0), state.carried->lastDocumentId.value_or(0));
    } else {
        // A state that cannot be read is taken for listening since now.
        const CoverageState listening{
            .stamp = CoverageState::Stamp{.atUtcMs = platform::UtcNowMs(), .listening = true},
            .openGap = std::nullopt};
        state.carried = WriterState::CarriedOver{
            .coverage = CoverageReadState(state.db.Handle()).value_or(listening),
            .lastDocumentId = lastDocumentId};
    }
    // Only the log files this connection held carry the old file's pages:
    // opened with the new file they would overwrite it. Ones that came with
    // the new file (a restored copy and its log) hold its last commits.
    const bool walHeld =
        state.walIdentity && platform::IdentifyFile(WalPath(state.path)) == state.walIdentity;
    const bool shmHeld =
        state.shmIdentity && platform::IdentifyFile(ShmPath(state.path)) == state.shmIdentity;
    state.db.CloseMoved();
    state.open = false;
    for (const auto& [held, file] :
         {std::pair{walHeld, WalPath(state.path)}, std::pair{shmHeld, ShmPath(state.path)}}) {
        if (held) {
            std::error_code ignored;
            std::filesystem::remove(std::filesystem::path(file), ignored);
        }
    }
}

// Gives the file now open what the one before it carried; kept for the
// next pass while the register refuses it.
void CarryOver(WriterState& state) {
    if (!state.carried) {
        return;
    }
    const auto& carried = *state.carried;
    if (CoverageCarryOver(state.db.Handle(), carried.coverage) &&
        (!carried.lastDocumentId || state.db.KeepDocumentIdsAbove(*carried.lastDocumentId))) {
        state.carried.reset();
    }
}

// What the register just opened still needs: run later, between passes.
void LookForAfterOpenSteps(WriterState& state) {
    state.steps = PendingAfterOpenSteps(state.db.Handle());
    state.stepsDone = 0;
    state.stepsSince = platform::SyncClock::now();
    state.nextStepAt = {};
    if (state.steps.empty()) {
        PublishRegisterIndexing(std::nullopt);
        return;
    }
    LogFormat(LOG_INFO, 0,
              "FilesQueueThread: the register lacks %zu of its indexes; they are built now, while "
              "documents are captured and clients served.",
              state.steps.size());
    PublishRegisterIndexing(RegisterIndexing{state.steps.front()->name, 1, state.steps.size(), 0,
                                             platform::UtcNowMs()});
}

// An after-open step may run when one is left and nothing waits to be
// written: the step holds the register's write lock while it runs.
bool AfterOpenStepDue(const WriterState& state) {
    return state.open && state.stepsDone < state.steps.size() &&
           platform::SyncClock::now() >= state.nextStepAt && state.inbox.NoRecords() &&
           !state.inbox.ListeningPending() && !state.writer.stepInterrupt.Requested();
}

// Runs the next after-open step when one is due. Records captured meanwhile
// wait in the queue; past FILES_QUEUE_HELD_DURING_STEPS of them the step
// gives way and starts again once they are written.
void RunNextAfterOpenStep(WriterState& state) {
    if (!AfterOpenStepDue(state)) {
        return;
    }
    AfterOpenStepOptions options;
    options.interrupt = &state.writer.stepInterrupt;
    options.yield = [&inbox = state.inbox] {
        return inbox.RecordCount() >= FILES_QUEUE_HELD_DURING_STEPS;
    };
    const AfterOpenStepResult result =
        RunAfterOpenStep(state.db.Handle(), *state.steps[state.stepsDone], state.stepsDone + 1,
                         state.steps.size(), options);
    switch (result) {
        case AfterOpenStepResult::Done:
            ++state.stepsDone;
            break;
        case AfterOpenStepResult::Interrupted:
            return;  // the stop, or records to write first
        case AfterOpenStepResult::Failed:
            state.nextStepAt = platform::SyncClock::now() + FILES_QUEUE_STEP_RETRY_PERIOD;
            return;
    }
    if (state.stepsDone < state.steps.size()) {
        return;
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             platform::SyncClock::now() - state.stepsSince)
                             .count();
    LogFormat(LOG_INFO, 0, "FilesQueueThread: the register's %zu missing indexes built in %lld s.",
              state.steps.size(), static_cast<long long>(seconds));
    state.steps.clear();
    state.stepsDone = 0;
    PublishRegisterIndexing(std::nullopt);
}

// Opens the register when it is closed, and reopens it when the file at its
// path is no longer the one the connection holds (deleted or replaced):
// writing on into a file nobody can reach loses everything written.
bool EnsureRegisterOpen(WriterState& state) {
    if (state.open && platform::IdentifyFile(state.path) != state.identity) {
        const std::string path = platform::Utf16ToUtf8(state.path);
        LogFormat(LOG_ERROR, 0,
                  "FilesQueueThread: the register file %s is no longer the one the writer holds "
                  "(deleted or replaced); it is opened again.",
                  path.c_str());
        ReportOperatorEvent(OperatorEvent::RegisterReplaced,
                            "The register file " + path +
                                " was deleted or replaced while the agent ran; it is opened "
                                "again (created anew when missing).");
        CloseMovedRegister(state);
    }
    if (!state.open) {
        if (!state.db.Open(state.path)) {
            ReportFailing(state, "Can't open database.");
            return false;
        }
        state.open = true;
        state.countDue = true;
        LookForAfterOpenSteps(state);
        LoadClientWalks(state.db.Handle());
        state.identity = platform::IdentifyFile(state.path);
        state.walIdentity = platform::IdentifyFile(WalPath(state.path));
        state.shmIdentity = platform::IdentifyFile(ShmPath(state.path));
    }
    CarryOver(state);
    return true;
}

// Takes room for the kept-records file ahead of need: at the start, and as
// the held queue grows, so that a stop on a disk filled up meanwhile still
// has room for what is queued.
void ReserveKeptRoom(WriterState& state) {
    const std::uint64_t needed =
        std::max(KEPT_RECORDS_ROOM_MIN,
                 KeptRecordsRoomFor(state.inbox.RecordCount(), state.inbox.RecordTextUnits()));
    if (needed <= state.keptRoom) {
        return;
    }
    const std::uint64_t room = std::max(needed, 2 * state.keptRoom);
    const std::u16string kept = KeptRecordsPath(state.path);
    if (ReserveKeptRecords(kept, room)) {
        state.keptRoom = room;
        state.keptRoomShort = false;
        return;
    }
    if (!state.keptRoomShort) {
        state.keptRoomShort = true;
        const std::string where = platform::Utf16ToUtf8(kept);
        LogFormat(LOG_ERROR, 0,
                  "FilesQueueThread: no room could be taken in %s to keep the %u queued records "
                  "at a stop.",
                  where.c_str(), static_cast<unsigned>(state.inbox.RecordCount()));
    }
}

// Records kept at the last stop go first, ahead of anything captured since;
// a file that cannot be read is set aside for a person to look at.
void TakeInKeptRecords(WriterState& state) {
    const std::u16string kept = KeptRecordsPath(state.path);
    KeptRecords read;
    switch (ReadKeptRecords(kept, read)) {
        case KeptRecordsRead::None:
            break;
        case KeptRecordsRead::Damaged:
            if (const auto aside = SetAsideKeptRecords(kept)) {
                PublishKeptRecordsSetAside(*aside);
                ReportOperatorEvent(
                    OperatorEvent::KeptRecordsSetAside,
                    "The records kept at the last stop in " + platform::Utf16ToUtf8(kept) +
                        " cannot be read; the file was moved to " + platform::Utf16ToUtf8(*aside) +
                        ". Its documents are not in the register.");
            } else {
                ReportOperatorEvent(OperatorEvent::KeptRecordsSetAside,
                                    "The records kept at the last stop in " +
                                        platform::Utf16ToUtf8(kept) +
                                        " cannot be read, nor moved aside.");
            }
            break;
        case KeptRecordsRead::Read:
            LogFormat(LOG_INFO, 0,
                      "FilesQueueThread: %u records kept at the last stop are written first.",
                      static_cast<unsigned>(read.records.size()));
            for (auto it = read.records.rbegin(); it != read.records.rend(); ++it) {
                state.inbox.PutBackRecord(std::move(*it));
            }
            state.writer.gaps.SetLastStopNote(std::move(read.note));
            state.keptOnDisk = true;
            break;
    }
    ReserveKeptRoom(state);
}

// One pass of writing the queue.
bool SaveAll(Writer& writer) {
    WriterConnection& db = writer.db;
    LogMessage(0, "SaveAllRecordsToFile entry", LOG_TRACE);
    // One transaction per batch: a long queue is committed at a bounded
    // interval, so a crash in the middle of a burst loses at most one batch.
    while (!writer.inbox.NoRecords()) {
        if (!db.Begin()) {
            LogMessage(0, "SaveAllRecordsToFile: DBBeginTransaction FAILED!", LOG_ERROR);
            return false;
        }
        bool result = true;
        const auto batchEnd = platform::SyncClock::now() + FILES_QUEUE_COMMIT_INTERVAL;
        // Written records are kept until the commit has stored them.
        std::vector<std::unique_ptr<SourceFileRecord>> written;
        // The time the queue was found empty: every record queued before it
        // is in this commit, which carries it as the writer's stamp.
        std::optional<std::int64_t> drainedAt;
        while (written.size() < FILES_QUEUE_COMMIT_RECORDS) {
            const std::int64_t takenAt = platform::UtcNowMs();
            auto record = writer.inbox.TakeRecord();
            if (!record) {
                drainedAt = takenAt;
                break;
            }
            if (WriteRecord(db, *record)) {
                written.push_back(std::move(record));
                if (platform::SyncClock::now() >= batchEnd) {
                    break;
                }
                continue;
            }
            result = false;
            if (DBIsPassingFailure(db.LastError())) {
                writer.inbox.PutBackRecord(std::move(record));  // first in line for the next pass
            } else {
                LogDroppedRecord(*record);
            }
            break;
        }
        if (drainedAt) {
            writer.gaps.StampInCommit(db.Handle(), *drainedAt);
        }
        if (!db.Commit()) {
            LogMessage(static_cast<std::uint32_t>(db.LastError()),
                       "SaveAllRecordsToFile: DBCommit FAILED!", LOG_ERROR);
            db.Rollback();
            // Nothing of the batch was stored: its records go back, in order.
            for (auto it = written.rbegin(); it != written.rend(); ++it) {
                writer.inbox.PutBackRecord(std::move(*it));
            }
            return false;
        }
        if (!result) {
            return false;
        }
    }
    return true;
}

// One pass: the register (re)opened when needed, then the queue written.
void WriterPass(WriterState& state) {
    if (!EnsureRegisterOpen(state)) {
        return;
    }
    // Counted in a pass, after the start has gone on: the count reads the
    // whole table.
    if (state.countDue) {
        state.db.CountDocuments();
        state.countDue = false;
    }
    auto& gaps = state.writer.gaps;
    gaps.RecordLastRun(state.db.Handle());
    // Only a write that failed counts: records that arrive while the pass
    // writes the gaps are the next pass's, not held ones.
    const bool saved = state.inbox.NoRecords() || SaveAll(state.writer);
    if (gaps.LastRunRecorded()) {
        WriteCoverageRequests(state);
        WriteReconciliationRequest(state);
    }
    // A record refused for good was dropped and logged: nothing is held.
    if (!saved && !state.inbox.NoRecords()) {
        ReserveKeptRoom(state);
        ReportFailing(state, "records could not be written; they are held.");
        return;
    }
    if (state.inbox.ListeningPending()) {
        return;
    }
    ReportWriting(state);
    gaps.RenewStamp(state.db.Handle(), [&state] { return state.inbox.NoRecords(); });
    SaveClientWalks(state.db.Handle());
    state.db.CheckpointIfDue();
    // The kept records were first in the queue, so a pass that wrote has
    // stored them; the file stays, emptied, as the room for the next stop.
    if (state.keptOnDisk && gaps.LastRunRecorded() &&
        ClearKeptRecords(KeptRecordsPath(state.path))) {
        state.keptOnDisk = false;
    }
}

// The UTC time of a record's local capture time, by today's offset.
std::int64_t CaptureUtcMs(const SourceFileRecord& record) {
    const auto sinceMs =
        static_cast<std::int64_t>(platform::LocalTicksNow()) -
        static_cast<std::int64_t>(platform::LocalDateTimeToTicks(record.stCaptureTime));
    return platform::UtcNowMs() - sinceMs / 10'000;
}

// What the next start must record of this stop, when the register has not
// got it: the stop's gap row not written, documents lost.
std::optional<KeptStopNote> StopNote(const Writer& writer,
                                     std::span<const std::unique_ptr<SourceFileRecord>> lost) {
    std::int64_t lostFrom = std::numeric_limits<std::int64_t>::max();
    for (const auto& record : lost) {
        lostFrom = std::min(lostFrom, CaptureUtcMs(*record));
    }
    return writer.gaps.StopNote(lost.size(), lostFrom);
}

// At stop: what is still held is tried again until the budget is spent, then
// kept beside the register; only when even that fails is a record dropped,
// each logged with its paths.
void FinalPasses(WriterState& state, platform::SyncClock::time_point deadline) {
    while (!state.path.empty()) {
        WriterPass(state);
        const auto now = platform::SyncClock::now();
        // A gap the register refuses now is not worth a longer stop: the
        // next start finds the register showing the agent listening and
        // opens the gap at the last stamp.
        if (state.inbox.NoRecords() || now >= deadline) {
            break;
        }
        platform::Event never(platform::Event::Reset::Manual);
        platform::WaitFor(
            never, std::min<std::chrono::milliseconds>(
                       FILES_QUEUE_RETRY_PERIOD / 4,
                       std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now)));
    }
    std::vector<std::unique_ptr<SourceFileRecord>> left;
    while (auto record = state.inbox.TakeRecord()) {
        left.push_back(std::move(record));
    }
    if (state.path.empty()) {
        for (const auto& record : left) {
            LogDroppedRecord(*record);
        }
        return;
    }
    const std::u16string kept = KeptRecordsPath(state.path);
    const std::string where = platform::Utf16ToUtf8(kept);
    auto note = StopNote(state.writer, {});
    if (left.empty() && !note) {
        return;
    }
    // The note goes in with the records; when some cannot be kept, it is
    // written again saying so.
    auto keptCount = KeepRecords(kept, left, note);
    if (keptCount && *keptCount < left.size()) {
        note = StopNote(state.writer, std::span(left).subspan(*keptCount));
        keptCount = KeepRecords(kept, left, note);
    }
    const std::size_t keptRecords = keptCount.value_or(0);
    if (keptRecords > 0) {
        LogFormat(LOG_ERROR, 0,
                  "FilesQueueThread: %u records could not be written before the stop; they are "
                  "kept in %s and written first at the next start.",
                  static_cast<unsigned>(keptRecords), where.c_str());
        ReportOperatorEvent(OperatorEvent::RecordsKept,
                            std::to_string(keptRecords) +
                                " documents could not be written to the register before the "
                                "stop; they are kept in " +
                                where + " and written first at the next start.");
    }
    if (note && keptCount) {
        LogFormat(LOG_ERROR, 0,
                  "FilesQueueThread: the stop's capture gap is kept in %s for the next start: %s.",
                  where.c_str(), note->cause.c_str());
    }
    if (keptRecords == left.size()) {
        return;
    }
    std::string paths;
    for (std::size_t i = keptRecords; i < left.size(); ++i) {
        LogDroppedRecord(*left[i]);
        if (paths.size() < 4096) {
            paths += "\n  " + platform::Utf16ToUtf8(left[i]->szSourceFile);
        }
    }
    const std::size_t lost = left.size() - keptRecords;
    LogFormat(LOG_ERROR, 0,
              "FilesQueueThread: %u records could be neither written to the register nor kept in "
              "%s before the stop; their paths are logged above.",
              static_cast<unsigned>(lost), where.c_str());
    ReportOperatorEvent(OperatorEvent::RecordsLost,
                        std::to_string(lost) +
                            " documents could be neither written to the register nor kept in " +
                            where +
                            " before the stop (no room on the disk?); they are not in the "
                            "register. Their source files:" +
                            paths);
}

void FilesQueueThread(Writer& writer) {
    LogMessage(0, "FilesQueueThread entry", LOG_TRACE);
    WriterConnection& db = writer.db;
    WriterState state(writer);
    if (!writer.options.path.empty()) {
        state.path = writer.options.path;
    } else if (const auto path = RegisterPathOfRun()) {
        state.path = *path;
    } else {
        LogMessage(0, "FilesQueueThread: Can't get database path from registry.", LOG_ERROR);
    }
    // Until the register first opens, the start waits on it; each failure is
    // reported and the open tried again.
    while (!state.path.empty() && !EnsureRegisterOpen(state)) {
        if (platform::WaitFor(writer.FilesQueueStopEvent, FILES_QUEUE_RETRY_PERIOD / 4)) {
            break;
        }
    }
    bool started = false;
    if (state.open) {
        writer.keyRefused = !DBCheckProtectionKey(&writer.keyRefusal, false);
        // The last stop's note, if any, decides how its gap is recorded.
        TakeInKeptRecords(state);
        // Jobs are captured as soon as the start returns: until the register
        // records how the last run ended (and that this one listens), a job
        // the writer then failed to store would lie in no gap.
        while (!(started = writer.gaps.RecordLastRun(db.Handle()))) {
            ReportFailing(state, "the capture state could not be written; tried again.");
            if (platform::WaitFor(writer.FilesQueueStopEvent, FILES_QUEUE_RETRY_PERIOD / 4)) {
                break;
            }
        }
    }
    if (started) {
        writer.FilesQueueOpenedEvent.Set();
        if (!writer.keyRefused) {
            DBReportMissingProtectionKey(db.Handle());
        }
        WriterPass(state);
        for (;;) {
            // Held records, or a register that will not open, are tried again
            // soon rather than at the next job or the timer.
            // The idle writer still wakes to renew its stamp.
            // A due after-open step only looks for a stop or a job first.
            const auto retry =
                AfterOpenStepDue(state) ? std::chrono::milliseconds{0}
                : writer.inbox.NoRecords() && state.open && !writer.inbox.ListeningPending()
                    ? FILES_QUEUE_STAMP_PERIOD
                    : FILES_QUEUE_RETRY_PERIOD;
            const auto woken = platform::WaitAny(
                {&writer.FilesQueueStopEvent, &writer.FilesQueueTimer, &writer.inbox.WakeEvent()},
                retry);
            if (woken == 0u) {
                break;
            }
            WriterPass(state);
            RunNextAfterOpenStep(state);
        }
    }
    FinalPasses(state, writer.stopDeadline);
    // A reconciliation the writer never took is refused: nothing stored.
    writer.inbox.CloseRun();
    // Steps left undone are found again at the next open.
    PublishRegisterIndexing(std::nullopt);
    if (sqlite3* handle = db.Handle(); state.open && handle != nullptr) {
        SaveClientWalks(handle, true);
    }
    // Only now: the walks' save is held to the stop's budget too, not left to
    // wait out the busy time-out on a register another connection holds.
    db.SetBusyDeadline(std::nullopt);
    db.Close();
}

}  // namespace

RegisterWriter::RegisterWriter(WriterInbox& inbox)
    : thread_(std::make_unique<Thread>(connection_, inbox)) {}

void RegisterWriter::Wake() {
    thread_->inbox.Wake();
}

RegisterWriter::~RegisterWriter() {
    // Not logged: the service's writer outlives the log.
    if (thread_->running) {
        Stop(std::chrono::milliseconds{0});
    }
}

bool RegisterWriter::Start(const WriterOptions& options) {
    LogMessage(0, "InitFilesQueueThread entry", LOG_TRACE);
    Thread& writer = *thread_;
    if (writer.running) {
        return true;
    }
    writer.FilesQueueStopEvent.Clear();
    writer.FilesQueueOpenedEvent.Clear();
    writer.stepInterrupt.Clear();
    writer.options = options;
    const std::chrono::milliseconds startBudget = options.startBudget;
    // What a run before could not record is known from the register.
    writer.inbox.OpenRun();
    writer.gaps.Begin(options.gapReportPeriod);
    writer.inbox.WakeEvent().Clear();
    writer.FilesQueueTimer.Set(FILES_QUEUE_TIMER_FIRST, FILES_QUEUE_TIMER_PERIOD);
    try {
        writer.thread = std::thread(FilesQueueThread, std::ref(writer));
    } catch (const std::system_error&) {
        writer.FilesQueueTimer.Cancel();
        writer.inbox.CloseRun();
        return false;
    }
    writer.running = true;
    // Running without a register, or without a key to protect passwords,
    // would take documents it can never store.
    std::string reason;
    if (!platform::WaitFor(writer.FilesQueueOpenedEvent, startBudget)) {
        reason =
            "the register could not be opened within " +
            std::to_string(std::chrono::duration_cast<std::chrono::seconds>(startBudget).count()) +
            " seconds.";
    } else if (writer.keyRefused) {
        reason = writer.keyRefusal;
    } else {
        return true;
    }
    LogFormat(LOG_ERROR, 0, "InitFilesQueueThread: %s", reason.c_str());
    ReportOperatorEvent(OperatorEvent::StartFailed, "The register writer cannot start: " + reason);
    Stop(std::chrono::milliseconds{0});
    return false;
}

void RegisterWriter::Stop(std::chrono::milliseconds stopBudget) {
    LogMessage(0, "FreeFilesQueueThread entry", LOG_TRACE);
    Thread& writer = *thread_;
    if (!writer.running) {
        return;
    }
    writer.FilesQueueTimer.Cancel();
    writer.stopDeadline = platform::SyncClock::now() + stopBudget;
    // No wait for a lock outlasts the budget, however many statements meet
    // it, the one of a pass going on included.
    connection_.SetBusyDeadline(std::chrono::steady_clock::now() + stopBudget);
    // An index being built is undone now and built again at the next start:
    // the stop's budget is for the records.
    writer.stepInterrupt.Request();
    writer.FilesQueueStopEvent.Set();
    writer.thread.join();
    writer.running = false;
}

bool RegisterWriter::SaveAllRecords() {
    return SaveAll(*thread_);
}

void RegisterWriter::ListeningStopped(std::string_view cause) {
    thread_->inbox.PostListening({platform::UtcNowMs(), std::string(cause)});
}

void RegisterWriter::ListeningStarted() {
    thread_->inbox.PostListening({platform::UtcNowMs(), std::nullopt});
}

std::optional<std::size_t> RegisterWriter::ReconcileGap(std::int64_t gapId, CaptureGapMark mark,
                                                        std::vector<BackfillDocument> documents,
                                                        platform::Event& stop) {
    return thread_->inbox.Reconcile(gapId, std::move(mark), std::move(documents), stop);
}

RegisterWriter& ServiceRegisterWriter() {
    static RegisterWriter writer;
    return writer;
}

bool InitFilesQueueThread(const WriterOptions& options) {
    return ServiceRegisterWriter().Start(options);
}

void FreeFilesQueueThread(std::chrono::milliseconds stopBudget) {
    ServiceRegisterWriter().Stop(stopBudget);
}

bool SaveAllRecordsToFile() {
    return ServiceRegisterWriter().SaveAllRecords();
}

void FilesQueueListeningStopped(std::string_view cause) {
    ServiceRegisterWriter().ListeningStopped(cause);
}

void FilesQueueListeningStarted() {
    ServiceRegisterWriter().ListeningStarted();
}

std::optional<std::size_t> FilesQueueReconcileGap(std::int64_t gapId, CaptureGapMark mark,
                                                  std::vector<BackfillDocument> documents,
                                                  platform::Event& stop) {
    return ServiceRegisterWriter().ReconcileGap(gapId, std::move(mark), std::move(documents), stop);
}
