// A blocking client of the access server's request protocol, for the CLI,
// the tests and the benchmarks: one method per request code, each returning
// the decoded reply or the reason there is none. Nothing throws to callers.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace accessclient {

enum class ErrorKind {
    NotConnected,  // no connection (never made, or closed by an earlier failure)
    Resolve,       // the host name could not be resolved
    Connect,       // the server could not be reached
    Refused,       // the server closed the connection instead of replying
    Closed,        // the connection went away during a send or part-way through a reply
    Timeout,       // no reply in time; the connection was closed
    Io,            // any other socket failure
    Protocol,      // a reply the protocol does not allow (a name without its end within
                   // 2047 characters, a negative count, an impossible file size): the
                   // peer is not the agent; the connection was closed
    Cancelled,     // the caller's sink asked to stop; the connection was closed
};

struct Error {
    ErrorKind kind = ErrorKind::Io;
    std::string text;
    // The code of the request that got no (whole) reply, 0 when the error
    // belongs to no request, and whether it was the connection's first: a
    // server that refuses a client's address closes at once, so its first
    // request is the one that meets the refusal.
    std::uint64_t request = 0;
    bool firstRequest = false;
};

// A value or the error that kept it from coming.
template <typename T>
class Result {
  public:
    Result(T value) : state_(std::move(value)) {}      // NOLINT: implicit by design
    Result(Error error) : state_(std::move(error)) {}  // NOLINT
    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const { return std::get<0>(state_); }
    T& value() { return std::get<0>(state_); }
    const T& operator*() const { return value(); }
    const T* operator->() const { return &value(); }
    const Error& error() const { return std::get<1>(state_); }

  private:
    std::variant<T, Error> state_;
};

struct Done {};
using Status = Result<Done>;

struct Stats {
    std::int64_t lastId = 0;           // highest SF_ID above the mark; 0 when none
    std::int64_t sourceCount = 0;      // source rows above the mark
    std::int64_t resultCount = 0;      // live result rows of those sources
    std::int64_t lastRemovedTime = 0;  // latest removal time; 0 when none
};

struct SourceFile {
    std::int64_t fileDate = 0;
    std::u16string password;
    std::u16string name;
};

struct Removals {
    std::int64_t count = 0;   // removed results at or after the requested time
    std::int64_t latest = 0;  // latest removal time over all; 0 when none
};

struct CheckProgress {
    bool started = false;
    std::int64_t recordsCount = 0;
    std::int64_t removedCount = 0;
    std::int64_t currentRecord = 0;
    bool operator==(const CheckProgress&) const = default;
};

// What the agent's register holds of one path, and how the agent's machine
// sees the file (the locate request).
struct Location {
    enum class As { NotRegistered, Source, Result, RemovedResult };
    enum class File { Missing, Outside, InGap, Unreadable };
    As as = As::NotRegistered;
    std::int64_t documentId = 0;
    std::int64_t since = 0;  // local ticks: the date, or when removed
    File file = File::Missing;
    std::int64_t fileWriteUtcMs = 0;  // 0 unless read
    std::int64_t gapId = 0;           // the capture gap the file's times fall in; 0: none
    std::int64_t gapStartUtcMs = 0;
    std::int64_t gapEndUtcMs = 0;  // 0 while the gap is open
};

struct Options {
    // Longest wait for a connection: a host that does not answer (a dropped
    // handshake, a firewall) fails after it.
    std::chrono::milliseconds connectTimeout{5'000};
    // Longest wait for one send or one reply; a server that stays silent
    // longer is treated as gone.
    std::chrono::milliseconds timeout{60'000};
    // Longest wait for the first bytes of a connection's first reply (within
    // `timeout`): the agent starts every reply at once, a busy register
    // making it wait a few seconds at most, so a peer that takes the
    // connection and stays silent longer is not the agent (Protocol). A file
    // request is left out: its file may sit on a slow share. None: `timeout`.
    std::optional<std::chrono::milliseconds> firstReplyTimeout;
    // Socket receive buffer in bytes (0: the system's); small values let a
    // test hold a file transfer back.
    int receiveBufferBytes = 0;
};

// Receives file data as it arrives; returning false stops the transfer (the
// connection is then closed, the only way to stop a stream).
using FileSink = std::function<bool(std::span<const std::byte> chunk)>;
// Bytes received so far and the announced size.
using FileProgress = std::function<void(std::int64_t received, std::int64_t size)>;

class AccessClient {
  public:
    explicit AccessClient(Options options = {});
    AccessClient(const AccessClient&) = delete;
    AccessClient& operator=(const AccessClient&) = delete;
    ~AccessClient();

    Status Connect(std::string_view host, std::uint16_t port);
    bool IsConnected() const;
    // Closes the socket without a word to the server.
    void Close();

    Result<Stats> GetStats(std::int64_t mark);
    // True when the server opened the walk over documents above id.
    Result<bool> SessionStart(std::int64_t id);
    Status SessionStop();
    // The next document's SF_ID; 0 at the end of the walk.
    Result<std::int64_t> NextDocumentId();
    Result<SourceFile> GetSourceFile();
    Result<std::int64_t> DestFilesCount();
    Result<std::u16string> NextDestFile();
    // Asks for a listed file and hands its bytes to sink; the announced size
    // (0 also when the file could not be opened). A size that no volume can
    // hold is a protocol error, before any byte reaches sink.
    Result<std::int64_t> FetchFile(std::u16string_view path, const FileSink& sink,
                                   const FileProgress& progress = {});
    Result<std::int64_t> FetchFile(std::u16string_view path, std::ostream& out,
                                   const FileProgress& progress = {});
    Result<Removals> RemovalStart(std::int64_t time);
    // The next removed result's name; empty at the end.
    Result<std::u16string> RemovalNext();
    Status RemovalStop();
    Status CheckingStart();
    // A run now that the agent lets through its removal limit once.
    Status CheckingStartForced();
    Result<bool> CheckingStarted();
    Result<std::int64_t> CheckingRecordsCount();
    Result<std::int64_t> CheckingRemovedCount();
    Result<std::int64_t> CheckingCurrentRecord();
    // The flag and the three counters as they stood at one moment: each
    // comes in a request of its own, so they are read again until two
    // readings agree. A run whose counters move through every reading is
    // reported running, with the last reading's counters.
    Result<CheckProgress> CheckingProgress();
    Status CheckingStop();
    // The agent's status document, UTF-8 JSON, as it came. An agent older
    // than this request closes the connection (Refused).
    Result<std::string> AgentStatus();
    // What the register holds of the path. An agent older than this request
    // closes the connection (Refused).
    Result<Location> Locate(std::u16string_view path);
    // Says goodbye and waits for the server to close.
    Status Disconnect();

    // Raw traffic for tests: send bytes as they are, receive exactly n bytes,
    // or everything until the server closes (at most limit bytes).
    Status Send(std::span<const std::byte> bytes);
    Result<std::vector<std::byte>> Receive(std::size_t n);
    Result<std::vector<std::byte>> ReceiveUntilClosed(std::size_t limit = 1 << 30);

  private:
    class Transport;

    Status Request(std::uint64_t code);
    Status Request(std::uint64_t code, std::uint64_t argument);
    Result<std::int64_t> Number(std::uint64_t code);
    // A number of rows or files, which is never negative.
    Result<std::int64_t> Count(std::uint64_t code, std::string_view what);
    // A reply of 1 or 0.
    Result<bool> Flag(std::uint64_t code, std::string_view what);
    Result<CheckProgress> CheckingReading();
    Error NotAReply(std::string text);
    Result<std::int64_t> ReadNumber();
    Result<std::u16string> ReadText();
    Status ExpectOne(std::uint64_t code);

    std::unique_ptr<Transport> transport_;
};

// The request's bytes, for tests that send requests by hand.
std::vector<std::byte> EncodeRequest(std::uint64_t code);
std::vector<std::byte> EncodeRequest(std::uint64_t code, std::uint64_t argument);
std::vector<std::byte> EncodeRequest(std::uint64_t code, std::u16string_view path);

const char* ErrorKindName(ErrorKind kind);

}  // namespace accessclient
