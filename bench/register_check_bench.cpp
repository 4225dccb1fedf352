// Rows checked per second by a register check over result rows of which one
// in ten names a missing file, beside a bare loop of the same file look-ups;
// and the run's peak memory, at each row count given, to show that it stays
// flat as the register grows.
//
//   register_check_bench [rows ...]     (default 100000 1000000)
#include "common/config/config.h"
#include "platform/file_lookup.h"
#include "bench/process_memory.h"
#include "register/database_clear.h"
#include "register/register_db.h"
#include "bench/bench_folder.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Present files: 10,000 in 100 folders; the rows name them in turn.
constexpr long kPresentFiles = 10'000;

// The file of row i: every tenth is missing (in a folder that exists); the
// others name the present files in turn.
std::u16string RowPath(const fs::path& files, long i) {
    if (i % 10 == 9) {
        return (files / ("folder-" + std::to_string(i % 100)) /
                ("gone-" + std::to_string(i) + ".tif"))
            .u16string();
    }
    const long p = i % kPresentFiles;
    return (files / ("folder-" + std::to_string(p % 100)) /
            ("page-" + std::to_string(p / 100) + ".tif"))
        .u16string();
}

void CreateFiles(const fs::path& files) {
    for (long p = 0; p < kPresentFiles; ++p) {
        const fs::path file(RowPath(files, p % 10 == 9 ? p - 1 : p));
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
    }
}

// A register as the writer leaves it: three result rows per source row.
void FillRegister(const std::u16string& path, const fs::path& files, long rows) {
    DBOpen(path);
    DBClose();
    RegisterConnection db;
    RegisterOpen(path, db);
    sqlite3_stmt* source = nullptr;
    sqlite3_stmt* result = nullptr;
    sqlite3_prepare_v2(db.get(), "INSERT INTO SourceFiles VALUES( NULL, ?, 0, '' );", -1, &source,
                       nullptr);
    sqlite3_prepare_v2(db.get(), "INSERT INTO RecognizedFiles VALUES( NULL, ?, ?, 0, 0, 0 );", -1,
                       &result, nullptr);
    sqlite3_exec(db.get(), "BEGIN;", nullptr, nullptr, nullptr);
    sqlite3_int64 sfId = 0;
    for (long i = 0; i < rows; ++i) {
        const std::u16string name = RowPath(files, i);
        if (i % 3 == 0) {
            sqlite3_bind_text16(source, 1, name.c_str(), -1, SQLITE_TRANSIENT);
            sqlite3_step(source);
            sqlite3_reset(source);
            sfId = sqlite3_last_insert_rowid(db.get());
        }
        sqlite3_bind_int64(result, 1, sfId);
        sqlite3_bind_text16(result, 2, name.c_str(), -1, SQLITE_TRANSIENT);
        sqlite3_step(result);
        sqlite3_reset(result);
    }
    sqlite3_exec(db.get(), "COMMIT;", nullptr, nullptr, nullptr);
    sqlite3_finalize(source);
    sqlite3_finalize(result);
}

void Measure(const fs::path& folder, long rows) {
    const fs::path files = folder / "files";
    const std::u16string path =
        (folder / ("register-" + std::to_string(rows) + ".fdb")).u16string();
    FillRegister(path, files, rows);

    // The bare loop: the same look-ups, nothing else.
    long missing = 0;
    const auto bareStart = Clock::now();
    for (long i = 0; i < rows; ++i) {
        if (platform::LookUpFile(RowPath(files, i)).result ==
            platform::FileLookupResult::NotFound) {
            ++missing;
        }
    }
    const double bareSeconds = std::chrono::duration<double>(Clock::now() - bareStart).count();

    std::optional<Clock::time_point> scanStart;
    std::optional<Clock::time_point> scanEnd;
    long scanPeakKb = 0;
    DatabaseClearOptions options;
    options.stageObserver = [&](DatabaseClearStage stage) {
        if (stage == DatabaseClearStage::Begun) {
            scanStart = Clock::now();
        } else if (stage == DatabaseClearStage::Compacting) {
            scanEnd = Clock::now();
            scanPeakKb = bench::ReadStatusKb("VmHWM");
        }
    };
    const long residentKb = bench::ReadStatusKb("VmRSS");
    bench::ResetPeak();
    const auto start = Clock::now();
    const bool ok = DatabaseClear(path, options);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    const long peakKb = bench::ReadStatusKb("VmHWM");
    const DbCheckStateValues state = DbCheckState();
    const double scanSeconds =
        scanStart && scanEnd ? std::chrono::duration<double>(*scanEnd - *scanStart).count() : 0;

    std::printf("result rows: %ld (missing files: %ld; run %s, checked %lld, marked %lld)\n", rows,
                missing, ok ? "complete" : "FAILED", static_cast<long long>(state.iCurrentRecord),
                static_cast<long long>(state.iRemovedRecordsCount));
    std::printf("  bare look-up loop:        %10.0f rows/s\n", rows / bareSeconds);
    std::printf("  check, purge to commit:   %10.0f rows/s (%.2f of the bare loop)\n",
                rows / scanSeconds, bareSeconds / scanSeconds);
    std::printf("  check, whole run:         %10.0f rows/s (%.2f s, compaction included)\n",
                rows / seconds, seconds);
    std::printf(
        "  memory: resident before %ld KiB; peak up to the commit %ld KiB (+%ld KiB), "
        "whole run %ld KiB (+%ld KiB)\n",
        residentKb, scanPeakKb, scanPeakKb - residentKb, peakKb, peakKb - residentKb);
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) {
        sizes.push_back(std::atol(argv[i]));
    }
    if (sizes.empty()) {
        sizes = {100'000, 1'000'000};
    }
    const fs::path folder = bench::FreshBenchFolder("register-check-bench");
    CreateFiles(folder / "files");
    for (const long rows : sizes) {
        Measure(folder, rows);
    }
    fs::remove_all(folder);
    return 0;
}
