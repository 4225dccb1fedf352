// The server behind the Nimbrel_* functions: one listener, a pool of threads
// running one io_context, and the open connections, each on a strand of its
// own so that its callbacks never overlap.
#pragma once

#include "netlib/nimbrel.h"

#include <asio.hpp>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <thread>
#include <unordered_map>
#include <vector>

namespace nimbrel {

using Strand = asio::strand<asio::io_context::executor_type>;
using Socket = asio::basic_stream_socket<asio::ip::tcp, Strand>;

// What the connections need from the start record, copied at start.
struct Settings {
    NimbrelConnectCallback onConnect = nullptr;
    NimbrelSequenceCallback nextSequence = nullptr;
    NimbrelDisconnectCallback onDisconnect = nullptr;
    NimbrelSendCallback onSend = nullptr;
    NimbrelRecvCallback onRecv = nullptr;
    NimbrelErrorCallback onError = nullptr;
    NimbrelCloseCallback onClose = nullptr;
    NimbrelWorkCallback onWork = nullptr;
    NimbrelWorkDoneCallback onWorkDone = nullptr;
    bool keepAlive = false;
    bool noDelay = false;
    int keepAliveTimeMs = 0;
    int keepAliveIntervalMs = 0;
    int maxConnections = 0;
    int maxPerAddress = 0;
    int idleTimeoutMs = 0;
    int requestTimeoutMs = 0;
    int makeRoomIdleMs = 0;
    int acceptRetryMs = 0;
};

// Milliseconds of the steady clock, the time base of the time-outs.
std::int64_t SteadyMs();

class Server;

// One accepted connection. Everything in it, the program's record included, is
// touched only on its strand: the connect, receive, send and disconnect
// callbacks all run there, and the posts come from those callbacks.
class Connection : public NimbrelConnection, public std::enable_shared_from_this<Connection> {
  public:
    Connection(Server& server, Socket socket, std::uint32_t address);
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // Queues Begin on the connection's strand; false when that failed.
    bool Launch(std::uint32_t acceptedCount);
    // Closes the connection from any thread (Nimbrel_Stop); with a reason,
    // the close callback hears it first.
    void RequestClose(std::optional<NimbrelCloseReason> reason = std::nullopt,
                      std::int32_t value = 0);
    std::int32_t PostRecv(std::span<std::byte> buffer, bool requestGoesOn = false);
    std::int32_t PostSend(std::span<const std::byte> buffer);
    std::int32_t PostWork();

    // Read by the server's watch from any thread.
    std::uint32_t Address() const { return address_; }
    // When bytes last moved either way (or the connection was accepted).
    std::int64_t LastActivityMs() const { return lastActivityMs_.load(); }
    // When the request now being gathered began; 0 when none is.
    std::int64_t RequestBeganMs() const { return requestBeganMs_.load(); }
    // Whether a receive awaits the next request (not the rest of one).
    bool AwaitsRequest() const { return awaitsRequest_.load(); }
    // Marks the connection as chosen to close; false when it already was.
    bool Condemn() { return !condemned_.exchange(true); }
    bool Condemned() const { return condemned_.load(); }
    // Whether its work callback is running or waiting for a work thread: it
    // is busy, not idle, however long since bytes last moved.
    bool Working() const { return working_.load(); }

  private:
    enum class State { kAccepted, kOpen, kClosing, kClosed };

    // Reads the peer, numbers the connection and runs the connect callback.
    void Begin(std::uint32_t acceptedCount);
    void ApplyOptions();
    // 0 when an operation may be posted now: on the connection's strand, open,
    // and with none in flight; else the error that says why not.
    std::int32_t MayPost();
    void OnRecvDone(const asio::error_code& ec, std::size_t bytes);
    void OnSendDone(const asio::error_code& ec, std::size_t bytes);
    void OnWorkDone(int result);
    void AfterCallback(int result);
    void ReportFailure(const char* function, const asio::error_code& ec) const;
    void Close();
    void Finish();

    Server& server_;
    Socket socket_;
    State state_ = State::kAccepted;
    bool pending_ = false;
    const std::uint32_t address_;
    std::atomic<std::int64_t> lastActivityMs_;
    std::atomic<std::int64_t> requestBeganMs_{0};
    std::atomic<bool> awaitsRequest_{false};
    std::atomic<bool> condemned_{false};
    std::atomic<bool> working_{false};
};

class Server {
  public:
    Server() = default;
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
    ~Server();

    // Binds, listens and starts the threads; 0 or an error code. On failure
    // nothing is left running.
    std::int32_t Start(const NimbrelStartParams& params);
    // Closes the listener and every connection, waits for every disconnect
    // callback and joins the threads.
    void Stop();
    std::uint16_t Port() const { return port_; }

    const Settings& settings() const { return settings_; }
    // The pool that runs the work callbacks.
    asio::io_context& WorkPool() { return workIo_; }
    void Report(const char* function, std::int32_t code) const;
    // A connection is closing: it no longer counts against the limit. Called
    // before its disconnect callback, so a program that sees the callback may
    // count on the place being free.
    void ReleasePlace(const Connection* connection);
    // A connection has ended: drops the server's reference to it.
    void Forget(const Connection* connection);
    // Whether this thread is one of the server's workers.
    static bool OnWorkerThread();

  private:
    // Starts `count` threads running `io` into `threads`.
    void RunThreads(asio::io_context& io, unsigned count, std::vector<std::thread>& threads);
    std::int32_t Listen(const NimbrelStartParams& params);
    void Accept();
    void OnAccepted(const asio::error_code& ec, Socket socket);
    void RetryAcceptLater();
    void CloseAll();
    // At the limit: the connection that gives way to a newcomer from
    // `address`, condemned; null when none does. Under mutex_.
    std::shared_ptr<Connection> GiveWayFor(std::uint32_t address, std::int64_t now);
    // Closes connections past their time-outs, then watches again.
    void Watch();
    void ReportRefusal(std::uint32_t address) const;

    Settings settings_;
    asio::io_context io_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work_;
    // The listener and its retry timer live on one strand: the accept
    // completion and Stop both touch them.
    Strand acceptStrand_{asio::make_strand(io_)};
    asio::basic_socket_acceptor<asio::ip::tcp, Strand> acceptor_{acceptStrand_};
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>, Strand>
        retryTimer_{acceptStrand_};
    // Looks for connections past a time-out, on the listener's strand.
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>, Strand>
        watchTimer_{acceptStrand_};
    std::chrono::milliseconds watchPeriod_{0};
    bool stopping_ = false;            // on acceptStrand_
    std::uint32_t acceptedCount_ = 0;  // on acceptStrand_
    std::uint16_t port_ = 0;
    std::vector<std::thread> threads_;
    // The work pool: threads of their own on a context of its own, so that
    // long work never takes a thread that moves bytes or accepts.
    asio::io_context workIo_;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> workGuard_;
    std::vector<std::thread> workThreads_;

    std::mutex mutex_;
    std::condition_variable changed_;
    bool listenerClosed_ = false;  // under mutex_
    std::size_t places_ = 0;       // connections counted against the limit; under mutex_
    std::unordered_map<std::uint32_t, std::size_t> placesByAddress_;  // under mutex_
    std::unordered_map<const Connection*, std::shared_ptr<Connection>>
        connections_;  // under mutex_
};

}  // namespace nimbrel
