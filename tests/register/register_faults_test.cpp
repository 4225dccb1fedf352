// The register's promise under faults at every point where it meets the
// disk: every job completed is in the register exactly once, or lies in a
// recorded capture gap whose reconciliation registers it, and no document id
// is given twice. One scenario drives the writer the way the service does;
// it is run once to count its fault points, then once per point and fault
// kind, each run in a child process, and the agent is started again on what
// the run left (a power cut stops the child where it falls).
//
// AGENT_FAULT_STRIDE picks the points: every m-th one plus the first and last
// few (1 runs them all).
#include "common/config/config.h"
#include "platform/local_time.h"
#include "platform/text.h"
#include "platform/utc_time.h"
#include "register/capture_gaps.h"
#include "register/database_clear.h"
#include "register/register_writer.h"
#include "register/gap_reconciliation.h"
#include "register/kept_records.h"
#include "register/pending_records.h"
#include "register/register_db.h"
#include "tests/support/fault_injection.h"
#include "tests/support/fault_vfs.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using faulttest::FaultKind;
using Clock = std::chrono::steady_clock;

// Short budgets: a failing disk is met at nearly every point.
constexpr std::chrono::milliseconds kStartBudget{3'000};
constexpr std::chrono::milliseconds kStopBudget{400};

WriterOptions StartOptions() {
    WriterOptions options;
    options.startBudget = kStartBudget;
    return options;
}
// A job's files are written just before it is queued: a gap that starts at
// the writer's stamp may start a moment after them.
constexpr std::int64_t kGapSlackMs = 1'000;
constexpr auto kDeadline = std::chrono::seconds{30};

// What a child process found wrong, sent to the parent line by line.
class Findings {
  public:
    void Add(const std::string& line) { lines_ << line << '\n'; }
    std::string Text() const { return lines_.str(); }

  private:
    std::ostringstream lines_;
};

// A connection of the test's own, below the faults: it sees what is on disk.
class DiskReader {
  public:
    explicit DiskReader(const std::string& path) {
        sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY, "unix");
        sqlite3_busy_timeout(db_, 10'000);
    }
    DiskReader(const DiskReader&) = delete;
    DiskReader& operator=(const DiskReader&) = delete;
    ~DiskReader() { sqlite3_close(db_); }

    // Rows of a query, each column as text (NULL as "").
    std::vector<std::vector<std::string>> Rows(const std::string& sql) {
        std::vector<std::vector<std::string>> rows;
        sqlite3_stmt* s = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) {
            error_ = sqlite3_errmsg(db_);
            return rows;
        }
        while (sqlite3_step(s) == SQLITE_ROW) {
            std::vector<std::string> row;
            for (int i = 0; i < sqlite3_column_count(s); ++i) {
                const auto* text = sqlite3_column_text(s, i);
                row.emplace_back(text != nullptr ? reinterpret_cast<const char*>(text) : "");
            }
            rows.push_back(std::move(row));
        }
        sqlite3_finalize(s);
        return rows;
    }
    std::int64_t Number(const std::string& sql) {
        const auto rows = Rows(sql);
        return rows.empty() || rows[0].empty() || rows[0][0].empty() ? -1 : std::stoll(rows[0][0]);
    }
    const std::string& error() const { return error_; }

  private:
    sqlite3* db_ = nullptr;
    std::string error_;
};

std::string JobName(int n) {
    char name[16];
    std::snprintf(name, sizeof name, "job%03d", n);
    return name;
}

// The scenario's folder: the register and the result folder the jobs write.
struct Site {
    fs::path dir;
    fs::path out;
    std::string registerPath;

    explicit Site(const fs::path& folder)
        : dir(folder), out(folder / "out"), registerPath((folder / "register.fdb").string()) {}

    fs::path Source(int n) const { return out / (JobName(n) + ".tif"); }
    fs::path Result(int n) const { return out / (JobName(n) + ".txt"); }

    ReconciliationSettings Backfill() const {
        ReconciliationSettings settings;
        settings.folders = {out.u16string()};
        settings.import = true;  // BackfillMode 1
        settings.sourceExtensions = SplitList(BACKFILL_SOURCE_EXTENSIONS_DEFAULT);
        settings.reportFolder = (dir / "reports").u16string();
        settings.margin = std::chrono::milliseconds{kGapSlackMs};
        settings.settleTime = std::chrono::milliseconds{0};
        return settings;
    }
};

// Hands every closed gap not yet reconciled to the writer, the way the
// reconciliation thread does, on a connection of its own; true when each
// was reconciled.
bool ReconcileGaps(const Site& site) {
    RegisterConnection db;
    if (RegisterOpen(platform::Utf8ToUtf16(site.registerPath), db) != SQLITE_OK) {
        return false;
    }
    platform::Event stop(platform::Event::Reset::Manual);
    bool all = true;
    for (const auto& gap : UnreconciledCaptureGaps(db.get())) {
        if (!gap.endUtcMs) {
            continue;
        }
        const auto outcome = ReconcileCaptureGap(
            gap, site.Backfill(), db.get(), platform::UtcNowMs(),
            [&](std::int64_t id, CaptureGapMark mark, std::vector<BackfillDocument> documents) {
                return FilesQueueReconcileGap(id, std::move(mark), std::move(documents), stop);
            });
        all = all && outcome == GapReconciled::Done;
    }
    return all;
}

// The service's side of the writer, with the jobs a simulator completes.
class Scenario {
  public:
    Scenario(const Site& site, Findings& findings) : site_(site), findings_(findings) {}

    // Jobs in bursts, a pause and continue, a stop and a start, a register
    // check that removes documents, a gap reconciled; ends with a stop. The
    // service stops where the writer cannot start: no job completes then.
    void Run() {
        if (!Start()) {
            return;
        }
        Burst(6);
        WaitFor("the first burst", [&] { return Registered() >= 6; });

        FilesQueueListeningStopped(CAPTURE_GAP_PAUSED);
        WaitFor("the pause", [&] { return OpenGaps() == 1; });
        Complete(next_++);  // completed while paused: not captured
        Complete(next_++);
        FilesQueueListeningStarted();
        WaitFor("the continue", [&] { return OpenGaps() == 0; });
        Burst(5);
        WaitFor("the second burst", [&] { return Registered() >= 11; });
        Try("the gap's reconciliation", [&] { return ReconcileGaps(site_); });

        Stop();
        if (!Start()) {
            return;
        }
        Burst(4);
        // Two documents of the first burst are deleted; the check removes them.
        for (const int n : {1, 2}) {
            fs::remove(site_.Source(n));
            fs::remove(site_.Result(n));
        }
        Try("the register check", [&] { return DatabaseClear(RegisterPath()); });
        Burst(4);  // still queued when the service stops
        Stop();
    }

  private:
    std::u16string RegisterPath() const { return platform::Utf8ToUtf16(site_.registerPath); }

    bool Start() {
        RecognizedFilesInit();
        if (!InitFilesQueueThread(StartOptions())) {
            RecognizedFilesFree();
            return false;
        }
        FilesQueueListeningStarted();
        return true;
    }

    void Stop() {
        FilesQueueListeningStopped(CAPTURE_GAP_STOPPED);
        FreeFilesQueueThread(kStopBudget);
        RecognizedFilesFree();
    }

    // A job's files appear, then its record is captured.
    void Complete(int n) {
        std::ofstream(site_.Source(n)) << "source " << n;
        std::ofstream(site_.Result(n)) << "result " << n;
    }

    void Burst(int jobs) {
        for (int i = 0; i < jobs; ++i) {
            const int n = next_++;
            Complete(n);
            auto record = std::make_unique<SourceFileRecord>();
            record->stCaptureTime = platform::TicksToLocalDateTime(platform::LocalTicksNow());
            record->szSourceFile = site_.Source(n).u16string();
            record->szPassword = n % 3 == 0 ? u"secret" : u"";
            record->pDestFiles.push_back({site_.Result(n).u16string()});
            RecognizedFilesAppend(std::move(record));
        }
        RegisterInbox().Wake();
    }

    // A failing disk never lets the writer through: the scenario goes on.
    bool Broken() const {
        return faulttest::FaultFired() && faulttest::ArmedFaultKind() == FaultKind::ErrorFromThen;
    }

    // Waits for the writer, waking it as a new job would; a writer that
    // passing faults keep stuck for the whole deadline is a finding.
    template <typename Condition>
    void WaitFor(const char* what, Condition done) {
        const auto end = Clock::now() + kDeadline;
        while (!done() && !Broken()) {
            if (Clock::now() > end) {
                findings_.Add(std::string("the writer never got through ") + what +
                              "; its last errors:");
                std::vector<std::string> errors;
                for (const auto& line : log_.Lines()) {
                    if (line.level == LOG_ERROR) {
                        errors.push_back(line.text + " (" + std::to_string(line.code) + ")");
                    }
                }
                for (auto it = errors.size() > 8 ? errors.end() - 8 : errors.begin();
                     it != errors.end(); ++it) {
                    findings_.Add("  " + *it);
                }
                return;
            }
            RegisterInbox().Wake();
            platform::Event never(platform::Event::Reset::Manual);
            platform::WaitFor(never, std::chrono::milliseconds{5});
        }
    }

    // A routine that a passing fault may fail, tried again like its thread would.
    template <typename Routine>
    void Try(const char* what, Routine routine) {
        for (int attempt = 0; attempt < 20 && !routine() && !Broken(); ++attempt) {
            if (attempt == 19) {
                findings_.Add(std::string("never got through ") + what);
            }
        }
    }

    std::int64_t Registered() {
        return DiskReader(site_.registerPath).Number("SELECT COUNT(*) FROM SourceFiles");
    }
    std::int64_t OpenGaps() {
        return DiskReader(site_.registerPath)
            .Number("SELECT COUNT(*) FROM CaptureGaps WHERE CG_End IS NULL");
    }

    const Site& site_;
    Findings& findings_;
    testsupport::LogCapture log_;
    int next_ = 1;
};

// The jobs whose files are in the result folder, by number.
std::set<int> CompletedJobs(const Site& site) {
    std::set<int> jobs;
    for (const auto& entry : fs::directory_iterator(site.out)) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with("job") && name.ends_with(".tif")) {
            jobs.insert(std::stoi(name.substr(3, 3)));
        }
    }
    return jobs;
}

// UTC milliseconds of a file's last write.
std::int64_t WrittenAtMs(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        return 0;
    }
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1'000'000;
}

// Checks the promise on what is on disk. Before reconciliation a job not in
// the register must lie in a recorded gap; after it, every job is in.
void CheckRegister(const Site& site, bool reconciled, Findings& findings) {
    DiskReader disk(site.registerPath);
    if (const auto ok = disk.Rows("PRAGMA integrity_check"); ok.size() != 1 || ok[0][0] != "ok") {
        findings.Add("integrity_check: " + (ok.empty() ? disk.error() : ok[0][0]));
    }
    std::map<std::string, std::vector<std::string>> sourcesByName;  // name -> ids
    std::map<std::string, std::string> nameById;
    for (const auto& row : disk.Rows("SELECT SF_ID, SF_FileName FROM SourceFiles")) {
        sourcesByName[row[1]].push_back(row[0]);
        nameById[row[0]] = row[1];
    }
    std::vector<std::pair<std::int64_t, std::int64_t>> gaps;
    for (const auto& row : disk.Rows("SELECT CG_Start, IFNULL(CG_End, 9e18) FROM CaptureGaps")) {
        gaps.emplace_back(std::stoll(row[0]), static_cast<std::int64_t>(std::stod(row[1])));
    }
    const auto jobs = CompletedJobs(site);
    const int last = jobs.empty() ? 0 : *jobs.rbegin();
    for (int n = 1; n <= last + 2; ++n) {
        const auto listed = sourcesByName.find(site.Source(n).string());
        const std::size_t times = listed == sourcesByName.end() ? 0 : listed->second.size();
        if (times > 1) {
            findings.Add(JobName(n) + " is registered " + std::to_string(times) + " times");
        }
        if (!jobs.contains(n) || times == 1) {
            continue;  // removed by the check (or never completed): at most once
        }
        const std::int64_t at = WrittenAtMs(site.Source(n));
        bool inGap = false;
        for (const auto& [start, end] : gaps) {
            inGap = inGap || (at >= start - kGapSlackMs && at <= end + kGapSlackMs);
        }
        if (reconciled || !inGap) {
            findings.Add(JobName(n) + " is not in the register" +
                         (reconciled ? " after reconciliation" : " nor in a capture gap"));
        }
    }
    // No id given twice: each result hangs under its own document, and the
    // writer's record is above every id either table holds.
    for (const auto& row : disk.Rows("SELECT SF_ID, RF_FileName FROM RecognizedFiles")) {
        const auto owner = nameById.find(row[0]);
        const std::string stem = row[1].substr(0, row[1].size() - 4);
        if (owner != nameById.end() && owner->second.substr(0, owner->second.size() - 4) != stem) {
            findings.Add("id " + row[0] + " was given to " + owner->second + " and to " + row[1]);
        }
    }
    const std::int64_t lastGiven = disk.Number("SELECT DI_LastGiven FROM DocumentIds");
    const std::int64_t largest = disk.Number(
        "SELECT MAX(IFNULL((SELECT MAX(SF_ID) FROM SourceFiles), 0), IFNULL((SELECT MAX(SF_ID) "
        "FROM RecognizedFiles), 0))");
    if (largest > 0 && lastGiven < largest) {
        findings.Add("the last id given, " + std::to_string(lastGiven) + ", is below " +
                     std::to_string(largest));
    }
}

// The next start on what a run left: the writer starts by itself, its gaps
// are reconciled, and the promise holds before and after.
void Recover(const Site& site, Findings& findings) {
    RecognizedFilesInit();
    if (!InitFilesQueueThread()) {
        findings.Add("the writer did not start again");
        return;
    }
    FilesQueueListeningStarted();
    DiskReader disk(site.registerPath);
    if (!testsupport::WaitUntil([&] {
            return disk.Number("SELECT COUNT(*) FROM CaptureGaps WHERE CG_End IS NULL") == 0 &&
                   RecognizedFilesIsEmpty();
        })) {
        findings.Add("the started writer did not close its gaps");
    }
    CheckRegister(site, false, findings);
    if (!ReconcileGaps(site)) {
        findings.Add("a capture gap was not reconciled");
    }
    FilesQueueListeningStopped(CAPTURE_GAP_STOPPED);
    FreeFilesQueueThread();
    RecognizedFilesFree();
    CheckRegister(site, true, findings);
}

// How one run ended.
struct RunOutcome {
    bool passed = false;
    std::uint64_t points = 0;  // fault points the scenario met
    std::string findings;
};

// Runs `body` in a child process, its findings coming back through a pipe
// and its standard error (the operator's events, a sanitizer's report) kept
// in `errors`, shown when the child ends other than as it should.
template <typename Body>
RunOutcome InChild(const fs::path& errors, Body body) {
    int channel[2];
    if (::pipe(channel) != 0) {
        return {.findings = "no pipe"};
    }
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(channel[0]);
        if (std::FILE* file = std::freopen(errors.c_str(), "w", stderr); file == nullptr) {
            ::_exit(2);
        }
        Findings findings;
        const std::uint64_t points = body(findings);
        const std::string text = std::to_string(points) + "\n" + findings.Text();
        [[maybe_unused]] const auto n = ::write(channel[1], text.data(), text.size());
        ::_exit(findings.Text().empty() ? 0 : 1);
    }
    ::close(channel[1]);
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(channel[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(channel[0]);
    int status = 0;
    ::waitpid(child, &status, 0);
    RunOutcome outcome;
    const auto lineEnd = text.find('\n');
    outcome.points = lineEnd == std::string::npos ? 0 : std::stoull(text.substr(0, lineEnd));
    outcome.findings = lineEnd == std::string::npos ? "" : text.substr(lineEnd + 1);
    const bool cut = WIFEXITED(status) && WEXITSTATUS(status) == faulttest::POWER_CUT_EXIT;
    if (!WIFEXITED(status) || (WEXITSTATUS(status) != 0 && !cut)) {
        outcome.findings += "the process ended with status " + std::to_string(status) + ":\n" +
                            testsupport::ReadFileBytes(errors) + "\n";
    }
    outcome.passed = outcome.findings.empty();
    return outcome;
}

// One run of the scenario with a fault at `point`, then the next start.
RunOutcome RunWithFault(FaultKind kind, std::uint64_t point) {
    testsupport::TempDir dir;
    testsupport::ScopedConfigStore store(dir.path() / "store");
    const Site site(dir.path() / "site");
    fs::create_directories(site.out);
    WriteRegString(platform::Utf8ToUtf16(site.registerPath), CONFIG_DATABASE_FILE_PATH);
    RunOutcome run = InChild(dir.path() / "run.err", [&](Findings& findings) {
        faulttest::ArmFaults(site.dir.string(), kind, point);
        Scenario(site, findings).Run();
        return faulttest::FaultPointsSeen();
    });
    const RunOutcome recovered = InChild(dir.path() / "start.err", [&](Findings& findings) {
        Recover(site, findings);
        return std::uint64_t{0};
    });
    run.findings += recovered.findings;
    run.passed = run.passed && recovered.passed;
    return run;
}

// The points a run tries: every stride-th, and the first and last few.
std::vector<std::uint64_t> SampledPoints(std::uint64_t count, std::uint64_t stride) {
    std::vector<std::uint64_t> points;
    for (std::uint64_t k = 1; k <= count; ++k) {
        if (k <= 3 || k + 3 > count || k % stride == 0) {
            points.push_back(k);
        }
    }
    return points;
}

// AGENT_FAULT_POINT runs that one point alone, to look into it.
std::vector<std::uint64_t> PointsFromEnvironment(std::uint64_t count, std::uint64_t stride) {
    if (const char* only = std::getenv("AGENT_FAULT_POINT"); only != nullptr) {
        return {static_cast<std::uint64_t>(std::atoll(only))};
    }
    return SampledPoints(count, stride);
}

std::uint64_t StrideFromEnvironment() {
    const char* text = std::getenv("AGENT_FAULT_STRIDE");
    const long long stride = text != nullptr ? std::atoll(text) : 0;
    return stride > 0 ? static_cast<std::uint64_t>(stride) : 25;
}

TEST(RegisterFaults, EveryJobIsRegisteredOnceOrInAReconciledGapWhateverFailsWhere) {
    ASSERT_TRUE(faulttest::RegisterFaultVfs());
    const auto started = Clock::now();
    const RunOutcome counted = RunWithFault(FaultKind::None, 0);
    ASSERT_TRUE(counted.passed) << counted.findings;
    const std::uint64_t n = counted.points;
    ASSERT_GT(n, 100u) << "the scenario should meet the disk at many points";
    const auto points = PointsFromEnvironment(n, StrideFromEnvironment());
    std::printf("[ faults   ] N = %llu fault points; %zu of them tried per kind\n",
                static_cast<unsigned long long>(n), points.size());
    for (const FaultKind kind :
         {FaultKind::ErrorOnce, FaultKind::ErrorFromThen, FaultKind::PowerCut}) {
        std::size_t passes = 0;
        for (const std::uint64_t k : points) {
            const RunOutcome run = RunWithFault(kind, k);
            EXPECT_TRUE(run.passed) << faulttest::FaultKindName(kind) << " at point " << k << ":\n"
                                    << run.findings;
            passes += run.passed ? 1 : 0;
        }
        std::printf("[ faults   ] %s: %zu of %zu passed\n", faulttest::FaultKindName(kind), passes,
                    points.size());
    }
    std::printf(
        "[ faults   ] %lld s in all\n",
        static_cast<long long>(
            std::chrono::duration_cast<std::chrono::seconds>(Clock::now() - started).count()));
}

}  // namespace
