// Fuzz driver of the access server's request handling: an arbitrary byte
// stream reaches AddConnect / OnRecv / OnSend / OnDisconnect exactly as the
// network library would deliver it, in pieces of varying size, over a real
// register. The library itself is replaced by a stand-in defined here that
// captures each post and checks the promises the callbacks rely on: one
// operation at a time, posts inside the connection's buffer, a post after
// every non-zero result, a file never sent past its announced size, and no
// receive while a whole request (sent with an earlier one) waits unanswered,
// and no read of the register left under way when a callback returns (it
// would hold a snapshot, and the write-ahead log with it, while the client
// pauses).
// Built with libFuzzer under Clang; with another compiler the same driver
// replays generated inputs (see access_fuzz_replay.cpp). The test suite runs a
// fixed number of inputs; a longer run, in a Clang build whose libraries carry
// the fuzzer's coverage (CMAKE_CXX_FLAGS=-fsanitize=fuzzer-no-link,address):
//   QUORVANE_CONFIG_FILE=/tmp/fz/agent.conf QUORVANE_COMMON_APPDATA=/tmp/fz
//   bin/access_fuzz -max_total_time=600
// (with GCC: bin/access_fuzz 1000000).
#include "access/client_connections.h"
#include "access/client_item.h"
#include "access/request_protocol.h"
#include "common/config/config.h"
#include "common/log/log.h"
#include "netlib/nimbrel.h"
#include "register/register_db.h"
#include "service/service_identity.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sqlite3.h>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The one pending operation of the fuzzed connection.
struct Pending {
    enum class Kind { None, Recv, Send, Work } kind = Kind::None;
    std::byte* recvBuffer = nullptr;
    const std::byte* sendBuffer = nullptr;
    std::uint32_t size = 0;
};

Pending gPending;

[[noreturn]] void Broken(const char* promise) {
    std::fprintf(stderr, "access_fuzz: broken promise: %s\n", promise);
    std::abort();
}

void CheckInBuffer(NimbrelConnection* connection, const void* buffer, std::uint32_t size) {
    const CLIENT_ITEM* item = ClientItem(connection);
    if (item == nullptr || !item->BufferData) {
        Broken("a post on a connection without its record");
    }
    const auto* begin = item->BufferData.get();
    const auto* at = static_cast<const std::byte*>(buffer);
    if (size == 0 || at < begin || at + size > begin + CLIENT_BUFFER_SIZE) {
        Broken("a post outside the connection's buffer");
    }
}

// Between callbacks the connection's handle on the register reads nothing:
// no transaction open and no statement left unreset.
void CheckNoReadHeld(NimbrelConnection* connection) {
    const CLIENT_ITEM* item = ClientItem(connection);
    if (item == nullptr || !item->pDB) {
        return;
    }
    sqlite3* db = item->pDB.get();
    if (sqlite3_get_autocommit(db) == 0) {
        Broken("a read transaction left open after a callback");
    }
    for (sqlite3_stmt* statement = sqlite3_next_stmt(db, nullptr); statement != nullptr;
         statement = sqlite3_next_stmt(db, statement)) {
        if (sqlite3_stmt_busy(statement)) {
            Broken("a statement left unreset after a callback");
        }
    }
}

// A register with documents, results, files of several sizes and removals,
// in a folder of its own; built once per process.
struct World {
    fs::path folder;
    std::u16string registerPath;
    std::vector<std::u16string> listed;  // listed paths, present or not

    World() {
        folder = fs::temp_directory_path() / ("access-fuzz-" + std::to_string(::getpid()));
        fs::create_directories(folder);
        // The register's setting goes to a store of its own, never the user's.
        ::setenv("QUORVANE_CONFIG_FILE", (folder / "agent.conf").c_str(), 1);
        platform::SetProductIdentity(AgentProductIdentity());
        registerPath = (folder / "register.fdb").u16string();
        InitLogThread();
        if (!WriteRegString(registerPath, CONFIG_DATABASE_FILE_PATH) || !DBOpen(registerPath) ||
            !DBBeginTransaction()) {
            Broken("setting up the register");
        }
        const std::size_t sizes[] = {0, 1, 32768, 40000};
        for (int d = 0; d < 4; ++d) {
            std::int64_t id = 0;
            const std::u16string source = u"C:\\in\\" + std::u16string(1, u'a' + d) + u".tif";
            DBAddSFile(source, d % 2 ? u"pw" : u"", 1000 + static_cast<std::uint64_t>(d), &id);
            const fs::path file = folder / ("r" + std::to_string(d));
            std::ofstream(file, std::ios::binary) << std::string(sizes[d], 'x');
            listed.push_back(file.u16string());
            listed.push_back(u"C:\\out\\missing" + std::u16string(1, u'0' + d));
            DBAddRFile(id, listed[listed.size() - 2], 2000);
            DBAddRFile(id, listed.back(), 2000);
        }
        DBCommit();
        DBClose();
        RegisterConnection db;
        RegisterOpen(registerPath, db);
        sqlite3_exec(db.get(),
                     "UPDATE RecognizedFiles SET RF_Deleted = 1, RF_DeletedDateTime = 5000 "
                     "WHERE RF_ID % 3 = 0;",
                     nullptr, nullptr, nullptr);
    }

    ~World() {
        DBClose();
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
};

// Piece sizes for the stream: from the first input byte, so that the fuzzer
// explores splits as well as contents.
class Pieces {
  public:
    explicit Pieces(std::uint8_t seed) : state_(seed * 2654435761u + 1) {}
    std::uint32_t Next() {
        state_ = state_ * 1103515245u + 12345u;
        const std::uint32_t pick = (state_ >> 16) % 8;
        return pick < 3 ? 1 + pick : pick < 6 ? 1 + (state_ >> 8) % 40 : CLIENT_BUFFER_SIZE;
    }

  private:
    std::uint32_t state_;
};

const World& TheWorld() {
    static const World world;
    return world;
}

}  // namespace

const std::vector<std::u16string>& AccessFuzzListedPaths() {
    return TheWorld().listed;
}

std::int32_t Nimbrel_Start(const NimbrelStartParams*) {
    return 0;
}

std::int32_t Nimbrel_Stop() {
    return 0;
}

std::uint16_t Nimbrel_LocalPort() {
    return 0;
}

std::int32_t Nimbrel_PostRecv(NimbrelConnection* connection, void* buffer, std::uint32_t size,
                              std::uint32_t) {
    if (gPending.kind != Pending::Kind::None) {
        Broken("a receive posted while an operation is pending");
    }
    CheckInBuffer(connection, buffer, size);
    // The client waits for the answer to every request it sent: one left
    // whole in the record would never get it.
    const CLIENT_ITEM* item = ClientItem(connection);
    if ((item->iHeldEnd > item->iHeldBegin && RequestLength(item->HeldData.get() + item->iHeldBegin,
                                                            item->iHeldEnd - item->iHeldBegin)) ||
        RequestLength(item->BufferData.get(), item->iReceived)) {
        Broken("a receive posted while a whole request waits for its answer");
    }
    gPending = {Pending::Kind::Recv, static_cast<std::byte*>(buffer), nullptr, size};
    return 0;
}

std::int32_t Nimbrel_PostSend(NimbrelConnection* connection, const void* buffer, std::uint32_t size,
                              std::uint32_t, std::uint32_t) {
    if (gPending.kind != Pending::Kind::None) {
        Broken("a send posted while an operation is pending");
    }
    if (size == 0) {
        return NIMBREL_E_INVALID_ARGUMENT;  // as the library answers an empty send
    }
    CheckInBuffer(connection, buffer, size);
    gPending = {Pending::Kind::Send, nullptr, static_cast<const std::byte*>(buffer), size};
    return 0;
}

std::int32_t Nimbrel_PostWork(NimbrelConnection*) {
    if (gPending.kind != Pending::Kind::None) {
        Broken("work posted while an operation is pending");
    }
    gPending = {Pending::Kind::Work, nullptr, nullptr, 0};
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    TheWorld();
    if (size == 0) {
        return 0;
    }
    Pieces pieces(data[0]);
    const std::byte* stream = reinterpret_cast<const std::byte*>(data + 1);
    std::size_t left = size - 1;

    NimbrelConnection connection;
    connection.ClientAddress = {127, 0, 0, 1};
    gPending = {};
    int result = AddConnect(&connection);
    CheckNoReadHeld(&connection);
    // What a file transfer may still send: set by the size reply, the send
    // that finds a file going out and nothing of it read yet.
    std::int64_t fileLeft = 0;
    while (result != 0) {
        const Pending op = gPending;
        gPending = {};
        if (op.kind == Pending::Kind::None) {
            Broken("a non-zero result with nothing posted");
        }
        if (op.kind == Pending::Kind::Work) {
            // As the library does: the work on a thread of its pool, then
            // its result back on the connection's.
            const int worked = OnWork(&connection);
            if (gPending.kind != Pending::Kind::None) {
                Broken("an operation posted from the work pool");
            }
            result = OnWorkDone(&connection, worked);
            CheckNoReadHeld(&connection);
        } else if (op.kind == Pending::Kind::Recv) {
            if (left == 0) {
                break;  // the peer goes away
            }
            std::uint32_t n = pieces.Next();
            n = static_cast<std::uint32_t>(std::min<std::size_t>({n, op.size, left}));
            std::memcpy(op.recvBuffer, stream, n);
            stream += n;
            left -= n;
            result = OnRecv(&connection, &n);
            CheckNoReadHeld(&connection);
        } else {
            const CLIENT_ITEM* item = ClientItem(&connection);
            if (item->Status == CLIENT_STATUS_DATA_SENDING) {
                constexpr std::uint32_t kSizeBytes = sizeof item->iFileSize;
                std::int64_t announced = 0;
                if (op.size >= kSizeBytes) {
                    std::memcpy(&announced, op.sendBuffer, kSizeBytes);
                }
                if (item->iFileSent == 0) {
                    fileLeft = item->iFileSize;  // the size reply of a new transfer
                } else if (op.size == kSizeBytes + item->iFileSent &&
                           announced == item->iFileSize) {
                    // The size reply with the file's first bytes behind it: a
                    // later chunk is never 8 bytes longer than all sent so far.
                    if ((fileLeft = item->iFileSize - item->iFileSent) < 0) {
                        Broken("more file bytes than the size reply announced");
                    }
                } else if ((fileLeft -= op.size) < 0) {
                    Broken("more file bytes than the size reply announced");
                }
            }
            std::uint32_t n = op.size;
            result = OnSend(&connection, &n);
            CheckNoReadHeld(&connection);
        }
    }
    gPending = {};
    OnDisconnect(&connection);
    if (connection.pSlot != nullptr) {
        Broken("the record outlived its connection");
    }
    return 0;
}
