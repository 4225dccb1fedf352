// The command line client as a separate process against a real server.
#include "platform/folders.h"
#include "register/database_clear.h"
#include "platform/text.h"
#include "tests/access/access_fixture.h"

#include <gmock/gmock.h>

namespace accesstest {
namespace {

using ::testing::HasSubstr;
using testsupport::ProcessResult;

constexpr std::uint64_t kDate = 133'500'000'000'000'000;

fs::path ClientExecutable() {
#ifdef _WIN32
    return fs::path(platform::ExecutableFolder() + u"quorvane-client.exe");
#else
    return fs::path(platform::ExecutableFolder() + u"quorvane-client");
#endif
}

class QuorvaneClientTest : public AccessServerTest {
  protected:
    ProcessResult Client(std::vector<std::u16string> args) {
        args.insert(args.begin(), {u"--port", platform::Utf8ToUtf16(std::to_string(port_))});
        return testsupport::RunProcess(ClientExecutable(), args);
    }

    // The same with standard error joined to standard output, where a shell
    // can join them; elsewhere standard output alone.
    ProcessResult ClientWithErrors(const std::vector<std::u16string>& args) {
#ifdef _WIN32
        return Client(args);
#else
        std::u16string line = u"exec '" + ClientExecutable().u16string() + u"' --port " +
                              platform::Utf8ToUtf16(std::to_string(port_));
        for (const auto& arg : args) {
            line += u" '" + arg + u"'";
        }
        return testsupport::RunProcess("/bin/sh", {u"-c", line + u" 2>&1"});
#endif
    }
};

TEST_F(QuorvaneClientTest, ReadsTheRegister) {
    const fs::path result = MakeFile("report.pdf", 70'000);
    const fs::path gone = dir_.path() / "files" / "gone.pdf";
    AddDocument(u"C:\\in\\scan.tif", u"s3cret", kDate, {result.u16string(), gone.u16string()});
    AddDocument(u"C:\\in\\other.tif", u"", kDate, {});
    Execute("UPDATE RecognizedFiles SET RF_Deleted = 1, RF_DeletedDateTime = " +
            std::to_string(kDate + 10) + " WHERE RF_FileName LIKE '%gone.pdf';");
    StartServer();

    const auto stats = Client({u"stats"});
    EXPECT_EQ(stats.exitCode, 0);
    EXPECT_THAT(stats.output, HasSubstr("last document:       2\n"));
    EXPECT_THAT(stats.output, HasSubstr("documents:           2\n"));
    EXPECT_THAT(stats.output, HasSubstr("result files:        1\n"));
    EXPECT_THAT(stats.output, HasSubstr("(" + std::to_string(kDate + 10) + ")"));
    EXPECT_THAT(Client({u"stats", u"2"}).output, HasSubstr("documents:           0\n"));

    const auto documents = Client({u"documents"});
    EXPECT_EQ(documents.exitCode, 0);
    EXPECT_THAT(documents.output,
                HasSubstr("document 1\n  source:   C:\\in\\scan.tif\n  date:     "));
    EXPECT_THAT(documents.output, HasSubstr("  password: s3cret\n  results:  1\n    " +
                                            platform::Utf16ToUtf8(result.u16string()) + "\n"));
    EXPECT_THAT(documents.output, HasSubstr("document 2\n"));
    EXPECT_THAT(documents.output, HasSubstr("  password: (none)\n  results:  0\n"));
    EXPECT_THAT(documents.output, HasSubstr("2 document(s)\n"));
    EXPECT_THAT(Client({u"documents", u"1"}).output, HasSubstr("1 document(s)\n"));

    const fs::path copy = dir_.path() / "copy.pdf";
    const auto fetch = Client({u"--no-progress", u"fetch", result.u16string(), copy.u16string()});
    EXPECT_EQ(fetch.exitCode, 0) << fetch.output;
    EXPECT_THAT(fetch.output, HasSubstr("fetched 70000 bytes to "));
    EXPECT_TRUE(testsupport::ReadFileBytes(copy) == Content(70'000));

    const auto removals = Client({u"removals", u"0"});
    EXPECT_EQ(removals.exitCode, 0);
    EXPECT_THAT(removals.output,
                HasSubstr(platform::Utf16ToUtf8(gone.u16string()) + "\n1 removed"));
    EXPECT_THAT(Client({u"removals", platform::Utf8ToUtf16(std::to_string(kDate + 11))}).output,
                HasSubstr("0 removed result file(s)"));
    EXPECT_THAT(Client({u"removals", u"2500-01-01"}).output, HasSubstr("0 removed"));

    const auto status = Client({u"check", u"status"});
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_THAT(status.output, HasSubstr("check not running: results listed 0"));
}

TEST_F(QuorvaneClientTest, RunsAndWatchesTheRegisterCheck) {
    const fs::path kept = MakeFile("kept.pdf", 1);
    AddDocument(u"a.tif", u"", kDate, {kept.u16string(), (dir_.path() / "lost.pdf").u16string()});
    ASSERT_TRUE(InitDatabaseClearThread(std::chrono::hours(24), std::chrono::hours(24)));
    StartServer();
    const auto run = Client({u"--no-progress", u"check", u"run"});
    EXPECT_EQ(run.exitCode, 0);
    EXPECT_THAT(run.output,
                HasSubstr("check not running: results listed 2, checked 2, found missing 1\n"));
    EXPECT_EQ(Client({u"check", u"stop"}).exitCode, 0);
    StopServer();
    FreeDatabaseClearThread();
}

TEST_F(QuorvaneClientTest, ReportsRefusalsClosedPortsAndUsage) {
    StartServer();
    const fs::path copy = dir_.path() / "copy.bin";
    const auto refused = ClientWithErrors({u"fetch", u"C:\\not\\listed.pdf", copy.u16string()});
    EXPECT_EQ(refused.exitCode, 1);
#ifndef _WIN32
    EXPECT_THAT(refused.output,
                HasSubstr("quorvane-client: fetch C:\\not\\listed.pdf: request refused: the server "
                          "refused the request: it closed the connection without a reply"));
#endif
    EXPECT_FALSE(fs::exists(copy));  // no half file

    [[maybe_unused]] const std::uint16_t port = port_;
    StopServer();
    const auto closed = ClientWithErrors({u"stats"});
    EXPECT_EQ(closed.exitCode, 1);
#ifndef _WIN32
    EXPECT_THAT(closed.output, HasSubstr("quorvane-client: connect: cannot connect: cannot connect "
                                         "to 127.0.0.1:" +
                                         std::to_string(port)));
#endif

    const auto help = Client({u"help"});
    EXPECT_EQ(help.exitCode, 0);
    for (const char* command :
         {"stats [ID]", "documents [ID]", "fetch PATH [OUTPUT]", "removals [SINCE]", "check start",
          "check status", "check watch", "check run", "check stop", "--host HOST", "--port PORT"}) {
        EXPECT_THAT(help.output, HasSubstr(command));
    }
    for (const auto& wrong :
         std::vector<std::vector<std::u16string>>{{},
                                                  {u"frobnicate"},
                                                  {u"stats", u"x"},
                                                  {u"removals", u"2026-13-01"},
                                                  {u"fetch"},
                                                  {u"check"},
                                                  {u"check", u"later"},
                                                  {u"--port", u"70000", u"stats"}}) {
        EXPECT_EQ(Client(wrong).exitCode, 2);
    }
}

}  // namespace
}  // namespace accesstest
