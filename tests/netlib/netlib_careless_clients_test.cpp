// Clients that hold connections and send nothing, or half a request: the
// limit makes room for a newcomer, an address gives back what it holds above
// its share, and the time-outs close what would otherwise stay for ever.
#include "tests/netlib/netlib_fixture.h"

namespace netlibtest {
namespace {

using ::testing::Contains;
using ::testing::Field;

// Connects newcomers until one is served, within the generous deadline; the
// ones turned away on the way are closed by the server, and after each of
// them `meanwhile` runs.
template <typename Meanwhile>
std::unique_ptr<Client> NewcomerServed(std::uint16_t port, Meanwhile meanwhile) {
    const auto end = std::chrono::steady_clock::now() + kGenerous;
    while (std::chrono::steady_clock::now() < end) {
        auto attempt = std::make_unique<Client>();
        if (attempt->Connect(port) && attempt->RoundTrip(Payload(8, 9))) {
            return attempt;
        }
        if (!meanwhile()) {
            return nullptr;
        }
        std::this_thread::sleep_for(20ms);
    }
    return nullptr;
}

// A server limited to two connections, both taken: the first used, then the
// second.
class LimitOfTwoTest : public ServerTest {
  protected:
    void Fill(std::int32_t makeRoomIdleMs) {
        StartServer({}, [makeRoomIdleMs](NimbrelStartParams& params) {
            params.iMaxConnections = 2;
            params.iMakeRoomIdleMs = makeRoomIdleMs;
            params.pOnClose = RecordClose;
        });
        ASSERT_TRUE(first_.Connect(port_));
        ASSERT_TRUE(first_.RoundTrip(Payload(8, 1)));
        ASSERT_TRUE(second_.Connect(port_));
        ASSERT_TRUE(second_.RoundTrip(Payload(8, 2)));
    }

    Client first_;
    Client second_;
};

TEST_F(LimitOfTwoTest, ANewcomerIsTurnedAwayAndTheCloseNamesTheLimitAndAddress) {
    // No bound for idle connections here: however slow the machine, the two
    // held connections never become ones that give way.
    ASSERT_NO_FATAL_FAILURE(Fill(0));

    // The close callback (not the error callback) hears of it with the address.
    Client early;
    ASSERT_TRUE(early.Connect(port_));
    EXPECT_TRUE(early.WaitClosed());
    EXPECT_THAT(
        Record().Closes(),
        Contains(AllOf(Field(&CloseLog::reason, NIMBREL_CLOSE_LIMIT), Field(&CloseLog::value, 2),
                       Field(&CloseLog::address, std::array<std::uint8_t, 4>{127, 0, 0, 1}))));
    EXPECT_TRUE(Record().Errors().empty());
    EXPECT_TRUE(first_.RoundTrip(Payload(8, 3)));
    EXPECT_TRUE(second_.RoundTrip(Payload(8, 4)));
}

TEST_F(LimitOfTwoTest, TheConnectionIdleLongestGivesWayOnceIdlePastTheBound) {
    ASSERT_NO_FATAL_FAILURE(Fill(300));

    // Newcomers are turned away until the first has been idle past the
    // bound; the second keeps working meanwhile, so that the first is the
    // one idle longest however late the server marks the first's last reply
    // as sent. Then the first makes room.
    const auto newcomer = NewcomerServed(port_, [&] { return second_.RoundTrip(Payload(8, 3)); });
    ASSERT_NE(newcomer, nullptr);
    EXPECT_TRUE(first_.WaitClosed());
    EXPECT_TRUE(second_.RoundTrip(Payload(8, 4)));
    EXPECT_THAT(Record().Closes(), Contains(Field(&CloseLog::reason, NIMBREL_CLOSE_MADE_ROOM)));
    EXPECT_EQ(Record().Connects(), 3);
}

TEST_F(ServerTest, AnAddressAboveItsShareGivesWayToAnotherAddressAtTheLimit) {
    StartServer({}, [](NimbrelStartParams& params) {
        params.iBindAddress = 0;
        params.iMaxConnections = 3;
        params.iMaxConnectionsPerAddress = 1;
        params.pOnClose = RecordClose;
    });
    const auto other = asio::ip::make_address_v4("127.0.0.2");
    {
        Client probe;
        if (!probe.Connect(port_, other)) {
            GTEST_SKIP() << "this system does not connect from 127.0.0.2";
        }
    }
    ASSERT_TRUE(WaitForDisconnects(1));
    std::array<Client, 3> hog;
    for (Client& client : hog) {
        ASSERT_TRUE(client.Connect(port_));
        ASSERT_TRUE(client.RoundTrip(Payload(8, 1)));
    }
    // However busy they were a moment ago, the newcomer from another
    // address takes the place of one of them: the one idle longest, which
    // on a loaded machine need not be the first used (a reply's send may
    // complete after the next client's request arrived).
    Client newcomer;
    ASSERT_TRUE(newcomer.Connect(port_, other));
    EXPECT_TRUE(newcomer.RoundTrip(Payload(8, 2)));
    int gaveWay = 0;
    for (Client& client : hog) {
        if (!client.RoundTrip(Payload(8, 3))) {
            EXPECT_TRUE(client.WaitClosed());
            ++gaveWay;
        }
    }
    EXPECT_EQ(gaveWay, 1);
    // The hogging address itself is turned away while it holds more than its share.
    Client more;
    ASSERT_TRUE(more.Connect(port_));
    EXPECT_TRUE(more.WaitClosed());
    const auto closes = Record().Closes();
    EXPECT_THAT(closes, Contains(Field(&CloseLog::reason, NIMBREL_CLOSE_MADE_ROOM)));
    EXPECT_THAT(closes, Contains(Field(&CloseLog::reason, NIMBREL_CLOSE_LIMIT)));
}

TEST_F(ServerTest, ARequestNotWholeWithinItsTimeoutIsClosedWhileAnIdleClientStays) {
    StartServer({}, [](NimbrelStartParams& params) {
        params.iRequestTimeoutMs = 400;
        params.pOnClose = RecordClose;
    });
    Client idle;
    ASSERT_TRUE(idle.Connect(port_));
    ASSERT_TRUE(idle.RoundTrip(Payload(8, 1)));
    // Half a frame's length, then a byte now and then: each piece is news,
    // but the request began long ago.
    Client dripping;
    ASSERT_TRUE(dripping.Connect(port_));
    const std::vector<std::byte> request = Frame(Payload(64, 2));
    bool closed = false;
    for (std::size_t sent = 0; sent < request.size() && !closed; ++sent) {
        if (!dripping.Write(std::span(request).subspan(sent, 1))) {
            closed = true;
            break;
        }
        closed = Record().WaitUntil([](const Recorder& r) { return !r.closes.empty(); }, 100ms);
    }
    EXPECT_TRUE(dripping.WaitClosed());
    const auto closes = Record().Closes();
    ASSERT_EQ(closes.size(), 1u);
    EXPECT_EQ(closes[0].reason, NIMBREL_CLOSE_REQUEST_TIMEOUT);
    // The idle time-out is off: a client between requests stays, however long.
    EXPECT_TRUE(idle.RoundTrip(Payload(8, 3)));
}

TEST_F(ServerTest, TheIdleTimeoutClosesAClientBetweenRequestsOnly) {
    StartServer({}, [](NimbrelStartParams& params) {
        params.iIdleTimeoutMs = 300;
        params.pOnClose = RecordClose;
    });
    Client idle;
    ASSERT_TRUE(idle.Connect(port_));
    ASSERT_TRUE(idle.RoundTrip(Payload(8, 1)));
    // Part of a request is not idleness: without a request time-out it stays.
    Client halfway;
    ASSERT_TRUE(halfway.Connect(port_));
    const std::vector<std::byte> request = Frame(Payload(64, 2));
    ASSERT_TRUE(halfway.Write(std::span(request).first(10)));
    EXPECT_TRUE(idle.WaitClosed());
    EXPECT_THAT(Record().Closes(), Contains(AllOf(Field(&CloseLog::reason, NIMBREL_CLOSE_IDLE))));
    ASSERT_TRUE(halfway.Write(std::span(request).subspan(10)));
    const auto echo = halfway.Read(request.size());
    ASSERT_TRUE(echo.has_value());
    EXPECT_EQ(*echo, request);
}

}  // namespace
}  // namespace netlibtest
