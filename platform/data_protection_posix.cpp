#include "platform/data_protection.h"

#include "platform/folders.h"
#include "platform/posix_io.h"
#include "platform/product_identity.h"
#include "platform/text.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <sodium.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr std::size_t kKeySize = crypto_secretbox_KEYBYTES;
constexpr std::size_t kIdSize = 12;
// The mark of a protected value: the bytes whose Base64 text is "qvRing01".
constexpr std::array<unsigned char, 6> kMark = {0xAA, 0xF4, 0x62, 0x9E, 0x0D, 0x35};
constexpr std::size_t kHeadSize = kMark.size() + kIdSize;
constexpr std::size_t kBoxOverhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
static_assert(kHeadSize % 3 == 0, "the head is a whole prefix of the Base64 text");

using Key = std::array<unsigned char, kKeySize>;
using KeyId = std::array<unsigned char, kIdSize>;

const unsigned char* Bytes(std::span<const std::byte> bytes) {
    return reinterpret_cast<const unsigned char*>(bytes.data());
}

KeyId IdOf(const Key& key) {
    // A hash keyed by the key itself: the id names the key and tells nothing of it.
    static constexpr std::string_view kContext = "protection key id";
    std::array<unsigned char, crypto_generichash_BYTES_MIN> hash{};
    crypto_generichash(hash.data(), hash.size(),
                       reinterpret_cast<const unsigned char*>(kContext.data()), kContext.size(),
                       key.data(), key.size());
    KeyId id{};
    std::copy_n(hash.begin(), id.size(), id.begin());
    return id;
}

std::string Hex(std::span<const unsigned char> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string text;
    for (const unsigned char b : bytes) {
        text += kDigits[b >> 4];
        text += kDigits[b & 15];
    }
    return text;
}

// Whether the bytes begin with the mark and hold at least `size` bytes.
bool Marked(std::span<const std::byte> bytes, std::size_t size) {
    return bytes.size() >= size && std::equal(kMark.begin(), kMark.end(), Bytes(bytes));
}

bool IsRingName(std::string_view name, std::string_view keyFileName) {
    if (name.size() != keyFileName.size() + 1 + 2 * kIdSize || !name.starts_with(keyFileName) ||
        name[keyFileName.size()] != '.') {
        return false;
    }
    return std::ranges::all_of(name.substr(keyFileName.size() + 1), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
}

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

std::string FolderOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
}

std::string NameOf(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string RingPath(const std::string& keyPath, const KeyId& id) {
    return keyPath + "." + Hex(id);
}

// What a file looked like: any write, replacement, removal or change of
// owner or mode gives another stamp.
struct FileStamp {
    bool exists = false;
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified = 0;
    std::int64_t changed = 0;
    bool operator==(const FileStamp&) const = default;
};

FileStamp StampOf(const struct stat& st) {
    return {true,
            st.st_dev,
            st.st_ino,
            st.st_size,
            st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec,
            st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec};
}

FileStamp StampOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? StampOf(st) : FileStamp{};
}

class Fd {
  public:
    explicit Fd(int fd) : fd_(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    int get() const { return fd_; }

  private:
    int fd_;
};

struct LoadedKey {
    KeyFileCheck check;
    FileStamp stamp;
    std::optional<Key> key;
};

LoadedKey Refuse(LoadedKey loaded, KeyFileRefusal refusal, int error = 0) {
    loaded.check.state = KeyFileState::Refused;
    loaded.check.refusal = refusal;
    loaded.check.error = error;
    return loaded;
}

// Reads a key file, checked on the open file itself so that nothing can be
// swapped in between the look and the read.
LoadedKey LoadKeyFile(const std::string& path, bool current) {
    LoadedKey loaded;
    loaded.check.path = path;
    loaded.check.current = current;
    const Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (fd.get() < 0) {
        const int error = errno;
        if (error == ENOENT) {
            return loaded;
        }
        if (error == ELOOP) {
            return Refuse(std::move(loaded), KeyFileRefusal::SymbolicLink);
        }
        return Refuse(std::move(loaded), KeyFileRefusal::Unreadable, error);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) {
        return Refuse(std::move(loaded), KeyFileRefusal::Unreadable, errno);
    }
    loaded.stamp = StampOf(st);
    if (!S_ISREG(st.st_mode)) {
        return Refuse(std::move(loaded), KeyFileRefusal::NotAFile);
    }
    if (st.st_uid != ::geteuid()) {
        loaded.check.owner = st.st_uid;
        return Refuse(std::move(loaded), KeyFileRefusal::OtherOwner);
    }
    loaded.check.state = KeyFileState::Ready;
    if ((st.st_mode & 077) != 0) {
        if (::fchmod(fd.get(), 0600) != 0) {
            return Refuse(std::move(loaded), KeyFileRefusal::ReadableByOthers, errno);
        }
        loaded.check.state = KeyFileState::MadePrivate;
        struct stat mended {};
        if (::fstat(fd.get(), &mended) == 0) {
            loaded.stamp = StampOf(mended);
        }
    }
    if (st.st_size != static_cast<off_t>(kKeySize)) {
        loaded.check.size = static_cast<unsigned long long>(st.st_size);
        return Refuse(std::move(loaded), KeyFileRefusal::NotAKey);
    }
    Key key{};
    std::size_t got = 0;
    while (got < key.size()) {
        const ssize_t n = ::read(fd.get(), key.data() + got, key.size() - got);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return Refuse(std::move(loaded), KeyFileRefusal::Unreadable, n < 0 ? errno : EIO);
        }
        got += static_cast<std::size_t>(n);
    }
    loaded.check.id = Hex(IdOf(key));
    loaded.key = key;
    return loaded;
}

// Writes the key to a private temporary file and links it in as `path`:
// link() never replaces a file, so one already there (another process's new
// key, a key kept earlier) stays as it is. The folder is synchronised so
// that the name outlives a power cut, as the values protected under it do.
// 0, or the error (EEXIST: a file was there).
int LinkKeyFile(const std::string& path, const Key& key) {
    std::string temp = path + ".new-XXXXXX";
    const int fd = ::mkstemp(temp.data());
    if (fd < 0) {
        return errno;
    }
    int error = 0;
    if (::fchmod(fd, 0600) != 0 ||
        !WriteAll(fd, std::string_view(reinterpret_cast<const char*>(key.data()), key.size())) ||
        ::fsync(fd) != 0) {
        error = errno != 0 ? errno : EIO;
    }
    ::close(fd);
    if (error == 0 && ::link(temp.c_str(), path.c_str()) != 0) {
        error = errno;
    }
    ::unlink(temp.c_str());
    if (error == 0) {
        const Fd folder(::open(FolderOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (folder.get() >= 0) {
            ::fsync(folder.get());
        }
    }
    return error;
}

// Keeps a copy of a current key in the ring under its id; 0 or the error.
int KeepInRing(const std::string& keyPath, const Key& key, const KeyId& id) {
    const std::string ringPath = RingPath(keyPath, id);
    if (StampOf(ringPath).exists) {
        return 0;
    }
    const int error = LinkKeyFile(ringPath, key);
    return error == EEXIST ? 0 : error;
}

bool SameFinding(const KeyFileCheck& a, const KeyFileCheck& b) {
    return a.state == b.state && a.refusal == b.refusal && a.id == b.id && a.owner == b.owner &&
           a.size == b.size && a.error == b.error;
}

// The keys of one key file and the ring beside it, as this process knows
// them. Keys are read when needed and kept for the process's life.
class KeyRing {
  public:
    explicit KeyRing(std::string path) : path_(std::move(path)), name_(NameOf(path_)) {}

    Protection Protect(std::span<const std::byte> plain) {
        Protection result;
        std::optional<Key> key;
        KeyId id{};
        {
            std::lock_guard guard(lock_);
            if (!current_ || StampOf(path_) != currentStamp_) {
                FollowCurrent(result);
            }
            if (current_) {
                id = *current_;
                key = keys_.at(id);
            }
        }
        if (!key) {
            return result;
        }
        std::vector<std::byte> out(kHeadSize + kBoxOverhead + plain.size());
        auto* head = reinterpret_cast<unsigned char*>(out.data());
        std::ranges::copy(kMark, head);
        std::ranges::copy(id, head + kMark.size());
        unsigned char* nonce = head + kHeadSize;
        randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
        crypto_secretbox_easy(nonce + crypto_secretbox_NONCEBYTES, Bytes(plain), plain.size(),
                              nonce, key->data());
        sodium_memzero(key->data(), key->size());
        result.bytes = std::move(out);
        return result;
    }

    // The bytes of a value the caller knows to be marked or of the earlier form.
    Unprotected Unprotect(std::span<const std::byte> bytes, bool marked) {
        Unprotected result;
        std::lock_guard guard(lock_);
        if (marked) {
            KeyId id{};
            std::copy_n(Bytes(bytes) + kMark.size(), id.size(), id.begin());
            if (!keys_.contains(id)) {
                Rescan(result.keyFiles);
            }
            const auto found = keys_.find(id);
            if (found != keys_.end() &&
                Open(found->second, bytes.subspan(kHeadSize), result.plain)) {
                result.outcome = Unprotection::Opened;
            } else {
                result.outcome = Unprotection::CannotOpen;
                result.plain.clear();
            }
            return result;
        }
        // The earlier form names no key: whichever key of the ring made it opens it.
        std::vector<KeyId> tried;
        auto openedByOne = [&] {
            for (const auto& [id, key] : keys_) {
                if (std::ranges::find(tried, id) == tried.end()) {
                    tried.push_back(id);
                    if (Open(key, bytes, result.plain)) {
                        return true;
                    }
                }
            }
            return false;
        };
        if (openedByOne() || (Rescan(result.keyFiles), openedByOne())) {
            result.outcome = Unprotection::Opened;
        } else {
            result.outcome = Unprotection::NotProtected;
            result.plain.clear();
        }
        return result;
    }

    ProtectionKeyCheck Check() {
        std::lock_guard guard(lock_);
        ProtectionKeyCheck check;
        const LoadedKey current = LoadKeyFile(path_, true);
        if (current.key) {
            check.copyError = KeepInRing(path_, *current.key, IdOf(*current.key));
            current_ = IdOf(*current.key);
            currentStamp_ = current.stamp;
        }
        const auto look = LookNow();
        Adopt(current);
        check.current = current.check;
        for (const auto& path : RingFiles()) {
            const LoadedKey loaded = LoadKeyFile(path, false);
            Adopt(loaded);
            if (loaded.check.id.empty() || loaded.check.id != check.current.id) {
                check.earlier.push_back(loaded.check);
            }
        }
        scanned_ = look;
        return check;
    }

  private:
    static bool Open(const Key& key, std::span<const std::byte> box,
                     std::vector<std::byte>& plain) {
        if (box.size() < kBoxOverhead) {
            return false;
        }
        const unsigned char* nonce = Bytes(box);
        plain.resize(box.size() - kBoxOverhead);
        return crypto_secretbox_open_easy(reinterpret_cast<unsigned char*>(plain.data()),
                                          nonce + crypto_secretbox_NONCEBYTES,
                                          box.size() - crypto_secretbox_NONCEBYTES, nonce,
                                          key.data()) == 0;
    }

    // Takes a key file's key into the ring; reports the file when what is
    // found there differs from what was last said of it (a file first seen
    // is news only when it is unfit or brings a key not held yet).
    void Adopt(const LoadedKey& loaded, std::vector<KeyFileCheck>* report = nullptr) {
        const bool newKey = loaded.key && keys_.emplace(IdOf(*loaded.key), *loaded.key).second;
        const auto said = reported_.find(loaded.check.path);
        const bool news = said != reported_.end()
                              ? !SameFinding(said->second, loaded.check)
                              : loaded.check.state == KeyFileState::MadePrivate ||
                                    loaded.check.state == KeyFileState::Refused ||
                                    loaded.check.error != 0 || newKey;
        reported_[loaded.check.path] = loaded.check;
        if (news && report != nullptr) {
            report->push_back(loaded.check);
        }
    }

    // Reads the current key file again, making a key when there is none.
    void FollowCurrent(Protection& result) {
        current_.reset();
        LoadedKey loaded = LoadKeyFile(path_, true);
        if (loaded.check.state == KeyFileState::Missing) {
            Rescan(result.keyFiles);
            // A key this process still holds is written back to the ring
            // before another takes its place: its values stay readable.
            for (const auto& [id, key] : keys_) {
                KeepInRing(path_, key, id);
            }
            Key made{};
            randombytes_buf(made.data(), made.size());
            const int error = LinkKeyFile(path_, made);
            if (error == 0) {
                result.madeKey = MadeProtectionKey{path_, Hex(IdOf(made)), keys_.size()};
            }
            sodium_memzero(made.data(), made.size());
            // A key another process made meanwhile is taken as it is.
            loaded = LoadKeyFile(path_, true);
            if (loaded.check.state == KeyFileState::Missing) {
                loaded.check.error = error;
            }
        }
        if (loaded.key) {
            const KeyId id = IdOf(*loaded.key);
            KeepInRing(path_, *loaded.key, id);
            current_ = id;
            currentStamp_ = loaded.stamp;
        }
        Adopt(loaded, &result.keyFiles);
    }

    using Look = std::pair<FileStamp, FileStamp>;  // the folder and the current key file

    Look LookNow() const { return {StampOf(FolderOf(path_)), StampOf(path_)}; }

    std::vector<std::string> RingFiles() const {
        std::vector<std::string> paths;
        const std::string folder = FolderOf(path_);
        const std::unique_ptr<DIR, int (*)(DIR*)> listing(::opendir(folder.c_str()), ::closedir);
        if (listing) {
            while (const dirent* entry = ::readdir(listing.get())) {
                if (IsRingName(entry->d_name, name_)) {
                    paths.push_back(folder + "/" + entry->d_name);
                }
            }
        }
        std::ranges::sort(paths);
        return paths;
    }

    // Reads the key files again when the folder or the current key file
    // changed since the last look, reporting what is new.
    void Rescan(std::vector<KeyFileCheck>& report) {
        const Look look = LookNow();
        if (scanned_ == look) {
            return;
        }
        scanned_ = look;
        Adopt(LoadKeyFile(path_, true), &report);
        for (const auto& path : RingFiles()) {
            Adopt(LoadKeyFile(path, false), &report);
        }
    }

    std::mutex lock_;
    const std::string path_;
    const std::string name_;
    std::map<KeyId, Key> keys_;                     // every usable key seen
    std::optional<KeyId> current_;                  // the key new values are protected under
    FileStamp currentStamp_;                        // the current key file when it was read
    std::optional<Look> scanned_;                   // at the last look through the ring
    std::map<std::string, KeyFileCheck> reported_;  // what was last said of each file
};

// One ring per key file, for the process's life.
KeyRing* RingOf(const std::string& path) {
    static std::mutex lock;
    static std::map<std::string, std::unique_ptr<KeyRing>> rings;
    if (path.empty() || sodium_init() < 0) {
        return nullptr;
    }
    std::lock_guard guard(lock);
    auto& ring = rings[path];
    if (!ring) {
        ring = std::make_unique<KeyRing>(path);
    }
    return ring.get();
}

}  // namespace

Protection ProtectData(std::span<const std::byte> plain) {
    KeyRing* ring = RingOf(KeyPath());
    return ring != nullptr ? ring->Protect(plain) : Protection{};
}

Unprotected UnprotectData(std::span<const std::byte> bytes) {
    const bool marked = Marked(bytes, kHeadSize + kBoxOverhead);
    if (!marked && bytes.size() < kBoxOverhead) {
        return {};
    }
    KeyRing* ring = RingOf(KeyPath());
    if (ring == nullptr) {
        Unprotected result;
        result.outcome = marked ? Unprotection::CannotOpen : Unprotection::NotProtected;
        return result;
    }
    return ring->Unprotect(bytes, marked);
}

ProtectionKeyCheck CheckProtectionKey() {
    const std::string path = KeyPath();
    KeyRing* ring = RingOf(path);
    if (ring == nullptr) {
        ProtectionKeyCheck check;
        check.current.path = path;
        check.current.current = true;
        return check;
    }
    return ring->Check();
}

ProtectedValueForm ProtectedForm() {
    ProtectedValueForm form;
    for (const unsigned char b : kMark) {
        form.mark.push_back(static_cast<std::byte>(b));
    }
    form.headSize = kHeadSize;
    form.earlierFormMinSize = kBoxOverhead + 2;  // a nonce, a tag and one UTF-16 unit
    return form;
}

std::string KeyIdOfValue(std::span<const std::byte> bytes) {
    if (!Marked(bytes, kHeadSize)) {
        return {};
    }
    return Hex(std::span(Bytes(bytes) + kMark.size(), kIdSize));
}

}  // namespace platform
