// netlib: our TCP server library. It listens on one IPv4 port, accepts
// connections, carries out one asynchronous receive or send per connection at
// a time and reports every event through the callbacks of the start record,
// on threads of its own. Built on standalone Asio (IOCP on Windows, epoll on
// Linux); linked statically into the service.
#pragma once

#include <array>
#include <cstdint>

// The library's record of one connection. The program reads the first word
// and the address, and keeps whatever it likes in the slot. The record lives
// from the connect callback until the disconnect callback returns.
struct NimbrelConnection {
    // The number the sequence callback gave the connection when it was
    // accepted (the library's own count when there is no such callback).
    std::uint32_t iConnectionWord = 0;
    // The client's IPv4 address, first octet first.
    std::array<std::uint8_t, 4> ClientAddress = {};
    // The program's slot; the library never reads or frees it.
    void* pSlot = nullptr;
};

// Field 18: a connection was accepted. Non-zero accepts it, and the callback
// has then posted its first operation; 0 refuses it and the library closes it.
// A non-zero result with nothing posted closes it as well (here and in the
// send and receive callbacks): nothing could ever move it on again.
using NimbrelConnectCallback = int (*)(NimbrelConnection* connection);
// Field 19: numbers every accepted connection. The argument is the library's
// own count of accepted connections, for callers that want it.
using NimbrelSequenceCallback = std::uint32_t (*)(std::uint32_t value);
// Field 20: the connection is closed and released after this returns. It runs
// exactly once for every connection whose connect callback ran, refused or not.
using NimbrelDisconnectCallback = void (*)(NimbrelConnection* connection);
// Fields 21 and 22: a send went out whole, or a receive brought at least one
// byte. Non-zero means the callback posted the next operation; 0 closes the
// connection. An operation that fails (the peer closed or reset, keep-alive
// went unanswered) calls neither: the connection closes and the disconnect
// callback follows. A callback that throws counts as a result of 0 and is
// reported to the error callback under its own name with NIMBREL_E_INTERNAL.
using NimbrelSendCallback = int (*)(NimbrelConnection* connection, const std::uint32_t* bytes);
using NimbrelRecvCallback = int (*)(NimbrelConnection* connection, const std::uint32_t* bytes);
// Field 23: something failed that the operator should hear of: a system call
// of the library ("bind", "accept", "setsockopt", ... with the system's error
// code), a connection turned away at the limit ("ConnectionLimit", only when
// there is no close callback), or a callback that threw. A peer going away is
// no failure and is not reported. May run on several threads at once.
using NimbrelErrorCallback = void (*)(const char* function, std::int32_t code);

// Why the library itself closes a connection (the close callback's reason).
enum NimbrelCloseReason : std::int32_t {
    // Turned away on arrival: the limit was reached and no connection could
    // give way. The record holds the address only; no other callback runs
    // for it. The value is the limit.
    NIMBREL_CLOSE_LIMIT = 1,
    // Closed to make room for a newcomer at the limit: it had been idle the
    // longest, or its address held more than its share. The value is the
    // seconds it had been idle.
    NIMBREL_CLOSE_MADE_ROOM = 2,
    // Nothing arrived between requests for the idle time-out (field 14).
    // The value is the time-out in seconds.
    NIMBREL_CLOSE_IDLE = 3,
    // A request begun was not whole within the request time-out (field 15).
    // The value is the time-out in seconds.
    NIMBREL_CLOSE_REQUEST_TIMEOUT = 4,
};
// Field 24: the library closes a connection for a reason of its own. Runs
// before the close, on the connection's strand for an accepted connection
// (its disconnect callback follows) and on the listener's for one turned away
// on arrival. Only the address of the record is to be read. May run on
// several threads at once.
using NimbrelCloseCallback = void (*)(const NimbrelConnection* connection,
                                      NimbrelCloseReason reason, std::int32_t value);

// Field 25: runs the work that Nimbrel_PostWork asked for, on a thread of the
// library's work pool, apart from the threads that accept connections and run
// the other callbacks: work that may take long (a query over many rows) never
// holds those up, so quick requests of other connections are answered
// meanwhile. Nothing else of the connection runs while it does; it posts
// nothing (its posts fail with NIMBREL_E_WRONG_THREAD). Its result goes to
// field 26.
using NimbrelWorkCallback = int (*)(NimbrelConnection* connection);
// Field 26: the work is done; runs on the connection's strand with the work's
// result, and posts the next operation as the send and receive callbacks do
// (0: the connection closes). Not called when the connection was closed
// meanwhile: its disconnect callback follows instead.
using NimbrelWorkDoneCallback = int (*)(NimbrelConnection* connection, int result);

// The start record: 28 fields, zero unless set; read during Nimbrel_Start only.
// The service fills fields 1 to 17 with 1, 1, 60000, 0, 1, 60000, 30, 80, 1,
// port, 0, -1, -1, 0, 0, 0, 500. Nothing here ever closes an idle connection
// whose peer is alive: only a failed send or receive, a keep-alive that goes
// unanswered, a callback result of 0 or Nimbrel_Stop ends one. Fields 13 to
// 16 and 24, zero here, let a server that faces careless clients close idle
// connections, requests that never end, and make room at its limit.
struct NimbrelStartParams {
    // 1: non-zero turns TCP keep-alive on for every connection, so that a peer
    // that vanished without a word (power loss, cable pulled) is noticed.
    std::int32_t iKeepAlive = 0;
    // 2: non-zero turns off Nagle's delay: replies go out at once, which a
    // request/reply protocol wants.
    std::int32_t iNoDelay = 0;
    // 3: idle time before the first keep-alive probe, in milliseconds
    // (0 or below: the system's default).
    std::int32_t iKeepAliveTimeMs = 0;
    // 4: threads that run the connections and every callback but the work
    // callback (0 or below: one per processor); the work pool has as many.
    std::int32_t iWorkerThreads = 0;
    // 5: non-zero lets a restarted server bind its port again while connections
    // of its previous run wait out TIME_WAIT (POSIX; Windows binds regardless,
    // and SO_REUSEADDR there would let another process share the port).
    std::int32_t iReuseAddress = 0;
    // 6: time between unanswered keep-alive probes, in milliseconds (0 or
    // below: the system's default).
    std::int32_t iKeepAliveIntervalMs = 0;
    // 7: length of the queue of connections not yet accepted (0 or below: the
    // system's maximum).
    std::int32_t iListenBacklog = 0;
    std::int32_t iReserved8 = 0;  // 8: not used.
    std::int32_t iReserved9 = 0;  // 9: not used.
    // 10: TCP port to listen on; 0 takes a free one (see Nimbrel_LocalPort).
    std::int32_t iPort = 0;
    // 11: IPv4 address to listen on, first octet in the high byte
    // (0x7F000001 is 127.0.0.1); 0 listens on every address.
    std::int32_t iBindAddress = 0;
    // 12: most connections open at once (above 0); 0 or below: no limit. A
    // connection counts from its acceptance until its disconnect callback
    // begins. One beyond the limit takes the place of a connection that gives
    // way (field 16); when none does, it is closed on arrival without reaching
    // the connect callback, and reported to the close callback (or, without
    // one, to the error callback as "ConnectionLimit" with the limit as code).
    std::int32_t iMaxConnections = 0;
    // 13: an address's share of the limit, in connections (0 or below: no
    // share). At the limit, a newcomer from an address below its share takes
    // the place of the connection idle longest of an address above its share,
    // however short that idle time.
    std::int32_t iMaxConnectionsPerAddress = 0;
    // 14: a connection waiting for its next request with nothing arriving for
    // this long is closed, in milliseconds (0 or below: never).
    std::int32_t iIdleTimeoutMs = 0;
    // 15: a request begun (a receive posted with NIMBREL_RECV_REQUEST_GOES_ON)
    // that is not whole this long after its first such receive is closed, in
    // milliseconds (0 or below: never).
    std::int32_t iRequestTimeoutMs = 0;
    // 16: at the limit, a newcomer takes the place of the connection idle
    // longest (nothing received or sent) when that one has been idle longer
    // than this, in milliseconds (0 or below: none gives way so).
    std::int32_t iMakeRoomIdleMs = 0;
    // 17: pause after a failed accept (such as running out of descriptors)
    // before accepting again, in milliseconds, so that the failure does not
    // spin a thread (0 or below: 500).
    std::int32_t iAcceptRetryMs = 0;
    NimbrelConnectCallback pOnConnect = nullptr;        // 18: required
    NimbrelSequenceCallback pNextSequence = nullptr;    // 19: optional
    NimbrelDisconnectCallback pOnDisconnect = nullptr;  // 20: optional
    NimbrelSendCallback pOnSend = nullptr;              // 21: required
    NimbrelRecvCallback pOnRecv = nullptr;              // 22: required
    NimbrelErrorCallback pOnError = nullptr;            // 23: optional
    NimbrelCloseCallback pOnClose = nullptr;            // 24: optional
    NimbrelWorkCallback pOnWork = nullptr;              // 25: required for Nimbrel_PostWork
    NimbrelWorkDoneCallback pOnWorkDone = nullptr;      // 26: required for Nimbrel_PostWork
    void* pReserved27 = nullptr;                        // 27 and 28: not used.
    void* pReserved28 = nullptr;
};

// Fields 1 to 17 as the service fills them, listening on every address;
// the callbacks are the caller's to set.
inline NimbrelStartParams NimbrelServiceStartParams(std::int32_t port) {
    NimbrelStartParams params{};
    params.iKeepAlive = 1;
    params.iNoDelay = 1;
    params.iKeepAliveTimeMs = 60000;
    params.iWorkerThreads = 0;
    params.iReuseAddress = 1;
    params.iKeepAliveIntervalMs = 60000;
    params.iListenBacklog = 30;
    params.iReserved8 = 80;
    params.iReserved9 = 1;
    params.iPort = port;
    params.iBindAddress = 0;
    params.iMaxConnections = -1;
    params.iMaxConnectionsPerAddress = -1;
    params.iAcceptRetryMs = 500;
    return params;
}

// The library's own result codes carry bit 29, the bit that Windows leaves to
// applications, so they never collide with a system error code, which the
// library passes on unchanged (a port in use, for instance).
inline constexpr std::int32_t NIMBREL_E_INVALID_ARGUMENT = 0x20000001;
inline constexpr std::int32_t NIMBREL_E_ALREADY_RUNNING = 0x20000002;
inline constexpr std::int32_t NIMBREL_E_NOT_RUNNING = 0x20000003;
inline constexpr std::int32_t NIMBREL_E_OPERATION_PENDING = 0x20000004;
inline constexpr std::int32_t NIMBREL_E_CLOSED = 0x20000005;
inline constexpr std::int32_t NIMBREL_E_IN_CALLBACK = 0x20000006;
inline constexpr std::int32_t NIMBREL_E_OUT_OF_MEMORY = 0x20000007;
inline constexpr std::int32_t NIMBREL_E_INTERNAL = 0x20000008;
inline constexpr std::int32_t NIMBREL_E_WRONG_THREAD = 0x20000009;

// Binds, listens and starts the worker threads. 0 when the server runs, else
// an error code. Starting a running server fails; after Nimbrel_Stop it may be
// started again, with the same or other parameters.
std::int32_t Nimbrel_Start(const NimbrelStartParams* params);

// Stops listening, closes every open connection and returns once every
// disconnect callback has run and the worker threads have ended. Connections
// are closed rather than kept because the threads that would serve them end.
// Not to be called from a callback (it would wait for itself): there it fails.
std::int32_t Nimbrel_Stop();

// The receive continues a request of which part has arrived: the request
// time-out (field 15) runs from the first receive so marked.
inline constexpr std::uint32_t NIMBREL_RECV_REQUEST_GOES_ON = 1;

// Posts one receive of at most `size` bytes into `buffer`, which must stay
// valid until the receive callback. The completion reports the bytes that
// arrived (at least one): TCP keeps no message boundaries, so a request may
// come in pieces and the program gathers it. `flags`: 0 when a request is
// awaited, NIMBREL_RECV_REQUEST_GOES_ON when the rest of one is.
// Called from the connect, send or receive callback of the same connection
// (elsewhere NIMBREL_E_WRONG_THREAD); 0 when posted.
std::int32_t Nimbrel_PostRecv(NimbrelConnection* connection, void* buffer, std::uint32_t size,
                              std::uint32_t flags);

// Posts one send of `size` bytes from `buffer`, which must stay valid until
// the send callback; the callback runs once all of them went out. `flags` is
// reserved (0); `whole` is accepted for the service's call and ignored, as a
// send always completes whole. Called like Nimbrel_PostRecv; 0 when posted.
std::int32_t Nimbrel_PostSend(NimbrelConnection* connection, const void* buffer, std::uint32_t size,
                              std::uint32_t flags, std::uint32_t whole);

// Hands the connection to the work callback (field 25) on the work pool, as
// its one operation in flight; the work-done callback (field 26) follows on
// its strand. Called like Nimbrel_PostRecv; 0 when posted,
// NIMBREL_E_INVALID_ARGUMENT when the server has no work callbacks.
std::int32_t Nimbrel_PostWork(NimbrelConnection* connection);

// The port the running server listens on (the one the system chose for port
// 0); 0 when it does not run.
std::uint16_t Nimbrel_LocalPort();
