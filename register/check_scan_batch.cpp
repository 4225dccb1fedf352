#include "register/check_scan_batch.h"

#include "platform/folder_listing.h"
#include "register/sqlite_toolbox.h"

#include <algorithm>

bool CheckScanBatch::ReadNext(sqlite3_stmt* scan) {
    rows_.clear();
    while (!ended_ && rows_.size() < CHECK_SCAN_BATCH_ROWS) {
        if (sqlite3_step(scan) != SQLITE_ROW) {
            ended_ = true;
            break;
        }
        ScannedResult& row = rows_.emplace_back();
        row.rfId = sqlite3_column_int64(scan, 0);
        const std::u16string_view name = ColumnText(scan, 1);
        row.named = name.data() != nullptr;
        row.fileName.assign(name);
        row.sfId = sqlite3_column_int64(scan, 2);
    }
    LookUpByFolder(rows_);
    return !rows_.empty();
}

void LookUpByFolder(std::span<ScannedResult> rows, std::size_t namesPerResult) {
    // The named rows' folders, and the rows in folder order; a row with no
    // folder to list is looked up on its own.
    struct Entry {
        std::u16string folder;
        std::size_t row;
    };
    std::vector<Entry> entries;
    entries.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (!rows[i].named) {
            continue;
        }
        std::u16string folder = platform::ListedFolderOf(rows[i].fileName);
        if (folder.empty()) {
            rows[i].lookup = platform::LookUpFile(rows[i].fileName);
            continue;
        }
        entries.push_back({std::move(folder), i});
    }
    std::stable_sort(entries.begin(), entries.end(),
                     [](const Entry& a, const Entry& b) { return a.folder < b.folder; });

    // One folder listed at a time, dropped before the next is read.
    for (auto first = entries.begin(); first != entries.end();) {
        const auto last = std::find_if(first, entries.end(),
                                       [&](const Entry& e) { return e.folder != first->folder; });
        const auto results = static_cast<std::size_t>(last - first);
        if (results < CHECK_SCAN_LISTED_FOLDER_MIN) {
            for (auto it = first; it != last; ++it) {
                rows[it->row].lookup = platform::LookUpFile(rows[it->row].fileName);
            }
        } else {
            const platform::FolderListing listing(first->folder, results * namesPerResult);
            for (auto it = first; it != last; ++it) {
                rows[it->row].lookup = listing.LookUp(rows[it->row].fileName);
            }
        }
        first = last;
    }
}
