/*
 * Exercises the configuration store routines: typed reads and writes of dword, qword and text
 * values, deletion, case-blind value names, and the configuration check that turns unusable values
 * into findings. Every test runs in the ConfigStore fixture, whose scoped store sits in a fresh
 * temporary folder, so each test begins with no key and sees no other test's values. WriteRaw
 * stores bytes under any declared type, so tests can plant data whose type or size disagrees with
 * what a typed reader expects, then check that the failed read leaves its output variable as it
 * was. Threads, and outside Windows forked processes, write in parallel to show no value is lost.
 * Outside Windows, further tests edit the backing text file by hand and check the findings for
 * each line.
 */
#include "common/config/config.h"
#include "common/config/config_store.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using testsupport::TempDir;

// Fixture shared by every test in this file; the tests rely on it to start each case with an empty
// store.
class ConfigStore : public ::testing::Test {
  protected:
    // Writes `size` bytes under `type` without checking that they suit the type, which is how the
    // tests store a string where a dword belongs or a dword where a qword belongs.
    static void WriteRaw(std::u16string_view name, ConfigType type, const void* data,
                         std::size_t size) {
        ASSERT_TRUE(
            WriteConfigValue(name, type, std::span(static_cast<const std::byte*>(data), size)));
    }
    static void WriteText(std::u16string_view name, std::u16string_view text) {
        // WriteRegString takes the text first and the value name second, the reverse of the order
        // of this helper's own parameters.
        ASSERT_TRUE(WriteRegString(text, name));
    }

    TempDir dir_;
    // Declared after dir_ so that dir_ already exists when its path is used here, and so that the
    // store is torn down before the folder that holds it.
    testsupport::ScopedConfigStore store_{dir_.path() / "store"};
};

// Scratch value name that the case loops overwrite with each new case.
constexpr std::u16string_view kProbe = u"TestProbe";

TEST_F(ConfigStore, AReadCreatesTheKey) {
    ASSERT_FALSE(testsupport::ConfigKeyExists());
    std::uint32_t value = 7;
    // Reading a value that was never written fails, yet the test expects this read to create the
    // key.
    EXPECT_FALSE(ReadRegDword(CONFIG_LOG_LEVEL, &value));
    EXPECT_EQ(value, 7u);  // a failed read leaves the variable as it was
    EXPECT_TRUE(testsupport::ConfigKeyExists());
}

TEST_F(ConfigStore, DwordReadsCopyAnyDataThatFits) {
    struct Case {
        const char* what;
        ConfigType type;
        std::vector<std::uint8_t> data;
        bool read;
        std::uint32_t expected;  // the variable starts at 0xA5A5A5A5
    };
    // Worked example for the first case: the bytes 0x51 0x17 read as a little-endian dword give
    // 0x1751 = 23*256 + 81 = 5969. In the second case the four bytes of the text "5" plus its
    // terminator are taken as raw bytes, so the result is 53, the code of '5'. The ten-byte text
    // and the eight-byte qword do not fit four bytes, so the reader refuses them.
    const Case cases[] = {
        {"a dword", ConfigType::Dword, {0x51, 0x17, 0, 0}, true, 5969},
        {"the text 5 (4 bytes)", ConfigType::String, {'5', 0, 0, 0}, true, 53},
        {"the text 8080 (10 bytes)",
         ConfigType::String,
         {'8', 0, '0', 0, '8', 0, '0', 0, 0, 0},
         false,
         0xA5A5A5A5},
        {"a qword (8 bytes)", ConfigType::Qword, {1, 0, 0, 0, 0, 0, 0, 0}, false, 0xA5A5A5A5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteRaw(kProbe, c.type, c.data.data(), c.data.size());
        // A marker pattern makes any partial copy visible when a read fails.
        std::uint32_t value = 0xA5A5A5A5;
        EXPECT_EQ(ReadRegDword(kProbe, &value), c.read);
        EXPECT_EQ(value, c.expected);
    }
    std::uint32_t value = 9;
    // A missing value fails just like an oversized one and also leaves the variable untouched.
    EXPECT_FALSE(ReadRegDword(u"NoSuchValue", &value));
    EXPECT_EQ(value, 9u);
}

TEST_F(ConfigStore, StringReadsKeepTheTerminatorWithinTheBuffer) {
    struct Case {
        const char* what;
        std::u16string stored;  // written as text with its terminator
        bool read;
    };
    // A buffer of CONFIG_PATH_CAPACITY characters is expected to hold 2047 characters plus the
    // terminator, so one character more must make the read fail instead of cutting the text short.
    const Case cases[] = {
        {"plain text", u"127.0.0.1", true},
        {"empty text", u"", true},
        {"Cyrillic", u"C:\\Документы\\Скан.pdf", true},
        {"2047 characters", std::u16string(2047, u'x'), true},
        {"2048 characters", std::u16string(2048, u'x'), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteText(kProbe, c.stored);
        std::u16string buffer(CONFIG_PATH_CAPACITY, u'\0');
        EXPECT_EQ(ReadRegString(kProbe, buffer), c.read);
        if (c.read) {
            // Compares only up to the first terminator, because the rest of the buffer is still
            // zero-filled.
            EXPECT_EQ(std::u16string(buffer.c_str()), c.stored);
        }
    }
}

TEST_F(ConfigStore, StringReadsTakeDataOfAnyTypeAndTerminateIt) {
    // A dword whose bytes spell "AB" with no terminator still reads as text.
    const std::uint8_t ab[] = {'A', 0, 'B', 0};
    // Four bytes stored as a dword, read back through the string reader, which appends the missing
    // terminator itself.
    WriteRaw(kProbe, ConfigType::Dword, ab, sizeof ab);
    std::u16string buffer(CONFIG_PATH_CAPACITY, u'\0');
    ASSERT_TRUE(ReadRegString(kProbe, buffer));
    EXPECT_EQ(std::u16string(buffer.c_str()), u"AB");

    // Exactly the buffer's size with no terminator does not fit.
    std::u16string full(4, u'z');
    // Eight bytes hold four UTF-16 characters and no terminator.
    WriteRaw(kProbe, ConfigType::String, full.data(), full.size() * 2);
    std::u16string small(4, u'\0');
    // With four characters of data and no room for the added terminator, a four-character buffer
    // is too small; five characters suffice.
    EXPECT_FALSE(ReadRegString(kProbe, small));
    std::u16string larger(5, u'\0');
    EXPECT_TRUE(ReadRegString(kProbe, larger));
    EXPECT_EQ(std::u16string(larger.c_str()), u"zzzz");
}

TEST_F(ConfigStore, TextReadsByNameGiveTheValueUpToItsFirstTerminatorOrNothing) {
    struct Case {
        const char* what;
        std::u16string data;  // stored as given, with no terminator added
        std::optional<std::u16string> read;
    };
    // Explicit lengths keep the embedded terminators in the stored data. The fourth literal's
    // length of 11 includes the literal's own trailing zero, and only the text before the first
    // zero, "C:\\a", is returned.
    const Case cases[] = {
        {"terminated", std::u16string(u"10.0.0.5\0", 9), u"10.0.0.5"},
        {"empty", std::u16string(1, u'\0'), u""},
        {"no terminator", u"zzzz", u"zzzz"},
        {"a terminator inside", std::u16string(u"C:\\a\0junk\0", 11), u"C:\\a"},
        {"2047 characters", std::u16string(2047, u'x'), std::u16string(2047, u'x')},
        {"2048 characters", std::u16string(2048, u'x'), std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WriteRaw(kProbe, ConfigType::String, c.data.data(), c.data.size() * 2);
        EXPECT_EQ(ReadRegText(kProbe), c.read);
    }
    EXPECT_EQ(ReadRegText(u"NoSuchValue"), std::nullopt);

    // ReadRegisterPath gives nothing until the database file path value is written, and afterwards
    // returns that text unchanged.
    EXPECT_EQ(ReadRegisterPath(), std::nullopt);
    WriteText(CONFIG_DATABASE_FILE_PATH, u"D:\\Register\\ABBYYRSAgent.fdb");
    EXPECT_EQ(ReadRegisterPath(), u"D:\\Register\\ABBYYRSAgent.fdb");
}

TEST_F(ConfigStore, ClearDayAndClearLastAreWrittenWithTheirTypesAndSizes) {
    // WriteRegClearDay stores 1 as a four-byte dword, which both the typed reader and the raw size
    // confirm.
    ASSERT_TRUE(WriteRegClearDay());
    std::uint32_t day = 0;
    ASSERT_TRUE(ReadRegDword(CONFIG_DATABASE_CLEAR_DAY, &day));
    EXPECT_EQ(day, 1u);
    std::byte dayRaw[16];
    std::size_t daySize = 0;
    ASSERT_TRUE(ReadConfigValue(CONFIG_DATABASE_CLEAR_DAY, dayRaw, daySize));
    EXPECT_EQ(daySize, 4u);
    std::uint64_t missing = 42;
    // Before any clear-last value is written, the qword reader fails and keeps the caller's 42.
    EXPECT_FALSE(ReadRegClearLast(&missing));
    EXPECT_EQ(missing, 42u);

    const std::uint64_t last = 0x0123456789ABCDEFull;
    ASSERT_TRUE(WriteRegClearLast(last));
    std::uint64_t read = 0;
    ASSERT_TRUE(ReadRegClearLast(&read));
    EXPECT_EQ(read, last);
    std::byte raw[16];
    std::size_t size = 0;
    ASSERT_TRUE(ReadConfigValue(CONFIG_DATABASE_CLEAR_LAST, raw, size));
    ASSERT_EQ(size, 8u);
    // The qword is stored little-endian, so 0x0123456789ABCDEF begins with the byte 0xEF.
    EXPECT_EQ(raw[0], std::byte{0xEF});  // low-order byte first
    std::uint32_t tooSmall = 3;
    // An eight-byte value is too large for the dword reader, which fails and keeps the caller's 3.
    EXPECT_FALSE(ReadRegDword(CONFIG_DATABASE_CLEAR_LAST, &tooSmall));
    EXPECT_EQ(tooSmall, 3u);
}

TEST_F(ConfigStore, ValueNamesIgnoreCaseAndWritesReplace) {
    // The lower-case name and the constant name address one value, so the second write replaces
    // the first, and a third spelling reads it back.
    WriteText(u"abbyyrsserver", u"first");
    WriteText(CONFIG_ABBYYRS_SERVER, u"second");
    std::u16string buffer(CONFIG_PATH_CAPACITY, u'\0');
    ASSERT_TRUE(ReadRegString(u"ABBYYRSSERVER", buffer));
    EXPECT_EQ(std::u16string(buffer.c_str()), u"second");
}

TEST_F(ConfigStore, ADeleteRemovesThatValueOnlyAndAMissingOneIsNoFailure) {
    WriteText(CONFIG_SERVICE_FILE_PATH, u"C:\\Agent\\agent.exe");
    WriteText(CONFIG_ABBYYRS_SERVER, u"rs.example.lan");
    // Deleting by a lower-case spelling removes the value stored under the constant name and
    // leaves the other value alone.
    ASSERT_TRUE(DeleteConfigValue(u"servicefilepath"));
    EXPECT_FALSE(ReadRegText(CONFIG_SERVICE_FILE_PATH));
    EXPECT_EQ(ReadRegText(CONFIG_ABBYYRS_SERVER), u"rs.example.lan");
    // Deleting a value that is already gone still reports success.
    EXPECT_TRUE(DeleteConfigValue(CONFIG_SERVICE_FILE_PATH));
    // A deleted name can be written again and read back normally.
    WriteText(CONFIG_SERVICE_FILE_PATH, u"again");
    EXPECT_EQ(ReadRegText(CONFIG_SERVICE_FILE_PATH), u"again");
}

TEST_F(ConfigStore, ConcurrentWritersLoseNoValue) {
    constexpr int kThreads = 4;
    constexpr int kValues = 25;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([t] {
            for (int i = 0; i < kValues; ++i) {
                // Value and name both come from the thread and the step. For example, thread 2 at
                // step 7 writes 2007 under "Tch"; with 25 steps and 4 threads, the letters keep
                // all 100 names distinct.
                std::uint32_t v = static_cast<std::uint32_t>(t * 1000 + i);
                const std::u16string name = u"T" + std::u16string(1, char16_t(u'a' + t)) +
                                            std::u16string(1, char16_t(u'a' + i));
                std::byte data[4];
                // Copied in native byte order, which is the order the dword reader uses to give
                // the number back.
                std::memcpy(data, &v, 4);
                EXPECT_TRUE(WriteConfigValue(name, ConfigType::Dword, data));
                std::uint32_t back = 0;
                // Reading back at once checks that no other thread's write has overwritten this
                // value in the meantime.
                EXPECT_TRUE(ReadRegDword(name, &back));
                EXPECT_EQ(back, v);
            }
        });
    }
    for (auto& w : writers) {
        w.join();
    }
    // After all writers have joined, every one of the 100 values must still hold what its thread
    // wrote.
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < kValues; ++i) {
            const std::u16string name = u"T" + std::u16string(1, char16_t(u'a' + t)) +
                                        std::u16string(1, char16_t(u'a' + i));
            std::uint32_t back = 0;
            ASSERT_TRUE(ReadRegDword(name, &back));
            EXPECT_EQ(back, static_cast<std::uint32_t>(t * 1000 + i));
        }
    }
}

// The check of the stored configuration names every value the service
// cannot use as stored, with what it uses instead, and leaves sound values
// alone; both stores, through the same values.
TEST_F(ConfigStore, TheCheckNamesValuesOfWrongNameTypeOrSize) {
    const std::uint32_t port = 5985;
    // A sound port that must not be reported; only the five expected findings may appear.
    WriteRaw(CONFIG_NETWORK_PORT, ConfigType::Dword, &port, sizeof port);
    // A misspelled name, which the check expects to report with the closest known name.
    WriteRaw(u"LogLevl", ConfigType::Dword, &port, sizeof port);
    WriteText(CONFIG_DATABASE_CLEAR_DAY, u"12");
    WriteText(CONFIG_DATABASE_CLEAR_TIME, u"5");
    WriteRaw(CONFIG_DATABASE_CLEAR_LAST, ConfigType::Dword, &port, sizeof port);
    // CONFIG_PATH_CAPACITY characters is more than 2047, so the path counts as missing.
    WriteText(CONFIG_DATABASE_FILE_PATH, std::u16string(CONFIG_PATH_CAPACITY, u'p'));
    // A sound text value that must produce no finding.
    WriteText(CONFIG_ALLOWED_CLIENTS, u"10.0.0.7");
    const std::string expected[] = {
        "unknown value name \"LogLevl\"; it is ignored. Did you mean LogLevel? LogLevel keeps "
        "its default: 0 (errors only).",
        "DatabaseClearDay is a string (sz) where a dword is expected, so it counts as missing. "
        "DatabaseClearDay keeps its default: 1, written back.",
        "DatabaseClearTime is a string (sz) where a dword is expected: its bytes are read as they "
        "stand, not as the value written.",
        "DatabaseClearLast is a dword where a qword is expected: its bytes are read as they "
        "stand, not as the value written.",
        "DataBaseFilePath is longer than 2047 characters, so it counts as missing. "
        "DataBaseFilePath keeps its default: the register in the agent's data folder, written "
        "back.",
    };
    const auto findings = CheckConfiguration();
    // The count of findings must match exactly, and each expected ending must appear exactly once,
    // after the "Configuration " prefix.
    EXPECT_EQ(findings.size(), std::size(expected));
    for (const std::string& text : expected) {
        EXPECT_EQ(std::count_if(findings.begin(), findings.end(),
                                [&](const std::string& finding) {
                                    return finding.starts_with("Configuration ") &&
                                           finding.ends_with(text);
                                }),
                  1)
            << text;
    }
}

TEST_F(ConfigStore, TheCheckNamesNumbersOutsideTheirRangeWithWhatTheServiceDoes) {
    struct Case {
        std::u16string_view name;
        std::uint32_t value;
        const char* finding;  // the end of the finding; empty: none
    };
    // For clear time, the hour sits in bits 8-15 and the minute in bits 0-7. 0x1800 has hour 24,
    // 0x0A3C is 10:60, 0x10000 sets a bit above 15, and 0x173B is 23:59, which is valid.
    const Case cases[] = {
        {CONFIG_NETWORK_PORT, 0,
         "NetworkPort is 0, outside its range 1 to 65535: the service "
         "does not start."},
        {CONFIG_NETWORK_PORT, 70000,
         "NetworkPort is 70000, outside its range 1 to 65535: the "
         "service does not start."},
        {CONFIG_NETWORK_PORT, 0xFFFFFFFF,
         "NetworkPort is 4294967295, outside its range 1 to "
         "65535: the service does not start."},
        {CONFIG_NETWORK_PORT, 1, ""},
        {CONFIG_NETWORK_PORT, 65535, ""},
        {CONFIG_LOG_LEVEL, 7,
         "LogLevel is 7, outside its range 0 to 2: it acts as 2 (everything "
         "is logged)."},
        {CONFIG_LOG_LEVEL, 2, ""},
        {CONFIG_BACKFILL_MODE, 2,
         "BackfillMode is 2, outside its range 0 to 1: it acts as 0 "
         "(documents found are reported only)."},
        {CONFIG_BACKFILL_MODE, 1, ""},
        {CONFIG_LOG_FILE_GENERATIONS, 0,
         "LogFileGenerations is 0, outside its range 1 to 1000: "
         "the nearest end of the range is used."},
        {CONFIG_LOG_FILE_GENERATIONS, 1001,
         "LogFileGenerations is 1001, outside its range 1 to "
         "1000: the nearest end of the range is used."},
        {CONFIG_DATABASE_CLEAR_DAY, 0,
         "DatabaseClearDay is 0, outside its range 1 to 4294967295: "
         "the scheduled check writes 1 in its place and runs a day "
         "later."},
        {CONFIG_DATABASE_CLEAR_TIME, 0x1800,
         "DatabaseClearTime is 0x1800, not a time of day (hour "
         "0 to 23 in bits 8-15, minute 0 to 59 in bits 0-7, "
         "nothing above): the scheduled check never runs."},
        {CONFIG_DATABASE_CLEAR_TIME, 0x0A3C, "the scheduled check waits for the next hour."},
        {CONFIG_DATABASE_CLEAR_TIME, 0x10000, "the bits above 15 are ignored."},
        {CONFIG_DATABASE_CLEAR_TIME, 0x173B, ""},
        // Numbers whose every value means something.
        {CONFIG_DATABASE_CLEAR_MAX_REMOVED_PERCENT, 250, ""},
        {CONFIG_CLIENT_ADDRESS_SHARE_PERCENT, 0, ""},
        {CONFIG_MAX_CLIENT_CONNECTIONS, 0, ""},
        {CONFIG_LOG_FILE_MAX_SIZE, 0, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(platform::Utf16ToUtf8(c.name) + " " + std::to_string(c.value));
        // Each case writes one value, runs the check, and expects exactly one finding, or none
        // when the expected text is empty.
        ASSERT_TRUE(testsupport::WriteDwordValue(c.name, c.value));
        const auto findings = CheckConfiguration();
        if (*c.finding == '\0') {
            EXPECT_TRUE(findings.empty()) << findings.front();
        } else {
            ASSERT_EQ(findings.size(), 1u);
            EXPECT_TRUE(findings[0].ends_with(c.finding)) << findings[0];
        }
        // Puts a valid value back (5985 for the port, 1 for any other) so the next case's check
        // reports only its own value.
        ASSERT_TRUE(testsupport::WriteDwordValue(c.name, c.name == CONFIG_NETWORK_PORT ? 5985 : 1));
    }
}

TEST_F(ConfigStore, AValueSetButUnreadableDiffersFromAMissingOne) {
    // ConfigValueSet reports whether a value is present at all, whatever its type, and matches
    // names without regard to case.
    EXPECT_FALSE(ConfigValueSet(CONFIG_NETWORK_PORT));
    WriteText(CONFIG_NETWORK_PORT, u"8080");
    EXPECT_TRUE(ConfigValueSet(u"networkport"));
    std::uint32_t port = 0;
    EXPECT_FALSE(ReadRegDword(CONFIG_NETWORK_PORT, &port));
    // The text-typed port is set but cannot be read as a dword, so the finding says the service
    // does not start instead of falling back to a default.
    const auto findings = CheckConfiguration();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_TRUE(
        findings[0].ends_with("NetworkPort is a string (sz) where a dword is expected, so "
                              "it counts as missing. While NetworkPort is set and cannot "
                              "be read, the service does not start."))
        << findings[0];
}

#ifndef _WIN32

TEST_F(ConfigStore, ConcurrentProcessesLoseNoValue) {
    constexpr int kProcesses = 4;
    constexpr int kValues = 20;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        // Each child writes its own 20 text values and reports the result only through its exit
        // status.
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            bool ok = true;
            for (int i = 0; i < kValues; ++i) {
                // The name is "P", the process letter and the step letter, and the text stored is
                // the name itself, so the parent can check every value against its name.
                const std::u16string name = u"P" + std::u16string(1, char16_t(u'a' + p)) +
                                            std::u16string(1, char16_t(u'a' + i));
                ok = WriteRegString(name, name) && ok;
            }
            // _exit leaves at once, without atexit handlers or static destructors, so the child
            // does not run the test framework's teardown that belongs to the parent.
            _exit(ok ? 0 : 1);
        }
        children.push_back(pid);
    }
    for (const pid_t pid : children) {
        int status = 0;
        // Waits for every child before reading, so all 80 values must be there.
        waitpid(pid, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    for (int p = 0; p < kProcesses; ++p) {
        for (int i = 0; i < kValues; ++i) {
            const std::u16string name = u"P" + std::u16string(1, char16_t(u'a' + p)) +
                                        std::u16string(1, char16_t(u'a' + i));
            std::u16string buffer(CONFIG_PATH_CAPACITY, u'\0');
            ASSERT_TRUE(ReadRegString(name, buffer));
            EXPECT_EQ(std::u16string(buffer.c_str()), name);
        }
    }
}

TEST_F(ConfigStore, TheFileIsTextAnOperatorCanEdit) {
    const auto path = dir_.path() / "store" / "agent.conf";
    {
        // The store's file is written by hand, with a comment, a section header, spacing around
        // "=", a hexadecimal dword, escapes inside quotes, a negative dword and a meaningless
        // line.
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(
            "; written by hand\n"
            "[HKEY_LOCAL_MACHINE\\Software\\Velmora\\Quorvane\\Quorvane ABBYY RS\\Params]\n"
            "ABBYYRSServer = sz:\"rs.example.lan\"\n"
            "NetworkPort = dword:0x1F90\n"
            "LogLevel=dword:2\n"
            "DataBaseFilePath = sz:\"/srv/q \\\"reg\\\"\\\\x.fdb\"\n"
            "Broken = dword:-4\n"
            "this line means nothing\n",
            f);
        std::fclose(f);
    }
    std::uint32_t port = 0;
    ASSERT_TRUE(ReadRegDword(CONFIG_NETWORK_PORT, &port));
    // dword:0x1F90 is hexadecimal 8080.
    EXPECT_EQ(port, 8080u);
    std::uint32_t level = 0;
    ASSERT_TRUE(ReadRegDword(CONFIG_LOG_LEVEL, &level));
    EXPECT_EQ(level, 2u);
    std::uint32_t broken = 0;
    // "dword:-4" cannot be read, so the read fails.
    EXPECT_FALSE(ReadRegDword(u"Broken", &broken));
    std::u16string buffer(CONFIG_PATH_CAPACITY, u'\0');
    ASSERT_TRUE(ReadRegString(CONFIG_DATABASE_FILE_PATH, buffer));
    EXPECT_EQ(std::u16string(buffer.c_str()), u"/srv/q \"reg\"\\x.fdb");

    // Cyrillic text with CR, LF, tab and quotes must be written so that it reads back exactly.
    ASSERT_TRUE(WriteRegString(u"Новый\r\n\t\"сервер\"", CONFIG_ABBYYRS_SERVER));
    ASSERT_TRUE(ReadRegString(CONFIG_ABBYYRS_SERVER, buffer));
    EXPECT_EQ(std::u16string(buffer.c_str()), u"Новый\r\n\t\"сервер\"");
    const std::string text = testsupport::ReadFileBytes(path);
    // The operator's comment and unknown lines survive a write.
    EXPECT_NE(text.find("; written by hand\n"), std::string::npos);
    EXPECT_NE(text.find("this line means nothing\n"), std::string::npos);
    // The NetworkPort line keeps its hexadecimal spelling, which shows that a write changes only
    // the value it stores.
    EXPECT_NE(text.find("NetworkPort = dword:0x1F90\n"), std::string::npos);
}

TEST_F(ConfigStore, AStoreThatCannotBeCreatedFailsEveryRoutine) {
    // A regular file where the store's folder should be: nobody, root
    // included, can create the store there.
    const auto blocker = dir_.path() / "not-a-folder";
    {
        // Creates an ordinary file, so the path below it cannot become a folder.
        std::FILE* f = std::fopen(blocker.c_str(), "w");
        std::fclose(f);
    }
    // Points the store at a file inside the blocker, a place where the store cannot be created.
    setenv("QUORVANE_CONFIG_FILE", (blocker / "agent.conf").c_str(), 1);
    std::uint32_t dword = 4;
    std::uint64_t qword = 5;
    std::u16string buffer(CONFIG_PATH_CAPACITY, u'\0');
    // Every reader and writer must fail, and the readers must leave their output variables at 4
    // and 5.
    EXPECT_FALSE(ReadRegDword(CONFIG_LOG_LEVEL, &dword));
    EXPECT_FALSE(ReadRegClearLast(&qword));
    EXPECT_FALSE(ReadRegString(CONFIG_LOG_FILE_PATH, buffer));
    EXPECT_FALSE(WriteRegString(u"x", CONFIG_LOG_FILE_PATH));
    EXPECT_FALSE(WriteRegClearDay());
    EXPECT_FALSE(WriteRegClearLast(1));
    EXPECT_EQ(dword, 4u);
    EXPECT_EQ(qword, 5u);
    // The check gives one finding about the file itself rather than one finding per value.
    const auto findings = CheckConfiguration();
    ASSERT_EQ(findings.size(), 1u);
    EXPECT_EQ(findings[0], "Configuration file " + (blocker / "agent.conf").string() +
                               ": cannot be read or created; every value keeps its default.");
}

// Each line of the file that cannot be read or names no known value is
// reported with the file's path and its line number, and what the service
// uses instead: the value's default, or another line that sets it.
TEST_F(ConfigStore, TheCheckNamesEachLineItCannotUse) {
    const auto path = dir_.path() / "store" / "agent.conf";
    // The line numbers in the findings are the case positions counted from 1, because each case
    // becomes one line of the file in order.
    const struct {
        const char* line;
        const char* finding;  // after "Configuration file PATH, line N ("LINE"): "; null: none
    } cases[] = {
        {"; written by hand", nullptr},
        {"[HKEY_LOCAL_MACHINE\\Software\\Velmora\\Quorvane\\Quorvane ABBYY RS\\Params]", nullptr},
        {"", nullptr},
        {"NetworkPort = dword:5985", "NetworkPort is set again on line 5, which is the one read."},
        {"networkport = dword:6000", nullptr},
        {"NetworkPort: dword:1",
         "cannot be read: \":\" where \"=\" belongs (Name = type:data). NetworkPort is taken "
         "from line 5."},
        {"LogLevel = dword:4294967296",
         "cannot be read: 4294967296 is too large for a dword. LogLevel keeps its default: 0 "
         "(errors only)."},
        {"DatabaseClearLast = qword:12h",
         "cannot be read: \"12h\" is not a number (decimal, or hexadecimal after 0x). "
         "DatabaseClearLast keeps its default: 0 (no check yet)."},
        {"LogFilePathSvc = sz:/var/log/agent.log",
         "cannot be read: the text is not in double quotes, or has an escape other than \\\\ "
         "\\\" \\r \\n \\t \\0. LogFilePathSvc keeps its default: the log in the agent's data "
         "folder, written back."},
        {"DatabaseClearDay = int:3",
         "cannot be read: unknown type \"int\" (sz, dword or qword). DatabaseClearDay keeps its "
         "default: 1, written back."},
        {"DatabseClearEnabled 1",
         "cannot be read: no \"=\" (Name = type:data). Did you mean DatabaseClearEnabled? "
         "DatabaseClearEnabled keeps its default: 0 (no scheduled check)."},
        {"= dword:3", "cannot be read: no value name before \"=\". It is ignored."},
        {"Colour = sz:\"blue\"", "unknown value name \"Colour\"; it is ignored."},
    };
    std::string text;
    for (const auto& c : cases) {
        text += std::string(c.line) + "\n";
    }
    {
        std::FILE* f = std::fopen(path.c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs(text.c_str(), f);
        std::fclose(f);
    }
    const auto findings = CheckConfiguration();
    std::size_t reported = 0;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        if (cases[i].finding == nullptr) {
            continue;
        }
        const std::string where = "Configuration file " + path.string() + ", line " +
                                  std::to_string(i + 1) + " (\"" + cases[i].line + "\"): ";
        EXPECT_EQ(std::count(findings.begin(), findings.end(), where + cases[i].finding), 1)
            << where + cases[i].finding;
        ++reported;
    }
    // The number of findings must equal the number of reported cases, so lines with a null finding
    // must produce none.
    EXPECT_EQ(findings.size(), reported);
}

#endif  // !_WIN32

}  // namespace
