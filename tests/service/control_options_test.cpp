/*
 * Runs the agent executable as a child process with one option at a time. Each test checks the
 * exit code, standard output, error text, and the log file named in the configuration. The fixture
 * gives each test a temporary directory and a config store inside it, so the log path and level a
 * test writes stay in that store. On platforms other than Windows, a further test checks that
 * every control command fails without a service manager, while -install still records the
 * executable's path.
 */
#include "service/control_options.h"

#include "common/config/config.h"
#include "common/log/log.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>

namespace {

using testsupport::RunProcess;
using testsupport::TempDir;

// dir_ is declared before store_, so it is built first and its path is ready when store_ is built.
// Destruction runs in reverse, so store_ goes first.
class ControlOptions : public ::testing::Test {
  protected:
    TempDir dir_;
    testsupport::ScopedConfigStore store_{dir_.path() / "store"};
};

TEST_F(ControlOptions, AnythingButAnOptionPrintsTheUsageTextByteForByte) {
    // The usage constant is UTF-16. Converting it to UTF-8 lets it be compared byte for byte,
    // "\r\n" endings included, with the captured output.
    const std::string usage = platform::Utf16ToUtf8(SERVICE_USAGE_TEXT);
    // These checks test the constant itself, so a wrong expectation is not blamed on the process.
    ASSERT_TRUE(usage.starts_with("ABBYY Recognition Server Quorvane Agent Service\r\n"));
    ASSERT_TRUE(usage.ends_with("  -debug:            Start in console mode.\r\n"));
    // None of these is an option: an unknown word, a start-type word on its own, "install" without
    // a dash, and "-install2" with trailing characters. Each must print the usage text and exit 0.
    for (const std::u16string arg : {u"-help", u"-manual", u"-demand", u"install", u"-install2"}) {
        SCOPED_TRACE(platform::Utf16ToUtf8(arg));
        const auto result = RunProcess(testsupport::AgentExecutable(), {arg});
        EXPECT_EQ(result.exitCode, 0);
        EXPECT_EQ(result.output, usage);
    }
}

// With no argument the executable takes the service entry. Started from a console, it must end at
// once with exit 0 and print nothing.
TEST_F(ControlOptions, TheServiceEntryFromAConsoleEndsAtOnceWithoutOutput) {
    const auto result = RunProcess(testsupport::AgentExecutable(), {});
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_EQ(result.output, "");
}

TEST_F(ControlOptions, AFailedControlExitsWithOneErrorLineNamingTheReasonAndTheLog) {
    const auto logPath = dir_.path() / "agent.log";
    // The log path and trace level are set so that the error line can name the log and each
    // command is written to it.
    ASSERT_TRUE(WriteRegString(logPath.u16string(), CONFIG_LOG_FILE_PATH));
    ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_LOG_LEVEL, LOG_TRACE));
    // -stop and -start find no running or installed service here.
    for (const std::u16string arg : {u"-STOP", u"-Start"}) {
        SCOPED_TRACE(platform::Utf16ToUtf8(arg));
        const auto errors = dir_.path() / "errors.txt";
        // When an errors path is given, result.errors holds the process's error text.
        const auto result = RunProcess(testsupport::AgentExecutable(), {arg}, errors);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, "");
        const std::string name = platform::Utf16ToUtf8(arg);
        // Builds the expected prefix in lower case, e.g. "-STOP" → "-stop". The cast to unsigned
        // char keeps std::tolower defined for bytes above 127.
        std::string lower(name.size(), ' ');
        std::transform(name.begin(), name.end(), lower.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        EXPECT_TRUE(result.errors.starts_with(lower + " failed: ")) << result.errors;
        EXPECT_NE(result.errors.find("See the log: " + logPath.string()), std::string::npos)
            << result.errors;
        // Exactly one newline means exactly one error line.
        EXPECT_EQ(std::count(result.errors.begin(), result.errors.end(), '\n'), 1) << result.errors;
    }
    const std::string log = testsupport::ReadFileBytes(logPath);
    // The log records each command in lower case after ":: ", with CRLF endings, and also records
    // the failure of -stop.
    EXPECT_NE(log.find(":: -stop\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(":: -start\r\n"), std::string::npos) << log;
    EXPECT_NE(log.find(":: -stop failed: "), std::string::npos) << log;
}

}  // namespace

#ifndef _WIN32
namespace {

// Linux has no Service Control Manager: every control command says so and
// fails, pointing at console mode; -install still records the executable.
TEST_F(ControlOptions, WithoutAServiceManagerEveryControlFailsAndInstallRecordsTheExecutable) {
    for (const std::u16string option : {u"-start", u"-stop", u"-uninstall"}) {
        const auto result =
            RunProcess(testsupport::AgentExecutable(), {option}, dir_.path() / "errors.txt");
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_NE(result.errors.find("no Service Control Manager"), std::string::npos)
            << result.errors;
    }
    // An empty second argument means -install alone. Both forms must fail without a manager but
    // still write ServiceFilePath.
    for (const std::u16string second : {u"", u"-manual"}) {
        std::vector<std::u16string> args{u"-install"};
        if (!second.empty()) {
            args.push_back(second);
        }
        const auto result =
            RunProcess(testsupport::AgentExecutable(), args, dir_.path() / "errors.txt");
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_EQ(result.output, "");
        EXPECT_TRUE(result.errors.starts_with("-install failed: ")) << result.errors;
        // The buffer is filled with NULs up to the capacity. The c_str() copy below stops at the
        // first NUL, which drops the padding.
        std::u16string buffer(CONFIG_PATH_CAPACITY, u'\0');
        ASSERT_TRUE(ReadRegString(CONFIG_SERVICE_FILE_PATH, buffer));
        EXPECT_EQ(std::filesystem::path(std::u16string(buffer.c_str())),
                  testsupport::AgentExecutable());
    }
}

}  // namespace
#endif
