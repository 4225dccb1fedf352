// File streaming, connections that end mid-transfer, the register check
// driven by clients, and many clients at once.
#include "platform/file_lookup.h"
#include "platform/folders.h"
#include "register/database_clear.h"
#include "tests/access/access_fixture.h"

#include <gmock/gmock.h>

#include <atomic>
#include <sstream>

#ifdef _WIN32
#include <windows.h>
#endif

namespace accesstest {
namespace {

using accessclient::EncodeRequest;
using ::testing::ElementsAreArray;

constexpr std::uint64_t kDate = 133'500'000'000'000'000;

// Whether this process holds the file open (the server runs in it). The
// server closes it after its disconnect line, so tests wait for the release.
bool HeldOpen(const fs::path& file) {
#ifdef _WIN32
    // The server opens files denying writers and deleters: a rename fails
    // exactly while it holds one.
    const fs::path moved = file.string() + ".moved";
    std::error_code ec;
    fs::rename(file, moved, ec);
    if (ec) {
        return true;
    }
    fs::rename(moved, file, ec);
    return false;
#else
    const fs::path target = fs::canonical(file);
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec) == target) {
            return true;
        }
    }
    return false;
#endif
}

std::string Fetch(AccessClient& client, const fs::path& file, std::int64_t* size) {
    std::ostringstream out;
    const auto fetched = client.FetchFile(file.u16string(), out);
    EXPECT_TRUE(fetched) << Why(fetched);
    *size = fetched ? *fetched : -1;
    return out.str();
}

// Sizes around the chunk: each file goes out in 32,768-byte reads, the last
// one short, and the transfer ends one send after the last chunk.
TEST_F(AccessServerTest, FilesGoOutWholeInChunks) {
    struct Case {
        std::size_t size;
        std::size_t fullChunks;
        std::size_t lastChunk;  // 0: none
    };
    // 32760 is the most that goes out behind the size reply in one send.
    const Case cases[] = {{1, 0, 1},     {32760, 0, 32760}, {32761, 0, 32761}, {32768, 1, 0},
                          {65536, 2, 0}, {65537, 2, 1},     {100'000, 3, 1696}};
    std::vector<std::u16string> names;
    for (const Case& c : cases) {
        names.push_back(MakeFile("f" + std::to_string(c.size), c.size, 3).u16string());
    }
    const fs::path empty = MakeFile("empty", 0);
    const fs::path missing = dir_.path() / "files" / "missing";
    AddDocument(u"a.tif", u"", kDate,
                {names[0], names[1], names[2], names[3], names[4], names[5], names[6]});
    AddDocument(u"b.tif", u"", kDate, {empty.u16string(), missing.u16string()});
    StartServer();
    auto client = Connect();

    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        const std::size_t full = log_.Count("OnSend: Readed file data size:  (Code: 32768)");
        const std::string last =
            "OnSend: Readed file data size:  (Code: " + std::to_string(c.lastChunk) + ")";
        const std::size_t lasts = log_.Count(last);
        const std::size_t completed = log_.Count("OnSend: File transfering completed.");
        std::int64_t size = 0;
        const std::string data =
            Fetch(*client, dir_.path() / "files" / ("f" + std::to_string(c.size)), &size);
        EXPECT_EQ(size, static_cast<std::int64_t>(c.size));
        EXPECT_TRUE(data == Content(c.size, 3));
        // The completion is logged before the next request is read, which
        // the next round trip proves.
        ASSERT_TRUE(client->GetStats(0));
        EXPECT_EQ(log_.Count("OnSend: Readed file data size:  (Code: 32768)"), full + c.fullChunks);
        if (c.lastChunk != 0) {
            EXPECT_EQ(log_.Count(last), lasts + 1);
        }
        EXPECT_EQ(log_.Count("OnSend: File transfering completed."), completed + 1);
    }

    // An empty file: size 0, no data, and the connection goes on.
    std::int64_t size = -1;
    EXPECT_EQ(Fetch(*client, empty, &size), "");
    EXPECT_EQ(size, 0);
    EXPECT_EQ(client->GetStats(0)->lastId, 2);
    EXPECT_EQ(log_.Count("OnSend: File handle or file size invalid."), 1u);

    // A listed file that is not there: size 0, status unchanged.
    EXPECT_EQ(Fetch(*client, missing, &size), "");
    EXPECT_EQ(size, 0);
    EXPECT_EQ(client->GetStats(0)->lastId, 2);
    EXPECT_TRUE(log_.Has(
        "ProccessReceivedData: OpanFile failed (CLIENT_CODE_GETDOCUMENT_FILE_DATA). (Code: 2)"));
    EXPECT_TRUE(client->Disconnect());
    for (const auto& name : names) {
        EXPECT_TRUE(WaitUntil([&] { return !HeldOpen(name); }));
    }
}

// A file path of exactly `length` characters under base, in folders of 200
// characters (a name may not pass 255), its name ending in `last`.
fs::path PathOfLength(const fs::path& base, std::size_t length, char16_t last) {
    std::u16string path = base.u16string();
    EXPECT_LT(path.size() + 2, length);
    // The last name keeps a few characters whatever the base's length (a
    // bare "." would name the folder).
    while (length - path.size() > 210) {
        path += platform::kPathSeparator + std::u16string(200, u'd');
    }
    path += platform::kPathSeparator + std::u16string(length - path.size() - 2, u'f') + last;
    return path;
}

// Writes the file at exactly this path: on Windows through the extended-length
// form, the only one that keeps a name's final dot.
void WriteExactly(const fs::path& file, const std::string& content) {
    fs::create_directories(file.parent_path());
#ifdef _WIN32
    const std::wstring name = L"\\\\?\\" + file.wstring();
    const HANDLE handle = CreateFileW(name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                      FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(handle, INVALID_HANDLE_VALUE);
    DWORD written = 0;
    EXPECT_TRUE(
        WriteFile(handle, content.data(), static_cast<DWORD>(content.size()), &written, nullptr));
    CloseHandle(handle);
#else
    std::ofstream(file, std::ios::binary) << content;
#endif
}

// Register paths run to 2,047 characters, far past the 260 of a plain Windows
// path: such a file is sent whole like any other, and the register check's
// look-up finds it, since both take the path in the same form. (Wine opens a
// long plain path where Windows refuses it; there the names of 260 characters
// and more end in a dot, which only the extended-length form keeps, so a call
// that leaves the prefix out misses the file under Wine too.)
TEST_F(AccessServerTest, LongPathsAreSentWholeAndFoundByTheCheck) {
    const std::size_t lengths[] = {259, 260, 261, 600, CLIENT_PATH_MAX};
    std::vector<fs::path> files;
    for (const std::size_t length : lengths) {
        const fs::path file =
            PathOfLength(dir_.path() / "long", length, length < 260 ? u'f' : u'.');
        ASSERT_EQ(file.u16string().size(), length);
        WriteExactly(file, Content(40000 + length, 5));
        files.push_back(file);
    }
    AddDocument(u"a.tif", u"", kDate,
                {files[0].u16string(), files[1].u16string(), files[2].u16string(),
                 files[3].u16string(), files[4].u16string()});
    StartServer();
    auto client = Connect();
    for (std::size_t i = 0; i < files.size(); ++i) {
        SCOPED_TRACE(lengths[i]);
        std::int64_t size = 0;
        EXPECT_TRUE(Fetch(*client, files[i], &size) == Content(40000 + lengths[i], 5));
        EXPECT_EQ(size, static_cast<std::int64_t>(40000 + lengths[i]));
        EXPECT_EQ(platform::LookUpFile(files[i].u16string()).result,
                  platform::FileLookupResult::Found);
    }
    EXPECT_TRUE(client->Disconnect());
}

// A client that stops reading and goes away mid-transfer: the server releases
// its file, walks and register handle.
TEST_F(AccessServerTest, ClientDroppingMidTransferReleasesEverything) {
    const fs::path big = MakeFile("big.bin", 8 << 20);
    AddDocument(u"a.tif", u"", kDate, {big.u16string()});
    StartServer();
    accessclient::Options small;
    small.receiveBufferBytes = 4096;
    auto client = Connect(small);
    ASSERT_TRUE(*client->SessionStart(0));
    ASSERT_EQ(*client->NextDocumentId(), 1);
    std::int64_t received = 0;
    const auto fetched = client->FetchFile(big.u16string(), [&](std::span<const std::byte> chunk) {
        received += static_cast<std::int64_t>(chunk.size());
        return false;
    });
    ASSERT_FALSE(fetched);
    EXPECT_EQ(fetched.error().kind, ErrorKind::Cancelled);
    EXPECT_FALSE(client->IsConnected());
    EXPECT_GT(received, 0);
    ASSERT_TRUE(WaitUntil([&] { return log_.Has("Client 127.0.0.1 disconnected."); }));
    EXPECT_TRUE(WaitUntil([&] { return !HeldOpen(big); }));
}

#ifndef _WIN32
// (Windows opens a streamed file denying writers, so it cannot shrink there.)
TEST_F(AccessServerTest, FileShrinkingMidTransferClosesTheConnection) {
    const std::size_t size = 32 << 20;
    const fs::path file = MakeFile("shrinking.bin", size);
    AddDocument(u"a.tif", u"", kDate, {file.u16string()});
    StartServer();
    accessclient::Options small;
    small.receiveBufferBytes = 4096;
    auto client = Connect(small);
    ASSERT_TRUE(client->Send(EncodeRequest(CLIENT_CODE_GETDOCUMENT_FILE_DATA, file.u16string())));
    ASSERT_THAT(*client->Receive(8), ElementsAreArray(Words({static_cast<std::int64_t>(size)})));
    // The client reads nothing yet, so the server is held far from the end.
    fs::resize_file(file, 0);
    const auto rest = client->ReceiveUntilClosed();
    ASSERT_TRUE(rest) << Why(rest);
    EXPECT_LT(rest->size(), size);
    EXPECT_THAT(*rest,
                ElementsAreArray(Bytes(std::string_view(Content(size)).substr(0, rest->size()))));
    EXPECT_TRUE(log_.Has("OnSend: ReadFile() failed (CLIENT_STATUS_DATA_SENDING)."));
    ASSERT_TRUE(WaitUntil([&] { return log_.Has("Client 127.0.0.1 disconnected."); }));
    EXPECT_TRUE(WaitUntil([&] { return !HeldOpen(file); }));
}
#endif

// A client starts the real check thread's run and watches it to the end.
TEST_F(AccessServerTest, ClientStartsAndWatchesTheRegisterCheck) {
    const fs::path kept1 = MakeFile("kept1.pdf", 1);
    const fs::path kept2 = MakeFile("kept2.pdf", 1);
    const fs::path gone = dir_.path() / "files" / "gone.pdf";
    AddDocument(u"a.tif", u"", kDate, {kept1.u16string(), kept2.u16string()});
    AddDocument(u"b.tif", u"", kDate, {gone.u16string()});
    // No scheduled run during the test: only the client's request starts one.
    ASSERT_TRUE(InitDatabaseClearThread(RequestedRunsOnly()));
    StartServer();
    auto client = Connect();
    EXPECT_FALSE(*client->CheckingStarted());
    ASSERT_TRUE(client->CheckingStart());
    accessclient::CheckProgress progress;
    ASSERT_TRUE(WaitUntil([&] {
        const auto stats = client->GetStats(0);
        const auto now = client->CheckingProgress();
        if (!stats || !now) {
            return true;  // reported below
        }
        progress = *now;
        return stats->lastRemovedTime != 0 && !progress.started;
    }));
    EXPECT_EQ(progress.recordsCount, 3);
    EXPECT_EQ(progress.removedCount, 1);
    EXPECT_EQ(progress.currentRecord, 3);
    const auto removals = client->RemovalStart(0);
    ASSERT_TRUE(removals) << Why(removals);
    EXPECT_EQ(removals->count, 1);
    EXPECT_EQ(*client->RemovalNext(), gone.u16string());
    EXPECT_TRUE(client->CheckingStop());
    EXPECT_TRUE(client->Disconnect());
    StopServer();
    FreeDatabaseClearThread();
}

// A check that finds too many results missing removes none; the operator's
// forced start lets the next run remove them.
TEST_F(AccessServerTest, AForcedStartLetsOneCheckPastTheRemovalLimit) {
    AddMissingResults(101);
    std::atomic<int> ended{0};
    const CheckThreadGuard checkThread;
    DatabaseClearOptions options = RequestedRunsOnly();
    options.stageObserver = [&](DatabaseClearStage stage) {
        if (stage == DatabaseClearStage::Ended) {
            ++ended;
        }
    };
    ASSERT_TRUE(InitDatabaseClearThread(options));
    StartServer();
    auto client = Connect();

    ASSERT_TRUE(client->CheckingStart());
    ASSERT_TRUE(WaitUntil([&] { return ended == 1; }));
    EXPECT_EQ(client->CheckingProgress()->removedCount, 101);
    EXPECT_EQ(client->GetStats(0)->lastRemovedTime, 0);

    ASSERT_TRUE(client->CheckingStartForced());
    ASSERT_TRUE(WaitUntil([&] { return ended == 2; }));
    EXPECT_TRUE(
        log_.Has("Client 127.0.0.1 asked for a register check let through the removal limit."));
    const auto removals = client->RemovalStart(0);
    ASSERT_TRUE(removals) << Why(removals);
    EXPECT_EQ(removals->count, 101);
    EXPECT_TRUE(client->Disconnect());
}

// Many clients at once, each walking the whole register and fetching every
// result file, beside each other on the server's threads.
TEST_F(AccessServerTest, ManyClientsWalkAndFetchAtOnce) {
    constexpr int kClients = 200;
    constexpr int kDocuments = 8;
    std::vector<std::vector<std::u16string>> results(kDocuments);
    for (int d = 0; d < kDocuments; ++d) {
        const auto a = MakeFile("d" + std::to_string(d) + "a", static_cast<std::size_t>(d) * 5000,
                                static_cast<unsigned>(d));
        const auto b =
            MakeFile("d" + std::to_string(d) + "b", 40000 - static_cast<std::size_t>(d) * 3000,
                     static_cast<unsigned>(d) + 100);
        results[static_cast<std::size_t>(d)] = {a.u16string(), b.u16string()};
        AddDocument(
            u"src" + std::u16string(1, static_cast<char16_t>(u'0' + d)), u"pw", kDate,
            {results[static_cast<std::size_t>(d)][0], results[static_cast<std::size_t>(d)][1]});
    }
    StartServer();
    // All connected first (a listen queue is short), then all busy at once.
    std::vector<std::unique_ptr<AccessClient>> clients;
    for (int i = 0; i < kClients; ++i) {
        clients.push_back(Connect());
    }
    std::atomic<int> failures{0};
    std::atomic<int> walked{0};
    const auto walk = [&](AccessClient& client) {
        const auto fail = [&](const std::string& why) {
            ADD_FAILURE() << why;
            ++failures;
        };
        const auto stats = client.GetStats(0);
        if (!stats || stats->sourceCount != kDocuments || stats->resultCount != 2 * kDocuments) {
            return fail("stats: " + Why(stats));
        }
        if (!client.SessionStart(0).ok()) {
            return fail("session start");
        }
        for (int d = 0; d < kDocuments; ++d) {
            const auto id = client.NextDocumentId();
            const auto source = client.GetSourceFile();
            const auto count = client.DestFilesCount();
            if (!id || *id != d + 1 || !source || source->password != u"pw" || !count ||
                *count != 2) {
                return fail("document " + std::to_string(d));
            }
            for (int r = 0; r < 2; ++r) {
                const auto name = client.NextDestFile();
                if (!name ||
                    *name != results[static_cast<std::size_t>(d)][static_cast<std::size_t>(r)]) {
                    return fail("result name");
                }
                std::ostringstream out;
                const auto fetched = client.FetchFile(*name, out);
                const unsigned seed = static_cast<unsigned>(d) + (r == 0 ? 0 : 100);
                const std::size_t size = r == 0 ? static_cast<std::size_t>(d) * 5000
                                                : 40000 - static_cast<std::size_t>(d) * 3000;
                if (!fetched || out.str() != Content(size, seed)) {
                    return fail("file data: " + Why(fetched));
                }
            }
        }
        if (client.NextDocumentId().value() != 0 || !client.SessionStop() || !client.Disconnect()) {
            return fail("end of walk");
        }
        ++walked;
    };
    std::vector<std::thread> threads;
    for (auto& client : clients) {
        threads.emplace_back(walk, std::ref(*client));
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(walked, kClients);
    ASSERT_TRUE(WaitUntil([&] {
        return log_.Count("Client 127.0.0.1 disconnected.") == static_cast<std::size_t>(kClients);
    }));
}

}  // namespace
}  // namespace accesstest
