// The firewall rule -install asks for, from NetworkPort and AllowedClients:
// only the machines the agent admits, and no rule where it admits none.
#include "service/firewall_rule.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

// One input (port and AllowedClients text) and the rule it should yield.
struct Case {
    const char* what;
    std::uint32_t port;
    // nullopt means the setting was never written, which is a separate case from the empty string.
    std::optional<std::u16string> allowedClients;
    std::optional<std::u16string> remoteAddresses;  // nullopt: no rule
};

TEST(FirewallRule, AdmitsExactlyTheOtherMachinesThatAllowedClientsAdmits) {
    const Case cases[] = {
        {"the README's list", 5985, u"10.0.0.7, 192.168.10.0/24",
         u"10.0.0.7,192.168.10.0/255.255.255.0"},
        {"loopback beside others is left out", 6001, u"127.0.0.1;10.0.0.7 127.0.0.0/8",
         u"10.0.0.7"},
        {"a network given with host bits", 5985, u"10.1.2.3/16", u"10.1.0.0/255.255.0.0"},
        {"everyone", 5985, u"10.0.0.7,0.0.0.0/0", u"*"},
        {"a wider network that holds loopback is no loopback network", 5985, u"96.0.0.0/3",
         u"96.0.0.0/224.0.0.0"},
        {"not set: loopback only", 5985, std::nullopt, std::nullopt},
        {"empty: loopback only", 5985, u"", std::nullopt},
        {"loopback only", 5985, u"127.0.0.1, 127.0.0.0/8", std::nullopt},
        {"malformed: the agent admits loopback only", 5985, u"10.0.0.7, 10.0.0.300", std::nullopt},
        {"port 0", 0, u"10.0.0.7", std::nullopt},
        {"port past 65535", 70000, u"10.0.0.7", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const FirewallRuleChoice choice = ChooseFirewallRule(c.port, c.allowedClients);
        // The reason is streamed so that a mismatch shows why a rule was or was not chosen.
        ASSERT_EQ(choice.rule.has_value(), c.remoteAddresses.has_value()) << choice.reason;
        if (choice.rule) {
            EXPECT_EQ(choice.rule->port, c.port);
            EXPECT_EQ(choice.rule->remoteAddresses, *c.remoteAddresses);
        } else {
            // A missing rule always comes with a reason.
            EXPECT_FALSE(choice.reason.empty());
        }
    }
}

TEST(FirewallRule, ThePortNamesItsSettingWhenOutOfRange) {
    // The reason must name both the setting and its value.
    EXPECT_NE(ChooseFirewallRule(70000, u"10.0.0.7").reason.find("NetworkPort 70000"),
              std::string::npos);
}

}  // namespace
