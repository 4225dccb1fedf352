// The listener, the worker threads and the orderly stop.
#include "netlib/server.h"

#include "netlib/socket_options.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <exception>
#include <new>

namespace nimbrel {
namespace {

// Used when iAcceptRetryMs is 0 or below.
constexpr int kDefaultAcceptRetryMs = 500;

// Set on every thread RunThreads starts, in both pools, so that even the work callback counts as a
// callback thread to OnWorkerThread.
thread_local bool tlsWorker = false;

// Accept failures that concern one arriving connection only: the next accept
// may go ahead at once. Anything else (out of descriptors, out of memory)
// waits before the next try.
bool AffectsOneConnection(const asio::error_code& ec) {
    // These failures concern only the socket that was arriving, so the listener itself is still
    // usable.
    return ec == asio::error::connection_aborted || ec == asio::error::connection_reset ||
           ec == asio::error::connection_refused;
}

// The shortest and longest pause between two looks for connections past a
// time-out: a quarter of the shortest time-out, within these.
constexpr std::chrono::milliseconds kWatchPeriodMin{10};
constexpr std::chrono::milliseconds kWatchPeriodMax{1000};

// The address is in host order with the first octet in the high byte; the result lists the octets
// first octet first.
std::array<std::uint8_t, 4> AddressBytes(std::uint32_t address) {
    return asio::ip::address_v4(address).to_bytes();
}

}  // namespace

// A steady clock, so that idle and request times do not jump when the wall clock is set.
std::int64_t SteadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Even a server whose Start failed goes through Stop, which then only closes the acceptor.
Server::~Server() {
    Stop();
}

bool Server::OnWorkerThread() {
    return tlsWorker;
}

// Each thread loops on run(): a throwing handler is reported and run() is entered again. The
// thread ends only when run() returns normally, which Stop brings about by resetting the work
// guards.
void Server::RunThreads(asio::io_context& io, unsigned count, std::vector<std::thread>& threads) {
    threads.reserve(count);
    for (unsigned i = 0; i < count; ++i) {
        threads.emplace_back([this, &io] {
            tlsWorker = true;
            // A callback that throws must not take the thread, and with it
            // every connection it serves, down.
            for (;;) {
                try {
                    io.run();
                    return;
                } catch (...) {
                    Report("io_context::run", NIMBREL_E_INTERNAL);
                }
            }
        });
    }
}

// A null error callback silences every report. Reports come from several threads at once.
void Server::Report(const char* function, std::int32_t code) const {
    if (settings_.onError != nullptr) {
        settings_.onError(function, code);
    }
}

// Everything needed later is copied, because the start record is read during Start only.
std::int32_t Server::Start(const NimbrelStartParams& params) {
    settings_.onConnect = params.pOnConnect;
    settings_.nextSequence = params.pNextSequence;
    settings_.onDisconnect = params.pOnDisconnect;
    settings_.onSend = params.pOnSend;
    settings_.onRecv = params.pOnRecv;
    settings_.onError = params.pOnError;
    settings_.onClose = params.pOnClose;
    settings_.onWork = params.pOnWork;
    settings_.onWorkDone = params.pOnWorkDone;
    settings_.keepAlive = params.iKeepAlive != 0;
    settings_.noDelay = params.iNoDelay != 0;
    settings_.keepAliveTimeMs = params.iKeepAliveTimeMs;
    settings_.keepAliveIntervalMs = params.iKeepAliveIntervalMs;
    settings_.maxConnections = params.iMaxConnections;
    settings_.maxPerAddress = params.iMaxConnectionsPerAddress;
    settings_.idleTimeoutMs = params.iIdleTimeoutMs;
    settings_.requestTimeoutMs = params.iRequestTimeoutMs;
    settings_.makeRoomIdleMs = params.iMakeRoomIdleMs;
    settings_.acceptRetryMs =
        params.iAcceptRetryMs > 0 ? params.iAcceptRetryMs : kDefaultAcceptRetryMs;

    // A failed Listen returns before work_ is set, so Stop later only closes the acceptor.
    if (const std::int32_t result = Listen(params); result != 0) {
        return result;
    }

    // The guards keep run() from returning while no handler is queued, for example before the
    // first connection arrives.
    work_.emplace(io_.get_executor());
    workGuard_.emplace(workIo_.get_executor());
    // Both pools get the same count. hardware_concurrency may report 0, hence the floor of one
    // thread.
    unsigned threads = params.iWorkerThreads > 0 ? static_cast<unsigned>(params.iWorkerThreads)
                                                 : std::thread::hardware_concurrency();
    threads = std::max(threads, 1u);
    try {
        RunThreads(io_, threads, threads_);
        RunThreads(workIo_, threads, workThreads_);
    } catch (const std::system_error& e) {
        Report("std::thread", e.code().value());
        // Stop joins whatever threads did start; with none it runs CloseAll itself. A system error
        // code of 0 is turned into NIMBREL_E_INTERNAL so that the caller never sees success.
        Stop();
        return e.code().value() != 0 ? e.code().value() : NIMBREL_E_INTERNAL;
    }
    // The shortest positive time-out among idle and request. The make-room bound is not counted,
    // because it is checked only when a connection arrives.
    int shortest = 0;
    for (const int timeout : {settings_.idleTimeoutMs, settings_.requestTimeoutMs}) {
        if (timeout > 0 && (shortest == 0 || timeout < shortest)) {
            shortest = timeout;
        }
    }
    // Example: idle 2000 ms and request 60000 ms give 2000, so a period of 500 ms; a shortest of
    // 20 gives 5, raised to 10. With no time-out at all Watch never starts and the period goes
    // unused.
    watchPeriod_ =
        std::clamp(std::chrono::milliseconds(shortest / 4), kWatchPeriodMin, kWatchPeriodMax);
    // The first accept goes through acceptStrand_, the strand to which Stop later posts CloseAll.
    asio::post(acceptStrand_, [this, watch = shortest > 0] {
        Accept();
        if (watch) {
            Watch();
        }
    });
    return 0;
}

std::int32_t Server::Listen(const NimbrelStartParams& params) {
    // Checked before anything is opened, so a bad port leaves no socket behind.
    if (params.iPort < 0 || params.iPort > 65535) {
        return NIMBREL_E_INVALID_ARGUMENT;
    }
    // A bind address of 0 is the any address, so the server listens on every interface.
    const asio::ip::tcp::endpoint endpoint(
        asio::ip::address_v4(static_cast<asio::ip::address_v4::uint_type>(params.iBindAddress)),
        static_cast<std::uint16_t>(params.iPort));
    asio::error_code ec;
    acceptor_.open(endpoint.protocol(), ec);
    if (ec) {
        Report("socket", ec.value());
        return ec.value();
    }
    // Set only when the caller asks for it and RebindNeedsReuseAddress says this platform needs it
    // to rebind.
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
        // Closed so that a later start can open the acceptor afresh.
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
    // Reads back the port the system chose when iPort was 0.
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
    // Once CloseAll has set stopping_, no connection is made and no accept is issued again, so the
    // accept loop ends here.
    if (stopping_) {
        return;  // the socket closes as it goes out of scope
    }
    if (ec) {
        Report("accept", ec.value());
        // Failures that affect one socket accept again at once. Others wait acceptRetryMs, so a
        // lasting failure such as running out of descriptors does not spin a thread.
        if (AffectsOneConnection(ec)) {
            Accept();
        } else {
            RetryAcceptLater();
        }
        return;
    }
    // Counts every accepted socket, including ones refused at the limit; Launch passes it on as
    // the default connection word.
    ++acceptedCount_;
    asio::error_code peerError;
    const asio::ip::tcp::endpoint peer = socket.remote_endpoint(peerError);
    // A peer gone already, or not IPv4, is closed at its start; until then it
    // counts under no address of a real client.
    const std::uint32_t address =
        !peerError && peer.address().is_v4() ? peer.address().to_v4().to_uint() : 0;
    try {
        std::shared_ptr<Connection> connection;
        std::shared_ptr<Connection> givesWay;
        const std::int64_t now = SteadyMs();
        {
            // mutex_ guards connections_, places_ and placesByAddress_, which ReleasePlace,
            // Forget, Watch and Stop's wait share.
            const std::scoped_lock lock(mutex_);
            // With a limit of 100, 100 places count as full and 99 do not. A limit of 0 or below
            // never fills.
            const bool full = settings_.maxConnections > 0 &&
                              places_ >= static_cast<std::size_t>(settings_.maxConnections);
            if (full) {
                givesWay = GiveWayFor(address, now);
            }
            if (!full || givesWay != nullptr) {
                // Counted under the lock before it is launched, so the next arrival's check of the
                // limit already sees it.
                connection = std::make_shared<Connection>(*this, std::move(socket), address);
                connections_.emplace(connection.get(), connection);
                ++places_;
                ++placesByAddress_[address];
            }
        }
        // The connection giving way keeps its place until its Finish calls ReleasePlace, so
        // places_ briefly stands one above the limit. Example: last activity 95000 ms ago gives a
        // value of 95.
        if (givesWay != nullptr) {
            givesWay->RequestClose(
                NIMBREL_CLOSE_MADE_ROOM,
                static_cast<std::int32_t>((now - givesWay->LastActivityMs()) / 1000));
        }
        if (connection == nullptr) {
            ReportRefusal(address);
            asio::error_code ignored;
            socket.close(ignored);
        } else if (!connection->Launch(acceptedCount_)) {
            ReleasePlace(connection.get());
            Forget(connection.get());
            Report("accept", NIMBREL_E_OUT_OF_MEMORY);
        }
    } catch (const std::bad_alloc&) {
        Report("accept", NIMBREL_E_OUT_OF_MEMORY);
    }
    // Issued after every outcome, so that one accept is always outstanding.
    Accept();
}

void Server::RetryAcceptLater() {
    try {
        retryTimer_.expires_after(std::chrono::milliseconds(settings_.acceptRetryMs));
        retryTimer_.async_wait([this](const asio::error_code& ec) {
            // stopping_ is checked as well because a wait that has already completed may still run
            // after CloseAll cancels the timer.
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

// Called with mutex_ held. A connection idle past makeRoomIdleMs wins over one of an address above
// its share. Example: share 2, the newcomer's address holds 1 and address B holds 3; then B's
// longest-idle connection gives way, even if it was idle for only 5 ms. The choice stands only if
// Condemn succeeds.
std::shared_ptr<Connection> Server::GiveWayFor(std::uint32_t address, std::int64_t now) {
    const auto placesOf = [this](std::uint32_t of) {
        const auto found = placesByAddress_.find(of);
        return found == placesByAddress_.end() ? std::size_t{0} : found->second;
    };
    // A negative share is clamped to 0, which means there is no share.
    const auto share = static_cast<std::size_t>(std::max(settings_.maxPerAddress, 0));
    const bool newcomerUnderShare = share > 0 && placesOf(address) < share;
    std::shared_ptr<Connection> idlest;  // idle past the bound, the longest
    std::shared_ptr<Connection> hogs;    // of an address above its share, idle the longest
    for (const auto& entry : connections_) {
        const std::shared_ptr<Connection>& candidate = entry.second;
        // Skips connections already marked to close and connections whose work is running on the
        // pool.
        if (candidate->Condemned() || candidate->Working()) {
            continue;
        }
        const std::int64_t since = candidate->LastActivityMs();
        if (settings_.makeRoomIdleMs > 0 && now - since > settings_.makeRoomIdleMs &&
            (idlest == nullptr || since < idlest->LastActivityMs())) {
            idlest = candidate;
        }
        if (newcomerUnderShare && placesOf(candidate->Address()) > share &&
            (hogs == nullptr || since < hogs->LastActivityMs())) {
            hogs = candidate;
        }
    }
    std::shared_ptr<Connection> chosen = idlest != nullptr ? idlest : hogs;
    return chosen != nullptr && chosen->Condemn() ? chosen : nullptr;
}

void Server::Watch() {
    if (stopping_) {
        return;
    }
    const std::int64_t now = SteadyMs();
    {
        const std::scoped_lock lock(mutex_);
        for (const auto& entry : connections_) {
            Connection& connection = *entry.second;
            // The request time-out is tested first, so a connection within a request is never
            // closed as idle. Example: a request time-out of 30000 ms and a request begun at 1000
            // close the connection at 31000, with a value of 30.
            const std::int64_t began = connection.RequestBeganMs();
            if (settings_.requestTimeoutMs > 0 && began != 0 &&
                now - began >= settings_.requestTimeoutMs) {
                if (connection.Condemn()) {
                    connection.RequestClose(NIMBREL_CLOSE_REQUEST_TIMEOUT,
                                            settings_.requestTimeoutMs / 1000);
                }
            } else if (settings_.idleTimeoutMs > 0 && connection.AwaitsRequest() &&
                       now - connection.LastActivityMs() >= settings_.idleTimeoutMs) {
                if (connection.Condemn()) {
                    connection.RequestClose(NIMBREL_CLOSE_IDLE, settings_.idleTimeoutMs / 1000);
                }
            }
        }
    }
    try {
        // CloseAll cancels this timer, and the handler then sees an error and does not watch
        // again.
        watchTimer_.expires_after(watchPeriod_);
        watchTimer_.async_wait([this](const asio::error_code& ec) {
            if (!ec) {
                Watch();
            }
        });
    } catch (const std::bad_alloc&) {
        Report("watch", NIMBREL_E_OUT_OF_MEMORY);  // time-outs end until a restart
    }
}

void Server::ReportRefusal(std::uint32_t address) const {
    if (settings_.onClose == nullptr) {
        Report("ConnectionLimit", settings_.maxConnections);
        return;
    }
    // A temporary record that holds only the address; no Connection ever exists for a refused
    // socket.
    NimbrelConnection record;
    record.ClientAddress = AddressBytes(address);
    try {
        settings_.onClose(&record, NIMBREL_CLOSE_LIMIT, settings_.maxConnections);
    } catch (...) {
        Report("OnClose", NIMBREL_E_INTERNAL);
    }
}

// Runs when the disconnect begins. An address's entry is erased at zero, so the map holds only
// addresses that still have places.
void Server::ReleasePlace(const Connection* connection) {
    const std::scoped_lock lock(mutex_);
    --places_;
    const auto found = placesByAddress_.find(connection->Address());
    if (found != placesByAddress_.end() && --found->second == 0) {
        placesByAddress_.erase(found);
    }
}

// Drops the server's shared_ptr to the connection. Emptying the map wakes Stop's wait.
void Server::Forget(const Connection* connection) {
    const std::scoped_lock lock(mutex_);
    connections_.erase(connection);
    if (connections_.empty()) {
        changed_.notify_all();
    }
}

// Runs on acceptStrand_, or directly when no thread ran. Closing the acceptor ends the pending
// accept, whose handler then finds stopping_ set.
void Server::CloseAll() {
    stopping_ = true;
    asio::error_code ignored;
    acceptor_.close(ignored);
    retryTimer_.cancel();
    watchTimer_.cancel();
    const std::scoped_lock lock(mutex_);
    for (const auto& entry : connections_) {
        // Called with no reason, so no close callback runs; each connection is closed on its own
        // strand.
        entry.second->RequestClose();
    }
    // Set under the lock after every close is requested, so Stop's wait sees both conditions
    // together.
    listenerClosed_ = true;
    changed_.notify_all();
}

void Server::Stop() {
    // No work guard means Start never got past Listen, or Stop already ran: there are no threads
    // or connections, only the acceptor may be open.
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
        // Waits for every connection's Finish to reach Forget.
        changed_.wait(lock, [this] { return listenerClosed_ && connections_.empty(); });
    }
    // With the listener and every connection gone, run() returns once the
    // last handler has finished.
    work_.reset();
    // With the guards gone each run() returns once its queue drains, and the joins below wait for
    // that.
    workGuard_.reset();
    for (std::vector<std::thread>* pool : {&threads_, &workThreads_}) {
        for (std::thread& thread : *pool) {
            thread.join();
        }
        pool->clear();
    }
    port_ = 0;
}

}  // namespace nimbrel
