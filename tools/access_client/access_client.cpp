/*
 * Implements a client for a binary request-and-reply protocol over TCP. Each request is a
 * little-endian 64-bit code, optionally followed by a 64-bit argument or a NUL-terminated UTF-16LE
 * path; replies are 64-bit little-endian numbers, terminated UTF-16LE texts or raw byte runs. Each
 * public AccessClient method sends one request through the private Transport and decodes the reply
 * it expects, rejecting implausible values and closing the connection on them. Transport owns the
 * socket, its own io_context and an inbox of bytes received but not yet consumed, and runs every
 * asynchronous step under a deadline. The stream has no framing of its own, so each reply must be
 * read in full before the next request, and an error that leaves the position unknown closes the
 * socket until Connect is called again.
 */
#include "tools/access_client/access_client.h"

#include "access/request_protocol.h"

#include <asio.hpp>

#include <algorithm>
#include <cstring>
#include <new>

namespace accessclient {

namespace {

// The server cuts stored text to this; anything longer is not a reply of ours.
constexpr std::size_t kTextMaxUnits = CLIENT_PATH_MAX;
// Each read grows the inbox by this many bytes and reads straight into the new tail, so no single
// read takes more than this.
constexpr std::size_t kReadChunk = 64 * 1024;
// 64 PiB: more than any volume holds, so no file the agent can open is larger.
constexpr std::int64_t kLargestFileBytes = std::int64_t{1} << 56;
// Readings of the check's values before they are taken as moving.
constexpr int kCheckReadings = 8;

// Appends the least significant byte first: 0x0102 becomes 02 01 00 00 00 00 00 00.
void PutU64(std::vector<std::byte>& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) {
        out.push_back(static_cast<std::byte>(value >> (8 * i)));
    }
}

// Reads the first 8 bytes as little-endian by walking from the highest byte down and shifting; the
// caller must pass at least 8. The final cast keeps the bits, so eight 0xFF bytes give -1.
std::int64_t GetI64(std::span<const std::byte> in) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) {
        value = (value << 8) | std::to_integer<std::uint64_t>(in[static_cast<std::size_t>(i)]);
    }
    return static_cast<std::int64_t>(value);
}

// A plain error without request context; inside Transport, Failure adds the code of the request
// last sent.
Error Fail(ErrorKind kind, std::string text) {
    return Error{kind, std::move(text)};
}

// Whole seconds print as seconds, anything else in milliseconds: 5000 gives "5 s" and 1500 gives
// "1500 ms".
std::string Duration(std::chrono::milliseconds time) {
    return time.count() % 1000 == 0 ? std::to_string(time.count() / 1000) + " s"
                                    : std::to_string(time.count()) + " ms";
}

std::string Address(std::string_view host, std::uint16_t port) {
    return std::string(host) + ":" + std::to_string(port);
}

}  // namespace

// The return after the switch covers values outside the listed kinds.
const char* ErrorKindName(ErrorKind kind) {
    switch (kind) {
        case ErrorKind::NotConnected:
            return "not connected";
        case ErrorKind::Resolve:
            return "cannot resolve";
        case ErrorKind::Connect:
            return "cannot connect";
        case ErrorKind::Refused:
            return "request refused";
        case ErrorKind::Closed:
            return "connection closed";
        case ErrorKind::Timeout:
            return "timed out";
        case ErrorKind::Io:
            return "network failure";
        case ErrorKind::Protocol:
            return "protocol violation";
        case ErrorKind::Cancelled:
            return "cancelled";
    }
    return "failure";
}

// 8 bytes: the code alone.
std::vector<std::byte> EncodeRequest(std::uint64_t code) {
    std::vector<std::byte> out;
    PutU64(out, code);
    return out;
}

// 16 bytes: the code, then the argument.
std::vector<std::byte> EncodeRequest(std::uint64_t code, std::uint64_t argument) {
    std::vector<std::byte> out;
    PutU64(out, code);
    PutU64(out, argument);
    return out;
}

// After the code, each UTF-16 unit is written low byte first, then a zero unit ends the path. u"A"
// is followed by 41 00 00 00.
std::vector<std::byte> EncodeRequest(std::uint64_t code, std::u16string_view path) {
    std::vector<std::byte> out;
    PutU64(out, code);
    for (const char16_t unit : path) {
        out.push_back(static_cast<std::byte>(unit & 0xFF));
        out.push_back(static_cast<std::byte>(unit >> 8));
    }
    out.push_back(std::byte{0});
    out.push_back(std::byte{0});
    return out;
}

// The socket, its own io_context and the bytes received but not yet taken.
// Every operation runs asynchronously under a deadline so that a silent
// server cannot hang the caller; a failed or late operation closes the socket,
// since the stream's position is then unknown.
class AccessClient::Transport {
  public:
    explicit Transport(Options options) : options_(options) {}

    // Any previous connection is closed first, so bytes left from an old stream never reach a
    // reply on this one. Name resolution is synchronous and not under the deadline; connecting is.
    // `result` starts as would_block, which Run reads as "not finished yet".
    Status Connect(std::string_view host, std::uint16_t port) {
        Close();
        asio::error_code ec;
        asio::ip::tcp::resolver resolver(io_);
        const auto endpoints = resolver.resolve(std::string(host), std::to_string(port), ec);
        if (ec) {
            return Fail(ErrorKind::Resolve,
                        "cannot resolve " + std::string(host) + ": " + ec.message());
        }
        asio::error_code result = asio::error::would_block;
        asio::async_connect(
            socket_, endpoints,
            [&](const asio::error_code& e, const asio::ip::tcp::endpoint&) { result = e; });
        // A false Run means the deadline passed, and the socket is already closed.
        if (!Run(result, options_.connectTimeout)) {
            return Fail(ErrorKind::Connect, "cannot connect to " + Address(host, port) +
                                                ": no answer within " +
                                                Duration(options_.connectTimeout));
        }
        // async_connect tried each resolved endpoint and reports the error of the last one.
        if (result) {
            Close();
            return Fail(ErrorKind::Connect,
                        "cannot connect to " + Address(host, port) + ": " + result.message());
        }
        // Reset per connection, so refusal and first-reply detection apply to the first request on
        // this connection.
        requestsSent_ = 0;
        lastRequest_ = 0;
        replied_ = false;
        // Errors from these options are ignored, and a connection works without them. No-delay
        // sends small requests at once instead of holding them back.
        socket_.set_option(asio::ip::tcp::no_delay(true), ec);
        if (options_.receiveBufferBytes > 0) {
            socket_.set_option(asio::socket_base::receive_buffer_size(options_.receiveBufferBytes),
                               ec);
        }
        return Done{};
    }

    bool IsOpen() const { return socket_.is_open(); }

    // Unlike CloseSocket, this also discards unread bytes.
    void Close() {
        CloseSocket();
        inbox_.clear();
    }

    Status Send(std::span<const std::byte> bytes) {
        if (!IsOpen()) {
            return Fail(ErrorKind::NotConnected, "not connected");
        }
        // The first 8 bytes are the request code and are kept for error reports; a send shorter
        // than that counts as no request.
        if (bytes.size() >= 8) {
            lastRequest_ = static_cast<std::uint64_t>(GetI64(bytes.first(8)));
            ++requestsSent_;
        }
        asio::error_code result = asio::error::would_block;
        asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()),
                          [&](const asio::error_code& e, std::size_t) { result = e; });
        // On a timeout Run has already closed the socket, so no Close is needed here.
        if (!Run(result, options_.timeout)) {
            return Failure(ErrorKind::Timeout,
                           "the server took no data in time; connection closed");
        }
        if (result) {
            Close();
            // A server that refuses the client closes before its first request.
            if (requestsSent_ == 1) {
                return Failure(ErrorKind::Refused,
                               "the server closed the connection before the first request: " +
                                   result.message());
            }
            return Failure(ErrorKind::Closed,
                           "the connection closed while sending: " + result.message());
        }
        return Done{};
    }

    // Reads at least one more byte into the inbox. `refusal` says what an
    // orderly close at this point means: a refusal when no byte of the reply
    // has come yet, a broken reply otherwise.
    Status Fill(bool refusal) {
        if (!IsOpen()) {
            return Fail(ErrorKind::NotConnected, "not connected");
        }
        // The inbox grows by a chunk to be read into directly. It is trimmed back to what actually
        // arrived afterwards, even on a timeout or error, so partial data stays readable.
        const std::size_t old = inbox_.size();
        inbox_.resize(old + kReadChunk);
        asio::error_code result = asio::error::would_block;
        std::size_t got = 0;
        socket_.async_read_some(asio::buffer(inbox_.data() + old, kReadChunk),
                                [&](const asio::error_code& e, std::size_t n) {
                                    result = e;
                                    got = n;
                                });
        // The shorter first-reply wait applies only when an orderly close would mean a refusal, no
        // byte has yet come on this connection, the option is set, the request is not a file
        // fetch, and the option really is shorter. With a 30 s timeout and a 2 s first-reply
        // limit, the first reply waits 2 s; once any byte has come, every wait is 30 s.
        const bool greeting = refusal && !replied_ && options_.firstReplyTimeout &&
                              lastRequest_ != CLIENT_CODE_GETDOCUMENT_FILE_DATA &&
                              *options_.firstReplyTimeout < options_.timeout;
        const auto wait = greeting ? *options_.firstReplyTimeout : options_.timeout;
        const bool finished = Run(result, wait);
        inbox_.resize(old + got);
        if (!finished) {
            if (greeting) {
                return Failure(ErrorKind::Protocol,
                               "it took the connection but sent no reply within " + Duration(wait) +
                                   ", where the agent answers at once");
            }
            return Failure(ErrorKind::Timeout, "no reply in time; connection closed");
        }
        // Checked only on the first bytes that ever arrive on a connection; replied_ then stays
        // set until the next Connect.
        if (got > 0 && !replied_) {
            replied_ = true;
            // A web server answers anything with a status line; named as such
            // before the client waits for the rest of a reply that never comes.
            constexpr std::string_view kHttp = "HTTP/";
            if (inbox_.size() >= kHttp.size() &&
                std::equal(kHttp.begin(), kHttp.end(), inbox_.begin(),
                           [](char c, std::byte b) { return std::byte(c) == b; })) {
                Close();
                return Failure(ErrorKind::Protocol, "it answers in HTTP, as a web server does");
            }
        }
        // Only the socket is closed, not the inbox, so bytes received before the close can still
        // be used by Stream and TakeUntilClosed. End of stream and a reset both count as the
        // server closing on purpose.
        if (result) {
            const bool orderly =
                result == asio::error::eof || result == asio::error::connection_reset;
            CloseSocket();
            if (orderly && refusal) {
                return Failure(ErrorKind::Refused,
                               "the server refused the request: it closed the connection "
                               "without a reply");
            }
            return Failure(
                orderly ? ErrorKind::Closed : ErrorKind::Io,
                "the connection closed before the reply was complete: " + result.message());
        }
        return Done{};
    }

    // Reads until n bytes are buffered, then hands out exactly n and leaves the rest for the next
    // reply part. A close counts as a refusal only while this reply has no byte buffered: Take(8,
    // true) on an empty inbox reports Refused, but once 3 bytes are in, the same close reports
    // Closed.
    Result<std::vector<std::byte>> Take(std::size_t n, bool freshReply) {
        while (inbox_.size() < n) {
            if (auto status = Fill(freshReply && inbox_.empty()); !status) {
                return status.error();
            }
        }
        std::vector<std::byte> out(inbox_.begin(), inbox_.begin() + static_cast<long>(n));
        inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<long>(n));
        return out;
    }

    // A terminated UTF-16LE text.
    Result<std::u16string> TakeText(bool freshReply) {
        // `scanned` survives each Fill, so units already checked are not scanned again. Stepping
        // by 2 means a zero pair counts only on a unit boundary.
        std::size_t scanned = 0;
        for (;;) {
            for (; scanned + 2 <= inbox_.size(); scanned += 2) {
                // Bytes 41 00 00 00: the pair at 0 is not both zero, the pair at 2 is, so the text
                // is "A" and 4 bytes are removed.
                if (inbox_[scanned] == std::byte{0} && inbox_[scanned + 1] == std::byte{0}) {
                    std::u16string text(scanned / 2, u'\0');
                    for (std::size_t i = 0; i < text.size(); ++i) {
                        text[i] = static_cast<char16_t>(
                            std::to_integer<unsigned>(inbox_[2 * i]) |
                            (std::to_integer<unsigned>(inbox_[2 * i + 1]) << 8));
                    }
                    inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<long>(scanned + 2));
                    return text;
                }
                // A text of exactly kTextMaxUnits units followed by its terminator is accepted;
                // one more unit without an end is refused.
                if (scanned / 2 >= kTextMaxUnits) {
                    Close();
                    return Fail(ErrorKind::Protocol,
                                "the server sent a text without its end within " +
                                    std::to_string(kTextMaxUnits) + " characters");
                }
            }
            if (auto status = Fill(freshReply && inbox_.empty()); !status) {
                return status.error();
            }
        }
    }

    // Streams n bytes to sink, from the inbox first.
    Status Stream(std::int64_t n, const FileSink& sink, const FileProgress& progress) {
        // progress first sees (0, n), then the running total after each chunk. With n = 0 it is
        // called once and nothing is read.
        std::int64_t received = 0;
        if (progress) {
            progress(0, n);
        }
        while (received < n) {
            if (inbox_.empty()) {
                // The error keeps its kind but gains the counts, so a cut-off transfer shows how
                // far it got.
                if (auto status = Fill(false); !status) {
                    return Fail(status.error().kind, status.error().text + " (" +
                                                         std::to_string(received) + " of " +
                                                         std::to_string(n) + " bytes received)");
                }
            }
            // Bounded by both what is left of the file and what is buffered, so bytes of a later
            // reply already in the inbox stay there.
            const auto take = static_cast<std::size_t>(
                std::min<std::int64_t>(n - received, static_cast<std::int64_t>(inbox_.size())));
            // Without a sink the bytes are dropped but still counted.
            const bool more = !sink || sink(std::span(inbox_.data(), take));
            inbox_.erase(inbox_.begin(), inbox_.begin() + static_cast<long>(take));
            received += static_cast<std::int64_t>(take);
            if (progress) {
                progress(received, n);
            }
            if (!more) {
                // The rest of the file is still on the stream, so the connection cannot carry
                // another request.
                Close();
                return Fail(ErrorKind::Cancelled,
                            "the transfer was stopped after " + std::to_string(received) + " of " +
                                std::to_string(n) + " bytes; connection closed");
            }
        }
        return Done{};
    }

    // Collects everything until the server closes, treating an orderly close (Closed) as success.
    // The limit is checked before each read, so with limit 0 any byte at all is a protocol error.
    Result<std::vector<std::byte>> TakeUntilClosed(std::size_t limit) {
        for (;;) {
            if (inbox_.size() > limit) {
                return Fail(ErrorKind::Protocol, "more than the expected bytes arrived");
            }
            if (!IsOpen()) {
                return Fail(ErrorKind::NotConnected, "not connected");
            }
            auto status = Fill(false);
            if (!status) {
                if (status.error().kind == ErrorKind::Closed) {
                    std::vector<std::byte> out;
                    out.swap(inbox_);
                    return out;
                }
                return status.error();
            }
        }
    }

  private:
    // Bytes already received stay readable (a stream cut short keeps its part).
    void CloseSocket() {
        // Errors are ignored because the socket may already be closed.
        asio::error_code ignored;
        socket_.shutdown(asio::socket_base::shutdown_both, ignored);
        socket_.close(ignored);
    }

    // An error of the request last sent.
    Error Failure(ErrorKind kind, std::string text) const {
        Error error = Fail(kind, std::move(text));
        error.request = lastRequest_;
        // True only when exactly one request has been sent on this connection.
        error.firstRequest = requestsSent_ == 1;
        return error;
    }

    // Runs the io_context until the operation reports or the time is up;
    // false on the deadline (the socket is then closed and the operation
    // drained, so its handler never outlives the caller's variables).
    bool Run(const asio::error_code& result, std::chrono::milliseconds time) {
        // Restarted first, because a context that ran out of work or hit the deadline stays
        // stopped and would return at once.
        io_.restart();
        const auto deadline = std::chrono::steady_clock::now() + time;
        while (result == asio::error::would_block) {
            // Returns 0 when the deadline passes with no handler run.
            if (io_.run_one_until(deadline) == 0) {
                break;
            }
        }
        if (result != asio::error::would_block) {
            return true;
        }
        CloseSocket();
        io_.restart();
        // Closing cancels the pending operation, and running to completion lets its handler run
        // now, with operation_aborted, while the caller's variables still exist.
        io_.run();
        return false;
    }

    Options options_;
    // A concurrency hint of 1: only the calling thread runs this context.
    asio::io_context io_{1};
    asio::ip::tcp::socket socket_{io_};
    std::vector<std::byte> inbox_;
    bool replied_ = false;           // a byte of a reply has come on this connection
    std::uint64_t lastRequest_ = 0;  // the code of the request last sent
    // Counts sends of at least 8 bytes on this connection; 1 marks the first request for refusal
    // reports.
    std::uint64_t requestsSent_ = 0;
};

AccessClient::AccessClient(Options options) : transport_(std::make_unique<Transport>(options)) {}

AccessClient::~AccessClient() = default;

// Exceptions from the transport become Connect errors instead of leaving this call.
Status AccessClient::Connect(std::string_view host, std::uint16_t port) {
    try {
        return transport_->Connect(host, port);
    } catch (const std::exception& e) {
        return Fail(ErrorKind::Connect, e.what());
    }
}

bool AccessClient::IsConnected() const {
    return transport_->IsOpen();
}

void AccessClient::Close() {
    transport_->Close();
}

Status AccessClient::Send(std::span<const std::byte> bytes) {
    return transport_->Send(bytes);
}

// A close before this reply's first byte reads as a refusal.
Result<std::vector<std::byte>> AccessClient::Receive(std::size_t n) {
    return transport_->Take(n, true);
}

Result<std::vector<std::byte>> AccessClient::ReceiveUntilClosed(std::size_t limit) {
    return transport_->TakeUntilClosed(limit);
}

Status AccessClient::Request(std::uint64_t code) {
    return Send(EncodeRequest(code));
}

Status AccessClient::Request(std::uint64_t code, std::uint64_t argument) {
    return Send(EncodeRequest(code, argument));
}

// One 8-byte reply as a signed number.
Result<std::int64_t> AccessClient::ReadNumber() {
    auto bytes = transport_->Take(8, true);
    if (!bytes) {
        return bytes.error();
    }
    return GetI64(*bytes);
}

Result<std::int64_t> AccessClient::Number(std::uint64_t code) {
    if (auto sent = Request(code); !sent) {
        return sent.error();
    }
    return ReadNumber();
}

Error AccessClient::NotAReply(std::string text) {
    Close();  // what follows on the stream cannot be trusted either
    return Fail(ErrorKind::Protocol, "the server replied " + std::move(text));
}

// Negative values are rejected and close the connection; other errors pass through unchanged.
Result<std::int64_t> AccessClient::Count(std::uint64_t code, std::string_view what) {
    auto value = Number(code);
    if (value && *value < 0) {
        return NotAReply("a negative " + std::string(what) + " (" + std::to_string(*value) + ")");
    }
    return value;
}

// A reply of 2 becomes "the server replied 2 to <what>, where it replies 1 or 0", and the
// connection is closed.
Result<bool> AccessClient::Flag(std::uint64_t code, std::string_view what) {
    auto value = Number(code);
    if (!value) {
        return value.error();
    }
    if (*value != 0 && *value != 1) {
        return NotAReply(std::to_string(*value) + " to " + std::string(what) +
                         ", where it replies 1 or 0");
    }
    return *value == 1;
}

Status AccessClient::ExpectOne(std::uint64_t code) {
    auto value = Number(code);
    if (!value) {
        return value.error();
    }
    if (*value != 1) {
        return NotAReply(std::to_string(*value) + " where it always replies 1");
    }
    return Done{};
}

Result<std::u16string> AccessClient::ReadText() {
    return transport_->TakeText(true);
}

// The reply is 32 bytes holding four numbers in order; only the two counts are checked for sign.
Result<Stats> AccessClient::GetStats(std::int64_t mark) {
    if (auto sent = Request(CLIENT_CODE_GETSTATS, static_cast<std::uint64_t>(mark)); !sent) {
        return sent.error();
    }
    auto bytes = transport_->Take(32, true);
    if (!bytes) {
        return bytes.error();
    }
    const std::span<const std::byte> b(*bytes);
    const Stats stats{GetI64(b.subspan(0)), GetI64(b.subspan(8)), GetI64(b.subspan(16)),
                      GetI64(b.subspan(24))};
    if (stats.sourceCount < 0 || stats.resultCount < 0) {
        return NotAReply("a negative count of documents (" + std::to_string(stats.sourceCount) +
                         ") or result files (" + std::to_string(stats.resultCount) + ")");
    }
    return stats;
}

// Like Flag, except that the request carries the session id as its argument.
Result<bool> AccessClient::SessionStart(std::int64_t id) {
    if (auto sent = Request(CLIENT_CODE_SESSION_START, static_cast<std::uint64_t>(id)); !sent) {
        return sent.error();
    }
    auto value = ReadNumber();
    if (!value) {
        return value.error();
    }
    if (*value != 0 && *value != 1) {
        return NotAReply(std::to_string(*value) +
                         " to the start of a walk, where it replies 1 or 0");
    }
    return *value == 1;
}

Status AccessClient::SessionStop() {
    return ExpectOne(CLIENT_CODE_SESSION_STOP);
}

// Any value is accepted here, negative ones included.
Result<std::int64_t> AccessClient::NextDocumentId() {
    return Number(CLIENT_CODE_GETNEXTDOCUMENT_ID);
}

// The date comes first, then the password text, then the name. The texts are read without
// fresh-reply handling because the date already began the reply, so a close there is Closed rather
// than Refused.
Result<SourceFile> AccessClient::GetSourceFile() {
    if (auto sent = Request(CLIENT_CODE_GETDOCUMENT_SOURCE_FILE); !sent) {
        return sent.error();
    }
    SourceFile file;
    auto date = ReadNumber();
    if (!date) {
        return date.error();
    }
    file.fileDate = *date;
    auto password = transport_->TakeText(false);
    if (!password) {
        return password.error();
    }
    file.password = std::move(password.value());
    auto name = transport_->TakeText(false);
    if (!name) {
        return name.error();
    }
    file.name = std::move(name.value());
    return file;
}

Result<std::int64_t> AccessClient::DestFilesCount() {
    return Count(CLIENT_CODE_GETDOCUMENT_DEST_FILES_COUNT, "result file count");
}

Result<std::u16string> AccessClient::NextDestFile() {
    if (auto sent = Request(CLIENT_CODE_GETDOCUMENT_NEXT_DEST_FILE); !sent) {
        return sent.error();
    }
    return ReadText();
}

// The reply is a size followed by that many bytes, which go straight to the sink. An exception
// from the sink leaves the stream in the middle of the file, so the connection is closed and the
// error reported as Cancelled. The size is returned on success.
Result<std::int64_t> AccessClient::FetchFile(std::u16string_view path, const FileSink& sink,
                                             const FileProgress& progress) {
    if (auto sent = Send(EncodeRequest(CLIENT_CODE_GETDOCUMENT_FILE_DATA, path)); !sent) {
        return sent.error();
    }
    auto size = ReadNumber();
    if (!size) {
        return size.error();
    }
    if (*size < 0 || *size > kLargestFileBytes) {
        return NotAReply("a file size of " + std::to_string(*size) +
                         " bytes, which no volume can hold");
    }
    try {
        if (auto streamed = transport_->Stream(*size, sink, progress); !streamed) {
            return streamed.error();
        }
    } catch (const std::exception& e) {
        Close();
        return Fail(ErrorKind::Cancelled, std::string("the file's receiver failed: ") + e.what());
    }
    return *size;
}

Result<std::int64_t> AccessClient::FetchFile(std::u16string_view path, std::ostream& out,
                                             const FileProgress& progress) {
    // The sink returns false once the stream has failed, which stops the transfer as Cancelled.
    return FetchFile(
        path,
        [&out](std::span<const std::byte> chunk) {
            out.write(reinterpret_cast<const char*>(chunk.data()),
                      static_cast<std::streamsize>(chunk.size()));
            return static_cast<bool>(out);
        },
        progress);
}

// A 16-byte reply; only its first number, the count, is checked.
Result<Removals> AccessClient::RemovalStart(std::int64_t time) {
    if (auto sent = Request(CLIENT_CODE_SESSION_REMOVE_START, static_cast<std::uint64_t>(time));
        !sent) {
        return sent.error();
    }
    auto bytes = transport_->Take(16, true);
    if (!bytes) {
        return bytes.error();
    }
    const std::span<const std::byte> b(*bytes);
    const Removals removals{GetI64(b.subspan(0)), GetI64(b.subspan(8))};
    if (removals.count < 0) {
        return NotAReply("a negative count of removed result files (" +
                         std::to_string(removals.count) + ")");
    }
    return removals;
}

Result<std::u16string> AccessClient::RemovalNext() {
    if (auto sent = Request(CLIENT_CODE_SESSION_REMOVE_GETNEXT_DOCUMENT); !sent) {
        return sent.error();
    }
    return ReadText();
}

Status AccessClient::RemovalStop() {
    return ExpectOne(CLIENT_CODE_SESSION_REMOVE_STOP);
}

Status AccessClient::CheckingStart() {
    return ExpectOne(CLIENT_CODE_CHECKING_START);
}

Status AccessClient::CheckingStartForced() {
    return ExpectOne(CLIENT_CODE_CHECKING_START_FORCED);
}

Result<bool> AccessClient::CheckingStarted() {
    return Flag(CLIENT_CODE_CHECKING_GET_STARTED_FLAG, "the check's started flag");
}

Result<std::int64_t> AccessClient::CheckingRecordsCount() {
    return Count(CLIENT_CODE_CHECKING_GET_RECORDS_COUNT, "count of results to check");
}

Result<std::int64_t> AccessClient::CheckingRemovedCount() {
    return Count(CLIENT_CODE_CHECKING_GET_REMOVED_RECORDS_COUNT, "count of missing results");
}

Result<std::int64_t> AccessClient::CheckingCurrentRecord() {
    return Count(CLIENT_CODE_CHECKING_GET_CURRENT_RECORD, "count of checked results");
}

// Each value is answered as it stands when its request arrives. Within a run
// the counters only grow and the flag stays 1, so when two readings agree,
// every value held still from the end of the first reading to the start of
// the second: together they show that one moment.
Result<CheckProgress> AccessClient::CheckingProgress() {
    std::optional<CheckProgress> previous;
    for (int reading = 0; reading < kCheckReadings; ++reading) {
        auto now = CheckingReading();
        if (!now) {
            return now.error();
        }
        if (previous == *now) {
            return *now;
        }
        previous = *now;
    }
    // The values moved between every two readings: a run was under way.
    previous->started = true;
    return *previous;
}

// Four requests in a fixed order: the started flag, then the counts of records, removed records
// and the current record, each stored through its member pointer.
Result<CheckProgress> AccessClient::CheckingReading() {
    CheckProgress progress;
    auto started = CheckingStarted();
    if (!started) {
        return started.error();
    }
    progress.started = *started;
    for (auto [field, ask] :
         {std::pair{&progress.recordsCount, &AccessClient::CheckingRecordsCount},
          std::pair{&progress.removedCount, &AccessClient::CheckingRemovedCount},
          std::pair{&progress.currentRecord, &AccessClient::CheckingCurrentRecord}}) {
        auto value = (this->*ask)();
        if (!value) {
            return value.error();
        }
        *field = *value;
    }
    return progress;
}

Status AccessClient::CheckingStop() {
    return ExpectOne(CLIENT_CODE_CHECKING_STOP);
}

// A length of 1 to AGENT_STATUS_MAX_BYTES, then that many bytes taken as text. The bytes continue
// a reply already begun, so a close there is not a refusal.
Result<std::string> AccessClient::AgentStatus() {
    auto length = Number(CLIENT_CODE_AGENT_STATUS);
    if (!length) {
        return length.error();
    }
    if (*length <= 0 || *length > std::int64_t{AGENT_STATUS_MAX_BYTES}) {
        return NotAReply("a status document of " + std::to_string(*length) +
                         " bytes, where it sends 1 to " + std::to_string(AGENT_STATUS_MAX_BYTES));
    }
    auto bytes = transport_->Take(static_cast<std::size_t>(*length), false);
    if (!bytes) {
        return bytes.error();
    }
    return std::string(reinterpret_cast<const char*>(bytes->data()), bytes->size());
}

// Reads the fixed count of numbers, then checks that the kind and file fields lie in 0 to 3, the
// document id is not negative, and the id is zero exactly when the kind is zero. (0, 0, 0) passes,
// (1, 0, 0) and (0, 5, 0) are refused; the other numbers are taken as sent.
Result<Location> AccessClient::Locate(std::u16string_view path) {
    if (auto sent = Send(EncodeRequest(CLIENT_CODE_LOCATE, path)); !sent) {
        return sent.error();
    }
    std::int64_t numbers[CLIENT_LOCATE_REPLY_NUMBERS] = {};
    for (auto& number : numbers) {
        auto value = ReadNumber();
        if (!value) {
            return value.error();
        }
        number = *value;
    }
    if (numbers[0] < 0 || numbers[0] > 3 || numbers[3] < 0 || numbers[3] > 3 || numbers[1] < 0 ||
        (numbers[0] == 0) != (numbers[1] == 0)) {
        return NotAReply("a location (" + std::to_string(numbers[0]) + ", " +
                         std::to_string(numbers[1]) + ", " + std::to_string(numbers[3]) +
                         ") the agent never sends");
    }
    Location location;
    location.as = static_cast<Location::As>(numbers[0]);
    location.documentId = numbers[1];
    location.since = numbers[2];
    location.file = static_cast<Location::File>(numbers[3]);
    location.fileWriteUtcMs = numbers[4];
    location.gapId = numbers[5];
    location.gapStartUtcMs = numbers[6];
    location.gapEndUtcMs = numbers[7];
    return location;
}

// After the request, the server is expected to close without sending a byte; the limit of 0 makes
// any byte a protocol error. On success the socket is already closed and the inbox empty.
Status AccessClient::Disconnect() {
    if (auto sent = Request(CLIENT_CODE_DISCONNECT); !sent) {
        return sent.error();
    }
    auto rest = transport_->TakeUntilClosed(0);
    if (!rest) {
        return rest.error();
    }
    return Done{};
}

}  // namespace accessclient
