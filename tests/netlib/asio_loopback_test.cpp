// The toolchain's Asio: a loopback round trip on the build's own backend
// (IOCP on Windows, epoll on Linux).
#include <asio.hpp>
#include <gtest/gtest.h>

#include <array>

namespace {

TEST(AsioLoopback, OneRoundTrip) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::address_v4::loopback(), 0});
    asio::ip::tcp::socket server(io);
    asio::ip::tcp::socket client(io);
    std::array<char, 4> received{};
    acceptor.async_accept(server, [&](const asio::error_code& ec) {
        ASSERT_FALSE(ec);
        asio::async_read(server, asio::buffer(received),
                         [&](const asio::error_code& rc, std::size_t) {
                             ASSERT_FALSE(rc);
                             asio::write(server, asio::buffer(received));
                         });
    });
    client.connect(acceptor.local_endpoint());
    asio::write(client, asio::buffer("ping", 4));
    io.run_one();  // accept
    io.run_one();  // read and echo
    std::array<char, 4> echoed{};
    asio::read(client, asio::buffer(echoed));
    EXPECT_EQ(std::string(echoed.data(), 4), "ping");
}

}  // namespace
