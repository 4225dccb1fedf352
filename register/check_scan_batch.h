// The register check's scan, a batch of rows at a time: the rows are read
// from the scan statement first, then their result files are looked up
// folder by folder, each folder of the batch listed once (platform's folder
// listing) rather than one system call per file. The run then goes through
// the batch in the scan's order, so what it marks, deletes and counts, and
// when, is what a row-by-row scan would do. Memory is bounded by the batch
// and by the one folder listing held at a time, never by the register.
// Used by the check thread alone.
#pragma once

#include "platform/file_lookup.h"

#include <cstddef>
#include <cstdint>
#include <span>
#include <sqlite3.h>
#include <string>
#include <vector>

// Rows read from the scan before their files are looked up.
inline constexpr std::size_t CHECK_SCAN_BATCH_ROWS = 16'384;
// Names a folder's listing may keep per result of that folder in the batch:
// a folder far larger than its share of the batch is cheaper to look up file
// by file than to read whole, and this also bounds the listing's memory.
inline constexpr std::size_t CHECK_SCAN_NAMES_PER_RESULT = 8;

// A folder with fewer results than this in a batch is looked up file by
// file: a listing costs a few system calls of its own.
inline constexpr std::size_t CHECK_SCAN_LISTED_FOLDER_MIN = 16;

// One row of the scan: RF_ID, RF_FileName, SF_ID, and the look-up of the file.
struct ScannedResult {
    std::int64_t rfId = 0;
    std::int64_t sfId = 0;
    bool named = false;  // false: RF_FileName is NULL, never looked up
    std::u16string fileName;
    platform::FileLookup lookup;
};

class CheckScanBatch {
  public:
    // Reads the next rows of `scan` (RF_ID, RF_FileName, SF_ID), up to
    // CHECK_SCAN_BATCH_ROWS, and looks their files up. False when the scan
    // has no more: a step that gives anything but a row ends the scan, and
    // the statement is not stepped again.
    bool ReadNext(sqlite3_stmt* scan);
    std::span<const ScannedResult> Rows() const { return std::span(rows_).first(used_); }

  private:
    std::vector<ScannedResult> rows_;  // the first used_ are this batch's
    std::size_t used_ = 0;
    bool ended_ = false;
};

// Looks up the files of the named rows, grouped by folder: the same answer,
// row for row, as platform::LookUpFile on each.
void LookUpByFolder(std::span<ScannedResult> rows,
                    std::size_t namesPerResult = CHECK_SCAN_NAMES_PER_RESULT);
