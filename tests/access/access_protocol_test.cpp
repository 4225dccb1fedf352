// The request protocol against a real server and a real register, checked on
// the wire byte for byte.
#include "access/allowed_clients.h"
#include "platform/file_times.h"
#include "platform/text.h"
#include "platform/utc_time.h"
#include "register/capture_gaps.h"
#include "tests/access/access_fixture.h"

#include <gmock/gmock.h>

#include <algorithm>

namespace accesstest {
namespace {

using accessclient::EncodeRequest;
using ::testing::ElementsAreArray;

constexpr std::uint64_t kDate = 133'500'000'000'000'000;

// Sends a request and reads exactly the expected reply's length.
std::vector<std::byte> Ask(AccessClient& client, const std::vector<std::byte>& request,
                           std::size_t replySize) {
    const auto sent = client.Send(request);
    EXPECT_TRUE(sent) << Why(sent);
    auto reply = client.Receive(replySize);
    EXPECT_TRUE(reply) << Why(reply);
    return reply ? *reply : std::vector<std::byte>{};
}

TEST_F(AccessServerTest, EmptyRegisterRepliesZerosAndEmptyWalks) {
    StartServer();
    auto client = Connect();
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_GETSTATS, 0), 32),
                ElementsAreArray(Words({0, 0, 0, 0})));
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_SESSION_REMOVE_START, 0), 16),
                ElementsAreArray(Words({0, 0})));
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_SESSION_REMOVE_STOP), 8),
                ElementsAreArray(Words({1})));
    // No walk of either kind: the terminator alone, and the connection goes on.
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_SESSION_REMOVE_GETNEXT_DOCUMENT), 2),
                ElementsAreArray(Wire(u"")));
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_SESSION_START, 0), 8),
                ElementsAreArray(Words({1})));
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_GETNEXTDOCUMENT_ID), 8),
                ElementsAreArray(Words({0})));
    // Without the check thread the check requests signal nothing and reply.
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_CHECKING_START), 8),
                ElementsAreArray(Words({1})));
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_CHECKING_GET_STARTED_FLAG), 8),
                ElementsAreArray(Words({0})));
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_CHECKING_STOP), 8),
                ElementsAreArray(Words({1})));
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_CHECKING_START_FORCED), 8),
                ElementsAreArray(Words({1})));
    EXPECT_TRUE(client->Disconnect());
}

// The figures of one statistics reply come from one read of the register,
// and that read ends with the request: an idle client that asked for them
// neither sees an old register at its next request nor keeps the writer
// from resetting its write-ahead log.
TEST_F(AccessServerTest, StatisticsReadEndsWithTheirRequest) {
    const std::int64_t first = AddDocument(u"C:\\in\\a.tif", u"", kDate, {u"C:\\out\\a.pdf"});
    StartServer();
    auto client = Connect();
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_GETSTATS, 0), 32),
                ElementsAreArray(Words({first, 1, 1, 0})));
    const std::int64_t second =
        AddDocument(u"C:\\in\\b.tif", u"", kDate, {u"C:\\out\\b.pdf", u"C:\\out\\b.txt"});
    EXPECT_TRUE(DBCheckpointIfDue(std::chrono::milliseconds(0)));
    EXPECT_EQ(fs::file_size(fs::path(registerPath_ + u"-wal")), 0u);
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_GETSTATS, 0), 32),
                ElementsAreArray(Words({second, 2, 3, 0})));
    EXPECT_TRUE(client->Disconnect());
}

TEST_F(AccessServerTest, DocumentWalkRepliesByteForByte) {
    const std::u16string source = (dir_.path() / u"in" / u"Отчёт 1.tif").u16string();
    const std::u16string result1 = (dir_.path() / u"out" / u"r1.pdf").u16string();
    const std::u16string result2 = (dir_.path() / u"out" / u"r2.txt").u16string();
    const std::int64_t first = AddDocument(source, u"pässwörd", kDate, {result1, result2});
    const std::int64_t second = AddDocument(u"C:\\in\\b.tif", u"", kDate + 5, {});
    StartServer();
    auto client = Connect();

    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_GETSTATS, 0), 32),
                ElementsAreArray(Words({second, 2, 2, 0})));
    // A mark at the last document: nothing new, the removal time as usual.
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_GETSTATS, second), 32),
                ElementsAreArray(Words({0, 0, 0, 0})));
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_GETSTATS, first), 32),
                ElementsAreArray(Words({second, 1, 0, 0})));

    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_SESSION_START, 0), 8),
                ElementsAreArray(Words({1})));
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_GETNEXTDOCUMENT_ID), 8),
                ElementsAreArray(Words({first})));
    // The password goes out decrypted.
    const auto sourceReply =
        Join({Words({static_cast<std::int64_t>(kDate)}), Wire(u"pässwörd"), Wire(source)});
    EXPECT_THAT(
        Ask(*client, EncodeRequest(CLIENT_CODE_GETDOCUMENT_SOURCE_FILE), sourceReply.size()),
        ElementsAreArray(sourceReply));
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_GETDOCUMENT_DEST_FILES_COUNT), 8),
                ElementsAreArray(Words({2})));
    EXPECT_THAT(
        Ask(*client, EncodeRequest(CLIENT_CODE_GETDOCUMENT_NEXT_DEST_FILE), Wire(result1).size()),
        ElementsAreArray(Wire(result1)));
    EXPECT_THAT(
        Ask(*client, EncodeRequest(CLIENT_CODE_GETDOCUMENT_NEXT_DEST_FILE), Wire(result2).size()),
        ElementsAreArray(Wire(result2)));

    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_GETNEXTDOCUMENT_ID), 8),
                ElementsAreArray(Words({second})));
    const auto emptyPassword =
        Join({Words({static_cast<std::int64_t>(kDate + 5)}), Wire(u""), Wire(u"C:\\in\\b.tif")});
    EXPECT_THAT(
        Ask(*client, EncodeRequest(CLIENT_CODE_GETDOCUMENT_SOURCE_FILE), emptyPassword.size()),
        ElementsAreArray(emptyPassword));
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_GETDOCUMENT_DEST_FILES_COUNT), 8),
                ElementsAreArray(Words({0})));
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_GETNEXTDOCUMENT_ID), 8),
                ElementsAreArray(Words({0})));
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_SESSION_STOP), 8),
                ElementsAreArray(Words({1})));

    // A session from the first document on sees only the second, and a new
    // start replaces a running walk.
    EXPECT_TRUE(*client->SessionStart(first));
    EXPECT_EQ(*client->NextDocumentId(), second);
    EXPECT_TRUE(*client->SessionStart(0));
    EXPECT_EQ(*client->NextDocumentId(), first);
    EXPECT_TRUE(client->Disconnect());
}

TEST_F(AccessServerTest, StoredTextsGoOutTerminatedAndCut) {
    const std::int64_t id = AddDocument(u"a.tif", u"secret", kDate, {u"r.pdf"});
    StartServer();
    struct Case {
        const char* sql;
        std::u16string password;
        std::u16string name;
    };
    const std::u16string longName(3000, u'n');
    const Case cases[] = {
        {"UPDATE SourceFiles SET SF_FileName = NULL, SF_Password = NULL;", u"", u""},
        {"UPDATE SourceFiles SET SF_FileName = '', SF_Password = '';", u"", u""},
        // Longer than any path: cut to 2047 characters, still terminated.
        {"UPDATE SourceFiles SET SF_FileName = replace(hex(zeroblob(3000)), '00', 'n'), "
         "SF_Password = NULL;",
         u"", longName.substr(0, CLIENT_PATH_MAX)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sql);
        Execute(c.sql);
        auto client = Connect();
        ASSERT_TRUE(*client->SessionStart(0));
        ASSERT_EQ(*client->NextDocumentId(), id);
        const auto expected =
            Join({Words({static_cast<std::int64_t>(kDate)}), Wire(c.password), Wire(c.name)});
        EXPECT_THAT(
            Ask(*client, EncodeRequest(CLIENT_CODE_GETDOCUMENT_SOURCE_FILE), expected.size()),
            ElementsAreArray(expected));
        EXPECT_TRUE(client->Disconnect());
    }
    EXPECT_TRUE(
        log_.Has("ProccessReceivedData: stored text longer than a path; cut. (Code: 3000)"));
}

TEST_F(AccessServerTest, RemovalWalkSinceATime) {
    AddDocument(u"a.tif", u"", kDate, {u"a1.pdf", u"a2.pdf"});
    AddDocument(u"b.tif", u"", kDate, {u"b1.pdf"});
    Execute(
        "UPDATE RecognizedFiles SET RF_Deleted = 1, RF_DeletedDateTime = 1000 "
        "WHERE RF_FileName = 'a1.pdf';");
    Execute(
        "UPDATE RecognizedFiles SET RF_Deleted = 1, RF_DeletedDateTime = 2000 "
        "WHERE RF_FileName = 'b1.pdf';");
    StartServer();
    auto client = Connect();
    // Removed results no longer count, and the latest removal is reported.
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_GETSTATS, 0), 32),
                ElementsAreArray(Words({2, 2, 1, 2000})));

    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_SESSION_REMOVE_START, 1000), 16),
                ElementsAreArray(Words({2, 2000})));
    EXPECT_EQ(*client->RemovalNext(), u"a1.pdf");
    EXPECT_EQ(*client->RemovalNext(), u"b1.pdf");
    EXPECT_EQ(*client->RemovalNext(), u"");

    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_SESSION_REMOVE_START, 1500), 16),
                ElementsAreArray(Words({1, 2000})));
    EXPECT_EQ(*client->RemovalNext(), u"b1.pdf");
    // Later than every removal: nothing to walk, the latest as usual.
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_SESSION_REMOVE_START, 2001), 16),
                ElementsAreArray(Words({0, 2000})));
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_SESSION_REMOVE_GETNEXT_DOCUMENT), 2),
                ElementsAreArray(Wire(u"")));
    EXPECT_TRUE(client->RemovalStop());

    // The removal walk and a document's result walk share one slot: a new
    // document ends the removal walk.
    ASSERT_TRUE(client->RemovalStart(0));
    ASSERT_TRUE(*client->SessionStart(0));
    ASSERT_EQ(*client->NextDocumentId(), 1);
    // The slot now holds the result walk, whose first column is the result's
    // key: the removal walk is gone.
    EXPECT_EQ(*client->RemovalNext(), u"2");
    EXPECT_TRUE(client->Disconnect());
}

// A walk that has ended stays ended: asking again gives the end marker, not
// the walk from its start once more (SQLite restarts a statement that is
// stepped after its end).
TEST_F(AccessServerTest, EndedWalksStayEnded) {
    AddDocument(u"a.tif", u"", kDate, {u"a1.pdf"});
    Execute("UPDATE RecognizedFiles SET RF_Deleted = 1, RF_DeletedDateTime = 1000;");
    StartServer();
    auto client = Connect();
    ASSERT_TRUE(*client->SessionStart(0));
    EXPECT_EQ(*client->NextDocumentId(), 1);
    for (int again = 0; again < 3; ++again) {
        EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_GETNEXTDOCUMENT_ID), 8),
                    ElementsAreArray(Words({0})));
    }
    ASSERT_EQ(client->RemovalStart(0)->count, 1);
    EXPECT_EQ(*client->RemovalNext(), u"a1.pdf");
    for (int again = 0; again < 3; ++again) {
        EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_SESSION_REMOVE_GETNEXT_DOCUMENT), 2),
                    ElementsAreArray(Wire(u"")));
    }
    // A new start opens a new walk.
    ASSERT_TRUE(client->RemovalStart(0));
    EXPECT_EQ(*client->RemovalNext(), u"a1.pdf");
    ASSERT_TRUE(*client->SessionStart(0));
    EXPECT_EQ(*client->NextDocumentId(), 1);
    EXPECT_TRUE(client->Disconnect());
}

// Each case leads a fresh connection to a request that the server refuses:
// no reply, and the connection closes. The server serves the next client.
TEST_F(AccessServerTest, RefusedRequestsCloseTheConnection) {
    const fs::path listed = MakeFile("listed.bin", 10);
    AddDocument(u"a.tif", u"", kDate, {listed.u16string()});
    StartServer();
    const auto none = [](AccessClient&) {};
    const auto onDocument = [](AccessClient& c) {
        ASSERT_TRUE(*c.SessionStart(0));
        ASSERT_EQ(*c.NextDocumentId(), 1);
    };
    const auto walkStopped = [](AccessClient& c) {
        ASSERT_TRUE(*c.SessionStart(0));
        ASSERT_EQ(*c.NextDocumentId(), 1);
        ASSERT_TRUE(c.SessionStop());
    };
    const auto pastEnd = [](AccessClient& c) {
        ASSERT_TRUE(*c.SessionStart(0));
        ASSERT_EQ(*c.NextDocumentId(), 1);
        ASSERT_EQ(*c.NextDocumentId(), 0);
    };
    const auto allNamesTaken = [](AccessClient& c) {
        ASSERT_TRUE(*c.SessionStart(0));
        ASSERT_EQ(*c.NextDocumentId(), 1);
        ASSERT_EQ(*c.DestFilesCount(), 1);
        ASSERT_TRUE(c.NextDestFile());
    };
    const std::u16string unterminated(CLIENT_PATH_MAX + 1, u'x');
    auto oversized = EncodeRequest(CLIENT_CODE_GETDOCUMENT_FILE_DATA, unterminated);
    oversized.resize(oversized.size() - 2);  // no terminator within 2048 characters
    const char* invalidPath =
        "ProccessReceivedData: Invalid file path (CLIENT_CODE_GETDOCUMENT_FILE_DATA).";
    struct Case {
        const char* name;
        std::function<void(AccessClient&)> prelude;
        std::vector<std::byte> request;
        const char* logLine;
    };
    const Case cases[] = {
        {"disconnect", none, EncodeRequest(CLIENT_CODE_DISCONNECT), nullptr},
        {"code beyond the table", none, EncodeRequest(18), nullptr},
        {"code in the upper 32 bits", none, EncodeRequest(std::uint64_t{1} << 32, 0), nullptr},
        {"source file without a document", none, EncodeRequest(CLIENT_CODE_GETDOCUMENT_SOURCE_FILE),
         nullptr},
        {"count without a document", none, EncodeRequest(CLIENT_CODE_GETDOCUMENT_DEST_FILES_COUNT),
         nullptr},
        {"source file after the last document", pastEnd,
         EncodeRequest(CLIENT_CODE_GETDOCUMENT_SOURCE_FILE), nullptr},
        // An empty reply: nothing goes out and the connection closes.
        {"source file after the walk was stopped", walkStopped,
         EncodeRequest(CLIENT_CODE_GETDOCUMENT_SOURCE_FILE), nullptr},
        {"result name before the count", onDocument,
         EncodeRequest(CLIENT_CODE_GETDOCUMENT_NEXT_DEST_FILE), nullptr},
        {"result name beyond the count", allNamesTaken,
         EncodeRequest(CLIENT_CODE_GETDOCUMENT_NEXT_DEST_FILE), nullptr},
        {"path the register does not list", none,
         EncodeRequest(CLIENT_CODE_GETDOCUMENT_FILE_DATA, (dir_.path() / "config").u16string()),
         invalidPath},
        {"empty path", none, EncodeRequest(CLIENT_CODE_GETDOCUMENT_FILE_DATA, u""), invalidPath},
        {"path without a terminator", none, oversized, invalidPath},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = Connect();
        c.prelude(*client);
        ASSERT_TRUE(client->Send(c.request));
        const auto rest = client->ReceiveUntilClosed();
        ASSERT_TRUE(rest) << Why(rest);
        EXPECT_TRUE(rest->empty()) << rest->size() << " bytes came";
        if (c.logLine != nullptr) {
            // Logged for the first; the later ones, the same reason from the
            // same address within the minute, are left out.
            EXPECT_EQ(log_.Count(c.logLine), 1u);
        }
    }
    // The client names a refusal as such.
    auto client = Connect();
    const auto refused = client->GetSourceFile();
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, ErrorKind::Refused);
    EXPECT_FALSE(client->IsConnected());
    EXPECT_EQ(client->GetStats(0).error().kind, ErrorKind::NotConnected);

    auto next = Connect();
    EXPECT_TRUE(next->GetStats(0));
    EXPECT_TRUE(next->Disconnect());
}

// TCP may split a request anywhere: a request that comes one byte per receive
// is answered once whole, and only then.
// A path of 2047 characters is the longest a request carries: listed, it is
// looked up and opened (here it cannot be, so the size is 0 and the
// connection goes on); one character more is refused.
TEST_F(AccessServerTest, LongestPathIsLookedUp) {
    const std::u16string longest = u"C:\\" + std::u16string(CLIENT_PATH_MAX - 3, u'p');
    const std::u16string tooLong = longest + u"q";
    AddDocument(u"a.tif", u"", kDate, {longest, tooLong});
    StartServer();
    auto client = Connect();
    EXPECT_THAT(Ask(*client, EncodeRequest(CLIENT_CODE_GETDOCUMENT_FILE_DATA, longest), 8),
                ElementsAreArray(Words({0})));
    // (The log cuts the line; its start shows the path was looked up whole.)
    const std::string requested = "Request filed data: " + platform::Utf16ToUtf8(longest);
    const auto texts = log_.Texts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& text) {
        return text.size() > 900 && requested.starts_with(text);
    }));
    EXPECT_TRUE(client->GetStats(0));
    ASSERT_TRUE(client->Send(EncodeRequest(CLIENT_CODE_GETDOCUMENT_FILE_DATA, tooLong)));
    EXPECT_EQ(client->Receive(8).error().kind, ErrorKind::Refused);
    EXPECT_TRUE(
        log_.Has("ProccessReceivedData: Invalid file path (CLIENT_CODE_GETDOCUMENT_FILE_DATA)."));
}

TEST_F(AccessServerTest, RequestSplitIntoSingleBytes) {
    const fs::path file = MakeFile("split.bin", 100);
    AddDocument(u"a.tif", u"", kDate, {file.u16string()});
    StartServer();
    auto client = Connect();
    std::size_t receives = 0;
    const auto sendByteByByte = [&](const std::vector<std::byte>& request) {
        for (const std::byte b : request) {
            ASSERT_TRUE(client->Send(std::span(&b, 1)));
            // The server took this byte alone before the next one goes.
            ++receives;
            ASSERT_TRUE(WaitUntil(
                [&] { return log_.Count("CALLBACK OnRecv. Received size: 1") >= receives; }));
        }
    };
    sendByteByByte(EncodeRequest(CLIENT_CODE_GETSTATS, 0));
    EXPECT_THAT(*client->Receive(32), ElementsAreArray(Words({1, 1, 1, 0})));
    sendByteByByte(EncodeRequest(CLIENT_CODE_GETDOCUMENT_FILE_DATA, file.u16string()));
    EXPECT_THAT(*client->Receive(8), ElementsAreArray(Words({100})));
    EXPECT_THAT(*client->Receive(100), ElementsAreArray(Bytes(Content(100))));
    EXPECT_TRUE(client->Disconnect());
}

// A client may send its next requests before it has read a reply: requests
// that arrive together are answered one after the other, in order, each as if
// it had come alone, however TCP cuts them; a file's bytes go out before the
// next request is answered. What can never be a request still closes the
// connection, after the replies to the requests before it.
TEST_F(AccessServerTest, RequestsSentTogetherAreAnsweredInOrder) {
    const fs::path file = MakeFile("together.bin", 40000);
    AddDocument(u"a.tif", u"pw", kDate, {file.u16string()});
    StartServer();
    const auto stats = EncodeRequest(CLIENT_CODE_GETSTATS, 0);
    const auto statsReply = Words({1, 1, 1, 0});
    const auto fetch = EncodeRequest(CLIENT_CODE_GETDOCUMENT_FILE_DATA, file.u16string());
    const auto fetchReply = Join({Words({40000}), Bytes(Content(40000))});
    const auto stop = EncodeRequest(CLIENT_CODE_SESSION_STOP);
    const auto one = Words({1});
    const auto part = [](const std::vector<std::byte>& bytes, std::size_t from, std::size_t to) {
        return std::vector<std::byte>(bytes.begin() + static_cast<std::ptrdiff_t>(from),
                                      bytes.begin() + static_cast<std::ptrdiff_t>(to));
    };
    // More requests than the connection's buffer holds, cut off-centre so
    // that a receive ends inside one of them.
    std::vector<std::byte> many = stop;
    std::vector<std::byte> manyReplies = one;
    for (int i = 0; i < 2100; ++i) {
        many.insert(many.end(), stats.begin(), stats.end());
        manyReplies.insert(manyReplies.end(), statsReply.begin(), statsReply.end());
    }
    struct Step {
        std::vector<std::byte> send;  // in one write
        std::vector<std::byte> reply;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool closes;  // otherwise the connection serves the next request
    };
    const Case cases[] = {
        {"two requests", {{Join({stats, stop}), Join({statsReply, one})}}, false},
        {"three requests",
         {{Join({stats, EncodeRequest(CLIENT_CODE_SESSION_START, 0),
                 EncodeRequest(CLIENT_CODE_GETNEXTDOCUMENT_ID)}),
           Join({statsReply, one, one})}},
         false},
        {"a request and half of the next",
         {{Join({stats, part(stats, 0, 5)}), statsReply}, {part(stats, 5, 16), statsReply}},
         false},
        {"a path cut behind a request",
         {{Join({stop, part(fetch, 0, 21)}), one}, {part(fetch, 21, fetch.size()), fetchReply}},
         false},
        {"a file request and statistics",
         {{Join({fetch, stats}), Join({fetchReply, statsReply})}},
         false},
        {"a whole document walk",
         {{Join({EncodeRequest(CLIENT_CODE_SESSION_START, 0),
                 EncodeRequest(CLIENT_CODE_GETNEXTDOCUMENT_ID),
                 EncodeRequest(CLIENT_CODE_GETDOCUMENT_SOURCE_FILE),
                 EncodeRequest(CLIENT_CODE_GETDOCUMENT_DEST_FILES_COUNT),
                 EncodeRequest(CLIENT_CODE_GETDOCUMENT_NEXT_DEST_FILE), fetch, stop}),
           Join({one, one, Words({static_cast<std::int64_t>(kDate)}), Wire(u"pw"), Wire(u"a.tif"),
                 one, Wire(file.u16string()), fetchReply, one})}},
         false},
        {"more requests than the buffer holds", {{many, manyReplies}}, false},
        {"an invalid request after a valid one",
         {{Join({stats, EncodeRequest(18), stats}), statsReply}},
         true},
        {"a disconnect after a request",
         {{Join({stats, EncodeRequest(CLIENT_CODE_DISCONNECT), stats}), statsReply}},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto client = Connect();
        for (const Step& step : c.steps) {
            ASSERT_TRUE(client->Send(step.send));
            const auto reply = client->Receive(step.reply.size());
            ASSERT_TRUE(reply) << Why(reply);
            const auto differs = std::mismatch(reply->begin(), reply->end(), step.reply.begin());
            EXPECT_EQ(differs.first, reply->end())
                << "replies differ at byte " << (differs.first - reply->begin());
        }
        if (c.closes) {
            const auto rest = client->ReceiveUntilClosed();
            ASSERT_TRUE(rest) << Why(rest);
            EXPECT_TRUE(rest->empty()) << rest->size() << " bytes came";
        } else {
            EXPECT_THAT(Ask(*client, stats, 32), ElementsAreArray(statsReply));
            EXPECT_TRUE(client->Disconnect());
        }
    }
}

TEST(AllowedClientsTest, ParsesAddressesAndNetworks) {
    struct Case {
        std::u16string_view text;
        bool valid;
        std::array<std::uint8_t, 4> address;
        bool allowed;
    };
    const Case cases[] = {
        {u"", true, {127, 0, 0, 1}, false},
        {u"10.0.0.7", true, {10, 0, 0, 7}, true},
        {u"10.0.0.7", true, {10, 0, 0, 8}, false},
        {u"192.168.10.0/24", true, {192, 168, 10, 255}, true},
        {u"192.168.10.0/24", true, {192, 168, 11, 1}, false},
        {u"192.168.10.77/24", true, {192, 168, 10, 1}, true},  // host bits ignored
        {u"0.0.0.0/0", true, {203, 0, 113, 9}, true},
        {u"10.1.0.0/16, 127.0.0.1;172.16.0.0/12", true, {172, 31, 255, 1}, true},
        {u"10.1.0.0/16  127.0.0.1", true, {127, 0, 0, 1}, true},
        {u"10.1.0.0/16\t127.0.0.1", true, {127, 0, 0, 2}, false},
        {u"256.0.0.1", false, {}, false},
        {u"10.0.0", false, {}, false},
        {u"10.0.0.1.2", false, {}, false},
        {u"10.0.0.1/33", false, {}, false},
        {u"10.0.0.1/", false, {}, false},
        {u"10.0.0.x", false, {}, false},
        {u"localhost", false, {}, false},
        {u"10.0.0.1, bad", false, {}, false},
        {u"::1", false, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text.begin(), c.text.end()));
        const auto networks = ParseAllowedClients(c.text);
        ASSERT_EQ(networks.has_value(), c.valid);
        if (networks) {
            EXPECT_EQ(IsClientAllowed(*networks, c.address), c.allowed);
        }
    }
}

TEST_F(AccessServerTest, PeersOutsideAllowedClientsAreRefused) {
    StartServer();
    testsupport::EventCapture events;
    const char* refusal =
        "Client 127.0.0.1 refused: only the addresses and networks in "
        "AllowedClients may connect (loopback alone while it is not set).";
    struct Case {
        std::u16string setting;  // empty: not set
        bool admitted;
    };
    const Case cases[] = {
        {u"", true},          {u"10.0.0.0/8", false},    {u"10.0.0.0/8, 127.0.0.1", true},
        {u"0.0.0.0/0", true}, {u"not an address", true},  // a malformed setting falls back to
                                                          // loopback
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setting.begin(), c.setting.end()));
        if (!c.setting.empty()) {
            ASSERT_TRUE(WriteRegString(c.setting, CONFIG_ALLOWED_CLIENTS));
        }
        const std::size_t refused = log_.Count(refusal);
        auto client = Connect();
        const auto stats = client->GetStats(0);
        EXPECT_EQ(stats.ok(), c.admitted) << Why(stats);
        EXPECT_EQ(log_.Count(refusal), refused + (c.admitted ? 0 : 1));
        client->Close();
    }
    EXPECT_TRUE(log_.Has(
        "AddConnect: AllowedClients is not a list of IPv4 addresses and networks; admitting "
        "loopback clients only: not an address"));
    // The operator hears of the malformed value once, not at every connection.
    auto again = Connect();
    EXPECT_TRUE(again->GetStats(0).ok());
    again->Close();
    EXPECT_EQ(events.Count(OperatorEvent::AllowedClientsMalformed), 1u);
    EXPECT_EQ(events.TextOf(OperatorEvent::AllowedClientsMalformed),
              "AllowedClients is not a list of IPv4 addresses and networks; only loopback clients "
              "are admitted: not an address");
}

TEST_F(AccessServerTest, AnEmptyAllowedClientsAdmitsLoopbackAsIfMissing) {
    StartServer();
    for (const std::u16string setting : {u"", u" ,; "}) {
        SCOPED_TRACE(std::string(setting.begin(), setting.end()));
        ASSERT_TRUE(WriteRegString(setting, CONFIG_ALLOWED_CLIENTS));
        const std::size_t logged =
            log_.Count("AddConnect: AllowedClients is empty; admitting loopback clients only.");
        auto client = Connect();
        const auto stats = client->GetStats(0);
        EXPECT_TRUE(stats.ok()) << Why(stats);
        EXPECT_EQ(
            log_.Count("AddConnect: AllowedClients is empty; admitting loopback clients only."),
            logged + 1);
        client->Close();
    }
}

// Pause stops the server and closes its connections; continue serves again on
// the same port.
TEST_F(AccessServerTest, PauseAndContinue) {
    AddDocument(u"a.tif", u"", kDate, {u"r.pdf"});
    StartServer();
    const std::uint16_t port = port_;
    auto before = Connect();
    ASSERT_TRUE(*before->SessionStart(0));
    ASSERT_EQ(*before->NextDocumentId(), 1);

    StopServer();
    EXPECT_EQ(log_.Count("Client 127.0.0.1 connected."),
              log_.Count("Client 127.0.0.1 disconnected."));
    const auto cut = before->GetStats(0);
    ASSERT_FALSE(cut);
    EXPECT_TRUE(cut.error().kind == ErrorKind::Refused || cut.error().kind == ErrorKind::Closed)
        << cut.error().text;
    AccessClient nobody;
    EXPECT_EQ(nobody.Connect("127.0.0.1", port).error().kind, ErrorKind::Connect);

    ASSERT_EQ(StartNetworkServer(port), 1);
    running_ = true;
    ASSERT_EQ(Nimbrel_LocalPort(), port);
    auto after = Connect();
    EXPECT_EQ(after->GetStats(0)->lastId, 1);
    EXPECT_TRUE(after->Disconnect());
}

}  // namespace
}  // namespace accesstest

namespace accesstest {
namespace {

// The locate request: what the register holds of a path, and for the file on
// this machine whether its times fall in a capture gap, a closed one or the
// one still open; a path compared as the file system compares names.
TEST_F(AccessServerTest, LocateTellsWhatTheRegisterHoldsOfAPath) {
    const fs::path source = MakeFile("a.pdf", 10);
    const fs::path kept = MakeFile("a.txt", 10);
    const fs::path removed = MakeFile("a.xml", 10);
    const fs::path missed = MakeFile("missed.pdf", 10);
    const fs::path old = MakeFile("old.pdf", 10);
    fs::last_write_time(old, fs::last_write_time(old) - std::chrono::hours(36));
    const fs::path gone = dir_.path() / "files" / "gone.pdf";
    const std::int64_t id =
        AddDocument(source.u16string(), u"", kDate, {kept.u16string(), removed.u16string()});
    Execute(
        "UPDATE RecognizedFiles SET RF_Deleted = 1, RF_DeletedDateTime = 5555 WHERE "
        "RF_FileName = '" +
        removed.string() + "';");
    Execute(CAPTURE_GAPS_CREATE_SQL);
    const std::int64_t now = platform::UtcNowMs();
    // A gap closed a day ago, which holds the old file's write time, and one
    // still open since a minute ago, which holds the new files.
    constexpr std::int64_t kDay = 86'400'000;
    Execute("INSERT INTO CaptureGaps (CG_ID, CG_Start, CG_End, CG_Cause) VALUES (1, " +
            std::to_string(now - 2 * kDay) + ", " + std::to_string(now - kDay) +
            ", 'stopped'), (2, " + std::to_string(now - 60'000) + ", NULL, 'session lost');");
    StartServer();
    auto client = Connect();

    using As = accessclient::Location::As;
    using File = accessclient::Location::File;
    const bool foldsCase = platform::FoldFileName(u"a") != u"a";
    std::u16string upper = source.u16string();
    upper.replace(upper.size() - 5, 5, u"A.PDF");
    struct Case {
        const char* name;
        std::u16string path;
        As as;
        std::int64_t documentId;
        std::int64_t since;
        File file;
        std::int64_t gapId;
    };
    const Case cases[] = {
        {"a source", source.u16string(), As::Source, id, std::int64_t(kDate), File::InGap, 2},
        {"a listed result", kept.u16string(), As::Result, id, std::int64_t(kDate) + 1, File::InGap,
         2},
        {"a removed result", removed.u16string(), As::RemovedResult, id, 5555, File::InGap, 2},
        {"a file the register lacks", missed.u16string(), As::NotRegistered, 0, 0, File::InGap, 2},
        {"a file written in the closed gap", old.u16string(), As::NotRegistered, 0, 0, File::InGap,
         1},
        {"no file at all", gone.u16string(), As::NotRegistered, 0, 0, File::Missing, 0},
        {"another case", upper, foldsCase ? As::Source : As::NotRegistered, foldsCase ? id : 0,
         foldsCase ? std::int64_t(kDate) : 0, foldsCase ? File::InGap : File::Missing,
         foldsCase ? 2 : 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto located = client->Locate(c.path);
        ASSERT_TRUE(located) << Why(located);
        EXPECT_EQ(located->as, c.as);
        EXPECT_EQ(located->documentId, c.documentId);
        EXPECT_EQ(located->since, c.since);
        EXPECT_EQ(located->file, c.file);
        EXPECT_EQ(located->gapId, c.gapId);
        EXPECT_EQ(located->gapEndUtcMs, c.gapId == 1 ? now - kDay : 0);
    }

    // Once the gap has closed, minutes before the files were made, they are
    // outside every gap.
    Execute("UPDATE CaptureGaps SET CG_Start = " + std::to_string(now - 600'000) +
            ", CG_End = " + std::to_string(now - 300'000) + " WHERE CG_ID = 2;");
    const auto outside = client->Locate(missed.u16string());
    ASSERT_TRUE(outside) << Why(outside);
    EXPECT_EQ(outside->file, File::Outside);
    EXPECT_EQ(outside->gapId, 0);

    // An empty path is refused, as the file request's is.
    ASSERT_TRUE(client->Send(EncodeRequest(CLIENT_CODE_LOCATE, u"")));
    EXPECT_EQ(client->Receive(8).error().kind, ErrorKind::Refused);
    EXPECT_TRUE(log_.Has("ProccessReceivedData: Invalid file path (CLIENT_CODE_LOCATE)."));
}

}  // namespace
}  // namespace accesstest
