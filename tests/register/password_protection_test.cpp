// Stored passwords under the host's protection: which values are protected
// ones, and (on Linux) the key ring that keeps every key a value was
// protected under, with real key files.
#include "register/register_writer.h"
#include "register/pending_records.h"
#include "register/register_db.h"

#include "common/config/config.h"
#include "common/log/operator_events.h"
#include "platform/base64.h"
#include "platform/data_protection.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using testsupport::EventCapture;
using testsupport::LogCapture;
using testsupport::TempDir;

std::u16string Ascii(const std::string& text) {
    return std::u16string(text.begin(), text.end());
}

std::u16string Base64OfRandomBytes(std::size_t size, unsigned seed) {
    std::vector<std::byte> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<std::byte>((seed * 131 + i * 197 + 7) & 0xFF);
    }
    return Ascii(platform::Base64Encode(bytes));
}

class PasswordProtection : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(DBOpen((dir_.path() / "register.fdb").u16string())); }
    void TearDown() override { DBClose(); }

    TempDir dir_;
    testsupport::ScopedConfigStore store_{dir_.path() / "store"};
};

// What a search core sends as a password is what it gets back, whatever it
// looks like, unless it is a value this host protected.
TEST_F(PasswordProtection, AValueThatIsNotAProtectedOneIsServedAsStored) {
    ASSERT_TRUE(DBProtectPassword(u"a key exists").has_value());
    const std::u16string plain[] = {
        u"hunter2",
        Base64OfRandomBytes(42, 1),  // the smallest value an earlier form could have
        Base64OfRandomBytes(63, 2),
        u"Zx9Qw3Er5Ty7Ui9Op1As3Df5Gh7Jk9Lz2Xc4Vb6Nm8Qa0Ws2Ed4Rf6Tg8Yh0Uj2",  // 64 letters, digits
        u"qvRing01" + Base64OfRandomBytes(12, 3),  // begins like a marked value, too short for one
        u"AQAAANCMnd8BFdERjHoAwE/Cl+s=",           // the head of a system-protected one, no more
    };
    for (const auto& value : plain) {
        EXPECT_EQ(DBUnprotectPassword(value), value);
    }
}

#ifndef _WIN32

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

// Names the key file for the scope, as an operator would with the variable.
class ScopedKeyFile {
  public:
    explicit ScopedKeyFile(const fs::path& path) { setenv("QUORVANE_KEY_FILE", path.c_str(), 1); }
    ScopedKeyFile(const ScopedKeyFile&) = delete;
    ScopedKeyFile& operator=(const ScopedKeyFile&) = delete;
    ~ScopedKeyFile() { unsetenv("QUORVANE_KEY_FILE"); }
};

Key RandomKey() {
    Key key{};
    randombytes_buf(key.data(), key.size());
    return key;
}

// Writes the file in place (a restore from a backup), with its mode.
void WriteFile(const fs::path& path, std::span<const unsigned char> bytes, mode_t mode = 0600) {
    {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(bytes.data()),
                  static_cast<std::streamsize>(bytes.size()));
    }
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

std::vector<unsigned char> ReadFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The value an earlier version stored: Base64 of the nonce and the box, no
// mark and no key id.
std::u16string EarlierFormValue(const Key& key, std::u16string_view password) {
    std::vector<unsigned char> out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                                   password.size() * 2);
    randombytes_buf(out.data(), crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(out.data() + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(password.data()),
                          password.size() * 2, out.data(), key.data());
    return Ascii(platform::Base64Encode(std::as_bytes(std::span(out))));
}

std::string KeyIdOf(std::u16string_view stored) {
    const auto bytes = platform::Base64Decode(std::string(stored.begin(), stored.end()));
    return bytes ? platform::KeyIdOfValue(*bytes) : std::string();
}

// The key files kept beside the current one.
std::vector<fs::path> KeptKeys(const fs::path& keyFile) {
    std::vector<fs::path> kept;
    for (const auto& entry : fs::directory_iterator(keyFile.parent_path())) {
        const std::string name = entry.path().filename().string();
        if (name.starts_with(keyFile.filename().string() + ".")) {
            kept.push_back(entry.path());
        }
    }
    return kept;
}

class KeyRing : public PasswordProtection {
  protected:
    void SetUp() override {
        PasswordProtection::SetUp();
        fs::create_directories(keyFile_.parent_path());
    }
    void RemoveEveryKeyFile() {
        fs::remove(keyFile_);
        for (const auto& kept : KeptKeys(keyFile_)) {
            fs::remove(kept);
        }
    }
    // What a new process finds: the key files alone. The process holds the
    // keys it read for its life, so the files move to a folder it never saw.
    void Restart() {
        const fs::path moved = dir_.path() / ("keys" + std::to_string(++restarts_));
        fs::rename(keyFile_.parent_path(), moved);
        keyFile_ = moved / keyFile_.filename();
        named_.emplace(keyFile_);
    }

    fs::path keyFile_ = dir_.path() / "keys" / "agent-protection.key";
    std::optional<ScopedKeyFile> named_{std::in_place, keyFile_};
    int restarts_ = 0;
};

TEST_F(KeyRing, ANewValueIsMarkedAndNamesTheKeyKeptForIt) {
    EventCapture events;
    const auto stored = DBProtectPassword(u"secret");
    ASSERT_TRUE(stored.has_value());
    EXPECT_TRUE(stored->starts_with(u"qvRing01")) << std::string(stored->begin(), stored->end());
    EXPECT_EQ(DBUnprotectPassword(*stored), u"secret");

    // The key is kept under its id beside the current key file, as a copy.
    const auto kept = KeptKeys(keyFile_);
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0].filename().string(), "agent-protection.key." + KeyIdOf(*stored));
    EXPECT_EQ(ReadFile(kept[0]), ReadFile(keyFile_));
    EXPECT_FALSE(fs::equivalent(kept[0], keyFile_));
    EXPECT_EQ(fs::status(kept[0]).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    // The first key of a machine is made with word of it too.
    ASSERT_EQ(events.Count(OperatorEvent::ProtectionKeyMade), 1u);
    EXPECT_NE(events.TextOf(OperatorEvent::ProtectionKeyMade)->find(keyFile_.string()),
              std::string::npos);
}

// The agent's first start after an upgrade keeps the key that made the
// earlier values; from then on no replacement of the file loses them.
TEST_F(KeyRing, ValuesOfTheEarlierFormOpenWithTheKeyThatMadeThem) {
    const Key earlier = RandomKey();
    WriteFile(keyFile_, earlier);
    const std::u16string old = EarlierFormValue(earlier, u"from before");
    EXPECT_EQ(DBUnprotectPassword(old), u"from before");
    ASSERT_TRUE(DBCheckProtectionKey());
    ASSERT_EQ(KeptKeys(keyFile_).size(), 1u);

    Restart();
    fs::remove(keyFile_);
    const auto fresh = DBProtectPassword(u"after");
    ASSERT_TRUE(fresh.has_value());
    EXPECT_EQ(DBUnprotectPassword(old), u"from before");
    EXPECT_EQ(DBUnprotectPassword(*fresh), u"after");

    // One that no key here opens may be a plain password of that shape:
    // given as stored, it is that password or a text no client could use.
    const std::u16string orphan = EarlierFormValue(RandomKey(), u"lost");
    EXPECT_EQ(DBUnprotectPassword(orphan), orphan);
}

TEST_F(KeyRing, AKeyMadeBecauseNoneWasThereIsReportedAndARestoredKeyOpensItsValuesAgain) {
    const auto first = DBProtectPassword(u"first");
    ASSERT_TRUE(first.has_value());
    const auto backup = ReadFile(keyFile_);

    // Every key file is lost while the agent is stopped: the next password
    // makes a new key, and says so.
    Restart();
    RemoveEveryKeyFile();
    EventCapture events;
    LogCapture log;
    EXPECT_EQ(DBUnprotectPassword(*first), std::nullopt);
    const auto second = DBProtectPassword(u"second");
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(KeyIdOf(*second), KeyIdOf(*first));
    ASSERT_EQ(events.Count(OperatorEvent::ProtectionKeyMade), 1u);
    const std::string made = *events.TextOf(OperatorEvent::ProtectionKeyMade);
    EXPECT_NE(made.find("A new protection key was made at " + keyFile_.string() + " (key " +
                        KeyIdOf(*second) + ")"),
              std::string::npos)
        << made;
    EXPECT_TRUE(log.Has("DBProtectPassword: " + made));

    // The backup is put back over the current key file, as copies come back
    // (not private): both keys' values open, and new values take the
    // restored key.
    WriteFile(keyFile_, backup, 0644);
    EXPECT_EQ(DBUnprotectPassword(*first), u"first");
    EXPECT_EQ(DBUnprotectPassword(*second), u"second");
    EXPECT_TRUE(log.Has("DBUnprotectPassword: the protection key " + keyFile_.string() +
                        " could be read by others; only its owner may read it now."));
    const auto third = DBProtectPassword(u"third");
    ASSERT_TRUE(third.has_value());
    EXPECT_EQ(KeyIdOf(*third), KeyIdOf(*first));
    EXPECT_EQ(events.Count(OperatorEvent::ProtectionKeyMade), 1u);
    EXPECT_EQ(KeptKeys(keyFile_).size(), 2u);

    Restart();
    for (const auto& [stored, password] :
         {std::pair{*first, u"first"}, {*second, u"second"}, {*third, u"third"}}) {
        EXPECT_EQ(DBUnprotectPassword(stored), password);
    }
}

TEST_F(KeyRing, KeyFilesLostWhileRunningAreWrittenBackBeforeANewKeyIsMade) {
    const auto first = DBProtectPassword(u"first");
    ASSERT_TRUE(first.has_value());
    RemoveEveryKeyFile();
    const auto second = DBProtectPassword(u"second");
    ASSERT_TRUE(second.has_value());
    EXPECT_NE(KeyIdOf(*second), KeyIdOf(*first));
    EXPECT_EQ(KeptKeys(keyFile_).size(), 2u);

    Restart();
    EXPECT_EQ(DBUnprotectPassword(*first), u"first");
    EXPECT_EQ(DBUnprotectPassword(*second), u"second");
}

TEST_F(KeyRing, AMissingKeyIsReportedForThePasswordsNoKeptKeyOpens) {
    std::int64_t id = 0;
    ASSERT_TRUE(DBAddSFile(u"C:\\in\\marked.pdf", u"pw", 1, &id));
    const Key earlier = RandomKey();
    {
        // A plain value and one of the earlier form, as other writers left them.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open16((dir_.path() / "register.fdb").u16string().c_str(), &db),
                  SQLITE_OK);
        const std::string earlierValue = [&] {
            const auto v = EarlierFormValue(earlier, u"old");
            return std::string(v.begin(), v.end());
        }();
        const std::string sql =
            "INSERT INTO SourceFiles VALUES (NULL, 'plain.pdf', 1, 'hunter2');"
            "INSERT INTO SourceFiles VALUES (NULL, 'old.pdf', 1, '" +
            earlierValue + "');";
        EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        sqlite3_close(db);
    }

    // The current key file is gone, its copy is kept: nothing is lost.
    fs::remove(keyFile_);
    {
        EventCapture events;
        LogCapture log;
        EXPECT_TRUE(DBCheckProtectionKey());
        EXPECT_EQ(events.Count(OperatorEvent::ProtectionKeyMissing), 0u);
        EXPECT_TRUE(log.Has("DBCheckProtectionKey: the protection key " + keyFile_.string() +
                            " is missing; one is made for the next password."));
    }
    // With no key file at all, the marked password and the earlier form's are
    // counted, the plain one is not.
    RemoveEveryKeyFile();
    EventCapture events;
    EXPECT_TRUE(DBCheckProtectionKey());
    ASSERT_EQ(events.Count(OperatorEvent::ProtectionKeyMissing), 1u);
    EXPECT_EQ(*events.TextOf(OperatorEvent::ProtectionKeyMissing),
              "The protection key " + keyFile_.string() +
                  " is missing while the register holds 2 protected passwords that no key kept "
                  "beside it opens; they cannot be given to clients until the key file is put "
                  "back.");
}

// Each way a key file can be unfit is refused with its own cause, and the
// file is left as it was.
TEST_F(PasswordProtection, EachKeyFileRefusedNamesItsCause) {
    ASSERT_EQ(::geteuid(), 0u) << "the cases hand files to another account";
    constexpr uid_t kOther = 4242;
    struct Case {
        const char* name;
        void (*make)(const fs::path& key);
        std::string cause;  // what the refusal says after the path
    };
    const Case cases[] = {
        {"a symbolic link to a private key",
         [](const fs::path& key) {
             WriteFile(key.parent_path() / "target.key", RandomKey());
             fs::create_symlink(key.parent_path() / "target.key", key);
         },
         "is a symbolic link (a key is read only from a file of the agent's own, never through "
         "a link)"},
        {"another account's private key",
         [](const fs::path& key) {
             WriteFile(key, RandomKey());
             ASSERT_EQ(::chown(key.c_str(), kOther, kOther), 0);
         },
         "belongs to another account (uid 4242), which can read it"},
        {"another account's key others can read",
         [](const fs::path& key) {
             WriteFile(key, RandomKey(), 0644);
             ASSERT_EQ(::chown(key.c_str(), kOther, kOther), 0);
         },
         "belongs to another account (uid 4242), which can read it"},
        {"a folder", [](const fs::path& key) { fs::create_directory(key); },
         "is not a regular file"},
        {"a short file",
         [](const fs::path& key) {
             const unsigned char five[] = {1, 2, 3, 4, 5};
             WriteFile(key, five);
         },
         "is not a key: it holds 5 bytes"},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path key = dir_.path() / ("case" + std::to_string(++n)) / "agent-protection.key";
        fs::create_directories(key.parent_path());
        c.make(key);
        struct stat before {};
        ASSERT_EQ(::lstat(key.c_str(), &before), 0);
        const ScopedKeyFile named(key);
        LogCapture log;
        std::string refusal;
        EXPECT_FALSE(DBCheckProtectionKey(&refusal));
        EXPECT_EQ(refusal, "the protection key " + key.string() + " " + c.cause + ".");
        EXPECT_EQ(log.Count("DBCheckProtectionKey: the protection key " + key.string() + " " +
                            c.cause + "; it is not used, and passwords cannot be stored."),
                  1u)
            << ::testing::PrintToString(log.Texts());
        EXPECT_EQ(DBProtectPassword(u"secret"), std::nullopt);
        struct stat after {};
        ASSERT_EQ(::lstat(key.c_str(), &after), 0);
        EXPECT_EQ(std::tuple(after.st_mode, after.st_uid, after.st_ino),
                  std::tuple(before.st_mode, before.st_uid, before.st_ino));
        EXPECT_TRUE(KeptKeys(key).empty());
    }
}

TEST_F(KeyRing, AKeyOfOursOthersCanReadIsMadePrivateAndAnUnfitKeptKeyIsLeftOut) {
    WriteFile(keyFile_, RandomKey(), 0644);
    const fs::path unfit = keyFile_.string() + ".00112233445566778899aabb";
    WriteFile(unfit, RandomKey());
    ASSERT_EQ(::chown(unfit.c_str(), 4242, 4242), 0);
    LogCapture log;
    EXPECT_TRUE(DBCheckProtectionKey());
    EXPECT_EQ(fs::status(keyFile_).permissions() & (fs::perms::group_all | fs::perms::others_all),
              fs::perms::none);
    EXPECT_TRUE(log.Has("DBCheckProtectionKey: the protection key " + keyFile_.string() +
                        " could be read by others; only its owner may read it now."));
    EXPECT_TRUE(log.Has("DBCheckProtectionKey: the kept protection key " + unfit.string() +
                        " belongs to another account (uid 4242), which can read it; it is not "
                        "used, and the passwords it protected cannot be given to clients."));
    EXPECT_TRUE(DBProtectPassword(u"secret").has_value());
}

// The writer does not start on a key it refuses, and says why.
TEST_F(KeyRing, TheWriterStartFailsWithTheRealCause) {
    DBClose();
    const fs::path registerPath = dir_.path() / "writer.fdb";
    ASSERT_TRUE(WriteRegString(registerPath.u16string(), CONFIG_DATABASE_FILE_PATH));
    WriteFile(dir_.path() / "elsewhere.key", RandomKey());
    fs::create_symlink(dir_.path() / "elsewhere.key", keyFile_);
    EventCapture events;
    RecognizedFilesInit();
    EXPECT_FALSE(InitFilesQueueThread());
    RecognizedFilesFree();
    const auto text = events.TextOf(OperatorEvent::StartFailed);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, "The register writer cannot start: the protection key " + keyFile_.string() +
                         " is a symbolic link (a key is read only from a file of the agent's "
                         "own, never through a link).");
}

#endif  // _WIN32

}  // namespace
