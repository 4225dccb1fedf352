// A small program on top of the server library, built the way the service
// uses it, and a socket client to drive it.
//
// Requests are framed: a 32-bit little-endian payload length, then the
// payload. A payload starting with 'S' and a 32-bit count asks for that many
// 32768-byte chunks, each sent on the completion of the one before; any other
// payload is echoed back with its frame. Each connection keeps its state in
// the library's slot, gathers a request over as many receives as it takes,
// and checks on every callback that the library kept its promises.
#pragma once

#include "netlib/nimbrel.h"

#include <asio.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace netlibtest {

using namespace std::chrono_literals;

inline constexpr std::uint32_t kBufferSize = 32768;
inline constexpr auto kGenerous = 20s;
inline constexpr std::int32_t kLoopback = 0x7F000001;

// How the program's callbacks answer; set before the server starts.
enum class ConnectAnswer { kAccept, kRefuse, kAcceptPostingNothing };
struct Behaviour {
    ConnectAnswer connect = ConnectAnswer::kAccept;
    bool closeAfterRequest = false;  // the receive callback returns 0 on a whole request
    bool closeAfterReply = false;    // the send callback returns 0
    bool throwOnRequest = false;     // the receive callback throws on a whole request
    bool checkMisuse = false;        // the connect callback tries the posts it must not make
    bool holdConnect = false;        // the connect callback lingers after its first post
};

struct ConnectionLog {
    std::array<std::uint8_t, 4> address{};
    int disconnects = 0;
    std::uint64_t bytesReceived = 0;
};

// A close the library made for a reason of its own.
struct CloseLog {
    std::array<std::uint8_t, 4> address{};
    NimbrelCloseReason reason{};
    std::int32_t value = 0;
};

// Everything the callbacks saw, for the tests to wait on and check.
class Recorder {
  public:
    void Reset(const Behaviour& behaviour);
    Behaviour behaviour() const;

    void Connected(std::uint32_t word, const std::array<std::uint8_t, 4>& address);
    void Disconnected(std::uint32_t word);
    void Received(std::uint32_t word, std::uint32_t bytes);
    void Violation(std::string what);
    void Error(const char* function, std::int32_t code);
    void Closed(const std::array<std::uint8_t, 4>& address, NimbrelCloseReason reason,
                std::int32_t value);
    void CallbackThread();

    // Waits until `ready` holds, reading the log under its lock.
    bool WaitUntil(const std::function<bool(const Recorder&)>& ready,
                   std::chrono::milliseconds deadline = kGenerous);

    // Read under the lock (from WaitUntil) or once the server has stopped.
    std::map<std::uint32_t, ConnectionLog> connections;
    std::vector<std::string> violations;
    std::vector<std::pair<std::string, std::int32_t>> errors;
    std::vector<CloseLog> closes;
    std::set<std::thread::id> callbackThreads;
    int connects = 0;
    int disconnects = 0;

    std::vector<std::string> Violations() const;
    int Disconnects() const;
    int Connects() const;
    std::vector<std::pair<std::string, std::int32_t>> Errors() const;
    std::vector<CloseLog> Closes() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    Behaviour behaviour_;
};

Recorder& Record();
// The close callback (field 24), recording into Record(); tests that want it
// set it in the start record.
void RecordClose(const NimbrelConnection* connection, NimbrelCloseReason reason,
                 std::int32_t value);
// Items the program holds in slots at this moment.
int LiveItems();

// The start record the service uses, with the program's callbacks, listening
// on loopback on a free port unless told otherwise.
NimbrelStartParams ServiceParams(std::int32_t port = 0);

// A blocking-looking client with a deadline on every step.
class Client {
  public:
    Client() = default;
    // Connects to the loopback port, from `source` when given; false when
    // refused.
    bool Connect(std::uint16_t port, std::optional<asio::ip::address_v4> source = std::nullopt);
    bool Write(std::span<const std::byte> bytes);
    // The next `size` bytes, or nothing when the connection closed or the
    // deadline passed.
    std::optional<std::vector<std::byte>> Read(std::size_t size,
                                               std::chrono::milliseconds deadline = kGenerous);
    // Whether the server closes the connection (end of stream or reset)
    // within the deadline; bytes still arriving are read and dropped.
    bool WaitClosed(std::chrono::milliseconds deadline = kGenerous);
    // Sends one framed request and reads its echo; true when it came back
    // unchanged.
    bool RoundTrip(std::span<const std::byte> payload);
    // Closes with a reset instead of an orderly shutdown.
    void Abort();
    void Close();

  private:
    asio::io_context io_;
    asio::ip::tcp::socket socket_{io_};
    // Set once a read or write saw the server close or reset the connection:
    // after a reset the socket need not report the end again.
    bool closedByServer_ = false;
};

std::vector<std::byte> Frame(std::span<const std::byte> payload);
std::vector<std::byte> Payload(std::size_t size, unsigned seed);
std::vector<std::byte> StreamRequest(std::uint32_t chunks);

}  // namespace netlibtest
