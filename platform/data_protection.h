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
#include <vector>

namespace platform {

std::optional<std::vector<std::byte>> ProtectData(std::span<const std::byte> plain);
// nullopt when the bytes were not protected on this host (or were altered).
std::optional<std::vector<std::byte>> UnprotectData(std::span<const std::byte> protectedBytes);

}  // namespace platform
