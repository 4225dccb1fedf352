#include "common/log/log.h"
#include "platform/com.h"
#include "platform/message_pump.h"
#include "platform/text.h"
#include "platform/thread_id.h"
#include "recognition/abby_rs.h"
#include "common/config/config.h"
#include "register/register_writer.h"
#include "register/pending_records.h"
#include "register/register_db.h"
#include "standin/sim_protocol.h"
#include "tests/standin/standin_env.h"
#include "tests/support/test_support.h"

#include <asio.hpp>
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;
using Line = testsupport::LogLine;
using platform::Bstr;
using Clock = std::chrono::steady_clock;

// One bound shared by every wait here: the port file, the message pump, the first queued message
// and the register polling.
constexpr auto kDeadline = 30s;

// Pumps this thread's messages until the condition holds or the deadline passes.
template <class Condition>
bool PumpUntil(Condition condition) {
    // Messages are dispatched before each check, so a condition already met returns on the first
    // pass. Between passes the wait blocks for a new message, but never past the time that is
    // left.
    const auto end = Clock::now() + kDeadline;
    for (;;) {
        platform::DispatchThreadMessages();
        if (condition()) {
            return true;
        }
        const auto now = Clock::now();
        if (now >= end) {
            return false;
        }
        platform::WaitThreadMessage(
            std::chrono::duration_cast<std::chrono::milliseconds>(end - now));
    }
}

// One simulator process on loopback, on a port it picks, stopped at the end.
class Simulator {
  public:
    // On failure port_ stays 0 and failure_ says why; the tests assert on port() before using the
    // simulator.
    Simulator(const std::filesystem::path& folder, const std::vector<std::string>& workflows) {
        const auto portFile = folder / "sim.port";
        // Port 0 lets the system choose a free port, and the simulator writes the port it got into
        // the port file.
        std::vector<std::string> args{"--port", "0", "--port-file", portFile.string()};
        for (const auto& name : workflows) {
            args.push_back("--workflow");
            // As a text word: the command line of either system carries it intact.
            args.push_back(simproto::EncodeText(platform::Utf8ToUtf16(name)));
        }
        process_ = standintest::StartProcess(standintest::SimulatorProgram(), args);
        if (!process_) {
            failure_ = "cannot start " + standintest::SimulatorProgram().string();
            return;
        }
        // The file appears, whole, once the simulator listens.
        const auto end = Clock::now() + kDeadline;
        // Polls every 10 ms. A missing or not yet readable file fails the extraction, which leaves
        // port_ at 0, so the loop retries.
        while (Clock::now() < end) {
            std::ifstream in(portFile);
            if (in >> port_) {
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        // WaitForExit(0) only checks, adding to the message whether the program has already quit.
        if (port_ == 0) {
            failure_ = "no port in " + portFile.string();
            if (process_->WaitForExit(0)) {
                failure_ += "; the simulator has ended";
            }
        }
    }
    ~Simulator() {
        // Only a simulator that got a port is asked to shut down, and it gets up to 10 s. After
        // that, destroying process_ ends it forcibly.
        if (port_ != 0) {
            Send("SHUTDOWN");
            if (process_) {
                process_->WaitForExit(10'000);
            }
        }
    }
    unsigned port() const { return port_; }
    // Why there is no port, for the failure message.
    const std::string& failure() const { return failure_; }
    std::u16string Address() const {
        return u"127.0.0.1:" + platform::Utf8ToUtf16(std::to_string(port_));
    }

    // One control request on a connection of its own; the answer line.
    std::string Send(const std::string& line) const {
        // Each request opens its own connection, writes the line with a newline and returns the
        // first reply line without it. Any connect, write or read error comes back as a "failed: "
        // text instead of an exception, so comparisons against expected replies simply fail.
        try {
            asio::io_context io;
            asio::ip::tcp::socket socket(io);
            socket.connect({asio::ip::address_v4::loopback(), static_cast<unsigned short>(port_)});
            asio::write(socket, asio::buffer(line + "\n"));
            asio::streambuf input;
            asio::read_until(socket, input, '\n');
            std::istream in(&input);
            std::string reply;
            std::getline(in, reply);
            return reply;
        } catch (const std::exception& e) {
            return std::string("failed: ") + e.what();
        }
    }

  private:
    std::unique_ptr<standintest::ChildProcess> process_;
    unsigned port_ = 0;
    std::string failure_;
};

class StandIn : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { ASSERT_TRUE(standintest::InstallStandIn()); }
    void SetUp() override {
        // Recognized-file state starts fresh and the log is emptied, so each test sees only its
        // own lines.
        RecognizedFilesInit();
        log_.Clear();
    }
    void TearDown() override { RecognizedFilesFree(); }

    testsupport::TempDir dir_;
    testsupport::LogCapture log_;
    // Set only by the test that uses the register.
    std::filesystem::path registerFile_;
};

// The register's documents, each as "source|password|result;result".
std::vector<std::string> RegisterDocuments(const std::filesystem::path& file) {
    // Opens the database read-only. An open that fails, or a statement that fails to prepare,
    // gives an empty or partial list rather than an error.
    std::vector<std::string> documents;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(file.string().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return documents;
    }
    sqlite3_stmt* statement = nullptr;
    // Sources come in SF_ID order, and each source's results in RF_ID order joined by ';'. A
    // source with no results yields NULL, which column() turns into an empty string.
    const char* sql =
        "SELECT s.SF_FileName, s.SF_Password, "
        "(SELECT group_concat(RF_FileName, ';') FROM "
        "(SELECT RF_FileName FROM RecognizedFiles r WHERE r.SF_ID = s.SF_ID ORDER BY RF_ID)) "
        "FROM SourceFiles s ORDER BY s.SF_ID";
    if (sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            auto column = [&](int i) {
                const auto* text = sqlite3_column_text(statement, i);
                return text == nullptr ? std::string()
                                       : std::string(reinterpret_cast<const char*>(text));
            };
            // Passwords are stored protected. One that is absent or cannot be unprotected shows as
            // empty, as in "C:\\In\\b.tif||".
            const std::string password = platform::Utf16ToUtf8(
                DBUnprotectPassword(platform::Utf8ToUtf16(column(1))).value_or(u""));
            documents.push_back(column(0) + "|" + password + "|" + column(2));
        }
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return documents;
}

// Keeps only LOG_ERROR lines, so a test can require no error at all or exactly the errors it
// expects.
std::vector<Line> ErrorsIn(const std::vector<Line>& lines) {
    std::vector<Line> errors;
    for (const auto& line : lines) {
        if (line.level == LOG_ERROR) {
            errors.push_back(line);
        }
    }
    return errors;
}

TEST_F(StandIn, JobsOfListenedWorkflowsReachTheSinkOnTheSubscribingThreadDuringThePump) {
    // One workflow name is non-ASCII, to check that names cross the command line and the session's
    // logging intact.
    Simulator simulator(dir_.path(), {"Invoices", "Договоры"});
    ASSERT_NE(simulator.port(), 0u) << simulator.failure();
    testsupport::ScopedConfigStore store(dir_.path() / "store");
    registerFile_ = dir_.path() / "register.fdb";
    // The register path is stored in the config before the writer thread is started.
    ASSERT_TRUE(WriteRegString(registerFile_.u16string(), CONFIG_DATABASE_FILE_PATH));
    ASSERT_TRUE(InitFilesQueueThread());
    // The writer thread is stopped at scope end even when an ASSERT returns early. Being declared
    // after store, it is destroyed before it.
    struct WriterStop {
        ~WriterStop() { FreeFilesQueueThread(); }
    } writerStop;

    CAbbyRS session;
    ASSERT_TRUE(session.HasClient());
    const Bstr address = Bstr::FromText(simulator.Address());
    // ConnectToServer gives 1 on success here; the failure test below expects 0.
    ASSERT_EQ(session.ConnectToServer(address.Get()), 1);
    EXPECT_TRUE(log_.Contains("GetWorkflowsList: Workflows Count: 2"));
    EXPECT_TRUE(log_.Contains("GetWorkflowsList: Workflow Name (0): Invoices"));
    EXPECT_TRUE(log_.Contains("GetWorkflowsList: Workflow Name (1): Договоры"));
    EXPECT_TRUE(log_.Contains("ABBYY Recognition Server Events Connected."));

    const std::string invoices = simproto::EncodeText(u"Invoices");
    const std::string contracts = simproto::EncodeText(u"Договоры");
    // Flag 0, then two items. The first is source Scan.PDF with a password and results scan.pdf
    // and scan.txt; the register below lists it under its first result, with only the second
    // result as a recognized file. The second item has a source and "-", and appears under its
    // source with an empty password and no results.
    const std::string job = "0 " + simproto::EncodeText(u"Scan.PDF") + "," +
                            simproto::EncodeText(u"pässword") + "," +
                            simproto::EncodeText(u"D:\\Out\\scan.pdf") + "," +
                            simproto::EncodeText(u"D:\\Out\\scan.txt") + " " +
                            simproto::EncodeText(u"C:\\In\\b.tif") + ",-";
    // Before listening starts, the simulator refuses the job with a reply beginning "ERR".
    EXPECT_EQ(simulator.Send("COMPLETE " + invoices + " " + job).rfind("ERR", 0), 0u)
        << "no job for a workflow nobody listens to";

    session.StartListeningAllWorkflows();
    // STATUS answers "OK 1" while the workflow has a listener, and "OK 0" once it is stopped.
    EXPECT_EQ(simulator.Send("STATUS " + invoices), "OK 1");
    EXPECT_EQ(simulator.Send("STATUS " + contracts), "OK 1");
    EXPECT_TRUE(log_.Contains("Workflow \"Договоры\" listening started."));

    log_.Clear();
    ASSERT_EQ(simulator.Send("COMPLETE " + invoices + " " + job), "OK 1");
    // The job waits in this thread's queue: nothing runs the sink but the pump.
    ASSERT_TRUE(platform::WaitThreadMessage(
        std::chrono::duration_cast<std::chrono::milliseconds>(kDeadline)));
    // A message is queued but not yet dispatched, so nothing is recorded and the sink has not
    // logged. This shows delivery waits for the pump.
    EXPECT_TRUE(RecognizedFilesIsEmpty());
    EXPECT_FALSE(log_.Contains("raw_OnJobComplete"));
    ASSERT_TRUE(PumpUntil([&] { return log_.Contains("raw_OnJobComplete"); }));
    // The sink ran on the thread that subscribed, which is the test thread.
    EXPECT_EQ(log_.ThreadOf("raw_OnJobComplete"), platform::CurrentThreadId());

    // The register writer stores them.
    const std::vector<std::string> expected = {"D:\\Out\\scan.pdf|pässword|D:\\Out\\scan.txt",
                                               "C:\\In\\b.tif||"};
    std::vector<std::string> documents;
    const auto end = Clock::now() + kDeadline;
    // The writer stores in the background, so the register is re-read every 20 ms until it matches
    // or the deadline passes. The EXPECT then shows the last contents read.
    while ((documents = RegisterDocuments(registerFile_)) != expected && Clock::now() < end) {
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_EQ(documents, expected);

    // Stop, then disconnect: the second pass finds nothing listening.
    log_.Clear();
    session.StopListeningAllWorkflows();
    session.Disconnect();
    EXPECT_EQ(simulator.Send("STATUS " + invoices), "OK 0");
    EXPECT_EQ(simulator.Send("STATUS " + contracts), "OK 0");
    const auto lines = log_.Lines();
    // Disconnect's own pass calls StopListening once per workflow, frees the list, unsubscribes
    // and releases the client, in this order.
    const std::vector<Line> expectedTail = {
        {0, "CAbbyRS::Disconnect entry", LOG_TRACE},
        {0, "CAbbyRS::StopListeningAllWorkflows entry", LOG_TRACE},
        {0, "CAbbyRS::StopListening entry", LOG_TRACE},
        {0, "CAbbyRS::StopListening entry", LOG_TRACE},
        {0, "CAbbyRS::FreeWorkflowsList entry", LOG_TRACE},
        {0, "CAbbyRS::UnsubscribeEvents entry", LOG_TRACE},
        {0, "ABBYY Recognition Server Events Disconnected.", LOG_TRACE},
        {0, "ABBYY Recognition Server client object released.", LOG_TRACE},
    };
    ASSERT_GE(lines.size(), expectedTail.size());
    // Only the final lines are compared, so the entries from the explicit
    // StopListeningAllWorkflows call before them do not matter.
    EXPECT_EQ(std::vector<Line>(lines.end() - static_cast<long>(expectedTail.size()), lines.end()),
              expectedTail);
    EXPECT_TRUE(ErrorsIn(lines).empty());
}

TEST_F(StandIn, AServerWithoutWorkflowsIsStillConnected) {
    // With no workflows, one error is logged, yet the connect result and the event subscription
    // still succeed.
    Simulator simulator(dir_.path(), {});
    ASSERT_NE(simulator.port(), 0u) << simulator.failure();
    CAbbyRS session;
    const Bstr address = Bstr::FromText(simulator.Address());
    EXPECT_EQ(session.ConnectToServer(address.Get()), 1);
    EXPECT_EQ(ErrorsIn(log_.Lines()),
              (std::vector<Line>{{0, "GetWorkflowsList: Workflows Count is null.", LOG_ERROR}}));
    EXPECT_TRUE(log_.Contains("ABBYY Recognition Server Events Connected."));
    session.Disconnect();
}

TEST_F(StandIn, WithTheStandInTakenAwayTheSessionHasNoClientObject) {
    ASSERT_TRUE(standintest::UninstallStandIn());
    {
        CAbbyRS session;
        EXPECT_FALSE(session.HasClient());
        EXPECT_EQ(
            ErrorsIn(log_.Lines()),
            (std::vector<Line>{
                {0, "ERROR: Cannot create ABBYY Recognition Server client object.", LOG_ERROR}}));
    }
    ASSERT_TRUE(standintest::InstallStandIn());
    CAbbyRS session;
    EXPECT_TRUE(session.HasClient());
}

TEST_F(StandIn, NoSimulatorMeansTheConnectFailsWithTheComErrorLogged) {
    // A port that nobody listens on: taken from the system, then given back.
    unsigned short port = 0;
    {
        asio::io_context io;
        // Binding port 0 gets a free loopback port. Closing the acceptor at the end of the block
        // gives it back, so the connect finds no listener.
        asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
        port = acceptor.local_endpoint().port();
    }
    CAbbyRS session;
    const std::u16string name = u"127.0.0.1:" + platform::Utf8ToUtf16(std::to_string(port));
    const Bstr address = Bstr::FromText(name);
    log_.Clear();
    EXPECT_EQ(session.ConnectToServer(address.Get()), 0);
    const auto errors = ErrorsIn(log_.Lines());
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].text.rfind("COM Exception! Error code: 0x800704c9\r\n  Code meaning: ", 0),
              0u)
        << errors[0].text;
    EXPECT_NE(errors[0].text.find("\r\n  Source: RecognitionServerStandIn\r\n  Description: Cannot "
                                  "reach the recognition server at " +
                                  platform::Utf16ToUtf8(name)),
              std::string::npos)
        << errors[0].text;
    // A failed connect must not subscribe to events.
    EXPECT_FALSE(log_.Contains("Events Connected."));
}

}  // namespace
