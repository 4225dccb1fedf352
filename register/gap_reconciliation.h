// The reconciliation of capture gaps: once listening is back, a thread of low
// priority looks through the result folders named in BackfillFolders (and
// their subfolders) for files written or created in a closed gap that the
// register does not list and that have stopped changing. It registers them
// as documents (BackfillMode 1) through the writer, and the gap is marked
// reconciled; or it reports them in a file in the data folder, and the gap
// is marked reported: its documents are still missing, so it stays listed
// until they are registered or the operator acknowledges the report by
// removing it. A named folder that cannot be read leaves the gap for the
// next pass; a subfolder that cannot be read is left out and named. Files
// are only read: never changed, moved or deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "register/capture_gaps.h"

struct sqlite3;

namespace platform {
struct FileTimes;
class Event;
}  // namespace platform

// A file's time counts when it falls within the gap widened by this on
// either side: the server's clock and the moment a job ends differ a little.
inline constexpr std::chrono::milliseconds GAP_RECONCILIATION_MARGIN{60'000};
// A file written more recently than this may still be growing: its gap waits.
inline constexpr std::chrono::milliseconds GAP_FILE_SETTLE_TIME{5'000};
// How soon a gap that had to wait is looked at again.
inline constexpr std::chrono::milliseconds GAP_RECONCILIATION_RETRY{60'000};
inline constexpr std::uint32_t BACKFILL_MAX_DOCUMENTS_DEFAULT = 5'000;
inline constexpr std::u16string_view BACKFILL_SOURCE_EXTENSIONS_DEFAULT =
    u".pdf;.tif;.tiff;.jpg;.jpeg;.png;.bmp";

struct ReconciliationSettings {
    std::vector<std::u16string> folders;  // none: gaps are not looked into
    bool import = false;                  // BackfillMode 1
    std::uint32_t maxDocuments = BACKFILL_MAX_DOCUMENTS_DEFAULT;
    std::vector<std::u16string> sourceExtensions;  // best first, with their dot
    std::u16string reportFolder;                   // where the reports go
    std::chrono::milliseconds margin = GAP_RECONCILIATION_MARGIN;
    std::chrono::milliseconds settleTime = GAP_FILE_SETTLE_TIME;
};

// The settings as configured, the reports going to the data folder.
ReconciliationSettings ReadReconciliationSettings();

// A list of items separated by ';', each trimmed of spaces; empty items go.
std::vector<std::u16string> SplitList(std::u16string_view list);

// Whether a file's creation or write time falls within the gap, widened by
// the margin on either side.
bool InCaptureGap(const platform::FileTimes& times, const CaptureGap& gap,
                  std::chrono::milliseconds margin);

// Groups files into documents by folder and name without its extension; of
// each group, the file whose extension ranks first in `sourceExtensions`
// (regardless of case) is the source, else the first by name. Documents and
// their results are in name order.
std::vector<BackfillDocument> GroupIntoDocuments(
    std::vector<std::u16string> files, const std::vector<std::u16string>& sourceExtensions);

enum class GapReconciled {
    Done,      // looked into, its documents registered, and marked reconciled
    Reported,  // its documents reported, not registered, and marked so
    Waits,     // a folder could not be read, a file is still changing, or the
               // register or writer refused: looked at again later
};

// Hands the writer the gap's outcome: how it is to be marked, and the
// documents to register (none when they are only reported); the documents
// registered, or nullopt when nothing was stored.
using ReconciliationWriter = std::function<std::optional<std::size_t>(
    std::int64_t gapId, CaptureGapMark mark, std::vector<BackfillDocument> documents)>;

// Reconciles one closed gap against the folders, reading the register on
// `db`; `nowUtcMs` is the time files are judged settled against.
GapReconciled ReconcileCaptureGap(const CaptureGap& gap, const ReconciliationSettings& settings,
                                  sqlite3* db, std::int64_t nowUtcMs,
                                  const ReconciliationWriter& writer);

// Whether a reported gap's report is gone from the report folder: the
// operator's acknowledgement that its documents have been seen to.
bool CaptureGapAcknowledged(const CaptureGap& gap, const ReconciliationSettings& settings);

// The timing of the thread's passes: given when the thread is started.
struct GapReconciliationOptions {
    std::chrono::milliseconds margin = GAP_RECONCILIATION_MARGIN;
    std::chrono::milliseconds settleTime = GAP_FILE_SETTLE_TIME;
    std::chrono::milliseconds retry = GAP_RECONCILIATION_RETRY;
};

// The thread: started once listening is back, stopped before the writer.
bool InitGapReconciliationThread(const GapReconciliationOptions& options = {});
void FreeGapReconciliationThread();
// Asks for a pass soon (listening is back after a pause). Any thread.
void WakeGapReconciliation();
