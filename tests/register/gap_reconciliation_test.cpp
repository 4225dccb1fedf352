#include "register/gap_reconciliation.h"

#include "common/config/config.h"
#include "platform/file_times.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "register/register_writer.h"
#include "register/pending_records.h"
#include "register/register_db.h"
#include "tests/register/register_test_support.h"
#include "tests/support/test_support.h"
#include "platform/utc_time.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;
using registertest::RegisterReader;
using testsupport::LogCapture;
using testsupport::TempDir;

TEST(GapReconciliationRules, ListsAreSplitAtSemicolonsAndTrimmed) {
    const std::vector<std::pair<std::u16string, std::vector<std::u16string>>> cases = {
        {u"", {}},
        {u" ; ;", {}},
        {u"C:\\out", {u"C:\\out"}},
        {u" C:\\out ; \\\\server\\share\\results;;D:\\a b ",
         {u"C:\\out", u"\\\\server\\share\\results", u"D:\\a b"}},
        {u".pdf;.tif", {u".pdf", u".tif"}},
    };
    for (const auto& [list, items] : cases) {
        EXPECT_EQ(SplitList(list), items) << platform::Utf16ToUtf8(list);
    }
}

TEST(GapReconciliationRules, AFileCountsWhenItsCreationOrWriteTimeFallsInTheWidenedGap) {
    const CaptureGap gap{.id = 1, .startUtcMs = 100'000, .endUtcMs = 200'000, .cause = "stopped"};
    const std::chrono::milliseconds margin{10'000};
    struct Case {
        const char* name;
        std::optional<std::int64_t> created;
        std::int64_t written;
        bool counts;
    };
    const Case cases[] = {
        {"written inside", std::nullopt, 150'000, true},
        {"written at the widened start", std::nullopt, 90'000, true},
        {"written just before the widened start", std::nullopt, 89'999, false},
        {"written at the widened end", std::nullopt, 210'000, true},
        {"written just after the widened end", std::nullopt, 210'001, false},
        {"created inside, written long after", 150'000, 900'000, true},
        {"created long before, written inside", 1'000, 150'000, true},
        {"created and written before (times kept from a copy)", 1'000, 2'000, false},
        {"created and written after", 300'000, 300'000, false},
    };
    for (const auto& c : cases) {
        const platform::FileTimes times{c.created, c.written, 10};
        EXPECT_EQ(InCaptureGap(times, gap, margin), c.counts) << c.name;
    }
    CaptureGap open = gap;
    open.endUtcMs.reset();
    EXPECT_FALSE(InCaptureGap(platform::FileTimes{std::nullopt, 150'000, 10}, open, margin));
}

TEST(GapReconciliationRules, FilesAreGroupedByFolderAndStemWithTheBestRankedSource) {
    const std::vector<std::u16string> ranks = {u".pdf", u".tif", u".tiff"};
    struct Case {
        const char* name;
        std::vector<std::u16string> files;
        std::vector<BackfillDocument> documents;
    };
    const std::vector<Case> cases = {
        {"the ranked extension is the source",
         {u"/out/a.txt", u"/out/a.pdf", u"/out/a.xml"},
         {{u"/out/a.pdf", {u"/out/a.txt", u"/out/a.xml"}}}},
        {"the rank, not the name, decides; extensions regardless of case",
         {u"/out/b.TIF", u"/out/b.Pdf"},
         {{u"/out/b.Pdf", {u"/out/b.TIF"}}}},
        {"no ranked extension: the first by name",
         {u"/out/c.xml", u"/out/c.txt"},
         {{u"/out/c.txt", {u"/out/c.xml"}}}},
        {"one file alone is a document", {u"/out/d.docx"}, {{u"/out/d.docx", {}}}},
        {"the same stem in two folders is two documents",
         {u"/out/1/e.pdf", u"/out/2/e.pdf", u"/out/1/e.txt"},
         {{u"/out/1/e.pdf", {u"/out/1/e.txt"}}, {u"/out/2/e.pdf", {}}}},
        {"only the last extension is the type",
         {u"/out/f.tar.gz", u"/out/f.pdf"},
         {{u"/out/f.pdf", {}}, {u"/out/f.tar.gz", {}}}},
    };
    for (const auto& c : cases) {
        const auto documents = GroupIntoDocuments(c.files, ranks);
        ASSERT_EQ(documents.size(), c.documents.size()) << c.name;
        for (std::size_t i = 0; i < documents.size(); ++i) {
            EXPECT_EQ(documents[i].source, c.documents[i].source) << c.name;
            EXPECT_EQ(documents[i].results, c.documents[i].results) << c.name;
        }
    }
}

// A register with one closed gap made by the writer, result folders, and
// files written before, in and after it.
class GapReconciliation : public ::testing::Test {
  protected:
    void SetUp() override {
        path_ = (dir_.path() / "register.fdb").u16string();
        ASSERT_TRUE(WriteRegString(path_, CONFIG_DATABASE_FILE_PATH));
        RecognizedFilesInit();
        ASSERT_TRUE(InitFilesQueueThread());
        fs::create_directories(out_ / "batch");
        settings_.folders = {out_.u16string()};
        settings_.sourceExtensions = SplitList(BACKFILL_SOURCE_EXTENSIONS_DEFAULT);
        settings_.reportFolder = (dir_.path() / "data").u16string();
        settings_.margin = std::chrono::milliseconds{0};
        settings_.settleTime = std::chrono::milliseconds{0};
    }
    void TearDown() override {
        FreeGapReconciliationThread();  // before the writer it hands gaps to
        FreeFilesQueueThread();
        RecognizedFilesFree();
    }
    // Waits until the writer has taken the last stop or start.
    void Settle(std::size_t gaps, bool closed) {
        ASSERT_TRUE(registertest::WaitUntil([&] {
            RegisterReader reader(path_);
            const auto listed = UnreconciledCaptureGaps(reader.get());
            return listed.size() == gaps &&
                   (gaps == 0 || listed.back().endUtcMs.has_value() == closed);
        }));
    }
    static void Write(const fs::path& file) { std::ofstream(file) << "result"; }
    // File times and the gap's bounds are in milliseconds: a file and a
    // bound that must not meet are a few milliseconds apart. File times come
    // from a coarser clock (a tick of a few milliseconds): a file written
    // from now on is stamped later than now.
    void NextMilliseconds() {
        const std::int64_t now = platform::UtcNowMs();
        const fs::path probe = dir_.path() / "probe";
        ASSERT_TRUE(registertest::WaitUntil([&] {
            Write(probe);
            const auto times = platform::ReadFileTimes(probe.u16string());
            return times && times->writeUtcMs > now + 2 && platform::UtcNowMs() > now + 2;
        }));
    }
    // Before, in and after a gap: files written around a stop and a start,
    // one of them also captured live.
    void MakeGap() {
        FilesQueueListeningStarted();
        Write(out_ / "before.pdf");
        Settle(0, false);
        NextMilliseconds();
        FilesQueueListeningStopped(CAPTURE_GAP_STOPPED);
        Settle(1, false);
        NextMilliseconds();
        Write(out_ / "a.tif");
        Write(out_ / "a.txt");
        Write(out_ / "batch" / "b.pdf");
        Write(out_ / "live.pdf");
        NextMilliseconds();
        FilesQueueListeningStarted();
        Settle(1, true);
        NextMilliseconds();
        Write(out_ / "after.pdf");
    }
    std::vector<BackfillDocument> Expected() const {
        return {{(out_ / "a.tif").u16string(), {(out_ / "a.txt").u16string()}},
                {(out_ / "batch" / "b.pdf").u16string(), {}}};
    }
    // Captures live.pdf as a job's result, as if its event came in time.
    void CaptureLive() {
        auto record = std::make_unique<SourceFileRecord>();
        record->stCaptureTime = platform::LocalNow();
        record->szSourceFile = u"C:\\in\\live.tif";
        record->pDestFiles.push_back({(out_ / "live.pdf").u16string()});
        RecognizedFilesAppend(std::move(record));
        RegisterInbox().Wake();
        ASSERT_TRUE(registertest::WaitUntil([&] { return Sources().size() == 1; }));
    }
    // Reconciles the oldest of the gaps not yet reconciled, of which there
    // are `listed`.
    GapReconciled Reconcile(std::size_t listed = 1) {
        RegisterReader reader(path_);
        const auto gaps = UnreconciledCaptureGaps(reader.get());
        EXPECT_EQ(gaps.size(), listed);
        return ReconcileCaptureGap(
            gaps.at(0), settings_, reader.get(), platform::UtcNowMs(),
            [&](std::int64_t id, CaptureGapMark mark, std::vector<BackfillDocument> documents) {
                return FilesQueueReconcileGap(id, std::move(mark), std::move(documents), stop_);
            });
    }
    std::vector<std::u16string> Sources() {
        std::vector<std::u16string> names;
        for (const auto& row : RegisterReader(path_).Sources()) {
            names.push_back(row.fileName);
        }
        return names;
    }
    std::string Report(int gap = 1) {
        std::ifstream file(dir_.path() / "data" / ("CaptureGap-" + std::to_string(gap) + ".txt"),
                           std::ios::binary);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    std::int64_t Column(const char* column) {
        std::int64_t value = -1;
        const std::string sql = std::string("SELECT ") + column + " FROM CaptureGaps";
        sqlite3_exec(RegisterReader(path_).get(), sql.c_str(), DBCountCallback, &value, nullptr);
        return value;
    }

    TempDir dir_;
    testsupport::ScopedConfigStore store_{dir_.path() / "store"};
    std::u16string path_;
    fs::path out_ = dir_.path() / "out";
    ReconciliationSettings settings_;
    platform::Event stop_{platform::Event::Reset::Manual};
};

TEST_F(GapReconciliation, ReportModeListsExactlyTheFilesOfTheGapAndRegistersNothing) {
    MakeGap();
    CaptureLive();
    LogCapture log;
    ASSERT_EQ(Reconcile(), GapReconciled::Reported);
    const std::string report = Report();
    std::string listed;
    for (const auto& document : Expected()) {
        listed += "\n" + platform::Utf16ToUtf8(document.source) + "\n";
        for (const auto& result : document.results) {
            listed += platform::Utf16ToUtf8(result) + "\n";
        }
    }
    // Its lines end as the system's text files do (CR LF on Windows, as the log's).
    listed = platform::WithTextLineBreaks(listed);
    // The documents close the report, each its source first.
    ASSERT_GE(report.size(), listed.size());
    EXPECT_EQ(report.substr(report.size() - listed.size()), listed) << report;
    for (const char* absent : {"before.pdf", "after.pdf", "live.pdf"}) {
        EXPECT_EQ(report.find(absent), std::string::npos) << absent;
    }
    EXPECT_NE(report.find("3 files in 2 documents"), std::string::npos) << report;
    EXPECT_EQ(Sources(), std::vector<std::u16string>{u"C:\\in\\live.tif"});
    EXPECT_EQ(Column("CG_Reconciled"), CAPTURE_GAP_REPORTED);
    EXPECT_EQ(Column("CG_Found"), 3);
    EXPECT_EQ(Column("CG_Registered"), 0);
    EXPECT_TRUE(log.Contains("3 files in 2 documents are not in the register"));
    // Its documents are still missing: the gap stays listed, as reported.
    RegisterReader reader(path_);
    const auto gaps = UnreconciledCaptureGaps(reader.get());
    ASSERT_EQ(gaps.size(), 1u);
    EXPECT_TRUE(gaps[0].reported);
    EXPECT_EQ(gaps[0].filesFound, 3);
    EXPECT_FALSE(CaptureGapAcknowledged(gaps[0], settings_));
    fs::remove(dir_.path() / "data" / "CaptureGap-1.txt");
    EXPECT_TRUE(CaptureGapAcknowledged(gaps[0], settings_));
}

// Short gaps close together: their widened windows overlap, and a file of
// the first is in the second's window too. It is listed in the first report
// only; a file written after the first look is the second's.
TEST_F(GapReconciliation, AFileInTheOverlappingMarginsOfShortGapsIsReportedOnce) {
    settings_.margin = std::chrono::minutes{1};
    MakeGap();
    ASSERT_EQ(Reconcile(), GapReconciled::Reported);
    const std::string first = Report(1);
    ASSERT_NE(first.find("a.tif"), std::string::npos) << first;
    NextMilliseconds();
    Write(out_ / "late.pdf");
    NextMilliseconds();
    FilesQueueListeningStopped(CAPTURE_GAP_PAUSED);
    Settle(2, false);
    NextMilliseconds();
    FilesQueueListeningStarted();
    Settle(2, true);
    {
        // The first stays listed, as reported: the second is the newer.
        RegisterReader reader(path_);
        const auto gaps = UnreconciledCaptureGaps(reader.get());
        ASSERT_EQ(gaps.size(), 2u);
        ASSERT_EQ(ReconcileCaptureGap(
                      gaps.at(1), settings_, reader.get(), platform::UtcNowMs(),
                      [&](std::int64_t id, CaptureGapMark mark, std::vector<BackfillDocument> d) {
                          return FilesQueueReconcileGap(id, std::move(mark), std::move(d), stop_);
                      }),
                  GapReconciled::Reported);
    }
    const std::string second = Report(2);
    EXPECT_NE(second.find("late.pdf"), std::string::npos) << second;
    EXPECT_NE(second.find("1 files in 1 documents"), std::string::npos) << second;
    for (const char* once : {"a.tif", "a.txt", "b.pdf", "before.pdf", "after.pdf"}) {
        EXPECT_NE(first.find(once), std::string::npos) << once;
        EXPECT_EQ(second.find(once), std::string::npos) << once;
    }
}

TEST_F(GapReconciliation, ImportModeRegistersEachDocumentOnceWithoutAPassword) {
    settings_.import = true;
    MakeGap();
    ASSERT_EQ(Reconcile(), GapReconciled::Done);
    EXPECT_EQ(Column("CG_Registered"), 3);  // live.pdf too: nothing captured it
    RegisterReader reader(path_);
    const auto sources = reader.Sources();
    ASSERT_EQ(sources.size(), 3u);
    for (const auto& row : sources) {
        EXPECT_EQ(row.password, u"");
    }
    EXPECT_EQ(sources[0].fileName, (out_ / "a.tif").u16string());
    const auto results = reader.Results();
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].fileName, (out_ / "a.txt").u16string());
    EXPECT_FALSE(fs::exists(dir_.path() / "data" / "CaptureGap-1.txt"));

    // Handed the same documents again: the register lists them, nothing is added.
    const auto again = FilesQueueReconcileGap(
        1, CaptureGapMark{.filesFound = 4},
        GroupIntoDocuments({(out_ / "a.tif").u16string(), (out_ / "a.txt").u16string()},
                           settings_.sourceExtensions),
        stop_);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, 0u);
    EXPECT_EQ(RegisterReader(path_).Sources().size(), 3u);
}

TEST_F(GapReconciliation, ImportModeLeavesOutADocumentCapturedLive) {
    settings_.import = true;
    MakeGap();
    CaptureLive();
    ASSERT_EQ(Reconcile(), GapReconciled::Done);
    EXPECT_EQ(Column("CG_Registered"), 2);
    // live.pdf is listed once, as the live capture's result.
    std::int64_t live = 0;
    const std::string sql =
        "SELECT COUNT(*) FROM (SELECT SF_FileName AS n FROM SourceFiles UNION "
        "ALL SELECT RF_FileName FROM RecognizedFiles) WHERE n = '" +
        (out_ / "live.pdf").string() + "'";
    sqlite3_exec(RegisterReader(path_).get(), sql.c_str(), DBCountCallback, &live, nullptr);
    EXPECT_EQ(live, 1);
}

// Jobs go on completing across a restart: the files the agent captured live
// just after it are recent, but being in the register they cannot be ones
// still written by something else, and must not keep the gap waiting.
TEST_F(GapReconciliation, AFileWrittenLatelyHoldsTheGapOnlyWhileTheRegisterDoesNotListIt) {
    settings_.import = true;
    MakeGap();
    CaptureLive();
    settings_.settleTime = std::chrono::hours{24};
    EXPECT_EQ(Reconcile(), GapReconciled::Waits);  // a.tif and the rest are not listed
    for (const char* name : {"a.tif", "a.txt", "batch/b.pdf"}) {
        fs::remove(out_ / name);
    }
    EXPECT_EQ(Reconcile(), GapReconciled::Done);  // only live.pdf, which the register lists
    EXPECT_EQ(Column("CG_Registered"), 0);
    EXPECT_EQ(Column("CG_Reconciled"), 1);
}

TEST_F(GapReconciliation, NamesAreComparedAsTheFileSystemComparesThem) {
    settings_.import = true;
    MakeGap();
    // The register lists a.txt spelt in capitals: the same file where the
    // file system ignores case (Windows), another file where it does not.
    std::u16string shouted = (out_ / "a.txt").u16string();
    for (auto& c : shouted) {
        c = (c >= u'a' && c <= u'z') ? static_cast<char16_t>(c - u'a' + u'A') : c;
    }
    auto record = std::make_unique<SourceFileRecord>();
    record->stCaptureTime = platform::LocalNow();
    record->szSourceFile = shouted;
    RecognizedFilesAppend(std::move(record));
    RegisterInbox().Wake();
    ASSERT_TRUE(registertest::WaitUntil([&] { return Sources().size() == 1; }));
    const bool sameFile =
        platform::FoldFileName(shouted) == platform::FoldFileName((out_ / "a.txt").u16string());
    ASSERT_EQ(Reconcile(), GapReconciled::Done);
    EXPECT_EQ(Column("CG_Found"), sameFile ? 3 : 4);
}

TEST_F(GapReconciliation, MoreDocumentsThanTheMostFallBackToTheReport) {
    settings_.import = true;
    settings_.maxDocuments = 2;
    MakeGap();
    LogCapture log;
    ASSERT_EQ(Reconcile(), GapReconciled::Reported);
    EXPECT_TRUE(Sources().empty());
    EXPECT_NE(Report().find("more than BackfillMaxDocuments"), std::string::npos);
    EXPECT_EQ(Column("CG_Reconciled"), CAPTURE_GAP_REPORTED);
    EXPECT_TRUE(log.Contains("more than BackfillMaxDocuments to register"));
}

TEST_F(GapReconciliation, AFolderThatCannotBeReadOrAFileStillWrittenLeavesTheGapOpen) {
    settings_.import = true;
    MakeGap();
    const std::vector<std::pair<const char*, std::function<void()>>> cases = {
        {"a folder that is gone",
         [&] { settings_.folders.push_back((dir_.path() / "gone").u16string()); }},
        {"a file where a folder should be",
         [&] { settings_.folders = {(out_ / "a.tif").u16string()}; }},
        {"a file written a moment ago", [&] { settings_.settleTime = std::chrono::hours{24}; }},
    };
    const auto saved = settings_;
    for (const auto& [name, change] : cases) {
        settings_ = saved;
        change();
        EXPECT_EQ(Reconcile(), GapReconciled::Waits) << name;
        EXPECT_EQ(Column("CG_Reconciled"), 0) << name;
        EXPECT_TRUE(Sources().empty()) << name;
    }
    settings_ = saved;
    EXPECT_EQ(Reconcile(), GapReconciled::Done);
}

// A folder nested deeper than a full path can reach (4,096 bytes on Linux):
// it is listed in its parent, but cannot be opened by its name. Made and
// removed stepping in by relative names, the only way to reach it.
class TooDeepFolder {
  public:
    explicit TooDeepFolder(const fs::path& top) : top_(top) {
        const fs::path saved = fs::current_path();
        fs::create_directory(top_);
        fs::current_path(top_);
        for (int i = 0; i < kLevels; ++i) {
            fs::create_directory(kName);
            fs::current_path(kName);
        }
        fs::current_path(saved);
    }
    ~TooDeepFolder() {
        const fs::path saved = fs::current_path();
        std::error_code ignored;
        fs::current_path(top_, ignored);
        for (int i = 0; i < kLevels; ++i) {
            fs::current_path(kName, ignored);
        }
        for (int i = 0; i < kLevels; ++i) {
            fs::current_path("..", ignored);
            fs::remove(kName, ignored);
        }
        fs::current_path(saved, ignored);
    }
    TooDeepFolder(const TooDeepFolder&) = delete;
    TooDeepFolder& operator=(const TooDeepFolder&) = delete;

  private:
    static constexpr int kLevels = 20;
    inline static const std::string kName = std::string(250, 'd');
    fs::path top_;
};

// Names on Linux are bytes, and a file server can hold any: a name that is
// not UTF-8 once ended the agent at every look. Such a name, and a subfolder
// that cannot be read, are left out and named; the rest of the gap is looked
// into and the gap closed.
TEST_F(GapReconciliation, ANameThatIsNotTextAndASubfolderThatCannotBeReadAreLeftOutAndNamed) {
    if (!std::is_same_v<fs::path::value_type, char>) {
        GTEST_SKIP() << "the file system's names are UTF-16 here";
    }
    MakeGap();
    // Written in the gap as its own files were: a name is looked at only
    // for a file of the gap.
    const auto inGap = fs::last_write_time(out_ / "a.tif");
    for (const fs::path& file :
         {out_ / std::string("bad-\xFF.pdf"), out_ / "batch" / std::string("\xC3(.tif"),
          out_ / std::string("odd-\xFE") / "inner" / "c.pdf"}) {
        fs::create_directories(file.parent_path());
        Write(file);
        fs::last_write_time(file, inGap);
    }
    const TooDeepFolder deep(out_ / "deep");
    LogCapture log;
    ASSERT_EQ(Reconcile(), GapReconciled::Reported);
    EXPECT_EQ(Column("CG_Found"), 4);  // the four of the gap, and none of the names left out
    for (const char* name : {"bad-\\xFF.pdf", "\\xC3(.tif", "odd-\\xFE/inner/c.pdf"}) {
        EXPECT_TRUE(log.Contains(name)) << name;
    }
    EXPECT_TRUE(log.Contains("is not text"));
    RegisterReader reader(path_);
    const auto gaps = UnreconciledCaptureGaps(reader.get());
    ASSERT_EQ(gaps.size(), 1u);
    const std::string deepName = (out_ / "deep").string() + "/" + std::string(250, 'd');
    EXPECT_EQ(gaps[0].skipped.rfind(deepName, 0), 0u) << gaps[0].skipped.substr(0, 200);
    EXPECT_TRUE(log.Contains("is looked into without a subfolder that cannot be read (" +
                             std::make_error_code(std::errc::filename_too_long).message() +
                             "): " + deepName));
    EXPECT_TRUE(log.Contains("left out, as they cannot be read: " + deepName));
    EXPECT_NE(Report().find("Subfolders that could not be read, left out: " + deepName),
              std::string::npos);

    // Looked into again in BackfillMode 1: registered, and closed as looked
    // into but for that subfolder.
    settings_.import = true;
    ASSERT_EQ(Reconcile(), GapReconciled::Done);
    EXPECT_EQ(Column("CG_Reconciled"), CAPTURE_GAP_RECONCILED);
    EXPECT_EQ(Sources().size(), 3u);
    EXPECT_TRUE(UnreconciledCaptureGaps(RegisterReader(path_).get()).empty());
}

TEST_F(GapReconciliation, AGapTheWriterClosesAfterTheThreadsFirstPassIsStillReconciled) {
    ASSERT_TRUE(WriteRegString(out_.u16string(), CONFIG_BACKFILL_FOLDERS));
    ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_BACKFILL_MODE, 1));
    FilesQueueListeningStarted();
    Settle(0, false);
    NextMilliseconds();
    FilesQueueListeningStopped(CAPTURE_GAP_STOPPED);
    Settle(1, false);
    NextMilliseconds();
    Write(out_ / "missed.pdf");
    NextMilliseconds();
    // The thread starts with listening back, before a slow writer has closed
    // the gap; no later wake comes.
    LogCapture log;
    ASSERT_TRUE(InitGapReconciliationThread({.margin = std::chrono::milliseconds{0},
                                             .settleTime = std::chrono::milliseconds{0},
                                             .retry = std::chrono::milliseconds{50}}));
    ASSERT_TRUE(registertest::WaitUntil([&] { return log.Contains("is still open"); }));
    FilesQueueListeningStarted();
    ASSERT_TRUE(
        registertest::WaitUntil([&] { return Column("CG_Reconciled") == CAPTURE_GAP_RECONCILED; }));
    EXPECT_EQ(Sources(), std::vector<std::u16string>{(out_ / "missed.pdf").u16string()});
}

TEST_F(GapReconciliation, TheThreadReportsAGapAndKeepsItListedUntilRegisteredOrAcknowledged) {
    ASSERT_TRUE(WriteRegString(u" " + out_.u16string() + u" ;", CONFIG_BACKFILL_FOLDERS));
    MakeGap();
    LogCapture log;
    ASSERT_TRUE(InitGapReconciliationThread({.margin = std::chrono::milliseconds{0},
                                             .settleTime = std::chrono::milliseconds{0},
                                             .retry = std::chrono::milliseconds{50}}));
    ASSERT_TRUE(
        registertest::WaitUntil([&] { return Column("CG_Reconciled") == CAPTURE_GAP_REPORTED; }));
    ASSERT_TRUE(registertest::WaitUntil([&] { return log.Contains("are not in the register"); }));
    EXPECT_EQ(Column("CG_Found"), 4);
    EXPECT_TRUE(Sources().empty());  // reported only

    // BackfillMode 1 from the next start or continue: the documents are registered.
    ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_BACKFILL_MODE, 1));
    WakeGapReconciliation();
    ASSERT_TRUE(
        registertest::WaitUntil([&] { return Column("CG_Reconciled") == CAPTURE_GAP_RECONCILED; }));
    EXPECT_EQ(Column("CG_Registered"), 3);
    EXPECT_EQ(Sources().size(), 3u);

    // A second gap reported, then its report removed: acknowledged, closed.
    ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_BACKFILL_MODE, 0));
    FilesQueueListeningStopped(CAPTURE_GAP_PAUSED);
    NextMilliseconds();
    Write(out_ / "c.pdf");
    NextMilliseconds();
    FilesQueueListeningStarted();
    ASSERT_TRUE(registertest::WaitUntil([&] {
        RegisterReader reader(path_);
        const auto gaps = UnreconciledCaptureGaps(reader.get());
        return gaps.size() == 1 && gaps[0].endUtcMs.has_value();
    }));
    WakeGapReconciliation();
    // The thread's reports go to the data folder.
    const fs::path second = fs::path(platform::ProductDataFolder().value()) / "CaptureGap-2.txt";
    ASSERT_TRUE(registertest::WaitUntil([&] { return fs::exists(second); }));
    ASSERT_TRUE(registertest::WaitUntil([&] {
        RegisterReader reader(path_);
        const auto gaps = UnreconciledCaptureGaps(reader.get());
        return gaps.size() == 1 && gaps[0].reported;
    }));
    fs::remove(second);
    ASSERT_TRUE(registertest::WaitUntil(
        [&] { return UnreconciledCaptureGaps(RegisterReader(path_).get()).empty(); }));
    EXPECT_TRUE(registertest::WaitUntil(
        [&] { return log.Contains("the report of capture gap 2 is gone"); }));
    EXPECT_EQ(Sources().size(), 3u);  // nothing registered on an acknowledgement

    // A folder gone meanwhile: the next gap waits, and the stop ends the wait.
    ASSERT_TRUE(WriteRegString((dir_.path() / "gone").u16string(), CONFIG_BACKFILL_FOLDERS));
    FilesQueueListeningStopped(CAPTURE_GAP_PAUSED);
    FilesQueueListeningStarted();
    ASSERT_TRUE(registertest::WaitUntil([&] {
        RegisterReader reader(path_);
        const auto gaps = UnreconciledCaptureGaps(reader.get());
        return gaps.size() == 1 && gaps[0].endUtcMs.has_value();
    }));
    WakeGapReconciliation();
    ASSERT_TRUE(registertest::WaitUntil([&] { return log.Contains("cannot be read"); }));
}

}  // namespace
