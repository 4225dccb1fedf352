#include "register/check_scan_batch.h"

#include "platform/folder_listing.h"
#include "register/sqlite_toolbox.h"

#include <algorithm>
#include <functional>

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
    // The named rows' folders, and the rows in folder order: sorted by a
    // hash of the folder, cheaper to sort than the text.
    std::vector<std::u16string> folders(rows.size());
    std::vector<std::pair<std::size_t, std::size_t>> order;  // hash, row
    order.reserve(rows.size());
    for (std::size_t i = 0; i < rows.size(); ++i) {
        if (rows[i].named) {
            folders[i] = platform::ListedFolderOf(rows[i].fileName);
            if (!folders[i].empty()) {
                order.emplace_back(std::hash<std::u16string>{}(folders[i]), i);
            }
        }
    }
    std::sort(order.begin(), order.end());

    // The folders with enough results, one listed at a time and dropped
    // before the next is read.
    std::vector<bool> listed(rows.size(), false);
    for (auto first = order.begin(); first != order.end();) {
        const auto last = std::find_if(first, order.end(),
                                       [&](const auto& e) { return e.first != first->first; });
        // Folders whose hashes meet share a run: only the first one's rows
        // are listed.
        const std::u16string& folder = folders[first->second];
        const auto inFolder = [&](const auto& e) { return folders[e.second] == folder; };
        const auto results = static_cast<std::size_t>(std::count_if(first, last, inFolder));
        if (results >= CHECK_SCAN_LISTED_FOLDER_MIN) {
            const platform::FolderListing listing(folder, results * namesPerResult);
            for (auto it = first; it != last; ++it) {
                if (inFolder(*it)) {
                    rows[it->second].lookup = listing.LookUp(rows[it->second].fileName);
                    listed[it->second] = true;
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
