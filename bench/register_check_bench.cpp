// Rows checked per second by a register check over result rows of which one
// in ten names a missing file, beside a bare loop of the same file look-ups;
// and the run's peak memory, at each row count given, to show that it stays
// flat as the register grows.
//
//   register_check_bench [rows ...]     (default 100000 1000000)
//
// With --folders: results in many folders, each folder of a batch listed
// once, beside the per-file look-up of every result as the check did it
// before, in the same run; once with the rows folder by folder (as jobs
// fill their output folders in turn), once with the folders interleaved
// row by row (every batch spans every folder); and the check's own batched
// scan (its rows' reading too) beside the same per-file look-up. The files
// and registers are made once and kept under the build's bench cache.
//
//   register_check_bench --folders [results] [folders]   (default 1000000 10000)
#include "common/config/config.h"
#include "platform/file_lookup.h"
#include "bench/process_memory.h"
#include "register/check_scan_batch.h"
#include "register/database_clear.h"
#include "register/register_db.h"
#include "bench/bench_folder.h"
#include "register/sqlite_toolbox.h"

#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <span>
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

// A whole run of the check on the register at `path`, timed stage by stage.
struct CheckFigures {
    bool ok = false;
    double seconds = 0;      // the whole run, compaction included
    double scanSeconds = 0;  // from the exclusive begin to the commit of the marks
    long marked = 0;
    long residentKb = 0;  // before the run
    long scanPeakKb = 0;  // up to the commit of the marks
};

CheckFigures TimedCheck(std::u16string_view path) {
    std::optional<Clock::time_point> scanStart;
    std::optional<Clock::time_point> scanEnd;
    CheckFigures figures;
    DatabaseClearOptions options;
    options.stageObserver = [&](DatabaseClearStage stage) {
        if (stage == DatabaseClearStage::Begun) {
            scanStart = Clock::now();
        } else if (stage == DatabaseClearStage::Compacting) {
            scanEnd = Clock::now();
            figures.scanPeakKb = bench::ReadStatusKb("VmHWM");
        }
    };
    figures.residentKb = bench::ReadStatusKb("VmRSS");
    bench::ResetPeak();
    const auto start = Clock::now();
    figures.ok = DatabaseClear(path, options);
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    if (scanStart && scanEnd) {
        figures.scanSeconds = std::chrono::duration<double>(*scanEnd - *scanStart).count();
    }
    figures.marked = static_cast<long>(DbCheckState().iRemovedRecordsCount);
    return figures;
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

    const auto [ok, seconds, scanSeconds, marked, residentKb, scanPeakKb] = TimedCheck(path);
    const long peakKb = bench::ReadStatusKb("VmHWM");
    const DbCheckStateValues state = DbCheckState();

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

// Results in many folders, checked by a listing per folder and by a look-up
// per file. Every thousandth result names a missing file.
class FolderFixture {
  public:
    FolderFixture(long results, long folders)
        : results_(results),
          folders_(folders),
          root_(fs::path(BENCH_CACHE_DIR) /
                ("register-check-" + std::to_string(results) + "-" + std::to_string(folders))) {}

    std::u16string ResultPath(long i) const {
        const long perFolder = results_ / folders_;
        const long folder = i / perFolder;
        const long page = i % perFolder;
        const std::string name =
            (i % 1000 == 999 ? "gone-" : "page-") + std::to_string(page) + ".tif";
        return (root_ / "files" / ("folder-" + std::to_string(folder)) / name).u16string();
    }

    // The files, made once: a marker says they are all there.
    void MakeFiles() const {
        const fs::path done = root_ / "files.done";
        if (fs::exists(done)) {
            return;
        }
        std::printf("making %ld files in %ld folders (once)...\n", results_, folders_);
        std::fflush(stdout);
        for (long i = 0; i < results_; ++i) {
            const fs::path file(ResultPath(i));
            if (i % (results_ / folders_) == 0) {
                fs::create_directories(file.parent_path());
            }
            if (i % 1000 != 999) {
                std::ofstream{file};
            }
        }
        std::ofstream{done};
    }

    // The register with the rows folder by folder (i in order), or with the
    // folders interleaved (row r names result (r % folders) * perFolder + r / folders).
    fs::path Register(bool interleaved) const {
        const fs::path path = root_ / (interleaved ? "interleaved.fdb" : "by-folder.fdb");
        const fs::path done = path.string() + ".done";
        if (fs::exists(done)) {
            return path;
        }
        fs::remove(path);
        const long perFolder = results_ / folders_;
        std::vector<long> order(static_cast<std::size_t>(results_));
        for (long r = 0; r < results_; ++r) {
            order[static_cast<std::size_t>(r)] =
                interleaved ? (r % folders_) * perFolder + r / folders_ : r;
        }
        FillRows(path.u16string(), order);
        std::ofstream{done};
        return path;
    }

  private:
    void FillRows(const std::u16string& path, const std::vector<long>& order) const {
        DBOpen(path);
        DBClose();
        RegisterConnection db;
        RegisterOpen(path, db);
        RegisterStatement source =
            Prepare(db.get(), "INSERT INTO SourceFiles VALUES( NULL, ?, 0, '' );");
        RegisterStatement result =
            Prepare(db.get(), "INSERT INTO RecognizedFiles VALUES( NULL, ?, ?, 0, 0, 0 );");
        Exec(db.get(), "BEGIN;");
        sqlite3_int64 sfId = 0;
        for (std::size_t r = 0; r < order.size(); ++r) {
            const std::u16string name = ResultPath(order[r]);
            if (r % 3 == 0) {
                sqlite3_bind_text16(source.get(), 1, name.c_str(), -1, SQLITE_TRANSIENT);
                StepAndReset(source.get());
                sfId = sqlite3_last_insert_rowid(db.get());
            }
            sqlite3_bind_int64(result.get(), 1, sfId);
            sqlite3_bind_text16(result.get(), 2, name.c_str(), -1, SQLITE_TRANSIENT);
            StepAndReset(result.get());
        }
        Exec(db.get(), "COMMIT;");
    }

    long results_;
    long folders_;
    fs::path root_;
};

// The check's scan, bare: the same statement in an exclusive transaction,
// the rows read a batch at a time and their files looked up, the missing
// counted, nothing marked. Per file as the check did it before (one look-up
// per result), or as it does now (each folder of a batch listed once).
struct ScanFigures {
    double seconds = 0;        // the whole scan
    double lookUpSeconds = 0;  // of which the look-ups
    long missing = 0;
};

// How the scan's rows are read and looked up.
enum class ScanWay {
    PerFile,       // the bench's own batches, a look-up per file
    Listed,        // the bench's own batches, each folder of a batch listed once
    CheckBatches,  // the check's own batches, its rows' reading included
};

long MissingOf(std::span<const ScannedResult> rows) {
    long missing = 0;
    for (const ScannedResult& row : rows) {
        missing += row.named && row.lookup.result == platform::FileLookupResult::NotFound ? 1 : 0;
    }
    return missing;
}

// Reads and looks up the rows of `scan` in batches of its own.
void OwnBatches(sqlite3_stmt* scan, bool perFile, ScanFigures& figures) {
    std::vector<ScannedResult> rows;
    bool more = true;
    while (more) {
        rows.clear();
        while (rows.size() < CHECK_SCAN_BATCH_ROWS) {
            if (sqlite3_step(scan) != SQLITE_ROW) {
                more = false;
                break;
            }
            ScannedResult& row = rows.emplace_back();
            const std::u16string_view name = ColumnText(scan, 1);
            row.named = name.data() != nullptr;
            row.fileName.assign(name);
        }
        const auto lookUpStart = Clock::now();
        if (perFile) {
            for (ScannedResult& row : rows) {
                if (row.named) {
                    row.lookup = platform::LookUpFile(row.fileName);
                }
            }
        } else {
            LookUpByFolder(rows);
        }
        figures.lookUpSeconds += std::chrono::duration<double>(Clock::now() - lookUpStart).count();
        figures.missing += MissingOf(rows);
    }
}

ScanFigures ScanLoop(const std::u16string& path, ScanWay way) {
    RegisterConnection db;
    RegisterOpen(path, db);
    ScanFigures figures;
    const auto start = Clock::now();
    Exec(db.get(), "BEGIN EXCLUSIVE;");
    RegisterStatement scan = Prepare(
        db.get(), "SELECT RF_ID, RF_FileName, SF_ID FROM RecognizedFiles WHERE RF_Deleted = 0;");
    if (way == ScanWay::CheckBatches) {
        CheckScanBatch batch;
        while (batch.ReadNext(scan.get())) {
            figures.missing += MissingOf(batch.Rows());
        }
    } else {
        OwnBatches(scan.get(), way == ScanWay::PerFile, figures);
    }
    scan.reset();
    Exec(db.get(), "COMMIT;");
    figures.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    return figures;
}

// A whole run of the check on a copy of the register.
CheckFigures FolderCheck(const fs::path& cached, const fs::path& work) {
    fs::copy_file(cached, work, fs::copy_options::overwrite_existing);
    const CheckFigures figures = TimedCheck(work.u16string());
    fs::remove(work);
    return figures;
}

void MeasureFolders(long results, long folders) {
    const fs::path folder = bench::FreshBenchFolder("register-check-bench");
    const FolderFixture fixture(results, folders);
    fixture.MakeFiles();
    std::printf(
        "%ld results in %ld folders (%ld each), one in 1,000 missing; batches of %zu rows\n",
        results, folders, results / folders, CHECK_SCAN_BATCH_ROWS);
    for (const bool interleaved : {false, true}) {
        const fs::path cached = fixture.Register(interleaved);
        const fs::path work = folder / "register.fdb";
        // Both ways start with the folders in the system's cache.
        ScanLoop(cached.u16string(), ScanWay::PerFile);
        const ScanFigures perFile = ScanLoop(cached.u16string(), ScanWay::PerFile);
        const ScanFigures listed = ScanLoop(cached.u16string(), ScanWay::Listed);
        const ScanFigures batched = ScanLoop(cached.u16string(), ScanWay::CheckBatches);
        const CheckFigures check = FolderCheck(cached, work);
        std::printf("  rows %s:\n",
                    interleaved ? "with the folders interleaved" : "folder by folder");
        std::printf(
            "    scan, a look-up per file:  %9.0f rows/s (%ld missing); look-ups alone "
            "%9.0f/s\n",
            results / perFile.seconds, perFile.missing, results / perFile.lookUpSeconds);
        std::printf(
            "    scan, folders listed:      %9.0f rows/s (%ld missing; %.2fx); look-ups "
            "alone %9.0f/s (%.2fx)\n",
            results / listed.seconds, listed.missing, perFile.seconds / listed.seconds,
            results / listed.lookUpSeconds, perFile.lookUpSeconds / listed.lookUpSeconds);
        std::printf("    scan, the check's batches: %9.0f rows/s (%ld missing; %.2fx)\n",
                    results / batched.seconds, batched.missing, perFile.seconds / batched.seconds);
        std::printf(
            "    check, purge to commit:    %9.0f rows/s (%ld marked; %.2fx the per-file "
            "scan), peak +%ld KiB\n",
            results / check.scanSeconds, check.marked, perFile.seconds / check.scanSeconds,
            check.scanPeakKb - check.residentKb);
    }
    fs::remove_all(folder);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::strcmp(argv[1], "--folders") == 0) {
        MeasureFolders(argc > 2 ? std::atol(argv[2]) : 1'000'000,
                       argc > 3 ? std::atol(argv[3]) : 10'000);
        return 0;
    }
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
