// One connection's course: connect callback, one operation at a time, close,
// disconnect callback exactly once.
#include "netlib/server.h"

#include "netlib/socket_options.h"

#include <new>
#include <utility>

namespace nimbrel {
namespace {

// The peer went away or the connection was closed here: the end of a
// connection's ordinary life, not worth an error report.
bool PeerGone(const asio::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted || ec == asio::error::broken_pipe ||
           ec == asio::error::operation_aborted || ec == asio::error::timed_out ||
           ec == asio::error::network_reset || ec == asio::error::not_connected ||
           ec == asio::error::shut_down;
}

// Runs one of the program's callbacks. One that throws is answered as a result
// of 0 (its connection closes) instead of unwinding through the library and
// leaving the connection with nothing in flight and no way to end.
template <typename Call>
int Guarded(const Server& server, const char* name, const Call& call) noexcept {
    try {
        return call();
    } catch (...) {
        server.Report(name, NIMBREL_E_INTERNAL);
        return 0;
    }
}

}  // namespace

Connection::Connection(Server& server, Socket socket, std::uint32_t address)
    : server_(server), socket_(std::move(socket)), address_(address), lastActivityMs_(SteadyMs()) {
    ClientAddress = asio::ip::address_v4(address).to_bytes();
}

bool Connection::Launch(std::uint32_t acceptedCount) {
    try {
        asio::post(socket_.get_executor(),
                   [self = shared_from_this(), acceptedCount] { self->Begin(acceptedCount); });
        return true;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void Connection::Begin(std::uint32_t acceptedCount) {
    if (state_ != State::kAccepted) {
        return;  // closed by Nimbrel_Stop before it began
    }
    asio::error_code ec;
    const asio::ip::tcp::endpoint peer = socket_.remote_endpoint(ec);
    if (ec || !peer.address().is_v4()) {
        Close();  // gone before it could be looked at: never reaches connect
        return;
    }
    ClientAddress = peer.address().to_v4().to_bytes();
    ApplyOptions();
    const Settings& settings = server_.settings();
    iConnectionWord = acceptedCount;
    if (settings.nextSequence != nullptr) {
        Guarded(server_, "NextSequenceNumber", [&] {
            iConnectionWord = settings.nextSequence(acceptedCount);
            return 1;
        });
    }
    state_ = State::kOpen;
    AfterCallback(
        Guarded(server_, "OnConnect", [this] { return server_.settings().onConnect(this); }));
}

void Connection::ApplyOptions() {
    const Settings& settings = server_.settings();
    asio::error_code ec;
    if (settings.noDelay) {
        socket_.set_option(asio::ip::tcp::no_delay(true), ec);
        if (ec) {
            server_.Report("setsockopt", ec.value());
        }
    }
    if (settings.keepAlive) {
        socket_.set_option(asio::socket_base::keep_alive(true), ec);
        if (!ec) {
            SetKeepAliveTimes(socket_.native_handle(), settings.keepAliveTimeMs,
                              settings.keepAliveIntervalMs, ec);
        }
        if (ec) {
            server_.Report("setsockopt", ec.value());
        }
    }
}

std::int32_t Connection::MayPost() {
    if (!socket_.get_executor().running_in_this_thread()) {
        return NIMBREL_E_WRONG_THREAD;
    }
    if (state_ != State::kOpen) {
        return NIMBREL_E_CLOSED;
    }
    if (pending_) {
        return NIMBREL_E_OPERATION_PENDING;
    }
    return 0;
}

std::int32_t Connection::PostRecv(std::span<std::byte> buffer, bool requestGoesOn) {
    if (const std::int32_t refused = MayPost(); refused != 0) {
        return refused;
    }
    if (buffer.empty() || buffer.data() == nullptr) {
        return NIMBREL_E_INVALID_ARGUMENT;
    }
    try {
        socket_.async_read_some(
            asio::buffer(buffer.data(), buffer.size()),
            [self = shared_from_this()](const asio::error_code& ec, std::size_t bytes) {
                self->OnRecvDone(ec, bytes);
            });
    } catch (const std::bad_alloc&) {
        return NIMBREL_E_OUT_OF_MEMORY;
    }
    pending_ = true;
    awaitsRequest_ = !requestGoesOn;
    if (!requestGoesOn) {
        requestBeganMs_ = 0;
    } else if (requestBeganMs_.load() == 0) {
        requestBeganMs_ = SteadyMs();
    }
    return 0;
}

std::int32_t Connection::PostSend(std::span<const std::byte> buffer) {
    if (const std::int32_t refused = MayPost(); refused != 0) {
        return refused;
    }
    if (buffer.empty() || buffer.data() == nullptr) {
        return NIMBREL_E_INVALID_ARGUMENT;
    }
    try {
        // async_write goes on until every byte is out: the callback then
        // stands for the whole buffer.
        asio::async_write(
            socket_, asio::buffer(buffer.data(), buffer.size()),
            [self = shared_from_this()](const asio::error_code& ec, std::size_t bytes) {
                self->OnSendDone(ec, bytes);
            });
    } catch (const std::bad_alloc&) {
        return NIMBREL_E_OUT_OF_MEMORY;
    }
    pending_ = true;
    awaitsRequest_ = false;
    requestBeganMs_ = 0;
    return 0;
}

std::int32_t Connection::PostWork() {
    if (const std::int32_t refused = MayPost(); refused != 0) {
        return refused;
    }
    const Settings& settings = server_.settings();
    if (settings.onWork == nullptr || settings.onWorkDone == nullptr) {
        return NIMBREL_E_INVALID_ARGUMENT;
    }
    try {
        asio::post(server_.WorkPool(), [self = shared_from_this()] {
            const int result = Guarded(self->server_, "OnWork",
                                       [&] { return self->server_.settings().onWork(self.get()); });
            // Back on the strand: a failure to get there leaves the
            // connection pending until the stop, which the report says.
            try {
                asio::post(self->socket_.get_executor(),
                           [self, result] { self->OnWorkDone(result); });
            } catch (const std::bad_alloc&) {
                self->server_.Report("OnWork", NIMBREL_E_OUT_OF_MEMORY);
            }
        });
    } catch (const std::bad_alloc&) {
        return NIMBREL_E_OUT_OF_MEMORY;
    }
    pending_ = true;
    working_ = true;
    awaitsRequest_ = false;
    requestBeganMs_ = 0;
    return 0;
}

void Connection::OnWorkDone(int result) {
    pending_ = false;
    working_ = false;
    lastActivityMs_ = SteadyMs();
    if (state_ != State::kOpen) {
        Finish();  // the close was waiting for the work
        return;
    }
    AfterCallback(Guarded(server_, "OnWorkDone",
                          [&] { return server_.settings().onWorkDone(this, result); }));
}

void Connection::OnRecvDone(const asio::error_code& ec, std::size_t bytes) {
    pending_ = false;
    lastActivityMs_ = SteadyMs();
    if (state_ != State::kOpen) {
        Finish();  // the close was waiting for this operation
        return;
    }
    if (ec || bytes == 0) {
        ReportFailure("recv", ec);
        Close();
        return;
    }
    const auto count = static_cast<std::uint32_t>(bytes);
    AfterCallback(
        Guarded(server_, "OnRecv", [&] { return server_.settings().onRecv(this, &count); }));
}

void Connection::OnSendDone(const asio::error_code& ec, std::size_t bytes) {
    pending_ = false;
    lastActivityMs_ = SteadyMs();
    if (state_ != State::kOpen) {
        Finish();
        return;
    }
    if (ec) {
        ReportFailure("send", ec);
        Close();
        return;
    }
    const auto count = static_cast<std::uint32_t>(bytes);
    AfterCallback(
        Guarded(server_, "OnSend", [&] { return server_.settings().onSend(this, &count); }));
}

void Connection::AfterCallback(int result) {
    if (state_ != State::kOpen) {
        return;
    }
    // A result of 0 asks for the close. So does a non-zero result with nothing
    // posted: no completion could ever come to move the connection on, and it
    // would sit open until the server stops.
    if (result == 0 || !pending_) {
        Close();
    }
}

void Connection::ReportFailure(const char* function, const asio::error_code& ec) const {
    if (ec && !PeerGone(ec)) {
        server_.Report(function, ec.value());
    }
}

void Connection::RequestClose(std::optional<NimbrelCloseReason> reason, std::int32_t value) {
    try {
        asio::post(socket_.get_executor(), [self = shared_from_this(), reason, value] {
            const NimbrelCloseCallback onClose = self->server_.settings().onClose;
            if (reason && onClose != nullptr && self->state_ == State::kOpen) {
                Guarded(self->server_, "OnClose", [&] {
                    onClose(self.get(), *reason, value);
                    return 0;
                });
            }
            self->Close();
        });
    } catch (const std::bad_alloc&) {
        // Without memory for the request the connection stays until its peer
        // or a callback closes it; Nimbrel_Stop waits for that.
        server_.Report("Nimbrel_Stop", NIMBREL_E_OUT_OF_MEMORY);
    }
}

void Connection::Close() {
    if (state_ == State::kClosing || state_ == State::kClosed) {
        return;
    }
    const bool reachedConnect = state_ == State::kOpen;
    state_ = reachedConnect ? State::kClosing : State::kClosed;
    asio::error_code ignored;
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
    if (!pending_) {
        Finish();
    }
    // Otherwise the cancelled operation completes and finishes the close.
}

void Connection::Finish() {
    const bool reachedConnect = state_ == State::kClosing;
    state_ = State::kClosed;
    server_.ReleasePlace(this);
    if (reachedConnect && server_.settings().onDisconnect != nullptr) {
        Guarded(server_, "OnDisconnect", [this] {
            server_.settings().onDisconnect(this);
            return 0;
        });
    }
    server_.Forget(this);
}

}  // namespace nimbrel
