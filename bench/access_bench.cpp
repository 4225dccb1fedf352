// The access server's speed beside plain Asio doing the same traffic:
//  - GETSTATS round trips per second over 1 and over 64 connections, on a
//    register of 1,000 documents with the mark at 0 and at the newest,
//    beside an Asio echo server that answers each 16-byte request with 32 bytes;
//  - MB/s streaming a registered file, beside a plain loopback copy of the
//    same file in the same 32,768-byte chunks.
//
//   access_bench [round trips per connection] [file MB]   (default 20000, 256)
#include "access/client_connections.h"
#include "access/client_item.h"
#include "access/request_protocol.h"
#include "common/config/config.h"
#include "netlib/nimbrel.h"
#include "register/register_db.h"
#include "tools/access_client/access_client.h"
#include "bench/bench_folder.h"
#include "bench/echo_server.h"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using accessclient::AccessClient;
using bench::Clock;
using bench::Die;
using bench::EchoServer;
using bench::Print;
using bench::RoundTrips;
using bench::Seconds;

// A plain copy of the file to one loopback client, in 32,768-byte chunks.
double PlainCopyMBps(const fs::path& file, std::int64_t size) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    std::thread sender([&] {
        asio::ip::tcp::socket socket(io);
        acceptor.accept(socket);
        std::ifstream in(file, std::ios::binary);
        std::vector<char> chunk(CLIENT_BUFFER_SIZE);
        while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount()) {
            asio::write(socket, asio::buffer(chunk.data(), static_cast<std::size_t>(in.gcount())));
        }
    });
    asio::ip::tcp::socket socket(io);
    socket.connect(acceptor.local_endpoint());
    std::vector<char> buffer(64 * 1024);
    std::int64_t received = 0;
    const auto start = Clock::now();
    asio::error_code ec;
    while (received < size) {
        received += static_cast<std::int64_t>(socket.read_some(asio::buffer(buffer), ec));
        if (ec) {
            break;
        }
    }
    const double seconds = Seconds(start);
    sender.join();
    if (received != size) {
        Die("the plain copy came short");
    }
    return static_cast<double>(size) / (1024 * 1024) / seconds;
}

double AgentStreamMBps(std::uint16_t port, const fs::path& file, std::int64_t size) {
    AccessClient client;
    if (!client.Connect("127.0.0.1", port)) {
        Die("cannot connect");
    }
    std::int64_t received = 0;
    const auto start = Clock::now();
    const auto fetched = client.FetchFile(file.u16string(), [&](std::span<const std::byte> chunk) {
        received += static_cast<std::int64_t>(chunk.size());
        return true;
    });
    const double seconds = Seconds(start);
    if (!fetched || *fetched != size || received != size) {
        Die("the agent's stream failed: " + (fetched ? std::string() : fetched.error().text));
    }
    return static_cast<double>(size) / (1024 * 1024) / seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int each = argc > 1 ? std::atoi(argv[1]) : 20000;
    const std::int64_t megabytes = argc > 2 ? std::atoll(argv[2]) : 256;
    const fs::path folder = bench::FreshBenchFolder("access-bench");

    // A register of 1,000 documents with two results each, and the big file.
    const std::u16string registerPath = (folder / "register.fdb").u16string();
    const fs::path big = folder / "big.bin";
    const std::int64_t size = megabytes * 1024 * 1024;
    {
        std::ofstream out(big, std::ios::binary);
        std::vector<char> block(1 << 20);
        for (std::size_t i = 0; i < block.size(); ++i) {
            block[i] = static_cast<char>(i * 131);
        }
        for (std::int64_t m = 0; m < megabytes; ++m) {
            out.write(block.data(), static_cast<std::streamsize>(block.size()));
        }
    }
    if (!WriteRegString(registerPath, CONFIG_DATABASE_FILE_PATH) || !DBOpen(registerPath) ||
        !DBBeginTransaction()) {
        Die("cannot create the register");
    }
    for (int d = 0; d < 1000; ++d) {
        std::int64_t id = 0;
        DBAddSFile(u"C:\\in\\doc" + std::u16string(1, u'a' + d % 26) + u".tif", u"pw", 1, &id);
        DBAddRFile(id, d == 0 ? big.u16string() : u"C:\\out\\r1.pdf", 1);
        DBAddRFile(id, u"C:\\out\\r2.txt", 1);
    }
    if (!DBCommit()) {
        Die("cannot fill the register");
    }
    DBClose();

    if (StartNetworkServer(0) != 1) {
        Die("cannot start the access server");
    }
    const std::uint16_t agentPort = Nimbrel_LocalPort();
    EchoServer echo;

    std::printf("%u processors; %d round trips per connection; %lld MB file\n",
                std::thread::hardware_concurrency(), each, static_cast<long long>(megabytes));
    // Mark 0 counts every row of the register in each request; a mark at the
    // newest document (a client polling for news) counts none, which leaves
    // the server's own cost.
    for (const std::int64_t mark : {std::int64_t{0}, std::int64_t{1000}}) {
        for (const int connections : {1, 64}) {
            const int perConnection = connections == 1 ? each : std::max(1, each / 8);
            const double agent = RoundTrips(agentPort, connections, perConnection, mark);
            const double baseline = RoundTrips(echo.Port(), connections, perConnection, mark);
            const std::string what = "GETSTATS mark " + std::to_string(mark) + ", " +
                                     std::to_string(connections) + " connection(s)";
            Print(what.c_str(), "/s", agent, baseline, "echo");
        }
    }
    const double agentMBps = AgentStreamMBps(agentPort, big, size);
    const double plainMBps = PlainCopyMBps(big, size);
    Print("file stream", "MB/s", agentMBps, plainMBps, "plain copy");

    StopNetworkServer();
    fs::remove_all(folder);
    return 0;
}
