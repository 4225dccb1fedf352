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
    // The named rows' folders, mostly views of their names, and the rows in
    // folder order: sorted by a hash of the folder, cheaper to sort than the
    // text. A folder the system names otherwise (a long path's prefix) is
    // kept in `made`, whose strings never move.
    std::vector<std::u16string_view> folders(rows.size());
    std::deque<std::u16string> made;
    std::u16string making;
    std::vector<std::pair<std::size_t, std::size_t>> order;  // hash, row
    order.reserve(rows.size());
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
        order.emplace_back(std::hash<std::u16string_view>{}(folders[i]), i);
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
        const std::u16string_view folder = folders[first->second];
        const auto inFolder = [&](const auto& e) { return SameFolder(folders[e.second], folder); };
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
