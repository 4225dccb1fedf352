#include "access/register_locate.h"

#include "platform/file_times.h"
#include "register/gap_reconciliation.h"
#include "register/sqlite_toolbox.h"

#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <tuple>

namespace {

// The file system's view of two names: upper case folds them on Windows.
bool FileSystemIgnoresCase() {
    return platform::FoldFileName(u"a") != u"a";
}

// One row of a look-up by name, the columns being the document, the date,
// and for results whether and when it was removed.
struct Row {
    std::int64_t documentId = 0;
    std::int64_t date = 0;
    bool removed = false;
    std::int64_t removedAt = 0;
};

// Rows whose name is `path`: exactly, or (`anyCase`) regardless of ASCII
// case, each then checked as the file system compares names. nullopt on a
// register that cannot be read.
std::optional<std::optional<Row>> FindByName(sqlite3* db, std::string_view sql,
                                             std::u16string_view path, bool anyCase) {
    const RegisterStatement statement = Prepare(db, sql);
    if (!statement || BindText(statement.get(), 1, path) != SQLITE_OK) {
        return std::nullopt;
    }
    const std::u16string folded = platform::FoldFileName(path);
    for (;;) {
        const int rc = sqlite3_step(statement.get());
        if (rc == SQLITE_DONE) {
            return std::optional<Row>{};
        }
        if (rc != SQLITE_ROW) {
            return std::nullopt;
        }
        if (anyCase && platform::FoldFileName(ColumnText(statement.get(), 4)) != folded) {
            continue;
        }
        Row row;
        row.documentId = sqlite3_column_int64(statement.get(), 0);
        row.date = sqlite3_column_int64(statement.get(), 1);
        row.removed = sqlite3_column_int64(statement.get(), 2) != 0;
        row.removedAt = sqlite3_column_int64(statement.get(), 3);
        return std::optional<Row>{row};
    }
}

// The newest document of the name first; a listed result before a removed one.
constexpr std::string_view kSourceSql =
    "SELECT SF_ID, SF_FileDate, 0, 0, SF_FileName FROM SourceFiles WHERE SF_FileName = ?1 "
    "ORDER BY SF_ID DESC";
constexpr std::string_view kSourceAnyCaseSql =
    "SELECT SF_ID, SF_FileDate, 0, 0, SF_FileName FROM SourceFiles "
    "WHERE SF_FileName = ?1 COLLATE NOCASE ORDER BY SF_ID DESC";
constexpr std::string_view kResultSql =
    "SELECT SF_ID, RF_FileDate, RF_Deleted, RF_DeletedDateTime, RF_FileName FROM RecognizedFiles "
    "WHERE RF_FileName = ?1 ORDER BY RF_Deleted <> 0, SF_ID DESC";
constexpr std::string_view kResultAnyCaseSql =
    "SELECT SF_ID, RF_FileDate, RF_Deleted, RF_DeletedDateTime, RF_FileName FROM RecognizedFiles "
    "WHERE RF_FileName = ?1 COLLATE NOCASE ORDER BY RF_Deleted <> 0, SF_ID DESC";

// The first capture gap that holds one of the file's times, an open gap
// counting up to now.
std::optional<CaptureGap> GapHolding(sqlite3* db, const platform::FileTimes& times,
                                     std::int64_t nowUtcMs) {
    const std::int64_t margin = GAP_RECONCILIATION_MARGIN.count();
    const std::int64_t created = times.creationUtcMs.value_or(times.writeUtcMs);
    for (CaptureGap gap : CaptureGapsBetween(db, std::min(created, times.writeUtcMs) - margin,
                                             std::max(created, times.writeUtcMs) + margin)) {
        const std::optional<std::int64_t> end = gap.endUtcMs;
        if (!gap.endUtcMs) {
            gap.endUtcMs = nowUtcMs;
        }
        if (InCaptureGap(times, gap, GAP_RECONCILIATION_MARGIN)) {
            gap.endUtcMs = end;
            return gap;
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<LocateResult> LocateInRegister(sqlite3* db, std::u16string_view path,
                                             std::int64_t nowUtcMs) {
    LocateResult result;
    const bool anyCase = FileSystemIgnoresCase();
    std::optional<Row> row;
    bool source = false;
    for (const auto& [sql, caseless, isSource] :
         {std::tuple{kSourceSql, false, true}, std::tuple{kSourceAnyCaseSql, true, true},
          std::tuple{kResultSql, false, false}, std::tuple{kResultAnyCaseSql, true, false}}) {
        if (caseless && !anyCase) {
            continue;
        }
        const auto found = FindByName(db, sql, path, caseless);
        if (!found) {
            return std::nullopt;
        }
        if (*found) {
            row = *found;
            source = isSource;
            break;
        }
    }
    if (row) {
        result.as = source         ? LocatedAs::Source
                    : row->removed ? LocatedAs::RemovedResult
                                   : LocatedAs::Result;
        result.documentId = row->documentId;
        result.since = row->removed ? row->removedAt : row->date;
    }
    const std::optional<platform::FileTimes> times = platform::ReadFileTimes(path);
    if (!times) {
        const std::filesystem::path file = platform::PathOfName(path);
        std::error_code ec;
        const bool exists = std::filesystem::exists(file, ec);
        result.file = ec || exists ? LocatedFile::Unreadable : LocatedFile::Missing;
        return result;
    }
    result.fileWriteUtcMs = times->writeUtcMs;
    result.gap = GapHolding(db, *times, nowUtcMs);
    result.file = result.gap ? LocatedFile::InGap : LocatedFile::Outside;
    return result;
}
