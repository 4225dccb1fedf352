#include "register/check_scan_batch.h"

#include "platform/folder_listing.h"
#include "register/sqlite_toolbox.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <functional>

bool CheckScanBatch::ReadNext(sqlite3_stmt* scan) {
    // The rows are kept from batch to batch, and with them the room their
    // names took: once the first batch is read, a row costs no allocation.
    std::size_t count = 0;
    while (!ended_ && count < CHECK_SCAN_BATCH_ROWS) {
        if (sqlite3_step(scan) != SQLITE_ROW) {
            ended_ = true;
            break;
        }
        if (count == rows_.size()) {
            rows_.emplace_back();
        }
        ScannedResult& row = rows_[count++];
        row.rfId = sqlite3_column_int64(scan, 0);
        const std::u16string_view name = ColumnText(scan, 1);
        row.named = name.data() != nullptr;
        row.fileName.assign(name);
        row.sfId = sqlite3_column_int64(scan, 2);
        row.lookup = {};
    }
    used_ = count;
    LookUpByFolder(std::span(rows_).first(count));
    return count != 0;
}

namespace {

// Folder names compared as bytes: only whether they are the same counts.
bool SameFolder(std::u16string_view a, std::u16string_view b) {
    return a.size() == b.size() &&
           std::memcmp(a.data(), b.data(), a.size() * sizeof(char16_t)) == 0;
}

}  // namespace

void LookUpByFolder(std::span<ScannedResult> rows, std::size_t namesPerResult) {
    // The named rows' folders, mostly views of their names; a folder the
    // system names otherwise (a long path's prefix) is kept in `made`, whose
    // strings never move.
    std::vector<std::u16string_view> folders(rows.size());
    std::deque<std::u16string> made;
    std::u16string making;
    // Rows come mostly folder by folder: a run of rows of one folder is
    // grouped as one, and the runs, not the rows, are put in folder order,
    // sorted by a hash of the folder, cheaper to sort than the text.
    struct Run {
        std::size_t hash = 0;
        std::size_t first = 0;  // its first row
        std::size_t rows = 0;
        auto operator<=>(const Run&) const = default;
    };
    std::vector<Run> runs;
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].named) {
            continue;
        }
        folders[i] = platform::ListedFolderOf(rows[i].fileName, making);
        if (folders[i].empty()) {
            continue;
        }
        if (folders[i].data() == making.data()) {
            folders[i] = made.emplace_back(folders[i]);
        }
        if (!runs.empty() && runs.back().first + runs.back().rows == i &&
            SameFolder(folders[runs.back().first], folders[i])) {
            ++runs.back().rows;
            continue;
        }
        runs.push_back({std::hash<std::u16string_view>{}(folders[i]), i, 1});
    }
    std::sort(runs.begin(), runs.end());

    // The folders with enough results, one listed at a time and dropped
    // before the next is read.
    std::vector<bool> listed(rows.size(), false);
    for (auto first = runs.begin(); first != runs.end();) {
        const auto last = std::find_if(first, runs.end(),
                                       [&](const Run& run) { return run.hash != first->hash; });
        // Folders whose hashes meet share a stretch: only the first one's
        // rows are listed.
        const std::u16string_view folder = folders[first->first];
        std::size_t results = 0;
        for (auto run = first; run != last; ++run) {
            results += SameFolder(folders[run->first], folder) ? run->rows : 0;
        }
        if (results >= CHECK_SCAN_LISTED_FOLDER_MIN) {
            const platform::FolderListing listing(folder, results * namesPerResult);
            for (auto run = first; run != last; ++run) {
                if (!SameFolder(folders[run->first], folder)) {
                    continue;
                }
                for (std::size_t i = run->first; i < run->first + run->rows; ++i) {
                    rows[i].lookup = listing.LookUp(rows[i].fileName);
                    listed[i] = true;
                }
            }
        }
        first = last;
    }
    // The others file by file, in the scan's order (the order the files
    // were most likely made in, which the system's caches favour).
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].named && !listed[i]) {
            rows[i].lookup = platform::LookUpFile(rows[i].fileName);
        }
    }
}
