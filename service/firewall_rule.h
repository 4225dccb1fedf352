// The inbound firewall rule that lets the search core's machines reach the
// access port. -install adds it (or brings it up to date) from the settings as
// they stand, NetworkPort and AllowedClients, and -uninstall removes it; the
// Windows Firewall holds it under AGENT_FIREWALL_RULE_NAME. Loopback clients
// need no rule: the firewall never filters them.
#pragma once

#include "service/service_control.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

inline constexpr std::u16string_view AGENT_FIREWALL_RULE_NAME =
    u"ABBYY Recognition Server Quorvane Agent (access port)";

struct FirewallRule {
    std::uint16_t port = 0;  // TCP, inbound
    // As the firewall takes them: "*" for everyone, else addresses and
    // "address/mask" networks separated by commas.
    std::u16string remoteAddresses;
};

// What -install asks of the firewall: the rule, or none and why none is
// needed (a rule left from before is then removed).
struct FirewallRuleChoice {
    std::optional<FirewallRule> rule;
    std::string reason;  // when there is no rule, for the log
};

// The rule for a port and an AllowedClients text (nullopt: the value is
// missing). None when the port is outside 1-65535, or when the agent admits
// no client of another machine: the value missing, empty, malformed (the
// agent then admits loopback only) or naming loopback networks only.
FirewallRuleChoice ChooseFirewallRule(std::uint32_t port,
                                      const std::optional<std::u16string>& allowedClients);

// Adds the rule for the program (the agent's executable), or replaces the one
// of that name, enabled for every profile.
ControlResult SetFirewallRule(const FirewallRule& rule, std::u16string_view program);
// Removes the rule of that name; no rule is nothing to remove.
ControlResult RemoveFirewallRule();
