// The check's scan in batches: rows in the scan's order, every file looked
// up with the per-file look-up's answer, folder by folder.
#include "register/check_scan_batch.h"

#include "register/sqlite_toolbox.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;

void Touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
}

ScannedResult Named(std::u16string name) {
    ScannedResult row;
    row.named = true;
    row.fileName = std::move(name);
    return row;
}

TEST(CheckScanBatch, EveryFileGetsThePerFileAnswerWhateverItsFolder) {
    TempDir dir;
    const fs::path big = dir.path() / "big";          // many results: listed
    const fs::path few = dir.path() / "few";          // too few results for a listing
    const fs::path crowded = dir.path() / "crowded";  // far more files than results
    for (int i = 0; i < 40; ++i) {
        Touch(big / ("page-" + std::to_string(i) + ".tif"));
        Touch(crowded / ("page-" + std::to_string(i) + ".tif"));
    }
    Touch(few / "page-0.tif");
    // Past MAX_PATH: Windows names this folder otherwise for the system.
    const fs::path deep = dir.path() / std::string(120, 'd') / std::string(120, 'e');
    for (int i = 0; i < 20; ++i) {
        Touch(deep / ("page-" + std::to_string(i) + ".tif"));
    }
    const auto at = [](const fs::path& p) { return p.u16string(); };

    std::vector<ScannedResult> rows;
    for (int i = 0; i < 40; i += 2) {  // folders interleaved, as rows come
        rows.push_back(Named(at(big / ("page-" + std::to_string(i) + ".tif"))));
        rows.push_back(Named(at(big / ("gone-" + std::to_string(i) + ".tif"))));
        if (i < 8) {
            rows.push_back(Named(at(crowded / ("page-" + std::to_string(i) + ".tif"))));
        }
    }
    for (int i = 0; i < 20; ++i) {
        rows.push_back(Named(at(deep / ("page-" + std::to_string(i) + ".tif"))));
        rows.push_back(Named(at(deep / ("gone-" + std::to_string(i) + ".tif"))));
    }
    rows.push_back(Named(at(few / "page-0.tif")));
    rows.push_back(Named(at(few / "gone.tif")));
    for (int i = 0; i < 6; ++i) {  // a folder that is gone, and a file where a folder should be
        rows.push_back(Named(at(dir.path() / "gone" / (std::to_string(i) + ".tif"))));
        rows.push_back(Named(at(big / "page-0.tif" / (std::to_string(i) + ".tif"))));
    }
    rows.push_back(Named(u"page-0.tif"));  // no folder
    rows.push_back(ScannedResult{});       // no name: never looked up
    rows.back().lookup.error = 12345;

    // Two results per name kept: "crowded" holds more than its four results
    // allow and goes file by file.
    LookUpByFolder(rows, 2);
    int found = 0;
    for (const auto& row : rows) {
        if (!row.named) {
            EXPECT_EQ(row.lookup.error, 12345u);  // untouched
            continue;
        }
        const auto perFile = platform::LookUpFile(row.fileName);
        EXPECT_EQ(row.lookup.result, perFile.result) << fs::path(row.fileName).string();
        EXPECT_EQ(row.lookup.error, perFile.error) << fs::path(row.fileName).string();
        found += row.lookup.result == platform::FileLookupResult::Found;
    }
    EXPECT_EQ(found, 20 + 4 + 20 + 1);
}

TEST(CheckScanBatch, ReadsEveryRowOnceInTheScansOrderAcrossBatches) {
    sqlite3* raw = nullptr;
    ASSERT_EQ(sqlite3_open(":memory:", &raw), SQLITE_OK);
    RegisterConnection db(raw);
    ASSERT_EQ(Exec(db.get(),
                   "CREATE TABLE R (RF_ID INTEGER PRIMARY KEY, RF_FileName TEXT, "
                   "SF_ID INTEGER);"),
              SQLITE_OK);
    const auto rows = static_cast<std::int64_t>(2 * CHECK_SCAN_BATCH_ROWS + 5);
    Exec(db.get(), "BEGIN;");
    for (std::int64_t id = 1; id <= rows; ++id) {
        // Every seventh has no name; the others name a missing file.
        const std::string sql =
            "INSERT INTO R VALUES(" + std::to_string(id) + ", " +
            (id % 7 == 0 ? std::string("NULL") : "'/nowhere/r" + std::to_string(id) + "'") + ", " +
            std::to_string(id * 10) + ");";
        ASSERT_EQ(Exec(db.get(), sql.c_str()), SQLITE_OK);
    }
    Exec(db.get(), "COMMIT;");
    RegisterStatement scan = Prepare(db.get(), "SELECT RF_ID, RF_FileName, SF_ID FROM R;");
    ASSERT_TRUE(scan);

    CheckScanBatch batch;
    std::int64_t expected = 1;
    int batches = 0;
    while (batch.ReadNext(scan.get())) {
        ++batches;
        for (const ScannedResult& row : batch.Rows()) {
            ASSERT_EQ(row.rfId, expected);
            EXPECT_EQ(row.sfId, expected * 10);
            EXPECT_EQ(row.named, expected % 7 != 0);
            if (row.named) {
                EXPECT_EQ(row.fileName,
                          u"/nowhere/r" + fs::path(std::to_string(expected)).u16string());
                EXPECT_EQ(row.lookup.result, platform::FileLookupResult::NotFound);
            }
            ++expected;
        }
    }
    EXPECT_EQ(expected, rows + 1);
    EXPECT_EQ(batches, 3);
    // An ended scan is not stepped again (a step past the end would start it over).
    EXPECT_FALSE(batch.ReadNext(scan.get()));
    EXPECT_TRUE(batch.Rows().empty());
}

}  // namespace
