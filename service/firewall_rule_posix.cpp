// Linux has no Windows Firewall: the agent's port is opened in the host's own
// firewall by its administrator.
#include "service/firewall_rule.h"

ControlResult SetFirewallRule(const FirewallRule&, std::u16string_view) {
    return ControlResult::Failure("this system has no Windows Firewall");
}
ControlResult RemoveFirewallRule() {
    return ControlResult::Failure("this system has no Windows Firewall");
}
