// The exported functions: one server per process, started and stopped under
// one lock; no exception leaves them.
#include "netlib/nimbrel.h"

#include "netlib/server.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <span>

namespace {

// Serialises Nimbrel_Start and Nimbrel_Stop, so a second start finds gServer set, and a stop
// cannot destroy a server that another call is still starting or stopping.
std::mutex gLifecycle;
// Stays null until Server::Start has succeeded, so a failed start leaves no server behind and a
// later start may try again.
std::unique_ptr<nimbrel::Server> gServer;  // under gLifecycle
// Read by Nimbrel_LocalPort without the lock, which Nimbrel_Stop holds while
// it waits for callbacks that may ask.
std::atomic<std::uint16_t> gPort{0};

nimbrel::Connection* FromRecord(NimbrelConnection* connection) {
    // Every record the library hands out is the base of a Connection.
    return static_cast<nimbrel::Connection*>(connection);
}

}  // namespace

std::int32_t Nimbrel_Start(const NimbrelStartParams* params) {
    if (params == nullptr || params->pOnConnect == nullptr || params->pOnSend == nullptr ||
        params->pOnRecv == nullptr) {
        return NIMBREL_E_INVALID_ARGUMENT;
    }
    // A callback thread is refused because Nimbrel_Stop holds gLifecycle while it waits for
    // callbacks; a callback that blocked on the lock here would never return.
    if (nimbrel::Server::OnWorkerThread()) {
        return NIMBREL_E_IN_CALLBACK;
    }
    try {
        const std::scoped_lock lock(gLifecycle);
        if (gServer != nullptr) {
            return NIMBREL_E_ALREADY_RUNNING;
        }
        auto server = std::make_unique<nimbrel::Server>();
        // On failure the partly built server is destroyed at the end of this scope, and its
        // destructor runs Stop.
        if (const std::int32_t result = server->Start(*params); result != 0) {
            return result;
        }
        // Copied into the atomic so that Nimbrel_LocalPort can answer without taking gLifecycle.
        gPort = server->Port();
        gServer = std::move(server);
        return 0;
    } catch (const std::bad_alloc&) {
        return NIMBREL_E_OUT_OF_MEMORY;
    } catch (...) {
        return NIMBREL_E_INTERNAL;
    }
}

std::int32_t Nimbrel_Stop() {
    if (nimbrel::Server::OnWorkerThread()) {
        return NIMBREL_E_IN_CALLBACK;
    }
    try {
        const std::scoped_lock lock(gLifecycle);
        if (gServer == nullptr) {
            return NIMBREL_E_NOT_RUNNING;
        }
        // Returns only after every disconnect callback has run and both thread pools are joined,
        // so the reset destroys a server that nothing runs on.
        gServer->Stop();
        gServer.reset();
        gPort = 0;
        return 0;
    } catch (...) {
        return NIMBREL_E_INTERNAL;
    }
}

std::int32_t Nimbrel_PostRecv(NimbrelConnection* connection, void* buffer, std::uint32_t size,
                              std::uint32_t flags) {
    if (connection == nullptr || buffer == nullptr) {
        return NIMBREL_E_INVALID_ARGUMENT;
    }
    // Only the NIMBREL_RECV_REQUEST_GOES_ON bit of flags counts. A size of 0 gives an empty span,
    // which PostRecv refuses with NIMBREL_E_INVALID_ARGUMENT.
    return FromRecord(connection)
        ->PostRecv(std::span(static_cast<std::byte*>(buffer), size),
                   (flags & NIMBREL_RECV_REQUEST_GOES_ON) != 0);
}

std::int32_t Nimbrel_PostSend(NimbrelConnection* connection, const void* buffer, std::uint32_t size,
                              std::uint32_t /*flags*/, std::uint32_t /*whole*/) {
    if (connection == nullptr || buffer == nullptr) {
        return NIMBREL_E_INVALID_ARGUMENT;
    }
    // flags and whole are not looked at; as with a receive, a size of 0 is refused by PostSend.
    return FromRecord(connection)->PostSend(std::span(static_cast<const std::byte*>(buffer), size));
}

std::int32_t Nimbrel_PostWork(NimbrelConnection* connection) {
    if (connection == nullptr) {
        return NIMBREL_E_INVALID_ARGUMENT;
    }
    return FromRecord(connection)->PostWork();
}

std::uint16_t Nimbrel_LocalPort() {
    return gPort;
}
