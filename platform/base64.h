// Base64 (RFC 4648, with padding), the text form of protected bytes.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace platform {

std::string Base64Encode(std::span<const std::byte> bytes);
// nullopt for anything that is not canonical padded Base64.
std::optional<std::vector<std::byte>> Base64Decode(std::string_view text);

}  // namespace platform
