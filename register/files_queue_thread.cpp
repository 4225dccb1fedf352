/*
 * A background writer thread opens the register and moves queued records into it. It wakes on a
 * stop, on its timer or on a completed job, and runs a pass whenever the queue holds records. Each
 * pass writes records one by one inside one transaction, with a savepoint per record. A pass stops
 * at the first record that fails: that record goes back to the head of the queue or is dropped,
 * and a failed commit puts back everything the pass had written. FailingSpell turns a long run of
 * failed passes into one operator event. A stop triggers one final pass before the register is
 * closed.
 */
#include "register/files_queue_thread.h"

#include "common/config/config.h"
#include "common/log/log.h"
#include "common/log/operator_events.h"
#include "platform/local_time.h"
#include "platform/sync.h"
#include "register/pending_records.h"
#include "register/register_db.h"

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

// There is one writer per process. The stop event is manual-reset, so it stays set once signalled.
// `running` keeps Init and Free from starting or joining twice.
struct FilesQueueWriter {
    std::thread thread;
    platform::Event FilesQueueStopEvent{platform::Event::Reset::Manual};
    platform::WaitableTimer FilesQueueTimer;
    bool running = false;
};

FilesQueueWriter& TheWriterThread() {
    static FilesQueueWriter writer;
    return writer;
}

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
bool WriteRecord(const SourceFileRecord& record) {
    LogPath(u"  Source File: ", record.szSourceFile);
    // The capture time is converted to ticks once and stored on the source row and on every
    // destination row alike.
    const std::uint64_t fileDate = platform::LocalDateTimeToTicks(record.stCaptureTime);
    if (!DBSavepoint()) {
        LogMessage(static_cast<std::uint32_t>(DBLastError()),
                   "SaveAllRecordsToFile: SAVEPOINT FAILED!", LOG_ERROR);
        return false;
    }
    std::int64_t sfId = 0;
    // sfId receives the new source row's id, which each destination row then refers to.
    if (!DBAddSFile(record.szSourceFile, record.szPassword, fileDate, &sfId)) {
        LogMessage(0, "SaveAllRecordsToFile: DBAddSFile FAILED!", LOG_ERROR);
        // This undoes only the current record. The outer transaction, and the records already
        // written in it, are kept.
        DBRollbackToSavepoint();
        return false;
    }
    for (const auto& node : record.pDestFiles) {
        LogPath(u"    Destination File: ", node.szDestFile);
        if (!DBAddRFile(sfId, node.szDestFile, fileDate)) {
            LogMessage(0, "SaveAllRecordsToFile: DBAddRFile FAILED!", LOG_ERROR);
            DBRollbackToSavepoint();
            return false;
        }
    }
    DBReleaseSavepoint();
    return true;
}

// Tells the operator, once per spell, when the writer's passes have failed
// for longer than WRITER_FAILING_PERIOD; the passes log their own errors.
class FailingSpell {
  public:
    // Example: failures start at t0, so since_ is t0; a failure at t0 plus 10 minutes reports
    // once. A success resets both flags, so a later spell can report again.
    void PassEnded(bool written) {
        const auto now = std::chrono::steady_clock::now();
        if (written) {
            failing_ = false;
            reported_ = false;
            return;
        }
        if (!failing_) {
            failing_ = true;
            since_ = now;
        }
        if (!reported_ && now - since_ >= WRITER_FAILING_PERIOD) {
            reported_ = true;
            const auto minutes =
                std::chrono::duration_cast<std::chrono::minutes>(now - since_).count();
            const std::string text = "The register writer has failed to write queued records for " +
                                     std::to_string(minutes) +
                                     " minutes; the log holds its errors.";
            LogMessage(0, ("FilesQueueThread: " + text).c_str(), LOG_ERROR);
            ReportOperatorEvent(OperatorEvent::WriterFailing, text);
        }
    }

  private:
    bool failing_ = false;
    std::chrono::steady_clock::time_point since_{};
    bool reported_ = false;
};

void FilesQueueThread() {
    LogMessage(0, "FilesQueueThread entry", LOG_TRACE);
    auto& writer = TheWriterThread();
    const auto path = ReadRegisterPath();
    if (!path) {
        LogMessage(0, "FilesQueueThread: Can't get database path from registry.", LOG_ERROR);
        return;
    }
    if (!DBOpen(*path)) {
        LogMessage(0, "FilesQueueThread: Can't open database.", LOG_ERROR);
        return;
    }
    FailingSpell spell;
    for (;;) {
        // Index 0 is the stop event. The timer and the job-complete event both lead to a pass.
        const auto woken = platform::WaitAny(
            {&writer.FilesQueueStopEvent, &writer.FilesQueueTimer, &JobCompleteEvent()});
        if (woken == 0u) {
            break;
        }
        if (!RecognizedFilesIsEmpty()) {
            // Wakes with an empty queue are not counted, so idle ticks neither start nor end a
            // failing spell.
            spell.PassEnded(SaveAllRecordsToFile());
        }
        DBCheckpointIfDue();
    }
    // After the stop, one last pass writes whatever was still queued. Its outcome is not counted,
    // and the register closes regardless.
    if (!RecognizedFilesIsEmpty()) {
        SaveAllRecordsToFile();
    }
    DBClose();
}

}  // namespace

bool SaveAllRecordsToFile() {
    LogMessage(0, "SaveAllRecordsToFile entry", LOG_TRACE);
    if (!DBBeginTransaction()) {
        LogMessage(0, "SaveAllRecordsToFile: DBBeginTransaction FAILED!", LOG_ERROR);
        return false;
    }
    bool result = true;
    // Written records are kept until the commit has stored them.
    std::vector<std::unique_ptr<SourceFileRecord>> written;
    // The loop ends at the first failing record, so the records behind it stay queued for the next
    // pass.
    while (auto record = RecognizedFilesTake()) {
        if (WriteRecord(*record)) {
            written.push_back(std::move(record));
            continue;
        }
        result = false;
        // A passing failure puts the record back for a later retry. Any other failure means the
        // register refuses it for good.
        if (DBIsPassingFailure(DBLastError())) {
            RecognizedFilesPutBack(std::move(record));  // first in line for the next pass
        } else {
            LogDroppedRecord(*record);
        }
        break;
    }
    // The commit runs even after a failure, so records written before the failing one are kept.
    if (!DBCommit()) {
        LogMessage(static_cast<std::uint32_t>(DBLastError()),
                   "SaveAllRecordsToFile: DBCommit FAILED!", LOG_ERROR);
        DBRollback();
        // Nothing of the pass was stored: its records go back, in order.
        for (auto it = written.rbegin(); it != written.rend(); ++it) {
            RecognizedFilesPutBack(std::move(*it));
        }
        return false;
    }
    return result;
}

bool InitFilesQueueThread() {
    LogMessage(0, "InitFilesQueueThread entry", LOG_TRACE);
    auto& writer = TheWriterThread();
    if (writer.running) {
        return true;
    }
    // Clearing these stops a stop or job signal left over from an earlier run from ending or
    // waking the new thread at once.
    writer.FilesQueueStopEvent.Clear();
    JobCompleteEvent().Clear();
    writer.FilesQueueTimer.Set(FILES_QUEUE_TIMER_FIRST, FILES_QUEUE_TIMER_PERIOD);
    try {
        writer.thread = std::thread(FilesQueueThread);
    } catch (const std::system_error&) {
        // The timer is cancelled because no thread exists to wait on it.
        writer.FilesQueueTimer.Cancel();
        return false;
    }
    writer.running = true;
    return true;
}

void FreeFilesQueueThread() {
    LogMessage(0, "FreeFilesQueueThread entry", LOG_TRACE);
    auto& writer = TheWriterThread();
    if (!writer.running) {
        return;
    }
    writer.FilesQueueTimer.Cancel();
    // The join waits for the final pass and for DBClose. Resetting `running` afterwards lets a
    // later Init start the writer again.
    writer.FilesQueueStopEvent.Set();
    writer.thread.join();
    writer.running = false;
}
