/*
 * Implements the program the library serves for the tests, a blocking client that talks to it, and
 * a shared recorder of what happened. OnConnect puts an Item in the connection's slot and posts
 * the first receive. OnRecv gathers a frame (a four-byte little-endian length, then the payload)
 * and replies by echoing the frame or by streaming full buffers. OnSend posts the next chunk or
 * the next receive, and OnDisconnect frees the Item. Every callback and test reads or writes the
 * single Recorder under its mutex, and each change wakes WaitUntil.
 */
#include "tests/netlib/netlib_harness.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <stdexcept>

namespace netlibtest {
namespace {

// Counts Items alive; the fixture expects zero once the server has stopped.
std::atomic<int> gLiveItems{0};
std::atomic<std::uint32_t> gSequence{0};

// What the program keeps in a connection's slot.
struct Item {
    Item() { ++gLiveItems; }
    Item(const Item&) = delete;
    Item& operator=(const Item&) = delete;
    ~Item() { --gLiveItems; }

    // Holds the request being gathered, and afterwards the reply sent from it in place.
    std::array<std::byte, kBufferSize> buffer{};
    // Bytes of the current request received so far; zero between requests.
    std::uint32_t gathered = 0;
    std::uint32_t posted = 0;  // size of the send in flight
    // Stream chunks still to send; zero for a plain echo.
    std::uint32_t chunksLeft = 0;
    std::atomic<bool> inCallback{false};
};

// Null for a refused connection, and after OnDisconnect has cleared the slot.
Item* ItemOf(NimbrelConnection* connection) {
    return static_cast<Item*>(connection->pSlot);
}

// Marks a callback of one connection as running; a second one entering at
// the same time is a broken promise.
class CallbackScope {
  public:
    explicit CallbackScope(Item* item) : item_(item) {
        Record().CallbackThread();
        // `exchange` returns the previous flag, so true means another callback of this connection
        // is still inside. A null item only records the thread.
        if (item_ != nullptr && item_->inCallback.exchange(true)) {
            Record().Violation("callbacks of one connection overlap");
        }
    }
    CallbackScope(const CallbackScope&) = delete;
    CallbackScope& operator=(const CallbackScope&) = delete;
    ~CallbackScope() {
        if (item_ != nullptr) {
            item_->inCallback = false;
        }
    }

  private:
    Item* item_;
};

// Little-endian: the loop starts at the high byte, so bytes 08 00 00 00 give 8.
std::uint32_t ReadU32(const std::byte* data) {
    std::uint32_t value = 0;
    for (int i = 3; i >= 0; --i) {
        value = (value << 8) | std::to_integer<std::uint32_t>(data[i]);
    }
    return value;
}

// Inverse of ReadU32: 8 becomes 08 00 00 00.
void WriteU32(std::byte* data, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        data[i] = static_cast<std::byte>(value >> (8 * i));
    }
}

// Receives into the free tail after the gathered bytes. It returns 1 on success and 0 otherwise,
// which is what the callbacks hand back.
int PostRecv(NimbrelConnection* connection, Item& item) {
    // The rest of a request begun runs against the request time-out.
    return Nimbrel_PostRecv(connection, item.buffer.data() + item.gathered,
                            kBufferSize - item.gathered,
                            item.gathered > 0 ? NIMBREL_RECV_REQUEST_GOES_ON : 0) == 0;
}

int PostSend(NimbrelConnection* connection, Item& item, std::uint32_t size) {
    // Recorded so OnSend can tell a whole send from a partial one.
    item.posted = size;
    return Nimbrel_PostSend(connection, item.buffer.data(), size, 0, 1) == 0;
}

// Runs only with a receive already posted. A second receive or a send must then be refused as
// pending, a post from another thread as the wrong thread, and stop or start as inside a callback.
void CheckMisuse(NimbrelConnection* connection) {
    std::byte other[16]{};
    if (Nimbrel_PostRecv(connection, other, sizeof other, 0) != NIMBREL_E_OPERATION_PENDING) {
        Record().Violation("a second receive was posted");
    }
    if (Nimbrel_PostSend(connection, other, sizeof other, 0, 1) != NIMBREL_E_OPERATION_PENDING) {
        Record().Violation("a send was posted beside a receive");
    }
    std::int32_t foreign = 0;
    // The thread is joined at once, so capturing `foreign` and `other` by reference holds.
    std::thread([&] { foreign = Nimbrel_PostSend(connection, other, sizeof other, 0, 1); }).join();
    if (foreign != NIMBREL_E_WRONG_THREAD) {
        Record().Violation("a post from a foreign thread was taken");
    }
    const NimbrelStartParams params = ServiceParams();
    // If Stop is not refused, Start is not tried; either way one violation is recorded.
    if (Nimbrel_Stop() != NIMBREL_E_IN_CALLBACK ||
        Nimbrel_Start(&params) != NIMBREL_E_IN_CALLBACK) {
        Record().Violation("a stop or start inside a callback was taken");
    }
}

int OnConnect(NimbrelConnection* connection) {
    // Copied once under the lock, so one connect acts on a single consistent behaviour.
    const Behaviour behaviour = Record().behaviour();
    Record().Connected(connection->iConnectionWord, connection->ClientAddress);
    if (behaviour.connect == ConnectAnswer::kRefuse) {
        // No Item is made; the scope only records the callback thread.
        CallbackScope scope(nullptr);
        return 0;
    }
    auto item = std::make_unique<Item>();
    CallbackScope scope(item.get());
    // Ownership moves into the slot; OnDisconnect takes it back.
    connection->pSlot = item.release();  // freed by OnDisconnect
    Item& owned = *ItemOf(connection);
    // Keeps the connection with no receive posted.
    if (behaviour.connect == ConnectAnswer::kAcceptPostingNothing) {
        return 1;
    }
    if (behaviour.checkMisuse) {
        std::byte none[1]{};
        // A zero-length receive must be rejected as an invalid argument.
        if (Nimbrel_PostRecv(connection, none, 0, 0) != NIMBREL_E_INVALID_ARGUMENT) {
            Record().Violation("an empty receive was posted");
        }
    }
    if (PostRecv(connection, owned) == 0) {
        Record().Violation("the first receive was not posted");
        return 0;
    }
    if (behaviour.checkMisuse) {
        CheckMisuse(connection);
    }
    // Keeps this callback open for up to 300 ms, long enough to reveal a receive completion that
    // overlaps it.
    if (behaviour.holdConnect) {
        // The client's request is on its way: a receive completion running
        // now, beside this callback, would show in the overlap check.
        Record().WaitUntil([](const Recorder& r) { return !r.violations.empty(); }, 300ms);
    }
    return 1;
}

// Ignores its argument; it yields 1001, 1002 and so on, and is never reset between tests.
std::uint32_t NextSequence(std::uint32_t) {
    return 1000 + ++gSequence;
}

void OnDisconnect(NimbrelConnection* connection) {
    // Takes the Item back, so it is freed even if the library holds no slot.
    std::unique_ptr<Item> item(ItemOf(connection));
    {
        CallbackScope scope(item.get());
        // Any receive posted after this point must fail; a success is a violation.
        connection->pSlot = nullptr;
        if (Nimbrel_PostRecv(connection, item ? item->buffer.data() : nullptr, kBufferSize, 0) ==
            0) {
            Record().Violation("a receive was posted on a closed connection");
        }
    }
    // Freed before Disconnected, so LiveItems is already zero when a test sees the disconnect.
    item.reset();  // released before the test can see the disconnect
    Record().Disconnected(connection->iConnectionWord);
}

int OnRecv(NimbrelConnection* connection, const std::uint32_t* bytes) {
    Item* item = ItemOf(connection);
    CallbackScope scope(item);
    if (item == nullptr) {
        Record().Violation("receive on a connection never accepted");
        return 0;
    }
    Record().Received(connection->iConnectionWord, *bytes);
    // A zero count, or one beyond the buffer's free tail, breaks the library's promise.
    if (*bytes == 0 || *bytes > kBufferSize - item->gathered) {
        Record().Violation("receive count out of range");
        return 0;
    }
    item->gathered += *bytes;
    // The frame is whole only once 4 plus its length has arrived. An 8-byte payload makes a
    // 12-byte frame, so after 6 bytes the rest is posted.
    if (item->gathered < 4 || item->gathered < 4 + ReadU32(item->buffer.data())) {
        // Once the header is known, a length above kBufferSize - 4 can never fit, so the
        // connection is closed.
        if (ReadU32(item->buffer.data()) > kBufferSize - 4 && item->gathered >= 4) {
            return 0;  // a request that cannot fit: refused
        }
        return PostRecv(connection, *item);  // the rest of the request
    }
    if (Record().behaviour().closeAfterRequest) {
        return 0;
    }
    if (Record().behaviour().throwOnRequest) {
        // Lets a test see what the library does when a receive callback throws.
        throw std::runtime_error("the request handler failed");
    }
    const std::uint32_t size = item->gathered;
    // The next request starts at the buffer's front again; the reply is the whole frame, header
    // included.
    item->gathered = 0;
    // A stream request is a 9-byte frame: byte 4 is 'S' and bytes 5 to 8 hold the chunk count. A
    // count of zero sends nothing and waits for the next request.
    if (size >= 9 && item->buffer[4] == std::byte{'S'}) {
        item->chunksLeft = ReadU32(item->buffer.data() + 5);
        if (item->chunksLeft == 0) {
            return PostRecv(connection, *item);
        }
        std::fill(item->buffer.begin(), item->buffer.end(), std::byte{'x'});
        return PostSend(connection, *item, kBufferSize);
    }
    return PostSend(connection, *item, size);
}

int OnSend(NimbrelConnection* connection, const std::uint32_t* bytes) {
    Item* item = ItemOf(connection);
    CallbackScope scope(item);
    if (item == nullptr || *bytes != item->posted) {
        Record().Violation("a send completed in part");
        return 0;
    }
    if (Record().behaviour().closeAfterReply) {
        return 0;
    }
    // For 3 chunks, OnRecv sends the first, then counts 3→2 and 2→1 each send one more, and 1→0
    // posts a receive: three full buffers in all. A plain echo skips the decrement.
    if (item->chunksLeft > 0 && --item->chunksLeft > 0) {
        return PostSend(connection, *item, kBufferSize);
    }
    return PostRecv(connection, *item);
}

// Records the failing function's name with its code, as in "accept" with EMFILE.
void OnError(const char* function, std::int32_t code) {
    Record().Error(function, code);
}

}  // namespace

// Tests install this as the close callback; ServiceParams sets none.
void RecordClose(const NimbrelConnection* connection, NimbrelCloseReason reason,
                 std::int32_t value) {
    Record().Closed(connection->ClientAddress, reason, value);
}

void Recorder::Closed(const std::array<std::uint8_t, 4>& address, NimbrelCloseReason reason,
                      std::int32_t value) {
    const std::scoped_lock lock(mutex_);
    closes.push_back({address, reason, value});
    // Each Recorder change notifies under the lock, so WaitUntil re-checks its predicate.
    changed_.notify_all();
}

std::vector<CloseLog> Recorder::Closes() const {
    const std::scoped_lock lock(mutex_);
    return closes;
}

Recorder& Record() {
    // One recorder serves every test of the run; Reset clears it at each start.
    static Recorder recorder;
    return recorder;
}

int LiveItems() {
    return gLiveItems;
}

// Leaves the Item count and the sequence counter untouched.
void Recorder::Reset(const Behaviour& behaviour) {
    const std::scoped_lock lock(mutex_);
    behaviour_ = behaviour;
    connections.clear();
    violations.clear();
    errors.clear();
    closes.clear();
    callbackThreads.clear();
    connects = 0;
    disconnects = 0;
}

Behaviour Recorder::behaviour() const {
    const std::scoped_lock lock(mutex_);
    return behaviour_;
}

void Recorder::Connected(std::uint32_t word, const std::array<std::uint8_t, 4>& address) {
    const std::scoped_lock lock(mutex_);
    ++connects;
    // `emplace` fails on a word already in use, which is recorded as a clash.
    if (!connections.emplace(word, ConnectionLog{address, 0, 0}).second) {
        violations.push_back("two connections share word " + std::to_string(word));
    }
    changed_.notify_all();
}

void Recorder::Disconnected(std::uint32_t word) {
    const std::scoped_lock lock(mutex_);
    ++disconnects;
    const auto found = connections.find(word);
    if (found == connections.end()) {
        violations.push_back("disconnect without connect");
    } else if (++found->second.disconnects != 1) {
        violations.push_back("second disconnect of word " + std::to_string(word));
    }
    changed_.notify_all();
}

void Recorder::Received(std::uint32_t word, std::uint32_t bytes) {
    const std::scoped_lock lock(mutex_);
    // `operator[]` creates the entry if absent, so a receive seen before its connect would make
    // that connect report a shared word.
    connections[word].bytesReceived += bytes;
    changed_.notify_all();
}

void Recorder::Violation(std::string what) {
    const std::scoped_lock lock(mutex_);
    violations.push_back(std::move(what));
    changed_.notify_all();
}

void Recorder::Error(const char* function, std::int32_t code) {
    const std::scoped_lock lock(mutex_);
    errors.emplace_back(function, code);
    changed_.notify_all();
}

void Recorder::CallbackThread() {
    const std::scoped_lock lock(mutex_);
    // Notifies no one; no test waits on the set of callback threads.
    callbackThreads.insert(std::this_thread::get_id());
}

bool Recorder::WaitUntil(const std::function<bool(const Recorder&)>& ready,
                         std::chrono::milliseconds deadline) {
    std::unique_lock lock(mutex_);
    // The predicate runs under the lock, once before any wait. After the deadline, its last result
    // is returned.
    return changed_.wait_for(lock, deadline, [&] { return ready(*this); });
}

std::vector<std::string> Recorder::Violations() const {
    const std::scoped_lock lock(mutex_);
    return violations;
}

int Recorder::Disconnects() const {
    const std::scoped_lock lock(mutex_);
    return disconnects;
}

int Recorder::Connects() const {
    const std::scoped_lock lock(mutex_);
    return connects;
}

std::vector<std::pair<std::string, std::int32_t>> Recorder::Errors() const {
    const std::scoped_lock lock(mutex_);
    return errors;
}

NimbrelStartParams ServiceParams(std::int32_t port) {
    // Starts from the service defaults, then binds to loopback and installs this file's callbacks.
    NimbrelStartParams params = NimbrelServiceStartParams(port);
    params.iBindAddress = kLoopback;
    params.pOnConnect = OnConnect;
    params.pNextSequence = NextSequence;
    params.pOnDisconnect = OnDisconnect;
    params.pOnSend = OnSend;
    params.pOnRecv = OnRecv;
    params.pOnError = OnError;
    return params;
}

bool Client::Connect(std::uint16_t port, std::optional<asio::ip::address_v4> source) {
    asio::error_code ec;
    if (source) {
        socket_.open(asio::ip::tcp::v4(), ec);
        if (!ec) {
            socket_.bind({*source, 0}, ec);
        }
        if (ec) {
            return false;
        }
    }
    socket_.connect({asio::ip::address_v4::loopback(), port}, ec);
    if (!ec) {
        // Without delay, small frames leave at once instead of waiting to be coalesced.
        socket_.set_option(asio::ip::tcp::no_delay(true), ec);
    }
    return !ec;
}

namespace {

// The errors that count as the server having closed the connection.
bool MeansClosed(const asio::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::connection_aborted || ec == asio::error::broken_pipe;
}

}  // namespace

bool Client::Write(std::span<const std::byte> bytes) {
    asio::error_code ec;
    asio::write(socket_, asio::buffer(bytes.data(), bytes.size()), ec);
    // Once set, the flag stays set.
    closedByServer_ = closedByServer_ || MeansClosed(ec);
    return !ec;
}

std::optional<std::vector<std::byte>> Client::Read(std::size_t size,
                                                   std::chrono::milliseconds deadline) {
    std::vector<std::byte> data(size);
    // Stays timed_out if the read never completes.
    asio::error_code result = asio::error::timed_out;
    asio::async_read(socket_, asio::buffer(data),
                     [&](const asio::error_code& ec, std::size_t) { result = ec; });
    // The context stopped after its last run, so it must be restarted.
    io_.restart();
    io_.run_for(deadline);
    // The read is still pending: cancel it and run its handler before `data` and `result` leave
    // scope.
    if (!io_.stopped()) {
        socket_.cancel();
        io_.run();
        return std::nullopt;
    }
    if (result) {
        closedByServer_ = closedByServer_ || MeansClosed(result);
        return std::nullopt;
    }
    return data;
}

// Reads and discards until an error; data that arrives does not count as closed. Any error that is
// not a close returns false.
bool Client::WaitClosed(std::chrono::milliseconds deadline) {
    if (closedByServer_) {
        return true;
    }
    const auto end = std::chrono::steady_clock::now() + deadline;
    std::array<std::byte, kBufferSize> sink{};
    for (;;) {
        asio::error_code result = asio::error::timed_out;
        socket_.async_read_some(asio::buffer(sink),
                                [&](const asio::error_code& ec, std::size_t) { result = ec; });
        io_.restart();
        io_.run_until(end);
        if (!io_.stopped()) {
            socket_.cancel();
            io_.run();
            return false;
        }
        if (result) {
            closedByServer_ = MeansClosed(result);
            return closedByServer_;
        }
    }
}

bool Client::RoundTrip(std::span<const std::byte> payload) {
    const std::vector<std::byte> request = Frame(payload);
    if (!Write(request)) {
        return false;
    }
    const auto reply = Read(request.size());
    // The server echoes the whole frame, so the reply must equal the request byte for byte.
    return reply.has_value() && *reply == request;
}

void Client::Abort() {
    asio::error_code ignored;
    // A zero linger makes the close reset the connection instead of shutting it down in order.
    socket_.set_option(asio::socket_base::linger(true, 0), ignored);
    socket_.close(ignored);
}

void Client::Close() {
    asio::error_code ignored;
    // Orderly: both directions are shut down before close.
    socket_.shutdown(asio::socket_base::shutdown_both, ignored);
    socket_.close(ignored);
}

std::vector<std::byte> Frame(std::span<const std::byte> payload) {
    // An 8-byte payload gives 12 bytes, with header 08 00 00 00.
    std::vector<std::byte> frame(4 + payload.size());
    WriteU32(frame.data(), static_cast<std::uint32_t>(payload.size()));
    std::copy(payload.begin(), payload.end(), frame.begin() + 4);
    return frame;
}

std::vector<std::byte> Payload(std::size_t size, unsigned seed) {
    std::vector<std::byte> payload(size);
    for (std::size_t i = 0; i < size; ++i) {
        // Lowercase letters only; with seed 1, index 0 gives 'b' and index 1 gives 'i'.
        payload[i] = static_cast<std::byte>('a' + (i * 7 + seed) % 26);
    }
    return payload;
}

std::vector<std::byte> StreamRequest(std::uint32_t chunks) {
    // Framed as 05 00 00 00, then 'S', then the little-endian chunk count, matching the check in
    // OnRecv.
    std::vector<std::byte> payload(5);
    payload[0] = std::byte{'S'};
    WriteU32(payload.data() + 1, chunks);
    return Frame(payload);
}

}  // namespace netlibtest
