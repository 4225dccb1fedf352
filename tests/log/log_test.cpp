/*
 * Tests the log: CLogFile takes its file path and level from the configuration store,
 * InitLogThread starts its writer, LogMessage, LogMessageW and LogFormat format lines, and
 * FreeLogThread drains what is queued into the file. Tests must start the writer before logging
 * and free it before reading the file, which the Log fixture's Capture does for them. Checks cover
 * the exact line format, the level filter, observers, cutting long lines, UTF-8 output, per-thread
 * order, default and unusable paths, and appending. The last group writes one file from two logs,
 * or two processes, with a small size limit to check that turning over into numbered generations
 * neither loses nor splits a line.
 */
#include "common/config/config.h"
#include "common/log/log.h"
#include "platform/folders.h"
#include "platform/local_time.h"
#include "platform/product_identity.h"
#include "platform/text.h"
#include "platform/thread_id.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cinttypes>
#include <cstdio>
#include <fstream>
#include <functional>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using testsupport::TempDir;

// Splits on CRLF only. A final CRLF adds no empty element, because the loop stops once start
// reaches the end.
std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find("\r\n", start);
        if (end == std::string::npos) {
            lines.push_back(text.substr(start));
            break;
        }
        lines.push_back(text.substr(start, end - start));
        start = end + 2;
    }
    return lines;
}

std::string ThreadTag() {
    char tag[16];
    // Gives the same "(0x" plus eight upper-case hex digits plus ")" field that each line carries;
    // the 13 characters fit in 16.
    std::snprintf(tag, sizeof tag, "(0x%08" PRIX32 ")", platform::CurrentThreadId());
    return tag;
}

class Log : public ::testing::Test {
  protected:
    // Each test's log goes to agent.log in its own temporary folder, through the configured log
    // path.
    void SetUp() override {
        logPath_ = dir_.path() / "agent.log";
        ASSERT_TRUE(WriteRegString(logPath_.u16string(), CONFIG_LOG_FILE_PATH));
    }

    void SetLevel(std::uint32_t level) {
        ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_LOG_LEVEL, level));
    }

    // Runs `body` against a log built from the configuration, and returns
    // what reached the file once the writer has drained.
    std::string Capture(const std::function<void(CLogFile&)>& body) {
        {
            // The inner scope destroys the log before the file is read, so nothing is still held
            // open or pending.
            CLogFile log;
            log.InitLogThread();
            body(log);
            log.FreeLogThread();
        }
        return testsupport::ReadFileBytes(logPath_);
    }

    TempDir dir_;
    testsupport::ScopedConfigStore store_{dir_.path() / "store"};
    std::filesystem::path logPath_;
};

TEST_F(Log, LinesHaveTheExactFormat) {
    SetLevel(2);
    // The ticks taken before and after bracket the time stamps of all three lines.
    const std::uint64_t before = platform::LocalTicksNow();
    const std::string text = Capture([](CLogFile& log) {
        log.LogMessage(0, "DBOpen entry.", LOG_TRACE);
        log.LogMessage(0x80004005u, "ConnectToServer: failed", LOG_ERROR);
        log.LogMessage(5, "", LOG_INFO);
    });
    const std::uint64_t after = platform::LocalTicksNow();

    // Groups 1 to 7 are day, month, year, hour, minute, second and millisecond; group 8 is the
    // message.
    const std::regex shape(
        R"((\d\d):(\d\d):(\d{4}) (\d\d):(\d\d):(\d\d):(\d{3}) \(0x[0-9A-F]{8}\) :: (.*))");
    const auto lines = SplitLines(text);
    ASSERT_EQ(lines.size(), 3u) << text;
    EXPECT_EQ(text.substr(text.size() - 2), "\r\n");
    // A nonzero code adds " (Code: N)" in decimal: 0x80004005 is 2147500037. Code 0 adds nothing,
    // and an empty text with code 5 leaves just the suffix.
    const std::string expectedText[] = {"DBOpen entry.",
                                        "ConnectToServer: failed (Code: 2147500037)", " (Code: 5)"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(lines[i], m, shape)) << lines[i];
        EXPECT_EQ(m[8].str(), expectedText[i]);
        EXPECT_NE(lines[i].find(ThreadTag()), std::string::npos);
        platform::LocalDateTime t;
        t.day = static_cast<std::uint16_t>(std::stoi(m[1]));
        t.month = static_cast<std::uint16_t>(std::stoi(m[2]));
        t.year = static_cast<std::uint16_t>(std::stoi(m[3]));
        t.hour = static_cast<std::uint16_t>(std::stoi(m[4]));
        t.minute = static_cast<std::uint16_t>(std::stoi(m[5]));
        t.second = static_cast<std::uint16_t>(std::stoi(m[6]));
        t.milliseconds = static_cast<std::uint16_t>(std::stoi(m[7]));
        const std::uint64_t at = platform::LocalDateTimeToTicks(t);
        // The stamp is cut to whole milliseconds, so it may fall up to a millisecond before the
        // ticks taken before logging.
        EXPECT_LE(before, at + platform::kTicksPerMillisecond);
        EXPECT_LE(at, after);
    }
}

TEST_F(Log, TheLevelFiltersLines) {
    struct Case {
        std::uint32_t configured;
        const char* expected;  // which of E(rror), I(nfo), T(race) are written
    };
    // Levels above 2 behave as 2, up to the largest dword.
    const Case cases[] = {{0, "E"}, {1, "EI"}, {2, "EIT"}, {7, "EIT"}, {0xFFFFFFFF, "EIT"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        std::filesystem::remove(logPath_);
        SetLevel(c.configured);
        const std::string text = Capture([](CLogFile& log) {
            log.LogMessage(0, "E", LOG_ERROR);
            log.LogMessage(0, "I", LOG_INFO);
            log.LogMessage(0, "T", LOG_TRACE);
        });
        std::string written;
        for (const auto& line : SplitLines(text)) {
            // Each message is a single letter, so the last character of every line says which
            // levels got through.
            written += line.back();
        }
        EXPECT_EQ(written, c.expected);
    }
}

TEST_F(Log, ALongLineIsCutAndKeepsItsLineBreak) {
    const std::string longText(1100, 'x');
    const std::string text = Capture([&](CLogFile& log) {
        log.LogMessage(0, longText.c_str(), LOG_ERROR);
        log.LogMessage(0, "next", LOG_ERROR);
    });
    const auto lines = SplitLines(text);
    ASSERT_EQ(lines.size(), 2u);
    // The 1100-character message is cut so that the whole line, CRLF included, is 1023 bytes; the
    // cut removes message text only, not the line break.
    EXPECT_EQ(lines[0].size() + 2, 1023u);
    EXPECT_EQ(lines[0].back(), 'x');
    EXPECT_NE(lines[1].find(":: next"), std::string::npos);
}

TEST_F(Log, OnlyAWrittenOrObservedLevelIsWanted) {
    SetLevel(1);
    CLogFile log;
    EXPECT_TRUE(log.Wanted(LOG_ERROR));
    EXPECT_TRUE(log.Wanted(LOG_INFO));
    // At level 1, trace lines are not wanted until an observer is set, and are unwanted again once
    // it is removed.
    EXPECT_FALSE(log.Wanted(LOG_TRACE)) << "a trace line is not even formatted";
    log.SetObserver([](const LogRecord&) {});
    EXPECT_TRUE(log.Wanted(LOG_TRACE));
    log.SetObserver(nullptr);
    EXPECT_FALSE(log.Wanted(LOG_TRACE));
}

TEST_F(Log, TheObserverGetsTheLineAsWrittenWithItsCodeAndLevel) {
    SetLevel(0);
    std::vector<std::pair<LogRecord, std::string>> seen;
    const std::string text = Capture([&](CLogFile& log) {
        log.SetObserver([&](const LogRecord& record) {
            seen.push_back({record, std::string(record.line)});
        });
        log.LogMessage(5, "DBCommit: failed", LOG_ERROR);
        // At level 0 the trace line goes only to the observer, so the file holds the error line
        // alone.
        log.LogMessage(0, "CLIENT_CODE_GETSTATS", LOG_TRACE);  // observed, not written
        log.SetObserver(nullptr);
    });
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].first.code, 5u);
    EXPECT_EQ(seen[0].first.level, static_cast<std::uint32_t>(LOG_ERROR));
    // The observer sees the line byte for byte as written, CRLF included.
    EXPECT_EQ(seen[0].second, text) << "the one line the file got";
    EXPECT_TRUE(seen[0].second.ends_with(":: DBCommit: failed (Code: 5)\r\n"));
    EXPECT_EQ(seen[1].first.level, static_cast<std::uint32_t>(LOG_TRACE));
    EXPECT_TRUE(seen[1].second.ends_with(":: CLIENT_CODE_GETSTATS\r\n"));
}

TEST(LogFormat, FormatsWithPrintfRulesAndCutsAsEveryOtherLine) {
    testsupport::LogCapture log;
    LogFormat(LOG_TRACE, 0, "ProccessReceivedData: Client code: %llu", 18446744073709551615ull);
    LogFormat(LOG_ERROR, 0, "OnError: %s(): %d", "accept", -10053);
    LogFormat(LOG_TRACE, 0, "Client %d.%d.%d.%d connected.", 192, 168, 10, 7);
    // An empty result with code 7 becomes just the code suffix, as with LogMessage.
    LogFormat(LOG_INFO, 7, "%s", "");
    EXPECT_EQ(log.Lines(),
              (std::vector<testsupport::LogLine>{
                  {0, "ProccessReceivedData: Client code: 18446744073709551615", LOG_TRACE},
                  {0, "OnError: accept(): -10053", LOG_ERROR},
                  {0, "Client 192.168.10.7 connected.", LOG_TRACE},
                  {7, " (Code: 7)", LOG_INFO}}));

    // Whichever way a long line comes, it is cut at the same byte: the line
    // limit less the time, thread and line break.
    log.Clear();
    const std::string longText(3000, 'y');
    LogMessage(0, longText.c_str(), LOG_ERROR);
    LogFormat(LOG_ERROR, 0, "%s", longText.c_str());
    LogMessageW(std::u16string(3000, u'y').c_str(), LOG_ERROR);
    // The prefix is 40 bytes; the line limit less 3 and less those 40 is where all three entry
    // points must cut the 3000 characters.
    const std::string cut(
        LOG_LINE_LIMIT - 3 - std::string_view("DD:MM:YYYY hh:mm:ss:mmm (0x00000000) :: ").size(),
        'y');
    EXPECT_EQ(log.Texts(), (std::vector<std::string>{cut, cut, cut}));
}

TEST_F(Log, WideTextIsWrittenAsUtf8) {
    const std::string text = Capture([](CLogFile& log) {
        log.LogMessageW(u"Workflow 0: Сканы бухгалтерии", LOG_ERROR);
        log.LogMessageW(u"Plain", LOG_ERROR);
        // A null pointer produces no line, while an empty string produces a line with an empty
        // message, so three lines come from four calls.
        log.LogMessageW(nullptr, LOG_ERROR);
        log.LogMessageW(u"", LOG_ERROR);
    });
    const auto lines = SplitLines(text);
    ASSERT_EQ(lines.size(), 3u);
    // The expected ending is the Cyrillic words encoded as UTF-8 bytes.
    EXPECT_TRUE(
        lines[0].ends_with(":: Workflow 0: \xD0\xA1\xD0\xBA\xD0\xB0\xD0\xBD\xD1\x8B "
                           "\xD0\xB1\xD1\x83\xD1\x85\xD0\xB3\xD0\xB0\xD0\xBB\xD1\x82\xD0\xB5\xD1"
                           "\x80\xD0\xB8\xD0\xB8"));
    EXPECT_TRUE(lines[1].ends_with(":: Plain"));
    EXPECT_TRUE(lines[2].ends_with(":: "));
}

TEST_F(Log, LinesFromManyThreadsAllArriveInCallOrder) {
    constexpr int kThreads = 8;
    constexpr int kLines = 500;
    const std::string text = Capture([](CLogFile& log) {
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            // Each thread writes "t<thread> <n>" for n from 0 up, so the order can be checked per
            // thread.
            threads.emplace_back([&log, t] {
                for (int i = 0; i < kLines; ++i) {
                    const std::string line = "t" + std::to_string(t) + " " + std::to_string(i);
                    log.LogMessage(0, line.c_str(), LOG_ERROR);
                }
            });
        }
        for (auto& th : threads) {
            th.join();
        }
    });
    std::vector<int> next(kThreads, 0);
    std::string previousStamp;
    int total = 0;
    for (const auto& line : SplitLines(text)) {
        const auto marker = line.find(":: t");
        ASSERT_NE(marker, std::string::npos) << line;
        std::istringstream fields(line.substr(marker + 4));
        int t = 0;
        int i = 0;
        fields >> t >> i;
        // Lines from one thread must arrive in the order that thread logged them.
        EXPECT_EQ(i, next[t]) << "thread " << t;
        next[t] = i + 1;
        // Time stamps are taken in the order the lines are queued.
        const std::string stamp =
            line.substr(6, 4) + line.substr(3, 2) + line.substr(0, 2) + line.substr(10, 13);
        EXPECT_LE(previousStamp, stamp);
        previousStamp = stamp;
        ++total;
    }
    EXPECT_EQ(total, kThreads * kLines);
}

TEST_F(Log, LinesAfterTheFinalDrainAreDiscardedAndASecondStartIsHarmless) {
    {
        CLogFile log;
        log.InitLogThread();
        // A second start must change nothing, and after FreeLogThread a line is dropped, so only
        // "before" is in the file.
        log.InitLogThread();
        log.LogMessage(0, "before", LOG_ERROR);
        log.FreeLogThread();
        log.LogMessage(0, "after", LOG_ERROR);
    }
    const auto lines = SplitLines(testsupport::ReadFileBytes(logPath_));
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].ends_with(":: before"));
}

TEST_F(Log, AnEmptyConfiguredPathMeansNoFileAndStaysEmpty) {
    // An empty configured path means no file, and it is not replaced by the default path.
    ASSERT_TRUE(WriteRegString(u"", CONFIG_LOG_FILE_PATH));
    {
        CLogFile log;
        EXPECT_FALSE(log.HasFile());
        log.InitLogThread();
        log.LogMessage(0, "nowhere", LOG_ERROR);
    }
    std::u16string buffer(CONFIG_PATH_CAPACITY, u'\0');
    ASSERT_TRUE(ReadRegString(CONFIG_LOG_FILE_PATH, buffer));
    EXPECT_EQ(std::u16string(buffer.c_str()), u"");
}

TEST_F(Log, AMissingPathBecomesTheDefaultAndIsWrittenBack) {
    // A second scoped store with no log path set stands in for the fixture's store while it lives.
    const testsupport::ScopedConfigStore fresh(dir_.path() / "fresh");
    std::filesystem::path created;
    {
        CLogFile log;
        EXPECT_TRUE(log.HasFile());
        // With nothing configured, the level is 0 and the default path is stored back in the
        // configuration.
        EXPECT_EQ(log.Level(), 0u);
        std::u16string buffer(CONFIG_PATH_CAPACITY, u'\0');
        ASSERT_TRUE(ReadRegString(CONFIG_LOG_FILE_PATH, buffer));
        created = std::filesystem::path(std::u16string(buffer.c_str()));
        log.InitLogThread();
        log.LogMessage(0, "default place", LOG_ERROR);
    }
    const auto folder = platform::ProductDataFolder();
    ASSERT_TRUE(folder.has_value());
    EXPECT_EQ(created.u16string(), platform::JoinPath(*folder, u"ABBYYRSQuorvaneAgentService.log"));
    EXPECT_NE(testsupport::ReadFileBytes(created).find(":: default place\r\n"), std::string::npos);
}

TEST_F(Log, AProcessWithoutProductNamesHasNoDefaultFileAndStoresNone) {
    const testsupport::ScopedConfigStore fresh(dir_.path() / "fresh");
    const platform::ProductIdentity agent = platform::Product();
    // An empty product identity leaves no data folder, so there is no default file and no path is
    // stored.
    platform::SetProductIdentity({});
    {
        CLogFile log;
        EXPECT_FALSE(log.HasFile());
    }
    // The identity is restored before the read so the rest of the run sees the agent's names
    // again.
    platform::SetProductIdentity(agent);
    std::u16string buffer(CONFIG_PATH_CAPACITY, u'\0');
    EXPECT_FALSE(ReadRegString(CONFIG_LOG_FILE_PATH, buffer));
}

TEST_F(Log, AConfiguredFolderThatDoesNotExistIsMadeAndOneThatCannotBeIsSaid) {
    // Two missing folder levels below the temporary folder must be created when the log opens.
    const auto made = dir_.path() / "missing" / "logs" / "agent.log";
    ASSERT_TRUE(WriteRegString(made.u16string(), CONFIG_LOG_FILE_PATH));
    {
        CLogFile log;
        EXPECT_TRUE(log.HasFile());
        EXPECT_EQ(log.OpenProblem(), "");
        log.InitLogThread();
        log.LogMessage(0, "kept", LOG_ERROR);
        log.FreeLogThread();
    }
    EXPECT_NE(testsupport::ReadFileBytes(made).find(":: kept\r\n"), std::string::npos);

    // A file stands where the folder would be made.
    std::ofstream(dir_.path() / "blocked") << "";
    const auto blocked = dir_.path() / "blocked" / "agent.log";
    ASSERT_TRUE(WriteRegString(blocked.u16string(), CONFIG_LOG_FILE_PATH));
    CLogFile log;
    EXPECT_FALSE(log.HasFile());
    EXPECT_TRUE(log.OpenProblem().starts_with("The log file " + blocked.string() +
                                              " cannot be written: its folder cannot be made ("))
        << log.OpenProblem();
    EXPECT_TRUE(log.OpenProblem().ends_with("); the agent runs without a log."))
        << log.OpenProblem();
    // Logging without a file still runs the thread and drops the line without failing.
    log.InitLogThread();
    log.LogMessage(0, "lost", LOG_ERROR);  // formatted and dropped, without harm
    log.FreeLogThread();
}

TEST_F(Log, TheFileIsAppendedToNeverTruncated) {
    Capture([](CLogFile& log) { log.LogMessage(0, "first run", LOG_ERROR); });
    // The second run's file holds both runs' lines, so opening does not truncate.
    const std::string text =
        Capture([](CLogFile& log) { log.LogMessage(0, "second run", LOG_ERROR); });
    const auto lines = SplitLines(text);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with("first run"));
    EXPECT_TRUE(lines[1].ends_with("second run"));
}

}  // namespace

namespace {

TEST_F(Log, TwoLogsOnOneFileBothKeepTheirLines) {
    // The service and a control command waiting for it write the same file.
    CLogFile first;
    CLogFile second;
    ASSERT_TRUE(first.HasFile());
    ASSERT_TRUE(second.HasFile());
    first.InitLogThread();
    second.InitLogThread();
    first.LogMessage(0, "from the service", LOG_ERROR);
    second.LogMessage(0, "from -start", LOG_ERROR);
    first.FreeLogThread();
    second.FreeLogThread();
    const std::string text = testsupport::ReadFileBytes(logPath_);
    EXPECT_NE(text.find(":: from the service\r\n"), std::string::npos) << text;
    EXPECT_NE(text.find(":: from -start\r\n"), std::string::npos) << text;
}

}  // namespace

namespace {

// 2500 lines of about 120 bytes each come to roughly 300 KB, many times the 16 KiB limit, which is
// enough for the three generations the tests demand.
constexpr int kTurnOverLines = 2500;
constexpr std::uint32_t kTurnOverMaxSize = 16 * 1024;

// Lines long enough that a few hundred fill a generation.
void WriteNumberedLines(CLogFile& log, const std::string& writer) {
    for (int i = 0; i < kTurnOverLines; ++i) {
        const std::string text =
            "writer " + writer + " line " + std::to_string(i) + " " + std::string(60, '.');
        log.LogMessage(0, text.c_str(), LOG_ERROR);
    }
}

// The name given by --log-writer=NAME; empty in an ordinary run.
std::string ChildWriterName() {
    for (const std::string& arg : ::testing::internal::GetArgvs()) {
        if (arg.starts_with("--log-writer=")) {
            // 13 is the length of "--log-writer=".
            return arg.substr(13);
        }
    }
    return {};
}

// The body of a child process of the test below, with the parent's
// configuration; skipped in an ordinary run.
TEST(LogChildProcess, WritesNumberedLines) {
    const std::string writer = ChildWriterName();
    // In an ordinary run no writer name is given, so this test does nothing unless LogTurnOver
    // starts it in a child process.
    if (writer.empty()) {
        GTEST_SKIP() << "a child process of LogTurnOver";
    }
    CLogFile log;
    ASSERT_TRUE(log.HasFile());
    log.InitLogThread();
    WriteNumberedLines(log, writer);
    log.FreeLogThread();
}

// The log turning over into generations while several writers append.
class LogTurnOver : public Log {
  protected:
    void SetUp() override {
        // The base SetUp sets the log path first; the size limit and the generation count are then
        // added to the same store.
        Log::SetUp();
        // Enough generations that none is dropped: every line stays readable.
        ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_LOG_FILE_MAX_SIZE, kTurnOverMaxSize));
        ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_LOG_FILE_GENERATIONS, 1000));
    }

    // The text of the file and all its generations, oldest last, and how
    // many generations there are.
    std::pair<std::string, int> ReadAllGenerations() const {
        std::string text = testsupport::ReadFileBytes(logPath_);
        int generations = 0;
        // Reads generations .1, .2 and so on until one is missing, appending each after the
        // current file.
        for (int n = 1;; ++n) {
            const std::filesystem::path path = logPath_.string() + "." + std::to_string(n);
            if (!std::filesystem::exists(path)) {
                break;
            }
            const std::string part = testsupport::ReadFileBytes(path);
            // Turned over as soon as a line took it past the size.
            EXPECT_LE(part.size(), kTurnOverMaxSize + LOG_LINE_LIMIT) << path;
            text += part;
            generations = n;
        }
        return {text, generations};
    }

    // Every numbered line of every writer is there exactly once, and whole.
    static void ExpectEveryLineOnce(const std::string& text,
                                    const std::vector<std::string>& writers) {
        std::map<std::string, int> seen;
        static const std::regex line(
            R"(\d\d:\d\d:\d{4} \d\d:\d\d:\d\d:\d{3} \(0x[0-9A-F]{8}\) :: (writer \w+ line \d+) \.+)");
        std::size_t foreign = 0;
        for (const std::string& l : SplitLines(text)) {
            std::smatch match;
            if (!std::regex_match(l, match, line)) {
                ADD_FAILURE() << "split or foreign line: " << l;
                // Stops after six bad lines so a broken file does not flood the output.
                if (++foreign > 5) {
                    return;
                }
                continue;
            }
            ++seen[match[1]];
        }
        std::size_t wrong = 0;
        for (const std::string& writer : writers) {
            for (int i = 0; i < kTurnOverLines && wrong < 5; ++i) {
                const std::string key = "writer " + writer + " line " + std::to_string(i);
                // operator[] adds a zero entry for each key it checks that was missing, and the
                // count below then exposes keys outside the expected set.
                if (seen[key] != 1) {
                    ++wrong;
                    ADD_FAILURE() << key << " seen " << seen[key] << " times";
                }
            }
        }
        EXPECT_EQ(seen.size(), writers.size() * kTurnOverLines);
    }
};

TEST_F(LogTurnOver, TwoLogsOnOneFileTurnItOverLosingAndSplittingNoLine) {
    {
        CLogFile first;
        CLogFile second;
        first.InitLogThread();
        second.InitLogThread();
        // Each log is driven by its own thread, so the two write the file at the same time.
        std::thread a([&] { WriteNumberedLines(first, "A"); });
        std::thread b([&] { WriteNumberedLines(second, "B"); });
        a.join();
        b.join();
        first.FreeLogThread();
        second.FreeLogThread();
    }
    const auto [text, generations] = ReadAllGenerations();
    EXPECT_GE(generations, 3);
    ExpectEveryLineOnce(text, {"A", "B"});
}

TEST_F(LogTurnOver, TwoProcessesAppendingTurnItOverLosingAndSplittingNoLine) {
    const auto self = std::filesystem::path(platform::ExecutablePath());
    const auto child = [&](const std::string& writer) {
        // Runs this same test binary filtered to the child test, with the writer name as an
        // argument; each child's error output goes to its own file in the temporary folder.
        return std::thread([self, writer, this] {
            const auto result =
                testsupport::RunProcess(self,
                                        {u"--gtest_filter=LogChildProcess.*",
                                         platform::Utf8ToUtf16("--log-writer=" + writer)},
                                        dir_.path() / (writer + ".err"));
            EXPECT_EQ(result.exitCode, 0) << result.output << result.errors;
        });
    };
    // Both children start before either is joined, so the two processes append at the same time.
    std::thread a = child("P");
    std::thread b = child("Q");
    a.join();
    b.join();
    const auto [text, generations] = ReadAllGenerations();
    EXPECT_GE(generations, 3);
    ExpectEveryLineOnce(text, {"P", "Q"});
}

TEST_F(LogTurnOver, TheOldestGenerationGoesAndZeroSizeNeverTurnsOver) {
    // With 2 generations, turnover keeps .1 and .2 and deletes whatever would become .3.
    ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_LOG_FILE_GENERATIONS, 2));
    Capture([](CLogFile& log) { WriteNumberedLines(log, "A"); });
    EXPECT_TRUE(std::filesystem::exists(logPath_.string() + ".1"));
    EXPECT_TRUE(std::filesystem::exists(logPath_.string() + ".2"));
    EXPECT_FALSE(std::filesystem::exists(logPath_.string() + ".3"));
    // The newest line is in the file, or in .1 when its write turned the file over.
    EXPECT_NE((testsupport::ReadFileBytes(logPath_) +
               testsupport::ReadFileBytes(logPath_.string() + ".1"))
                  .find("writer A line " + std::to_string(kTurnOverLines - 1) + " "),
              std::string::npos);

    // A maximum size of 0 turns turnover off: no .1 appears, and the file grows past its earlier
    // size by more than 16 KiB.
    ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_LOG_FILE_MAX_SIZE, 0));
    std::filesystem::remove(logPath_.string() + ".1");
    const auto before = std::filesystem::file_size(logPath_);
    Capture([](CLogFile& log) { WriteNumberedLines(log, "B"); });
    EXPECT_FALSE(std::filesystem::exists(logPath_.string() + ".1"));
    EXPECT_GT(std::filesystem::file_size(logPath_), before + kTurnOverMaxSize);
}

}  // namespace
