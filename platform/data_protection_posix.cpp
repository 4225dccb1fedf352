#include "platform/data_protection.h"

#include "platform/folders.h"
#include "platform/posix_io.h"
#include "platform/product_identity.h"
#include "platform/text.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <mutex>
#include <sodium.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

using Key = std::array<unsigned char, crypto_secretbox_KEYBYTES>;

std::string KeyPath() {
    if (const char* set = std::getenv("QUORVANE_KEY_FILE"); set != nullptr && *set != '\0') {
        return set;
    }
    const auto folder = ProductDataFolder();
    if (!folder || Product().keyFile.empty()) {
        return {};
    }
    return Utf16ToUtf8(JoinPath(*folder, Product().keyFile));
}

bool ReadKey(const std::string& path, Key& key) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        return false;
    }
    struct stat st {};
    // A key that others can read protects nothing: refuse it.
    const bool private_ = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
                          st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
    std::size_t got = 0;
    while (private_ && got < key.size()) {
        const ssize_t n = ::read(fd, key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return private_ && got == key.size();
}

// Writes a new random key to a private temporary file and links it into
// place: link() fails if another thread or process got there first, and then
// everyone reads the key that won.
bool CreateKey(const std::string& path) {
    Key key;
    randombytes_buf(key.data(), key.size());
    std::string temp = path + ".XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        return false;
    }
    ::fchmod(fd, 0600);
    const bool written =
        WriteAll(fd, std::string_view(reinterpret_cast<const char*>(key.data()), key.size())) &&
        ::fsync(fd) == 0;
    ::close(fd);
    sodium_memzero(key.data(), key.size());
    const bool linked = written && (::link(temp.c_str(), path.c_str()) == 0 || errno == EEXIST);
    ::unlink(temp.c_str());
    return linked;
}

// The key is read once per key file and kept for the process's life.
std::optional<Key> MachineKey() {
    static std::mutex lock;
    static std::string cachedPath;
    static Key cachedKey;
    if (sodium_init() < 0) {
        return std::nullopt;
    }
    const std::string path = KeyPath();
    if (path.empty()) {
        return std::nullopt;
    }
    std::lock_guard guard(lock);
    if (path == cachedPath) {
        return cachedKey;
    }
    Key key;
    if (!ReadKey(path, key) && (!CreateKey(path) || !ReadKey(path, key))) {
        return std::nullopt;
    }
    cachedPath = path;
    cachedKey = key;
    return key;
}

}  // namespace

bool LooksProtected(std::span<const std::byte> bytes) {
    // A nonce, a tag and at least one UTF-16 unit.
    return bytes.size() >= crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES + 2;
}

ProtectionKeyCheck CheckProtectionKey() {
    ProtectionKeyCheck check{ProtectionKeyState::Ready, KeyPath()};
    struct stat st {};
    if (check.path.empty() || ::lstat(check.path.c_str(), &st) != 0) {
        check.state = ProtectionKeyState::Missing;
        return check;
    }
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0) {
        return check;
    }
    // Only a regular file of ours is mended; anything else stays refused.
    if (S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && ::chmod(check.path.c_str(), 0600) == 0) {
        check.state = ProtectionKeyState::Restored;
        return check;
    }
    check.state = ProtectionKeyState::Refused;
    return check;
}

std::optional<std::vector<std::byte>> ProtectData(std::span<const std::byte> plain) {
    auto key = MachineKey();
    if (!key) {
        return std::nullopt;
    }
    std::vector<std::byte> out(crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES +
                               plain.size());
    auto* nonce = reinterpret_cast<unsigned char*>(out.data());
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
    crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES,
                          reinterpret_cast<const unsigned char*>(plain.data()), plain.size(), nonce,
                          key->data());
    sodium_memzero(key->data(), key->size());
    return out;
}

std::optional<std::vector<std::byte>> UnprotectData(std::span<const std::byte> protectedBytes) {
    if (protectedBytes.size() < crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES) {
        return std::nullopt;
    }
    auto key = MachineKey();
    if (!key) {
        return std::nullopt;
    }
    const auto* nonce = reinterpret_cast<const unsigned char*>(protectedBytes.data());
    std::vector<std::byte> out(protectedBytes.size() - crypto_secretbox_NONCEBYTES -
                               crypto_secretbox_MACBYTES);
    const int rc = crypto_secretbox_open_easy(
        reinterpret_cast<unsigned char*>(out.data()), nonce + crypto_secretbox_NONCEBYTES,
        protectedBytes.size() - crypto_secretbox_NONCEBYTES, nonce, key->data());
    sodium_memzero(key->data(), key->size());
    if (rc != 0) {
        return std::nullopt;
    }
    return out;
}

}  // namespace platform
