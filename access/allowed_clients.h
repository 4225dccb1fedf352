// Which peers may connect to the access server. The AllowedClients setting
// lists IPv4 addresses and networks ("10.0.0.7", "192.168.10.0/24"),
// separated by commas, semicolons or spaces; "0.0.0.0/0" admits everyone.
// Without the setting only loopback clients (127.0.0.0/8) are admitted: the
// port hands out every document's files and passwords.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

struct ClientNetwork {
    std::uint32_t address = 0;  // host order
    std::uint32_t mask = 0;
};

// The networks of a setting's text; nullopt when any entry is malformed (the
// whole setting is then refused, so that a typing error never opens the port).
std::optional<std::vector<ClientNetwork>> ParseAllowedClients(std::u16string_view text);

bool IsClientAllowed(const std::vector<ClientNetwork>& networks,
                     const std::array<std::uint8_t, 4>& address);

// Reads AllowedClients and judges the address; a missing setting admits
// loopback only, an empty or malformed one (logged) admits loopback only as
// well.
bool IsClientAllowedByConfig(const std::array<std::uint8_t, 4>& address);
