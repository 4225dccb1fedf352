// Starting and stopping the server: refused parameters, a taken port, stop and
// start again, stop with clients connected, the connection limit, and idle
// clients kept.
#include "tests/netlib/netlib_fixture.h"

namespace netlibtest {
namespace {

using ::testing::IsEmpty;

TEST_F(ServerTest, StartRefusesAnIncompleteRecord) {
    Record().Reset({});
    struct Case {
        const char* name;
        std::function<void(NimbrelStartParams&)> spoil;
    };
    const Case cases[] = {
        {"no connect callback", [](NimbrelStartParams& p) { p.pOnConnect = nullptr; }},
        {"no send callback", [](NimbrelStartParams& p) { p.pOnSend = nullptr; }},
        {"no receive callback", [](NimbrelStartParams& p) { p.pOnRecv = nullptr; }},
        {"negative port", [](NimbrelStartParams& p) { p.iPort = -1; }},
        {"port beyond 65535", [](NimbrelStartParams& p) { p.iPort = 65536; }},
    };
    EXPECT_EQ(Nimbrel_Start(nullptr), NIMBREL_E_INVALID_ARGUMENT);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        NimbrelStartParams params = ServiceParams();
        c.spoil(params);
        EXPECT_EQ(Nimbrel_Start(&params), NIMBREL_E_INVALID_ARGUMENT);
        EXPECT_EQ(Nimbrel_LocalPort(), 0);
    }
    EXPECT_EQ(Nimbrel_Stop(), NIMBREL_E_NOT_RUNNING);
}

TEST_F(ServerTest, StartReportsATakenPortAndASecondStart) {
    Record().Reset({});
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io, {asio::ip::address_v4::loopback(), 0});
    const std::int32_t taken = holder.local_endpoint().port();

    const NimbrelStartParams params = ServiceParams(taken);
    const std::int32_t result = Nimbrel_Start(&params);
    // The system's own code, passed on for the caller's log.
    EXPECT_NE(result, 0);
    EXPECT_EQ(result & 0x20000000, 0);
    EXPECT_EQ(Nimbrel_LocalPort(), 0);
    const auto errors = Record().Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].first, "bind");
    EXPECT_EQ(errors[0].second, result);

    StartServer();
    const NimbrelStartParams again = ServiceParams();
    EXPECT_EQ(Nimbrel_Start(&again), NIMBREL_E_ALREADY_RUNNING);
    Client client;
    ASSERT_TRUE(client.Connect(port_));
    EXPECT_TRUE(client.RoundTrip(Payload(8, 1)));
}

TEST_F(ServerTest, StopsAndStartsAgainOnTheSamePort) {
    StartServer();
    const std::uint16_t port = port_;
    for (int run = 0; run < 3; ++run) {
        SCOPED_TRACE(run);
        Client client;
        ASSERT_TRUE(client.Connect(port));
        EXPECT_TRUE(client.RoundTrip(Payload(64, static_cast<unsigned>(run))));

        EXPECT_EQ(Nimbrel_Stop(), 0);
        // Stop returns after the disconnect callback, not some time later.
        EXPECT_EQ(Record().Disconnects(), Record().Connects());
        EXPECT_EQ(LiveItems(), 0);
        EXPECT_EQ(Nimbrel_LocalPort(), 0);
        EXPECT_TRUE(client.WaitClosed());
        Client late;
        EXPECT_FALSE(late.Connect(port));

        // The port's closed connections wait out TIME_WAIT: the new listener
        // must bind regardless.
        StartServer({}, [port](NimbrelStartParams& params) { params.iPort = port; });
        EXPECT_EQ(port_, port);
    }
    Client client;
    ASSERT_TRUE(client.Connect(port));
    EXPECT_TRUE(client.RoundTrip(Payload(64, 7)));
}

TEST_F(ServerTest, StopClosesEveryConnectionWhateverItIsDoing) {
    constexpr int kIdle = 6;
    StartServer();
    std::vector<Client> idle(kIdle);
    for (Client& client : idle) {
        ASSERT_TRUE(client.Connect(port_));
        ASSERT_TRUE(client.RoundTrip(Payload(8, 0)));
    }
    // A transfer that the client does not read: its send cannot finish.
    Client stalled;
    ASSERT_TRUE(stalled.Connect(port_));
    ASSERT_TRUE(stalled.Write(StreamRequest(100000)));
    // A request that never completes: its receive stays pending.
    Client halfway;
    ASSERT_TRUE(halfway.Connect(port_));
    const std::vector<std::byte> request = Frame(Payload(100, 0));
    ASSERT_TRUE(halfway.Write(std::span(request).first(10)));
    ASSERT_TRUE(Record().WaitUntil([](const Recorder& r) {
        return r.connects == kIdle + 2 && r.connections.rbegin()->second.bytesReceived == 10;
    }));

    EXPECT_EQ(Nimbrel_Stop(), 0);
    EXPECT_EQ(Record().Disconnects(), kIdle + 2);
    EXPECT_EQ(LiveItems(), 0);
    for (Client& client : idle) {
        EXPECT_TRUE(client.WaitClosed());
    }
    EXPECT_TRUE(stalled.WaitClosed());
    EXPECT_TRUE(halfway.WaitClosed());
}

TEST_F(ServerTest, ClosesConnectionsBeyondTheLimitUntilOneEnds) {
    StartServer({}, [](NimbrelStartParams& params) { params.iMaxConnections = 2; });
    Client first;
    Client second;
    ASSERT_TRUE(first.Connect(port_));
    ASSERT_TRUE(second.Connect(port_));
    ASSERT_TRUE(Record().WaitUntil([](const Recorder& r) { return r.connects == 2; }));

    Client third;
    ASSERT_TRUE(third.Connect(port_));  // the system accepts it; the server closes it
    EXPECT_TRUE(third.WaitClosed());
    EXPECT_EQ(Record().Connects(), 2);
    const auto errors = Record().Errors();
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0], (std::pair<std::string, std::int32_t>{"ConnectionLimit", 2}));
    EXPECT_TRUE(second.RoundTrip(Payload(8, 2)));

    first.Close();
    ASSERT_TRUE(WaitForDisconnects(1));
    Client fourth;
    ASSERT_TRUE(fourth.Connect(port_));
    EXPECT_TRUE(fourth.RoundTrip(Payload(8, 4)));
    EXPECT_EQ(Record().Connects(), 3);
}

TEST_F(ServerTest, NumbersConnectionsItselfWithoutTheOptionalCallbacks) {
    StartServer({}, [](NimbrelStartParams& params) {
        params.pNextSequence = nullptr;
        params.pOnError = nullptr;
        params.iMaxConnections = 1;  // a refusal with no one to tell
    });
    for (int i = 0; i < 2; ++i) {
        Client client;
        ASSERT_TRUE(client.Connect(port_));
        ASSERT_TRUE(client.RoundTrip(Payload(8, 1)));
        Client turnedAway;
        ASSERT_TRUE(turnedAway.Connect(port_));
        EXPECT_TRUE(turnedAway.WaitClosed());
        client.Close();
        ASSERT_TRUE(WaitForDisconnects(i + 1));
    }
    // Accepted connections are counted, turned-away ones included.
    Record().WaitUntil([](const Recorder& r) {
        std::vector<std::uint32_t> words;
        for (const auto& entry : r.connections) {
            words.push_back(entry.first);
        }
        EXPECT_THAT(words, ::testing::ElementsAre(1u, 3u));
        return true;
    });
}

TEST_F(ServerTest, KeepsAnIdleLiveClientWhileKeepAliveProbes) {
    // Probes every second: a client that sends nothing for several of them
    // but whose system answers stays connected. The wait is the point of the
    // test, not a wait for an event.
    StartServer({}, [](NimbrelStartParams& params) {
        params.iKeepAliveTimeMs = 1000;
        params.iKeepAliveIntervalMs = 1000;
    });
    Client client;
    ASSERT_TRUE(client.Connect(port_));
    ASSERT_TRUE(client.RoundTrip(Payload(8, 1)));
    std::this_thread::sleep_for(3500ms);
    EXPECT_EQ(Record().Disconnects(), 0);
    EXPECT_TRUE(client.RoundTrip(Payload(8, 2)));
    // The keep-alive settings took on this system.
    EXPECT_THAT(Record().Errors(), IsEmpty());
}

}  // namespace
}  // namespace netlibtest
