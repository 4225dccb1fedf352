/*
 * Tests the CAbbyRS recognition session against a fake server registered as its client class. Each
 * test checks the exact log lines that connecting, listing workflows, subscribing to events,
 * listening, stopping and disconnecting write, and it reads the effects back from the shared fake
 * state. The fixture resets that state and the register before each test. After each test it
 * releases the session and the subscribed sink, then requires that no fake server object is still
 * alive. Separate tests cover how COM errors are turned into log text.
 */
#include "common/log/log.h"
#include "platform/com.h"
#include "recognition/abby_rs.h"
#include "register/pending_records.h"
#include "tests/recognition/fake_client.h"
#include "tests/recognition/fake_job.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fakes::Server;
using Line = testsupport::LogLine;
using platform::Bstr;
using platform::ComPtr;

Line T(const char* text) {
    return {0, text, LOG_TRACE};
}
Line I(const char* text) {
    return {0, text, LOG_INFO};
}
Line E(const char* text) {
    return {0, text, LOG_ERROR};
}

// Renders lines as level and text, one per line, for failure messages.
std::string Dump(const std::vector<Line>& lines) {
    std::string out;
    for (const auto& line : lines) {
        out += std::to_string(line.level) + " " + line.text + "\n";
    }
    return out;
}

class Session : public ::testing::Test {
  protected:
    void SetUp() override {
        // Fresh fake state per test: results, flags, counters and the held sink all start from
        // their defaults.
        Server() = fakes::ServerState{};
        // The second name is non-ASCII so the expected narrow log text also checks how wide
        // workflow names are logged.
        Server().workflows = {{u"Invoices", false}, {u"Договоры", false}};
        fakes::RegisterFakeClient();
        RecognizedFilesInit();
    }
    void TearDown() override {
        // Order matters: the session goes first so it releases its server objects, then the sink
        // the fake holds, and only then can the live-object count reach zero.
        session_.reset();
        Server().sink.Reset();
        fakes::RevokeFakeClient();
        RecognizedFilesFree();
        EXPECT_EQ(fakes::LiveObjects().load(), 0) << "every server object is released";
    }

    // A session of its own, its creation lines left out of the log.
    CAbbyRS& NewSession() {
        session_ = std::make_unique<CAbbyRS>();
        // Clearing after construction drops the constructor and init lines, so tests compare only
        // what their own calls write.
        log_.Clear();
        return *session_;
    }
    int Connect(CAbbyRS& session, const char16_t* server = u"rs-host") {
        const Bstr name = Bstr::FromText(server);
        return session.ConnectToServer(name.Get());
    }
    // The lines written since the last look.
    std::vector<Line> Taken() {
        // Returns and clears together, so consecutive checks each see only the lines of the calls
        // between them.
        auto lines = log_.Lines();
        log_.Clear();
        return lines;
    }

    testsupport::LogCapture log_;
    std::unique_ptr<CAbbyRS> session_;
};

TEST_F(Session, ConnectListenReceiveStopAndDisconnectWriteExactlyTheirLines) {
    CAbbyRS& session = NewSession();
    // ConnectToServer reports success as 1 and failure as 0.
    ASSERT_EQ(Connect(session), 1);
    EXPECT_EQ(Server().connectedTo, u"rs-host");
    EXPECT_EQ(Taken(), (std::vector<Line>{
                           T("CAbbyRS::ConnectToServer entry"),
                           T("CAbbyRS::UnsubscribeEvents entry"),
                           T("CAbbyRS::ConnectToServer:ABBYY Recognition Server connected."),
                           T("CAbbyRS::GetWorkflowsList entry"),
                           T("CAbbyRS::FreeWorkflowsList entry"),
                           T("GetWorkflowsList: Workflows Count: 2"),
                           T("GetWorkflowsList: Workflow Name (0): Invoices"),
                           T("GetWorkflowsList: Workflow Name (1): Договоры"),
                           T("CAbbyRS::SubscribeEvents entry"),
                           T("ABBYY Recognition Server Events Connected."),
                       }));
    EXPECT_EQ(session.WorkflowsCount(), 2);
    // A connect that succeeds also subscribes, which leaves the session's sink in the fake state.
    ASSERT_TRUE(Server().sink);

    session.StartListeningAllWorkflows();
    EXPECT_EQ(Taken(), (std::vector<Line>{
                           T("CAbbyRS::StartListeningAllWorkflows entry"),
                           T("CAbbyRS::StartListening entry"),
                           I("Workflow \"Invoices\" listening started."),
                           T("CAbbyRS::StartListening entry"),
                           I("Workflow \"Договоры\" listening started."),
                       }));
    EXPECT_TRUE(Server().workflows[0].second && Server().workflows[1].second);

    // The subscribed sink is the capture.
    {
        // A job with one item for a.tif; the sink's completion handler should turn it into a
        // pending record.
        const ComPtr<IRSJob> job = ComPtr<IRSJob>::Attach(fakes::MakeJob(
            {false, false, {fakes::ItemPlan{u"a.tif", std::nullopt, std::vector<fakes::Text>{}}}}));
        EXPECT_EQ(Server().sink->raw_OnJobComplete(0, job.Get()), S_OK);
    }
    // The record taken here shows the sink writes into the register, not only the log.
    const auto record = RecognizedFilesTake();
    ASSERT_TRUE(record);
    EXPECT_EQ(record->szSourceFile, u"a.tif");
    // Discards the lines written while handling the job, which this test does not check.
    Taken();

    // At stop the workflows are stopped once, then Disconnect's own pass
    // finds nothing listening and writes entry lines only.
    session.StopListeningAllWorkflows();
    session.Disconnect();
    EXPECT_EQ(Taken(), (std::vector<Line>{
                           T("CAbbyRS::StopListeningAllWorkflows entry"),
                           T("CAbbyRS::StopListening entry"),
                           I("Workflow \"Invoices\" listening stopped."),
                           T("CAbbyRS::StopListening entry"),
                           I("Workflow \"Договоры\" listening stopped."),
                           T("CAbbyRS::Disconnect entry"),
                           T("CAbbyRS::StopListeningAllWorkflows entry"),
                           T("CAbbyRS::StopListening entry"),
                           T("CAbbyRS::StopListening entry"),
                           T("CAbbyRS::FreeWorkflowsList entry"),
                           T("CAbbyRS::UnsubscribeEvents entry"),
                           T("ABBYY Recognition Server Events Disconnected."),
                           T("ABBYY Recognition Server client object released."),
                       }));
    EXPECT_EQ(Server().unadvises, 1);
    // The single unadvise uses the cookie the last advise returned.
    EXPECT_EQ(Server().unadvisedCookie, Server().lastCookie);
    EXPECT_FALSE(Server().sink);
    EXPECT_FALSE(Server().workflows[0].second || Server().workflows[1].second);

    // Disconnected for good: every operation returns after its entry line.
    EXPECT_EQ(Connect(session), 0);
    EXPECT_EQ(session.StartListening(u"Invoices"), 0);
    session.Disconnect();
    EXPECT_EQ(Taken(), (std::vector<Line>{T("CAbbyRS::ConnectToServer entry"),
                                          T("CAbbyRS::StartListening entry"),
                                          T("CAbbyRS::Disconnect entry")}));
}

TEST_F(Session, ListeningIsOnlyChangedWhenTheServerSaysItDiffers) {
    CAbbyRS& session = NewSession();
    ASSERT_EQ(Connect(session), 1);
    // Invoices is already listening and Договоры is not, so neither the start nor the stop below
    // has anything to change.
    Server().workflows[0].second = true;
    Taken();
    EXPECT_EQ(session.StartListening(u"Invoices"), 0);
    EXPECT_EQ(session.StopListening(u"Договоры"), 0);
    EXPECT_EQ(Taken(), (std::vector<Line>{T("CAbbyRS::StartListening entry"),
                                          T("CAbbyRS::StopListening entry")}));
    EXPECT_TRUE(Server().workflows[0].second);
    EXPECT_FALSE(Server().workflows[1].second);

    // A failing server call is reported and gives 0.
    Server().isListeningResult = E_FAIL;
    EXPECT_EQ(session.StopListening(u"Invoices"), 0);
    const auto lines = Taken();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].level, static_cast<std::uint32_t>(LOG_ERROR));
    // rfind at position 0 is a starts-with test; the rest of the line carries the fake's
    // description.
    EXPECT_EQ(lines[1].text.rfind("COM Exception! Error code: 0x80004005", 0), 0u);
    EXPECT_NE(lines[1].text.find("\r\n  Description: Listening state unknown"), std::string::npos);
}

TEST_F(Session, AServerWithoutWorkflowsIsConnectedAndSubscribedWithNothingToListenTo) {
    Server().workflows.clear();
    CAbbyRS& session = NewSession();
    EXPECT_EQ(Connect(session), 1);
    const auto lines = Taken();
    // An empty list is logged as an error, yet the connection and the subscription still go ahead,
    // as the last line shows.
    EXPECT_NE(
        std::find(lines.begin(), lines.end(), E("GetWorkflowsList: Workflows Count is null.")),
        lines.end())
        << Dump(lines);
    EXPECT_EQ(lines.back(), T("ABBYY Recognition Server Events Connected."));
    session.StartListeningAllWorkflows();
    // With no workflows, starting all of them writes only the entry line.
    EXPECT_EQ(Taken(), (std::vector<Line>{T("CAbbyRS::StartListeningAllWorkflows entry")}));
}

TEST_F(Session, AFailedConnectIsReportedAndLeavesTheEventsUnsubscribed) {
    Server().connectResult = static_cast<HRESULT>(0x80040205u);
    CAbbyRS& session = NewSession();
    EXPECT_EQ(Connect(session), 0);
    // The failure is reported as code, meaning, source and description joined by CRLF, and nothing
    // after it runs: no workflow listing and no subscription.
    EXPECT_EQ(Taken(), (std::vector<Line>{
                           T("CAbbyRS::ConnectToServer entry"),
                           T("CAbbyRS::UnsubscribeEvents entry"),
                           E("COM Exception! Error code: 0x80040205\r\n"
                             "  Code meaning: IDispatch error #5\r\n"
                             "  Source: FakeRecognitionServer\r\n"
                             "  Description: The server does not answer"),
                       }));
    EXPECT_EQ(Server().advises, 0);
    EXPECT_EQ(session.WorkflowsCount(), 0);
}

struct ListingFailure {
    const char* name;
    void (*arrange)(fakes::ServerState&);
    // The listing failures here report through fixed error text; only the item failure comes back
    // as a COM exception.
    const char* errorLine;  // nullptr: a COM exception
};

TEST_F(Session, AFailedWorkflowListLeavesNoWorkflowsButTheConnectionStands) {
    const ListingFailure cases[] = {
        {"list call fails", [](fakes::ServerState& s) { s.workflowsResult = E_FAIL; },
         "ERROR: GetWorkflowsList: ABBYY Recognition Server Workflows list failed."},
        {"no list", [](fakes::ServerState& s) { s.workflowsNull = true; },
         "ERROR: GetWorkflowsList: ABBYY Recognition Server Workflows list failed."},
        {"count fails", [](fakes::ServerState& s) { s.countResult = E_FAIL; },
         "ERROR: GetWorkflowsList: ABBYY Recognition Server Workflows Count failed."},
        {"second name fails", [](fakes::ServerState& s) { s.failItemAt = 1; }, nullptr},
    };
    for (const ListingFailure& c : cases) {
        SCOPED_TRACE(c.name);
        // The fixture's SetUp runs once for the whole loop, so each case resets the fake state
        // itself.
        Server() = fakes::ServerState{};
        Server().workflows = {{u"Invoices", false}, {u"Contracts", false}};
        c.arrange(Server());
        CAbbyRS& session = NewSession();
        EXPECT_EQ(Connect(session), 1);
        EXPECT_EQ(session.WorkflowsCount(), 0);
        const auto lines = Taken();
        std::vector<Line> errors;
        for (const auto& line : lines) {
            if (line.level == LOG_ERROR) {
                errors.push_back(line);
            }
        }
        // Each failure must produce exactly one error line, however far the listing got.
        ASSERT_EQ(errors.size(), 1u) << Dump(lines);
        if (c.errorLine != nullptr) {
            EXPECT_EQ(errors[0].text, c.errorLine);
        } else {
            // The fake's item failure code is matched only as the start of the COM error text.
            EXPECT_EQ(errors[0].text.rfind("COM Exception! Error code: 0x8002000b", 0), 0u)
                << errors[0].text;
        }
        EXPECT_EQ(lines.back(), T("ABBYY Recognition Server Events Connected."));
        session.StartListeningAllWorkflows();
        // With no workflows kept, Invoices is never started, even though the server still lists
        // it.
        EXPECT_FALSE(Server().workflows[0].second);
        // Released in the same order as TearDown, so each case starts with no session and no sink
        // left over.
        session_.reset();
        Server().sink.Reset();
    }
}

TEST_F(Session, AFailedSubscriptionStillConnectsAndHoldsNoConnectionPoint) {
    const std::pair<const char*, void (*)(fakes::ServerState&)> cases[] = {
        {"no container", [](fakes::ServerState& s) { s.noContainer = true; }},
        {"no connection point", [](fakes::ServerState& s) { s.noConnectionPoint = true; }},
        {"advise refused", [](fakes::ServerState& s) { s.adviseResult = CONNECT_E_CANNOTCONNECT; }},
    };
    for (const auto& [name, arrange] : cases) {
        SCOPED_TRACE(name);
        Server() = fakes::ServerState{};
        Server().workflows = {{u"Invoices", false}};
        arrange(Server());
        CAbbyRS& session = NewSession();
        EXPECT_EQ(Connect(session), 1);
        // Calling SubscribeEvents again fails the same way and returns 0.
        EXPECT_EQ(session.SubscribeEvents(), 0);
        EXPECT_FALSE(log_.Contains("Events Connected."));
        session.Disconnect();
        EXPECT_FALSE(log_.Contains("Events Disconnected.")) << "nothing was advised";
        EXPECT_EQ(Server().unadvises, 0);
        // Checked per case: a subscription that fails part way must still release whatever
        // container or connection point it obtained.
        EXPECT_EQ(fakes::LiveObjects().load(), 0);
    }
}

TEST_F(Session, WithoutAClientObjectEveryOperationStopsAfterItsEntryLine) {
    Server().createResult = CLASS_E_CLASSNOTAVAILABLE;
    // Cleared before construction, since this test checks the constructor's own lines.
    log_.Clear();
    CAbbyRS session;
    EXPECT_EQ(Taken(), (std::vector<Line>{
                           T("CAbbyRS::CAbbyRS constructor."), T("CAbbyRS::AbbyRSInit entry"),
                           E("ERROR: Cannot create ABBYY Recognition Server client object.")}));
    // Construction failed, so the session holds no client, and each call below writes its entry
    // line and returns 0.
    EXPECT_FALSE(session.HasClient());
    const Bstr name = Bstr::FromText(u"rs-host");
    EXPECT_EQ(session.ConnectToServer(name.Get()), 0);
    EXPECT_EQ(session.SubscribeEvents(), 0);
    EXPECT_EQ(session.GetWorkflowsList(), 0);
    EXPECT_EQ(session.StartListening(u"Invoices"), 0);
    EXPECT_EQ(Taken(),
              (std::vector<Line>{
                  T("CAbbyRS::ConnectToServer entry"), T("CAbbyRS::SubscribeEvents entry"),
                  T("CAbbyRS::GetWorkflowsList entry"), T("CAbbyRS::StartListening entry")}));
}

TEST_F(Session, TheProcessWideSessionIsMadeOnceInTheCallingThreadsApartment) {
    // Making creation fail keeps the never-destroyed instance from holding fake objects, so
    // TearDown's live-object check still passes.
    Server().createResult = CLASS_E_CLASSNOTAVAILABLE;  // it is never destroyed: hold nothing
    log_.Clear();
    CAbbyRS* first = CAbbyRS::GetInstance();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(CAbbyRS::GetInstance(), first);
    const auto lines = Taken();
    // A second GetInstance returns the same pointer without constructing again, so the constructor
    // line appears once.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), T("CAbbyRS::CAbbyRS constructor.")), 1);
}

TEST(ComErrorReport, CodeMeaningComesFromTheSystemElseFromTheRange) {
    // Without system text, codes from 0x80040201 to 0x8004FFFF are named by their offset from
    // 0x80040200: 0x80040201 gives #1 and 0x8004FFFF gives 0xFDFF, which is 65023. The base itself
    // and codes outside that range fall back to the unpadded hex value.
    const std::pair<std::uint32_t, const char16_t*> cases[] = {
        {0x80040205u, u"IDispatch error #5"},       {0x80040201u, u"IDispatch error #1"},
        {0x8004FFFFu, u"IDispatch error #65023"},   {0x80040200u, u"Unknown error 0x80040200"},
        {0x80050000u, u"Unknown error 0x80050000"}, {0x00000001u, u"Unknown error 0x1"},
    };
    for (const auto& [code, meaning] : cases) {
        EXPECT_EQ(ComErrorCodeMeaning(static_cast<HRESULT>(code), std::nullopt), meaning) << code;
    }
    // System text, when present, is used as is, even for a code inside the range.
    EXPECT_EQ(ComErrorCodeMeaning(static_cast<HRESULT>(0x80040205u), u"System text"),
              u"System text");
}

TEST(ComErrorReport, WithoutErrorInformationOnlyTheCodeAndItsMeaningAreLogged) {
    testsupport::LogCapture log;
    // A bare _com_error carries no error information, so no source or description lines follow;
    // 0x8004FF77 minus 0x80040200 is 0xFD77, which is 64887, and the code is printed in lowercase
    // hex.
    CAbbyRS::ReportComError(_com_error(static_cast<HRESULT>(0x8004FF77u)));
    EXPECT_EQ(log.Lines(), (std::vector<Line>{E("COM Exception! Error code: 0x8004ff77\r\n"
                                                "  Code meaning: IDispatch error #64887")}));
}

}  // namespace
