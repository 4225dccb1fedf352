// Records per second from RecognizedFilesAppend to committed rows (three
// result files a record), beside a bare SQLite loop inserting the same rows
// with one reused statement in one transaction; and the writer's memory
// beyond the queued records while it drains them.
//
//   register_writer_bench [records]     (default 100000)
#include "common/config/config.h"
#include "bench/process_memory.h"
#include "register/register_writer.h"
#include "register/pending_records.h"
#include "register/register_db.h"
#include "bench/bench_folder.h"

#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

// Builds a UTF-16 path from the prefix, the decimal digits of i, then "_pageJ.pdf" when j is given
// or ".tif" when not; for example Name(u"doc-", 12, 2) gives "doc-12_page2.pdf" and Name(u"doc-",
// 12) gives "doc-12.tif".
std::u16string Name(const char16_t* prefix, int i, int j = -1) {
    std::u16string name = prefix;
    // std::to_string yields ASCII digits, so widening each char to char16_t is exact.
    for (const char c : std::to_string(i)) {
        name += static_cast<char16_t>(c);
    }
    if (j >= 0) {
        name += u"_page";
        // The page number is one character, so j must be a single digit; MakeRecord passes only 0
        // to 2.
        name += static_cast<char16_t>(u'0' + j);
        name += u".pdf";
    } else {
        name += u".tif";
    }
    return name;
}

// One source record stamped with the local time and three result files, built the same way for the
// bare loop, the writer and the commit test, so all three write rows of the same shape.
std::unique_ptr<SourceFileRecord> MakeRecord(int i) {
    auto record = std::make_unique<SourceFileRecord>();
    record->stCaptureTime = platform::LocalNow();
    record->szSourceFile = Name(u"\\\\scanner\\inbox\\batch-2026-12\\document-", i);
    for (int j = 0; j < 3; ++j) {
        record->pDestFiles.push_back({Name(u"\\\\archive\\recognized\\2026-12\\document-", i, j)});
    }
    return record;
}

// The baseline: one transaction and two reused statements, each record giving one SourceFiles
// insert and three RecognizedFiles inserts. The timing starts after the statements are prepared
// and stops before they are finalized, but it includes building each record, as the writer's
// timing does.
double BareLoop(const std::u16string& path, int records) {
    RegisterConnection db;
    RegisterOpen(path, db);
    // The schema is created here so that the bare inserts pay for the same indexes as the writer's
    // register.
    RegisterCreateSchema(db.get());  // the same tables and indexes
    sqlite3_stmt* source = nullptr;
    sqlite3_stmt* result = nullptr;
    sqlite3_prepare16_v2(db.get(), u"INSERT INTO SourceFiles VALUES( NULL, ?, ?, ? );", -1, &source,
                         nullptr);
    sqlite3_prepare16_v2(db.get(), u"INSERT INTO RecognizedFiles VALUES( NULL, ?, ?, ?, 0, 0 );",
                         -1, &result, nullptr);
    const auto start = Clock::now();
    sqlite3_exec(db.get(), "BEGIN;", nullptr, nullptr, nullptr);
    for (int i = 0; i < records; ++i) {
        const auto record = MakeRecord(i);
        // Read once per record, so the source row and its three results carry the same date.
        const auto date = static_cast<sqlite3_int64>(platform::LocalTicksNow());
        // SQLITE_STATIC holds because the record outlives the step that reads this binding; the
        // next iteration binds afresh before stepping again.
        sqlite3_bind_text16(source, 1, record->szSourceFile.c_str(), -1, SQLITE_STATIC);
        sqlite3_bind_int64(source, 2, date);
        sqlite3_bind_text16(source, 3, u"", -1, SQLITE_STATIC);
        sqlite3_step(source);
        sqlite3_reset(source);
        // The new SourceFiles row's id, which links each of the three result rows to it.
        const sqlite3_int64 id = sqlite3_last_insert_rowid(db.get());
        for (const auto& node : record->pDestFiles) {
            sqlite3_bind_int64(result, 1, id);
            sqlite3_bind_text16(result, 2, node.szDestFile.c_str(), -1, SQLITE_STATIC);
            sqlite3_bind_int64(result, 3, date);
            sqlite3_step(result);
            sqlite3_reset(result);
        }
    }
    sqlite3_exec(db.get(), "COMMIT;", nullptr, nullptr, nullptr);
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    sqlite3_finalize(source);
    sqlite3_finalize(result);
    return records / seconds;
}

// Commits per second of one record each (a source and three results) with
// the writer's synchronous setting: what durability costs a writer that
// commits often.
double CommitsPerSecond(const std::u16string& path, const char* synchronous, int commits) {
    // Each record gets its own BEGIN and COMMIT, so the rate is set mostly by the cost of each
    // commit under the given synchronous mode.
    RegisterConnection db;
    RegisterOpen(path, db);
    RegisterCreateSchema(db.get());
    // Set before any write, so every commit in the loop runs under this mode.
    Exec(db.get(), (std::string("PRAGMA synchronous=") + synchronous + ";").c_str());
    const RegisterStatement source =
        Prepare(db.get(), "INSERT INTO SourceFiles VALUES( NULL, ?, ?, ? );");
    const RegisterStatement result =
        Prepare(db.get(), "INSERT INTO RecognizedFiles VALUES( NULL, ?, ?, ?, 0, 0 );");
    const auto start = Clock::now();
    for (int i = 0; i < commits; ++i) {
        const auto record = MakeRecord(i);
        Exec(db.get(), "BEGIN;");
        BindText(source.get(), 1, record->szSourceFile);
        // The date columns get i rather than the clock, so reading the time adds no cost to the
        // loop.
        sqlite3_bind_int64(source.get(), 2, i);
        BindText(source.get(), 3, u"");
        StepAndReset(source.get());
        const sqlite3_int64 id = sqlite3_last_insert_rowid(db.get());
        for (const auto& node : record->pDestFiles) {
            sqlite3_bind_int64(result.get(), 1, id);
            BindText(result.get(), 2, node.szDestFile);
            sqlite3_bind_int64(result.get(), 3, i);
            StepAndReset(result.get());
        }
        Exec(db.get(), "COMMIT;");
    }
    return commits / std::chrono::duration<double>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
    const int records = argc > 1 ? std::atoi(argv[1]) : 100000;
    const auto folder = bench::FreshBenchFolder("register-writer-bench");
    const std::u16string agentPath = (folder / "agent.fdb").u16string();
    const std::u16string barePath = (folder / "bare.fdb").u16string();
    // Points the writer's database path at agentPath; the writer is initialised afterwards.
    WriteRegString(agentPath, CONFIG_DATABASE_FILE_PATH);

    // Runs first, on its own file, so the writer's register starts empty.
    const double bare = BareLoop(barePath, records);

    // The writer as the service runs it: records appended, a job event, the
    // writer thread's pass.
    RecognizedFilesInit();
    // The queue thread is started before the appends, so the appends only queue records until the
    // wake.
    InitFilesQueueThread();
    const auto start = Clock::now();
    for (int i = 0; i < records; ++i) {
        RecognizedFilesAppend(MakeRecord(i));
    }
    // Resident size with the whole queue built; resetting the peak right after makes VmHWM cover
    // the drain alone.
    const long queuedKb = bench::ReadStatusKb("VmRSS");
    bench::ResetPeak();
    // Wakes the writer for its pass; the clock started before the appends, so the rate counts from
    // append to commit.
    RegisterInbox().Wake();
    RegisterConnection reader;
    RegisterOpen(agentPath, reader);
    std::int64_t written = 0;
    // Polls a second connection every 5 ms until SourceFiles holds one row per record, so the
    // measured rate can include up to 5 ms of polling delay.
    while (written < records) {
        std::int64_t n = 0;
        sqlite3_exec(reader.get(), "SELECT COUNT(*) FROM SourceFiles", DBCountCallback, &n,
                     nullptr);
        written = n;
        if (written < records) {
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }
    const double agent = records / std::chrono::duration<double>(Clock::now() - start).count();
    // Read before the writer is freed, so the peak covers the drain.
    const long peakKb = bench::ReadStatusKb("VmHWM");
    FreeFilesQueueThread();
    RecognizedFilesFree();

    std::printf("records (3 result files each): %d\n", records);
    std::printf("bare SQLite loop:   %10.0f records/s\n", bare);
    std::printf("agent writer:       %10.0f records/s (append to committed)\n", agent);
    std::printf("ratio agent/bare:   %10.2f\n", agent / bare);
    std::printf(
        "resident with queue: %ld KiB; peak while draining: %ld KiB; writer beyond "
        "the queued records: %ld KiB\n",
        queuedKb, peakKb, peakKb - queuedKb);
    // For example, 100000 records give 1000 commits; below 10000 records the count stays at 100.
    const int commits = std::max(100, records / 100);
    const double normal = CommitsPerSecond((folder / "normal.fdb").u16string(), "NORMAL", commits);
    // Each mode writes to its own fresh file; a ratio below 1 means FULL commits more slowly than
    // NORMAL.
    const double full = CommitsPerSecond((folder / "full.fdb").u16string(), "FULL", commits);
    std::printf(
        "commits of one record:  synchronous NORMAL %8.0f/s   FULL (the writer's) %8.0f/s   "
        "ratio %.2f\n",
        normal, full, full / normal);
    std::filesystem::remove_all(folder);
    return 0;
}
