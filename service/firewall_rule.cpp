/*
 * Turns the NetworkPort and AllowedClients settings into the remote-address list of the inbound
 * rule, or into the reason no rule is needed. The parsed networks are walked in order:
 * loopback-only ones are dropped, a zero mask collapses the list to "*", and every other network
 * becomes a dotted address, with "/mask" unless it is a single host.
 */
#include "service/firewall_rule.h"

#include "access/allowed_clients.h"
#include "platform/text.h"

namespace {

constexpr std::uint32_t kLoopbackNetwork = 0x7F000000u;
constexpr std::uint32_t kLoopbackMask = 0xFF000000u;

std::string DottedQuad(std::uint32_t value) {
    return std::to_string(value >> 24) + "." + std::to_string((value >> 16) & 0xFF) + "." +
           std::to_string((value >> 8) & 0xFF) + "." + std::to_string(value & 0xFF);
}

bool IsLoopbackOnly(const ClientNetwork& network) {
    return (network.mask & kLoopbackMask) == kLoopbackMask &&
           (network.address & kLoopbackMask) == kLoopbackNetwork;
}

}  // namespace

FirewallRuleChoice ChooseFirewallRule(std::uint32_t port,
                                      const std::optional<std::u16string>& allowedClients) {
    if (port < 1 || port > 65535) {
        return {std::nullopt,
                "NetworkPort " + std::to_string(port) + " is no port from 1 to 65535"};
    }
    if (!allowedClients) {
        return {std::nullopt, "AllowedClients is not set: only local clients are admitted"};
    }
    const auto networks = ParseAllowedClients(*allowedClients);
    if (!networks) {
        return {std::nullopt, "AllowedClients is malformed: only local clients are admitted"};
    }
    std::string addresses;
    for (const ClientNetwork& network : *networks) {
        if (IsLoopbackOnly(network)) {
            continue;
        }
        // A zero mask admits every address, so earlier entries are discarded and later ones are
        // not looked at.
        if (network.mask == 0) {
            addresses = "*";
            break;
        }
        if (!addresses.empty()) {
            addresses += ',';
        }
        addresses += DottedQuad(network.address);
        if (network.mask != 0xFFFFFFFFu) {
            addresses += "/" + DottedQuad(network.mask);
        }
    }
    // Empty when the list itself was empty or held loopback networks only.
    if (addresses.empty()) {
        return {std::nullopt, "AllowedClients admits local clients only"};
    }
    // The cast cannot truncate, since the port was checked against 1-65535 above.
    return {FirewallRule{static_cast<std::uint16_t>(port), platform::Utf8ToUtf16(addresses)}, {}};
}
