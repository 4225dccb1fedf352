// The listener, the worker threads and the orderly stop.
#include "netlib/server.h"

#include "netlib/socket_options.h"

#include <algorithm>
#include <chrono>
#include <exception>
#include <new>

namespace nimbrel {
namespace {

constexpr int kDefaultAcceptRetryMs = 500;

thread_local bool tlsWorker = false;

// Accept failures that concern one arriving connection only: the next accept
// may go ahead at once. Anything else (out of descriptors, out of memory)
// waits before the next try.
bool AffectsOneConnection(const asio::error_code& ec) {
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused;
}

}  // namespace

Server::~Server() {
    Stop();
}

bool Server::OnWorkerThread() {
    return tlsWorker;
}

void Server::Report(const char* function, std::int32_t code) const {
    if (settings_.onError != nullptr) {
        settings_.onError(function, code);
    }
}

std::int32_t Server::Start(const NimbrelStartParams& params) {
    settings_.onConnect = params.pOnConnect;
    settings_.nextSequence = params.pNextSequence;
    settings_.onDisconnect = params.pOnDisconnect;
    settings_.onSend = params.pOnSend;
    settings_.onRecv = params.pOnRecv;
    settings_.onError = params.pOnError;
    settings_.keepAlive = params.iKeepAlive != 0;
    settings_.noDelay = params.iNoDelay != 0;
    settings_.keepAliveTimeMs = params.iKeepAliveTimeMs;
    settings_.keepAliveIntervalMs = params.iKeepAliveIntervalMs;
    settings_.maxConnections = params.iMaxConnections;
    settings_.acceptRetryMs =
        params.iAcceptRetryMs > 0 ? params.iAcceptRetryMs : kDefaultAcceptRetryMs;

    if (const std::int32_t result = Listen(params); result != 0) {
        return result;
    }

    work_.emplace(io_.get_executor());
    unsigned threads = params.iWorkerThreads > 0 ? static_cast<unsigned>(params.iWorkerThreads)
                                                 : std::thread::hardware_concurrency();
    threads = std::max(threads, 1u);
    try {
        threads_.reserve(threads);
        for (unsigned i = 0; i < threads; ++i) {
            threads_.emplace_back([this] {
                tlsWorker = true;
                // A callback that throws must not take the thread, and with it
                // every connection it serves, down.
                for (;;) {
                    try {
                        io_.run();
                        return;
                    } catch (...) {
                        Report("io_context::run", NIMBREL_E_INTERNAL);
                    }
                }
            });
        }
    } catch (const std::system_error& e) {
        Report("std::thread", e.code().value());
        Stop();
        return e.code().value() != 0 ? e.code().value() : NIMBREL_E_INTERNAL;
    }
    asio::post(acceptStrand_, [this] { Accept(); });
    return 0;
}

std::int32_t Server::Listen(const NimbrelStartParams& params) {
    if (params.iPort < 0 || params.iPort > 65535) {
        return NIMBREL_E_INVALID_ARGUMENT;
    }
    const asio::ip::tcp::endpoint endpoint(
        asio::ip::address_v4(static_cast<asio::ip::address_v4::uint_type>(params.iBindAddress)),
        static_cast<std::uint16_t>(params.iPort));
    asio::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) {
        Report("socket", ec.value());
        return ec.value();
    }
    if (params.iReuseAddress != 0 && RebindNeedsReuseAddress()) {
        acceptor_.set_option(asio::socket_base::reuse_address(true), ec);
        if (ec) {
            Report("setsockopt", ec.value());
            return ec.value();
        }
    }
    acceptor_.bind(endpoint, ec);
    if (ec) {
        const std::int32_t code = ec.value();
        Report("bind", code);
        acceptor_.close(ec);
        return code;
    }
    const int backlog = params.iListenBacklog > 0 ? params.iListenBacklog
                                                  : asio::socket_base::max_listen_connections;
    acceptor_.listen(backlog, ec);
    if (ec) {
        const std::int32_t code = ec.value();
        Report("listen", code);
        acceptor_.close(ec);
        return code;
    }
    port_ = acceptor_.local_endpoint(ec).port();
    return 0;
}

void Server::Accept() {
    // Every accepted socket gets a strand of its own, on which all its
    // completions and callbacks run.
    try {
        acceptor_.async_accept(asio::make_strand(io_),
                               [this](const asio::error_code& ec, Socket socket) {
                                   OnAccepted(ec, std::move(socket));
                               });
    } catch (const std::bad_alloc&) {
        Report("accept", NIMBREL_E_OUT_OF_MEMORY);
        RetryAcceptLater();
    }
}

void Server::OnAccepted(const asio::error_code& ec, Socket socket) {
    if (stopping_) {
        return;  // the socket closes as it goes out of scope
    }
    if (ec) {
        Report("accept", ec.value());
        if (AffectsOneConnection(ec)) {
            Accept();
        } else {
            RetryAcceptLater();
        }
        return;
    }
    ++acceptedCount_;
    try {
        std::shared_ptr<Connection> connection;
        {
            const std::scoped_lock lock(mutex_);
            const bool full = settings_.maxConnections > 0 &&
                              places_ >= static_cast<std::size_t>(settings_.maxConnections);
            if (!full) {
                connection = std::make_shared<Connection>(*this, std::move(socket));
                connections_.emplace(connection.get(), connection);
                ++places_;
            }
        }
        if (connection == nullptr) {
            Report("ConnectionLimit", settings_.maxConnections);
            asio::error_code ignored;
            socket.close(ignored);
        } else if (!connection->Launch(acceptedCount_)) {
            ReleasePlace();
            Forget(connection.get());
            Report("accept", NIMBREL_E_OUT_OF_MEMORY);
        }
    } catch (const std::bad_alloc&) {
        Report("accept", NIMBREL_E_OUT_OF_MEMORY);
    }
    Accept();
}

void Server::RetryAcceptLater() {
    try {
        retryTimer_.expires_after(std::chrono::milliseconds(settings_.acceptRetryMs));
        retryTimer_.async_wait([this](const asio::error_code& ec) {
            if (!ec && !stopping_) {
                Accept();
            }
        });
    } catch (const std::bad_alloc&) {
        // Nothing left to wait with: the listener stays deaf until the server
        // is stopped and started again, and the report says why.
        Report("accept", NIMBREL_E_OUT_OF_MEMORY);
    }
}

void Server::ReleasePlace() {
    const std::scoped_lock lock(mutex_);
    --places_;
}

void Server::Forget(const Connection* connection) {
    const std::scoped_lock lock(mutex_);
    connections_.erase(connection);
    if (connections_.empty()) {
        changed_.notify_all();
    }
}

void Server::CloseAll() {
    stopping_ = true;
    asio::error_code ignored;
    acceptor_.close(ignored);
    retryTimer_.cancel();
    const std::scoped_lock lock(mutex_);
    for (const auto& entry : connections_) {
        entry.second->RequestClose();
    }
    listenerClosed_ = true;
    changed_.notify_all();
}

void Server::Stop() {
    if (!work_.has_value()) {
        asio::error_code ignored;
        acceptor_.close(ignored);
        return;
    }
    if (threads_.empty()) {
        CloseAll();  // no thread ever ran, so nothing was accepted
    } else {
        asio::post(acceptStrand_, [this] { CloseAll(); });
    }
    {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return listenerClosed_ && connections_.empty(); });
    }
    // With the listener and every connection gone, run() returns once the
    // last handler has finished.
    work_.reset();
    for (std::thread& thread : threads_) {
        thread.join();
    }
    threads_.clear();
    port_ = 0;
}

}  // namespace nimbrel
