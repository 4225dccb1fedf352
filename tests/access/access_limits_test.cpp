// Many clients at once, within bounds: the connection limit, and what closed
// connections held given back.
#include "access/client_refusals.h"
#include "platform/open_files.h"
#include "tests/access/access_fixture.h"

namespace accesstest {
namespace {

TEST(ClientConnectionLimit, TheDefaultSharesOutTheOpenFilesLimitAfterTheReserve) {
    struct Case {
        std::optional<std::uint64_t> openFiles;
        std::uint32_t connections;
    };
    const Case cases[] = {
        {1024, (1024 - CLIENT_CONNECTIONS_FILE_RESERVE) / CLIENT_CONNECTION_FILES},
        {std::nullopt, CLIENT_CONNECTIONS_DEFAULT_UNLIMITED},
        {1'048'576, CLIENT_CONNECTIONS_MAX},
        {CLIENT_CONNECTIONS_FILE_RESERVE, 1},  // nothing to spare: one client still
        {10, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(DefaultMaxClientConnections(c.openFiles), c.connections)
            << (c.openFiles ? *c.openFiles : 0);
    }
}

TEST_F(AccessServerTest, AConnectionBeyondTheLimitIsRefusedAndLogged) {
    ASSERT_TRUE(testsupport::WriteDwordValue(CONFIG_MAX_CLIENT_CONNECTIONS, 2));
    AddDocument(u"C:\\in\\a.tif", u"", 1, {});
    StartServer();
    auto first = Connect();
    auto second = Connect();
    ASSERT_TRUE(first->GetStats(0));
    ASSERT_TRUE(second->GetStats(0));
    // The third is accepted by the system and closed by the server.
    AccessClient third;
    if (third.Connect("127.0.0.1", port_)) {
        EXPECT_FALSE(third.GetStats(0));
    }
    EXPECT_TRUE(WaitUntil([&] {
        return log_.Has(
            "Client 127.0.0.1 refused: the connections open are as many as "
            "MaxClientConnections allows, none idle long enough to give way and none of an "
            "address above its share (ClientAddressSharePercent), 2 connections.");
    }));
    // Those admitted go on, and a place that frees up is taken again.
    EXPECT_EQ(first->GetStats(0)->lastId, 1);
    EXPECT_TRUE(second->Disconnect());
    EXPECT_TRUE(WaitUntil([&] { return log_.Count("Client 127.0.0.1 disconnected.") >= 1; }));
    auto fourth = Connect();
    EXPECT_TRUE(fourth->GetStats(0));
    EXPECT_TRUE(first->Disconnect());
    EXPECT_TRUE(fourth->Disconnect());
}

// Connections in bursts, each reading the register, then closed. SQLite
// keeps a closed connection's register descriptors while other connections
// of the process hold locks on the file, and hands them to the next
// connection that opens it: so after the first burst the process holds no
// more, burst after burst, than the first one left.
TEST_F(AccessServerTest, DescriptorsHeldByClosedConnectionsAreReusedNotPiledUp) {
    if (!platform::OpenDescriptorCount()) {
        GTEST_SKIP() << "the system does not count open descriptors";
    }
    AddDocument(u"C:\\in\\a.tif", u"", 1, {});
    StartServer();
    std::size_t closed = 0;
    const auto burst = [&](int size) {
        std::vector<std::unique_ptr<AccessClient>> clients;
        for (int i = 0; i < size; ++i) {
            clients.push_back(Connect());
            EXPECT_TRUE(clients.back()->GetStats(0));
        }
        const std::uint64_t open = *platform::OpenDescriptorCount();
        for (auto& client : clients) {
            EXPECT_TRUE(client->Disconnect());
        }
        clients.clear();
        closed += static_cast<std::size_t>(size);
        EXPECT_TRUE(
            WaitUntil([&] { return log_.Count("Client 127.0.0.1 disconnected.") == closed; }));
        return open;
    };
    const std::uint64_t before = *platform::OpenDescriptorCount();
    constexpr int kBurst = 60;
    // The test's clients hold four each themselves (a socket and an event loop).
    constexpr std::uint64_t kClientOwn = 4;
    const std::uint64_t firstPeak = burst(kBurst);
    EXPECT_LE(firstPeak, before + kBurst * (CLIENT_CONNECTION_FILES + kClientOwn));
    const std::uint64_t afterFirst = *platform::OpenDescriptorCount();
    EXPECT_LE(afterFirst, before + kBurst * CLIENT_CONNECTION_FILES);
    for (int round = 1; round < 4; ++round) {
        EXPECT_LE(burst(kBurst), firstPeak + 4) << "round " << round;
        // A few may still be on their way out of the library's hands.
        EXPECT_TRUE(WaitUntil([&] { return *platform::OpenDescriptorCount() <= afterFirst + 4; }))
            << "round " << round << ": " << *platform::OpenDescriptorCount() << " open, "
            << afterFirst << " after the first";
    }
}

}  // namespace
}  // namespace accesstest

namespace accesstest {
namespace {

TEST(ClientRefusalLog, LogsEachAddressAndReasonOnceAMinuteCountingThoseLeftOut) {
    using namespace std::chrono_literals;
    RefusalLogFilter filter;
    const RefusalLogFilter::Clock::time_point t0{};
    const std::array<std::uint8_t, 4> a{10, 0, 0, 7};
    const std::array<std::uint8_t, 4> b{10, 0, 0, 8};
    struct Step {
        std::array<std::uint8_t, 4> address;
        ClientRefusal reason;
        std::chrono::seconds at;
        std::optional<std::uint64_t> logged;  // the count left out, when logged
    };
    const Step steps[] = {
        {a, ClientRefusal::UnknownRequest, 0s, 0},
        {a, ClientRefusal::UnknownRequest, 1s, std::nullopt},
        {a, ClientRefusal::UnknownRequest, 59s, std::nullopt},
        {b, ClientRefusal::UnknownRequest, 59s, 0},   // another address
        {a, ClientRefusal::ConnectionLimit, 59s, 0},  // another reason
        {a, ClientRefusal::UnknownRequest, 60s, 2},   // a minute on: the two left out
        {a, ClientRefusal::UnknownRequest, 61s, std::nullopt},
        {a, ClientRefusal::UnknownRequest, 200s, 1},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.at.count());
        EXPECT_EQ(filter.Admit(step.address, step.reason, t0 + step.at), step.logged);
    }
}

TEST(ClientRefusalLog, AFloodFromEverNewAddressesSharesOneEntryPerReason) {
    RefusalLogFilter filter;
    const RefusalLogFilter::Clock::time_point t0{};
    std::size_t logged = 0;
    for (std::uint32_t i = 0; i < 3 * RefusalLogFilter::kMaxEntries; ++i) {
        const std::array<std::uint8_t, 4> address{10, static_cast<std::uint8_t>(i >> 16),
                                                  static_cast<std::uint8_t>(i >> 8),
                                                  static_cast<std::uint8_t>(i)};
        logged += filter.Admit(address, ClientRefusal::NotAllowed, t0).has_value() ? 1 : 0;
    }
    // One line for each address the filter had room for, and one for all the rest.
    EXPECT_EQ(logged, RefusalLogFilter::kMaxEntries + 1);
}

TEST_F(AccessServerTest, AnUnknownRequestIsLoggedWithItsAddressAtTheErrorLevelOnceAMinute) {
    StartServer();
    for (const std::uint64_t code : {std::uint64_t{259}, std::uint64_t{259}, ~std::uint64_t{0}}) {
        auto client = Connect();
        ASSERT_TRUE(client->Send(accessclient::EncodeRequest(code)));
        EXPECT_EQ(client->Receive(8).error().kind, ErrorKind::Refused);
    }
    EXPECT_TRUE(WaitUntil(
        [&] { return log_.Count("Client 127.0.0.1 refused: unknown request, code 259.") == 1; }));
    // Another code is the same reason: within the minute it is left out.
    EXPECT_FALSE(log_.Has("Client 127.0.0.1 refused: unknown request, code 18446744073709551615."));
}

}  // namespace
}  // namespace accesstest
