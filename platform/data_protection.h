// The host's data protection, for secrets the register stores.
//
// Windows: DPAPI in the scope of the account the service runs under; its
// blobs carry a mark of their own (a version and the provider's identifier).
//
// Linux: an XSalsa20-Poly1305 secret box (libsodium) under a random 256-bit
// machine key, kept in a key ring:
//   - the current key file: QUORVANE_KEY_FILE when set, otherwise
//     ProductIdentity::keyFile in the product's data folder. New values are
//     protected under the key it holds; a new key is made there at the first
//     protection when there is none. The file is followed while the process
//     runs: a key put back over it (a restored backup) is the current key
//     from then on.
//   - "<key file>.<key id>" beside it: every key ever current is copied there
//     and never overwritten or removed, so a replaced or restored key file
//     takes no value's key with it.
// A protected value opens with a mark and the id of its key (an id derived
// from the key), then the nonce and the box. Values of earlier versions carry
// no mark and no id (nonce and box only); they are opened with whichever key
// of the ring made them.
//
// Every key file is used only when it is a regular file (never through a
// symbolic link) of the process's own account that no one else may read; one
// that others may read is made private when it is ours.
//
// Thread use: every routine may be called from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

// What became of one key file when it was looked at.
enum class KeyFileState {
    Ready,        // used
    Missing,      // no such file
    MadePrivate,  // others could read it; being its owner, the process made it private: used
    Refused,      // not used; the refusal says why
};
enum class KeyFileRefusal {
    None,
    SymbolicLink,      // never followed: whoever can change the link would choose the key
    NotAFile,          // a folder, a device, a pipe
    OtherOwner,        // another account owns it, and so can read it
    ReadableByOthers,  // ours, but it could not be made private (error)
    NotAKey,           // it does not hold exactly one key (size)
    Unreadable,        // it cannot be opened or read (error)
};
struct KeyFileCheck {
    std::string path;      // UTF-8
    bool current = false;  // the current key file (else a key kept in the ring)
    KeyFileState state = KeyFileState::Missing;
    KeyFileRefusal refusal = KeyFileRefusal::None;
    std::string id;                // the id of the key it holds, in hex (Ready, MadePrivate)
    unsigned long long owner = 0;  // the owning account (OtherOwner)
    unsigned long long size = 0;   // its size in bytes (NotAKey)
    int error = 0;                 // the system's error (ReadableByOthers, Unreadable)
};

// A new current key, made because there was none.
struct MadeProtectionKey {
    std::string path;             // the current key file, UTF-8
    std::string id;               // hex
    std::size_t earlierKeys = 0;  // the other usable keys of the ring
};

struct Protection {
    // The protected bytes; nullopt when the data could not be protected (no
    // usable current key, or the system refused).
    std::optional<std::vector<std::byte>> bytes;
    // The key files this call looked at anew (the current key file found
    // changed since it was last read), for the caller to report; usually none.
    std::vector<KeyFileCheck> keyFiles;
    // Set when this call made the current key.
    std::optional<MadeProtectionKey> madeKey;
};
Protection ProtectData(std::span<const std::byte> plain);

enum class Unprotection {
    Opened,        // plain holds the data
    NotProtected,  // the bytes are not a protected value: the caller takes them as they are
    CannotOpen,    // a protected value that no key here opens (its key is gone, or it was altered)
};
struct Unprotected {
    Unprotection outcome = Unprotection::NotProtected;
    std::vector<std::byte> plain;
    // The key files this call looked at anew (a value under a key not yet
    // read sent it to the ring's folder), for the caller to report.
    std::vector<KeyFileCheck> keyFiles;
};
// An unmarked value of the earlier form that no key of the ring opens is
// taken as not protected: it may be a plain password of that shape, and
// given as stored it is either that password or a protected text that no
// client could use anyway.
Unprotected UnprotectData(std::span<const std::byte> bytes);

// The key ring as the start finds it.
struct ProtectionKeyCheck {
    // The current key file; Ready with an empty path where the system keeps
    // the key (Windows).
    KeyFileCheck current;
    // The copy of a usable current key in the ring could not be written: a
    // later replacement of the file would take its values' key with it.
    int copyError = 0;
    // The other key files of the ring.
    std::vector<KeyFileCheck> earlier;
};
ProtectionKeyCheck CheckProtectionKey();

// What a protected value of this host begins with, for counting in the
// register's own query language the values whose key is gone. Linux: the
// mark, and the size of the head that the mark and the key id make (a
// multiple of three, so that the head is a whole prefix of the value's
// Base64 text); the smallest value of the earlier, unmarked form. Windows:
// nothing (the system keeps the keys).
struct ProtectedValueForm {
    std::vector<std::byte> mark;
    std::size_t headSize = 0;
    std::size_t earlierFormMinSize = 0;
};
ProtectedValueForm ProtectedForm();
// The id (hex) of the key that a value's head names; empty when the bytes do
// not begin with a head.
std::string KeyIdOfValue(std::span<const std::byte> bytes);

}  // namespace platform
