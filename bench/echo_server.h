// The baseline every access benchmark runs beside: an Asio echo server of the
// agent's size, and round trips of fixed-size requests to either.
#pragma once

#include "access/request_protocol.h"
#include "tools/access_client/access_client.h"

#include <asio.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace bench {

using Clock = std::chrono::steady_clock;
using accessclient::AccessClient;

// Elapsed seconds on the steady clock since `since`, as a fraction; 1500 ms gives 1.5.
inline double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

// Prints the reason to stderr after "bench: " and ends the process with status 1, so callers need
// nothing after it.
[[noreturn]] inline void Die(const std::string& why) {
    std::fprintf(stderr, "bench: %s\n", why.c_str());
    std::exit(1);
}

// An echo server of the agent's size: one thread per processor, one
// operation per connection, 16 bytes in and 32 bytes out.
class EchoServer {
  public:
    // Port 0 lets the system pick a free loopback port, which Port() reads back. The first accept
    // is queued before the threads start, so run() has pending work and does not return at once.
    EchoServer() : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
        Accept();
        // hardware_concurrency() may report 0, so at least one thread runs.
        const unsigned n = std::max(1u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            threads_.emplace_back([this] { io_.run(); });
        }
    }
    // stop() makes run() return on every thread, even with sessions still open, so the joins below
    // finish.
    ~EchoServer() {
        io_.stop();
        for (auto& t : threads_) {
            t.join();
        }
    }
    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }

  private:
    // Each handler captures a shared pointer to its session, which keeps it alive; once a read or
    // write fails, no handler holds it and it is freed. The reply is the 16 bytes read followed by
    // 16 bytes that stay zero.
    struct Session : std::enable_shared_from_this<Session> {
        explicit Session(asio::ip::tcp::socket s) : socket(std::move(s)) {}
        void Read() {
            asio::async_read(socket, asio::buffer(data, 16),
                             [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                                 if (!ec) {
                                     self->Write();
                                 }
                             });
        }
        void Write() {
            asio::async_write(socket, asio::buffer(data, 32),
                              [self = shared_from_this()](const asio::error_code& ec, std::size_t) {
                                  if (!ec) {
                                      self->Read();
                                  }
                              });
        }
        asio::ip::tcp::socket socket;
        std::byte data[32] = {};
    };

    // Every accepted socket gets a strand of its own, so one connection's handlers never run at
    // once. Turning off Nagle keeps the small replies from waiting. The next accept is queued even
    // after an error.
    void Accept() {
        acceptor_.async_accept(asio::make_strand(io_),
                               [this](const asio::error_code& ec, asio::ip::tcp::socket s) {
                                   if (!ec) {
                                       s.set_option(asio::ip::tcp::no_delay(true));
                                       std::make_shared<Session>(std::move(s))->Read();
                                   }
                                   Accept();
                               });
    }

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<std::thread> threads_;
};

// Round trips per second over `connections` clients, each doing `each`
// GETSTATS requests with the given mark.
inline double RoundTrips(std::uint16_t port, int connections, int each, std::int64_t mark) {
    // All clients connect before the clock starts, so connection time is left out of the rate.
    std::vector<std::unique_ptr<AccessClient>> clients;
    for (int i = 0; i < connections; ++i) {
        clients.push_back(std::make_unique<AccessClient>());
        if (!clients.back()->Connect("127.0.0.1", port)) {
            Die("cannot connect");
        }
    }
    const auto request =
        accessclient::EncodeRequest(CLIENT_CODE_GETSTATS, static_cast<std::uint64_t>(mark));
    // One failure makes every thread stop early; it is reported only after all have joined.
    std::atomic<bool> failed{false};
    const auto start = Clock::now();
    std::vector<std::thread> threads;
    for (auto& client : clients) {
        threads.emplace_back([&, c = client.get()] {
            for (int i = 0; i < each && !failed; ++i) {
                if (!c->Send(request) || !c->Receive(32)) {
                    failed = true;
                }
            }
        });
    }
    for (auto& t : threads) {
        t.join();
    }
    const double seconds = Seconds(start);
    if (failed) {
        Die("a round trip failed");
    }
    // For example, 64 connections doing 2,500 each in 2 s gives 80,000 round trips per second.
    return connections * static_cast<double>(each) / seconds;
}

inline void Print(const char* what, const char* unit, double agent, double baseline,
                  const char* baselineName) {
    // For a rate, a ratio above 1 means the agent was faster than the baseline.
    std::printf("%-40s agent %12.0f %s   %s %12.0f %s   ratio %.2f\n", what, agent, unit,
                baselineName, baseline, unit, agent / baseline);
}

}  // namespace bench
