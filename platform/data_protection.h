// The host's data protection, for secrets the register stores. Windows: DPAPI
// in the scope of the account the service runs under. Linux: an XSalsa20-
// Poly1305 secret box (libsodium) under a random 256-bit machine key kept in
// a file only its owner can read: QUORVANE_KEY_FILE when set, otherwise
// ProductIdentity::keyFile in the product's data folder; created at first
// use.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

std::optional<std::vector<std::byte>> ProtectData(std::span<const std::byte> plain);
// nullopt when the bytes were not protected on this host (or were altered).
std::optional<std::vector<std::byte>> UnprotectData(std::span<const std::byte> protectedBytes);
// Whether the bytes have the form ProtectData gives (whatever their key):
// such bytes are never a secret in the clear.
bool LooksProtected(std::span<const std::byte> bytes);

// The state of the protection key, looked at before the register is used.
enum class ProtectionKeyState {
    Ready,     // usable (always so where the system keeps the key)
    Missing,   // no key file yet: one is made at the first protection
    Restored,  // others could read it; being its owner, we made it private again
    Refused,   // others can read it and it is not ours to mend: never used
};
struct ProtectionKeyCheck {
    ProtectionKeyState state = ProtectionKeyState::Ready;
    std::string path;  // the key file, UTF-8; empty where the system keeps the key
};
ProtectionKeyCheck CheckProtectionKey();

}  // namespace platform
