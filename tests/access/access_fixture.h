// A real access server on a loopback port over a real register in a folder of
// its own, with helpers to fill the register through the writer routines and
// to make the files it lists. Every test stops what it started; the fixture
// then checks that every connection that came was released.
#pragma once

#include "access/client_connections.h"
#include "access/request_protocol.h"
#include "common/config/config.h"
#include "netlib/nimbrel.h"
#include "register/database_clear.h"
#include "register/register_db.h"
#include "tests/support/test_support.h"
#include "tools/access_client/access_client.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace accesstest {

namespace fs = std::filesystem;
using accessclient::AccessClient;
using accessclient::ErrorKind;

using testsupport::WaitUntil;

// Deterministic content: byte i of a file is a function of i and a seed.
inline std::string Content(std::size_t size, unsigned seed = 7) {
    std::string bytes(size, '\0');
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 131 + seed * 17 + (i >> 9)) & 0xFF);
    }
    return bytes;
}

inline std::vector<std::byte> Bytes(std::string_view text) {
    const auto* data = reinterpret_cast<const std::byte*>(text.data());
    return {data, data + text.size()};
}

// Little-endian words, for replies written out in full.
inline std::vector<std::byte> Words(std::initializer_list<std::int64_t> values) {
    std::vector<std::byte> out;
    for (const std::int64_t value : values) {
        for (int i = 0; i < 8; ++i) {
            out.push_back(static_cast<std::byte>(static_cast<std::uint64_t>(value) >> (8 * i)));
        }
    }
    return out;
}

// A terminated UTF-16LE text as it goes over the wire.
inline std::vector<std::byte> Wire(std::u16string_view text) {
    std::vector<std::byte> out;
    for (const char16_t unit : text) {
        out.push_back(static_cast<std::byte>(unit & 0xFF));
        out.push_back(static_cast<std::byte>(unit >> 8));
    }
    out.push_back(std::byte{0});
    out.push_back(std::byte{0});
    return out;
}

inline std::vector<std::byte> Join(std::initializer_list<std::vector<std::byte>> parts) {
    std::vector<std::byte> out;
    for (const auto& part : parts) {
        out.insert(out.end(), part.begin(), part.end());
    }
    return out;
}

// The check's options with a timer that stays out of the way: only
// requests start a run.
inline DatabaseClearOptions RequestedRunsOnly() {
    DatabaseClearOptions options;
    options.firstTest = std::chrono::hours(24);
    options.period = std::chrono::hours(24);
    return options;
}

// Stops the check thread when a test ends.
struct CheckThreadGuard {
    CheckThreadGuard() = default;
    CheckThreadGuard(const CheckThreadGuard&) = delete;
    CheckThreadGuard& operator=(const CheckThreadGuard&) = delete;
    ~CheckThreadGuard() { FreeDatabaseClearThread(); }
};

class AccessServerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        config_ = std::make_unique<testsupport::ScopedConfigStore>(dir_.path() / "config");
        registerPath_ = (dir_.path() / "register.fdb").u16string();
        ASSERT_TRUE(WriteRegString(registerPath_, CONFIG_DATABASE_FILE_PATH));
        ASSERT_TRUE(DBOpen(registerPath_));
        DBCountDocuments();  // as the writer's first pass does
    }

    void TearDown() override {
        StopServer();
        DBClose();
        // Every connection that reached the server was released.
        EXPECT_EQ(log_.Count("Client 127.0.0.1 connected."),
                  log_.Count("Client 127.0.0.1 disconnected."));
        config_.reset();
    }

    void StartServer(const AccessServerOptions& options = {}) {
        ASSERT_EQ(StartNetworkServer(0, options), 1);
        port_ = Nimbrel_LocalPort();
        ASSERT_NE(port_, 0);
        running_ = true;
    }

    void StopServer() {
        if (running_) {
            StopNetworkServer();
            running_ = false;
        }
    }

    // A connected client; the test fails when it cannot connect.
    std::unique_ptr<AccessClient> Connect(accessclient::Options options = {}) {
        auto client = std::make_unique<AccessClient>(options);
        const auto status = client->Connect("127.0.0.1", port_);
        EXPECT_TRUE(status) << (status ? "" : status.error().text);
        return client;
    }

    // One source row with its results, through the writer, committed.
    std::int64_t AddDocument(std::u16string_view source, std::u16string_view password,
                             std::uint64_t date, std::initializer_list<std::u16string> results) {
        EXPECT_TRUE(DBBeginTransaction());
        std::int64_t id = 0;
        EXPECT_TRUE(DBAddSFile(source, password, date, &id));
        for (const auto& result : results) {
            EXPECT_TRUE(DBAddRFile(id, result, date + 1));
        }
        EXPECT_TRUE(DBCommit());
        return id;
    }

    // Runs a statement on a connection of its own (what the writer never does:
    // NULL names and passwords, removal marks at chosen times).
    void Execute(const std::string& sql) {
        RegisterConnection db;
        ASSERT_EQ(RegisterOpen(registerPath_, db), SQLITE_OK);
        char* message = nullptr;
        const int rc = sqlite3_exec(db.get(), sql.c_str(), nullptr, nullptr, &message);
        EXPECT_EQ(rc, SQLITE_OK) << sql << ": " << (message ? message : "");
        sqlite3_free(message);
    }

    // Results whose files do not exist, without source rows, in one statement.
    void AddMissingResults(int count) {
        const std::string gone = (dir_.path() / "gone").string();
        Execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
                std::to_string(count) +
                ") INSERT INTO RecognizedFiles (SF_ID, RF_FileName, RF_FileDate, RF_Deleted, "
                "RF_DeletedDateTime) SELECT 0, '" +
                gone + "-' || i, 1, 0, 0 FROM n;");
    }

    fs::path MakeFile(const std::string& name, std::size_t size, unsigned seed = 7) {
        const fs::path file = dir_.path() / "files" / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << Content(size, seed);
        return file;
    }

    testsupport::TempDir dir_;
    testsupport::LogCapture log_;
    std::unique_ptr<testsupport::ScopedConfigStore> config_;
    std::u16string registerPath_;
    std::uint16_t port_ = 0;
    bool running_ = false;
};

// The error text of a result, for assertion messages.
template <typename T>
std::string Why(const accessclient::Result<T>& result) {
    return result ? std::string() : result.error().text;
}

}  // namespace accesstest
