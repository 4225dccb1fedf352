// Traffic through the server: receives and sends driven by the callbacks,
// requests in pieces, many clients at once, callbacks that close, and clients
// that vanish.
#include "tests/netlib/netlib_fixture.h"

#include <random>

namespace netlibtest {
namespace {

using ::testing::IsEmpty;

TEST_F(ServerTest, EchoesRequestsOfEverySizeAndNamesThePeer) {
    StartServer();
    Client client;
    ASSERT_TRUE(client.Connect(port_));
    for (const std::size_t size : {1u, 100u, 4096u, kBufferSize - 4}) {
        EXPECT_TRUE(client.RoundTrip(Payload(size, static_cast<unsigned>(size)))) << size;
    }
    client.Close();
    ASSERT_TRUE(WaitForDisconnects(1));
    EXPECT_EQ(LiveItems(), 0);
    Record().WaitUntil([](const Recorder& r) {
        EXPECT_EQ(r.connections.size(), 1u);
        // The word is the sequence callback's number for the connection.
        EXPECT_GT(r.connections.begin()->first, 1000u);
        EXPECT_EQ(r.connections.begin()->second.address,
                  (std::array<std::uint8_t, 4>{127, 0, 0, 1}));
        return true;
    });
    EXPECT_THAT(Record().Errors(), IsEmpty());
}

TEST_F(ServerTest, GathersARequestSentOneByteAtATime) {
    StartServer();
    Client client;
    ASSERT_TRUE(client.Connect(port_));
    const std::vector<std::byte> request = Frame(Payload(40, 3));
    for (std::size_t sent = 1; sent <= request.size(); ++sent) {
        ASSERT_TRUE(client.Write(std::span(request).subspan(sent - 1, 1)));
        // Each byte reaches the server before the next leaves, so every one
        // is a receive completion of its own.
        ASSERT_TRUE(Record().WaitUntil([sent](const Recorder& r) {
            return r.connections.size() == 1 && r.connections.begin()->second.bytesReceived == sent;
        }));
    }
    EXPECT_EQ(client.Read(request.size()), request);
    // The connection goes on with whole requests afterwards.
    EXPECT_TRUE(client.RoundTrip(Payload(10, 4)));
}

TEST_F(ServerTest, ServesManyClientsAtOnceOnItsWorkerThreads) {
    constexpr int kClients = 48;
    constexpr int kRoundTrips = 10;
    StartServer({}, [](NimbrelStartParams& params) { params.iWorkerThreads = 3; });
    std::atomic<int> failures{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < kClients; ++c) {
        clients.emplace_back([this, c, &failures] {
            std::mt19937 random(static_cast<unsigned>(c));
            std::uniform_int_distribution<std::size_t> size(1, kBufferSize - 4);
            Client client;
            if (!client.Connect(port_)) {
                ++failures;
                return;
            }
            for (int i = 0; i < kRoundTrips; ++i) {
                if (!client.RoundTrip(Payload(size(random), static_cast<unsigned>(c + i)))) {
                    ++failures;
                }
            }
            client.Close();
        });
    }
    for (std::thread& client : clients) {
        client.join();
    }
    EXPECT_EQ(failures, 0);
    ASSERT_TRUE(WaitForDisconnects(kClients));
    EXPECT_EQ(Record().Connects(), kClients);
    Record().WaitUntil([](const Recorder& r) {
        EXPECT_LE(r.callbackThreads.size(), 3u);
        return true;
    });
    EXPECT_THAT(Record().Errors(), IsEmpty());
}

TEST_F(ServerTest, FirstReceiveWaitsForTheConnectCallbackToReturn) {
    // The connect callback posts its receive and lingers while the request
    // arrives: its completion must wait, not run beside it.
    StartServer({.holdConnect = true});
    Client client;
    ASSERT_TRUE(client.Connect(port_));
    EXPECT_TRUE(client.RoundTrip(Payload(16, 1)));
}

TEST_F(ServerTest, RefusesPostsThatWouldBreakTheOneOperationRule) {
    // The connect callback tries a second receive, a send beside it, a post
    // from another thread, an empty receive, and stopping or starting the
    // server from inside; the disconnect callback tries a receive.
    StartServer({.checkMisuse = true});
    Client client;
    ASSERT_TRUE(client.Connect(port_));
    EXPECT_TRUE(client.RoundTrip(Payload(16, 2)));
    client.Close();
    ASSERT_TRUE(WaitForDisconnects(1));
}

TEST_F(ServerTest, ClosesTheConnectionOnACallbackResultOfZero) {
    struct Case {
        const char* name;
        Behaviour behaviour;
        bool replyComesFirst;
    };
    const Case cases[] = {
        {"connect refused", {.connect = ConnectAnswer::kRefuse}, false},
        {"connect accepted with nothing posted",
         {.connect = ConnectAnswer::kAcceptPostingNothing},
         false},
        {"receive callback returns 0", {.closeAfterRequest = true}, false},
        {"send callback returns 0", {.closeAfterReply = true}, true},
        {"receive callback throws", {.throwOnRequest = true}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        StartServer(c.behaviour);
        Client client;
        ASSERT_TRUE(client.Connect(port_));
        const std::vector<std::byte> request = Frame(Payload(20, 5));
        client.Write(request);  // may fail once the server has closed
        if (c.replyComesFirst) {
            EXPECT_EQ(client.Read(request.size()), request);
        }
        EXPECT_TRUE(client.WaitClosed());
        // Refused or not, the connection reached the connect callback, so its
        // disconnect callback runs.
        EXPECT_TRUE(WaitForDisconnects(1));
        EXPECT_EQ(LiveItems(), 0);
        Nimbrel_Stop();
        EXPECT_EQ(Record().Disconnects(), 1);
        EXPECT_THAT(Record().Violations(), IsEmpty());
        if (c.behaviour.throwOnRequest) {
            EXPECT_THAT(Record().Errors(),
                        ::testing::ElementsAre(
                            std::pair<std::string, std::int32_t>{"OnRecv", NIMBREL_E_INTERNAL}));
        } else {
            EXPECT_THAT(Record().Errors(), IsEmpty());
        }
    }
}

TEST_F(ServerTest, ReleasesAClientThatVanishes) {
    enum class When { kIdle, kMidRequest, kMidTransfer };
    struct Case {
        const char* name;
        When when;
        bool reset;
    };
    const Case cases[] = {
        {"closes while idle", When::kIdle, false},
        {"resets while idle", When::kIdle, true},
        {"closes half-way through a request", When::kMidRequest, false},
        {"resets half-way through a transfer", When::kMidTransfer, true},
        {"closes half-way through a transfer", When::kMidTransfer, false},
    };
    StartServer();
    int gone = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Client client;
        ASSERT_TRUE(client.Connect(port_));
        switch (c.when) {
            case When::kIdle:
                ASSERT_TRUE(client.RoundTrip(Payload(8, 0)));
                break;
            case When::kMidRequest: {
                const std::vector<std::byte> request = Frame(Payload(100, 0));
                ASSERT_TRUE(client.Write(std::span(request).first(50)));
                // Words rise with every connection: the last is this client's.
                ASSERT_TRUE(Record().WaitUntil([](const Recorder& r) {
                    return !r.connections.empty() &&
                           r.connections.rbegin()->second.bytesReceived == 50;
                }));
                break;
            }
            case When::kMidTransfer:
                // Far more than the socket buffers hold: a send is in flight
                // when the client goes.
                ASSERT_TRUE(client.Write(StreamRequest(100000)));
                ASSERT_TRUE(client.Read(kBufferSize).has_value());
                break;
        }
        if (c.reset) {
            client.Abort();
        } else {
            client.Close();
        }
        ++gone;
        ASSERT_TRUE(WaitForDisconnects(gone));
        EXPECT_EQ(LiveItems(), 0);
    }
    // The server goes on serving.
    Client client;
    ASSERT_TRUE(client.Connect(port_));
    EXPECT_TRUE(client.RoundTrip(Payload(8, 9)));
}

}  // namespace
}  // namespace netlibtest
