// The operator's status request against a real server: the document, what it
// reflects of the running agent, its bound, and who may read it.
#include "access/agent_status.h"
#include "agent_version.h"
#include "register/agent_status_board.h"
#include "register/client_walks.h"
#include "register/capture_gaps.h"
#include "register/database_clear.h"
#include "register/pending_records.h"
#include "tests/access/access_fixture.h"
#include "tests/access/held_reads_vfs.h"
#include "platform/utc_time.h"

#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

namespace accesstest {
namespace {

using Json = nlohmann::json;
using OrderedJson = nlohmann::ordered_json;
using ::testing::ElementsAre;

constexpr std::uint64_t kDate = 133'500'000'000'000'000;

class AgentStatusTest : public AccessServerTest {
  protected:
    void SetUp() override {
        AccessServerTest::SetUp();
        PublishAgentStarting();
        RecognizedFilesInit();
        ClearClientWalks();
    }

    void TearDown() override {
        RecognizedFilesFree();
        PublishAgentStarting();  // no test leaves its board to the next
        AccessServerTest::TearDown();
    }

    // The document as a connected client reads it, parsed.
    Json Status() {
        auto client = Connect();
        const auto document = client->AgentStatus();
        EXPECT_TRUE(document) << Why(document);
        if (!document) {
            return {};
        }
        EXPECT_LE(document->size(), AGENT_STATUS_MAX_BYTES);
        return Json::parse(*document, nullptr, false);
    }

    void AddGap(std::int64_t start, std::optional<std::int64_t> end, const std::string& cause,
                std::int64_t state = CAPTURE_GAP_UNRECONCILED,
                std::optional<std::int64_t> found = std::nullopt) {
        Execute(CAPTURE_GAPS_CREATE_SQL);
        Execute(
            "INSERT INTO CaptureGaps (CG_Start, CG_End, CG_Cause, CG_Reconciled, CG_Found) "
            "VALUES (" +
            std::to_string(start) + ", " + (end ? std::to_string(*end) : "NULL") + ", '" + cause +
            "', " + std::to_string(state) + ", " + (found ? std::to_string(*found) : "NULL") + ")");
    }
};

// A fresh start: every field is there, with what a quiet agent has.
TEST_F(AgentStatusTest, AFreshAgentHasEveryFieldWithNothingToReport) {
    StartServer();
    const Json status = Status();
    ASSERT_TRUE(status.is_object());
    std::vector<std::string> names;
    auto client = Connect();
    const auto document = client->AgentStatus();
    ASSERT_TRUE(document) << Why(document);
    const OrderedJson ordered = OrderedJson::parse(*document);
    for (const auto& [name, value] : ordered.items()) {
        names.push_back(name);
    }
    // The order is the document's own, for people reading it as it came.
    EXPECT_THAT(names, ElementsAre("version", "started", "state", "listening_workflows",
                                   "listening_workflows_left_out", "last_captured_job",
                                   "queued_records", "writer_failure", "kept_records_set_aside",
                                   "indexing", "last_check", "capture_gaps",
                                   "capture_gaps_left_out", "documents_registered_since_start",
                                   "documents_in_register", "newest_document_id", "client_walks",
                                   "client_walks_left_out", "backfill_folders"));
    EXPECT_EQ(status["version"], AGENT_VERSION_TEXT);
    EXPECT_EQ(status["started"], platform::UtcTimeText(ReadAgentStatusBoard().startedUtcMs));
    EXPECT_EQ(status["state"], "starting");
    EXPECT_EQ(status["listening_workflows"], Json::array());
    EXPECT_TRUE(status["last_captured_job"].is_null());
    EXPECT_EQ(status["queued_records"], 0);
    EXPECT_TRUE(status["writer_failure"].is_null());
    EXPECT_EQ(status["kept_records_set_aside"], Json::array());
    EXPECT_TRUE(status["indexing"].is_null());
    EXPECT_EQ(status["capture_gaps"], Json::array());  // a register without the gaps' table
    EXPECT_EQ(status["capture_gaps_left_out"], 0);
    EXPECT_EQ(status["documents_registered_since_start"], 0);
    EXPECT_EQ(status["documents_in_register"], 0);
    EXPECT_EQ(status["newest_document_id"], 0);
    EXPECT_EQ(status["client_walks"], Json::array());  // the status is no walk
    EXPECT_EQ(status["client_walks_left_out"], 0);
    EXPECT_EQ(status["backfill_folders"], false);  // none set: nothing looks into a gap
    // The request leaves the connection open for the next one.
    EXPECT_TRUE(client->GetStats(0));
    EXPECT_TRUE(client->AgentStatus());
}

// What the running parts publish, the queue, the register's open gaps and the
// last check all show in the next document.
TEST_F(AgentStatusTest, ReflectsWhatTheAgentIsDoing) {
    const fs::path kept = MakeFile("kept.pdf", 1);
    AddDocument(u"a.tif", u"", kDate, {kept.u16string(), (dir_.path() / "lost.pdf").u16string()});
    AddGap(1'000, 61'000, "stopped");
    AddGap(2'000, 3'000, "paused", CAPTURE_GAP_RECONCILED, 4);  // seen to: not shown
    // Its documents reported, not registered: still missing, still shown.
    AddGap(4'000, 5'000, "crashed", CAPTURE_GAP_REPORTED, 7);
    AddGap(90'000, std::nullopt, "paused");
    StartServer();
    // A client walks past the first document; a second one comes after.
    const std::int64_t walkedAt = platform::UtcNowMs();
    auto walker = Connect();
    ASSERT_TRUE(walker->SessionStart(0));
    ASSERT_EQ(walker->NextDocumentId().value(), 1);
    ASSERT_EQ(walker->NextDocumentId().value(), 0);
    AddDocument(u"b.tif", u"", kDate, {});

    PublishAgentState(AgentRunState::Paused);
    PublishListeningWorkflows({u"Invoices", u"\u041f\u0438\u0441\u044c\u043c\u0430"});
    const std::int64_t before = platform::UtcNowMs();
    RecognizedFilesAppend(std::make_unique<SourceFileRecord>());
    RecognizedFilesAppend(std::make_unique<SourceFileRecord>());
    PublishWriterFailure("Can't open database.");
    const std::int64_t failedAt = ReadAgentStatusBoard().writerFailure->sinceUtcMs;
    PublishWriterFailure("records could not be written; they are held.");
    PublishKeptRecordsSetAside(u"/data/r.fdb.pending.damaged-1");
    PublishRegisterIndexing(RegisterIndexing{"index SF_FileName_Index", 2, 3, 45, 7'000});
    DBClose();  // the check takes the register for itself
    ASSERT_TRUE(DatabaseClear(registerPath_));

    Json status = Status();
    EXPECT_EQ(status["state"], "paused");
    EXPECT_EQ(status["listening_workflows"],
              Json::array({"Invoices", "\u041f\u0438\u0441\u044c\u043c\u0430"}));
    ASSERT_TRUE(status["last_captured_job"].is_string());
    EXPECT_GE(status["last_captured_job"].get<std::string>(), platform::UtcTimeText(before));
    EXPECT_EQ(status["queued_records"], 2);
    // The spell's first failure dates it; its last one says what fails.
    EXPECT_EQ(status["writer_failure"],
              Json({{"error", "records could not be written; they are held."},
                    {"since", platform::UtcTimeText(failedAt)},
                    {"past_period", false}}));
    EXPECT_EQ(status["kept_records_set_aside"], Json::array({"/data/r.fdb.pending.damaged-1"}));
    EXPECT_EQ(status["indexing"], Json({{"step", "index SF_FileName_Index"},
                                        {"step_number", 2},
                                        {"steps", 3},
                                        {"percent", 45},
                                        {"since", platform::UtcTimeText(7'000)}}));
    const CheckRunSummary check = LastCheckRun();
    EXPECT_EQ(status["last_check"], Json({{"ended", platform::UtcTimeText(check.endedUtcMs)},
                                          {"listed", 2},
                                          {"missing", 1},
                                          {"withheld", false},
                                          {"forced", false}}));
    // Two documents stored, one deleted by the check.
    EXPECT_EQ(status["documents_registered_since_start"], 2);
    EXPECT_EQ(status["documents_in_register"], 1);
    EXPECT_EQ(status["newest_document_id"], 2);
    ASSERT_EQ(status["client_walks"].size(), 1u);
    const Json& walk = status["client_walks"][0];
    EXPECT_EQ(walk["address"], "127.0.0.1");
    EXPECT_GE(walk["last_request"].get<std::string>(), platform::UtcTimeText(walkedAt));
    EXPECT_EQ(walk["asked_past"], 1);
    EXPECT_EQ(walk["lag"], 1);
    EXPECT_EQ(status["capture_gaps"], Json::array({{{"start", platform::UtcTimeText(1'000)},
                                                    {"end", platform::UtcTimeText(61'000)},
                                                    {"cause", "stopped"},
                                                    {"reported", false},
                                                    {"files_found", nullptr}},
                                                   {{"start", platform::UtcTimeText(4'000)},
                                                    {"end", platform::UtcTimeText(5'000)},
                                                    {"cause", "crashed"},
                                                    {"reported", true},
                                                    {"files_found", 7}},
                                                   {{"start", platform::UtcTimeText(90'000)},
                                                    {"end", nullptr},
                                                    {"cause", "paused"},
                                                    {"reported", false},
                                                    {"files_found", nullptr}}}));

    // Healthy again, running, the queue taken: the next document says so.
    PublishWriterHealthy();
    PublishRegisterIndexing(std::nullopt);
    PublishAgentState(AgentRunState::Running);
    while (RecognizedFilesTake()) {
    }
    status = Status();
    EXPECT_TRUE(status["writer_failure"].is_null());
    EXPECT_TRUE(status["indexing"].is_null());
    EXPECT_EQ(status["state"], "running");
    EXPECT_EQ(status["queued_records"], 0);
    EXPECT_FALSE(status["last_captured_job"].is_null());  // the last capture stays
}

// However many gaps and workflows there are, the document fits its bound:
// the first workflows and the newest gaps stay, the workflows giving way
// first, and what was left out is counted.
TEST_F(AgentStatusTest, StaysWithinItsBound) {
    Execute(CAPTURE_GAPS_CREATE_SQL);
    Execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) "
        "INSERT INTO CaptureGaps (CG_Start, CG_End, CG_Cause) SELECT i * 1000, i * 1000 + 1, "
        "'stopped ' || substr(hex(zeroblob(400)), 1, 600) FROM n");
    std::vector<std::u16string> workflows(200, std::u16string(300, u'w'));
    workflows.front() = u"first";
    PublishListeningWorkflows(workflows);
    StartServer();

    const auto keeps = [](const Json& status, std::size_t workflowsShown) {
        const auto& gaps = status["capture_gaps"];
        EXPECT_EQ(gaps.size() + status["capture_gaps_left_out"].get<std::size_t>(), 3000u);
        ASSERT_FALSE(gaps.empty());
        EXPECT_EQ(gaps.back()["start"], platform::UtcTimeText(3'000'000));  // the newest stays
        const auto& names = status["listening_workflows"];
        EXPECT_EQ(names.size(), workflowsShown);
        EXPECT_EQ(names.size() + status["listening_workflows_left_out"].get<std::size_t>(), 200u);
    };
    keeps(Status(), 0);  // within AGENT_STATUS_MAX_BYTES

    RegisterConnection db;
    ASSERT_EQ(RegisterOpen(registerPath_, db), SQLITE_OK);
    Execute("DELETE FROM CaptureGaps");
    Execute(
        "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 12) "
        "INSERT INTO CaptureGaps (CG_Start, CG_Cause) SELECT i * 1000, 'paused' FROM n");
    // Twelve short gaps and a bound that holds them and the first workflow.
    PublishListeningWorkflows({u"first"});
    const std::size_t bound = AgentStatusDocument(db.get(), 1 << 20).size() + 40;
    PublishListeningWorkflows(workflows);
    const std::string some = AgentStatusDocument(db.get(), bound);
    ASSERT_FALSE(some.empty());
    EXPECT_LE(some.size(), bound);
    const Json cut = Json::parse(some);
    EXPECT_EQ(cut["capture_gaps_left_out"], 0);
    EXPECT_EQ(cut["capture_gaps"].size(), 12u);
    EXPECT_EQ(cut["listening_workflows"], Json::array({"first"}));
    EXPECT_EQ(cut["listening_workflows_left_out"], 199);
    // Nothing at all fits: no document, said in the log.
    EXPECT_EQ(AgentStatusDocument(db.get(), 10), "");
    EXPECT_TRUE(log_.Has("AgentStatus: the status document does not fit in 10 bytes."));
}

// A peer outside AllowedClients reads no status, as it reads nothing else.
TEST_F(AgentStatusTest, RefusedClientsReadNoStatus) {
    PublishListeningWorkflows({u"Secret"});
    StartServer();
    ASSERT_TRUE(WriteRegString(u"10.0.0.0/8", CONFIG_ALLOWED_CLIENTS));
    auto client = Connect();
    const auto document = client->AgentStatus();
    ASSERT_FALSE(document);
    EXPECT_EQ(document.error().kind, ErrorKind::Refused) << document.error().text;
    EXPECT_FALSE(log_.Has("CLIENT_CODE_AGENT_STATUS"));
    ASSERT_TRUE(WriteRegString(u"127.0.0.1", CONFIG_ALLOWED_CLIENTS));
    EXPECT_EQ(Status()["listening_workflows"], Json::array({"Secret"}));
}

// Statistics requests whose reads are held as long as the test wants, as many
// as the server has threads: the status is answered meanwhile, and so are
// statistics at the newest mark, which count too few rows to go to the pool;
// the held ones are answered once their reads go on.
TEST_F(AgentStatusTest, IsAnsweredWhileOtherClientsReadManyRows) {
    AddDocument(u"C:\\in\\a.tif", u"", kDate, {u"C:\\out\\a.pdf"});
    // From mark 0 the one document is as many ids as the range: to the pool.
    HeldReads held;
    StartServer({.statsInlineRange = 1});
    const int busy = static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
    std::vector<std::unique_ptr<AccessClient>> readers;
    for (int i = 0; i < busy; ++i) {
        readers.push_back(Connect());
        // The register's schema read now, so the held read is the statistics' own.
        ASSERT_TRUE(readers.back()->SessionStart(0));
    }
    held.Arm(busy);
    const auto request = accessclient::EncodeRequest(CLIENT_CODE_GETSTATS, 0);
    for (auto& reader : readers) {
        ASSERT_TRUE(reader->Send(request));
    }
    ASSERT_TRUE(held.WaitHeld(busy, 60));

    accessclient::Options patient;
    patient.timeout = std::chrono::seconds(30);
    auto client = Connect(patient);
    const auto document = client->AgentStatus();
    EXPECT_TRUE(document) << Why(document);
    const auto newest = client->GetStats(1);
    ASSERT_TRUE(newest) << Why(newest);
    EXPECT_EQ(newest->sourceCount, 0);

    held.Release();
    for (auto& reader : readers) {
        const auto reply = reader->Receive(32);
        ASSERT_TRUE(reply) << Why(reply);
        EXPECT_EQ(*reply, Words({1, 1, 1, 0}));
    }
    readers.clear();
    client.reset();
    StopServer();  // no connection outlives the VFS it reads through
}

}  // namespace
}  // namespace accesstest
