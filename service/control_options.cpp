#include "service/control_options.h"

#include "common/config/config.h"
#include "common/log/log.h"
#include "platform/console.h"
#include "platform/event_log.h"
#include "platform/folders.h"
#include "platform/product_identity.h"
#include "platform/text.h"
#include "service/configuration_report.h"
#include "service/firewall_rule.h"
#include "service/service_control.h"

#include <string>

namespace {

using platform::EqualsIgnoreAsciiCase;

// A step that does not decide the option's outcome and failed all the same:
// the log and standard error say so, and the option goes on.
void Warn(const std::string& line) {
    LogMessage(0, line.c_str(), LOG_ERROR);
    platform::WriteStandardError(platform::Utf8ToUtf16(line) + u"\n");
}

std::string FirewallRuleText(const FirewallRule& rule) {
    return "TCP port " + std::to_string(rule.port) + " from " +
           platform::Utf16ToUtf8(rule.remoteAddresses);
}

// The firewall rule of the access port, brought in line with the settings as
// they stand. A firewall that cannot be changed (managed by a policy, or not
// running) fails no installation: the service runs, and the warning says
// what to open by hand.
void UpdateFirewallRule(std::u16string_view program) {
    std::uint32_t wanted = 1;
    (void)ReadRegDword(CONFIG_FIREWALL_RULE, &wanted);
    std::uint32_t port = CONFIG_DEFAULT_NETWORK_PORT;
    (void)ReadRegDword(CONFIG_NETWORK_PORT, &port);
    FirewallRuleChoice choice = wanted == 0
                                    ? FirewallRuleChoice{std::nullopt, "FirewallRule is 0"}
                                    : ChooseFirewallRule(port, ReadRegText(CONFIG_ALLOWED_CLIENTS));
    if (!choice.rule) {
        const ControlResult removed = RemoveFirewallRule();
        if (!removed) {
            Warn("-install: no firewall rule is needed (" + choice.reason +
                 "), but the one made before cannot be removed: " + removed.reason + ".");
            return;
        }
        LogMessage(
            0, ("-install: no firewall rule for the access port: " + choice.reason + ".").c_str(),
            LOG_INFO);
        return;
    }
    if (const ControlResult set = SetFirewallRule(*choice.rule, program); !set) {
        Warn("-install: the firewall rule for " + FirewallRuleText(*choice.rule) +
             " cannot be made: " + set.reason +
             ". Clients on other machines may be blocked until the port is opened to them.");
        return;
    }
    LogMessage(
        0, ("-install: the firewall rule lets in " + FirewallRuleText(*choice.rule) + ".").c_str(),
        LOG_INFO);
}

ControlResult InstallOption(std::span<const std::u16string_view> args) {
    const std::u16string path = platform::ExecutablePath();
    ServiceStartType startType = ServiceStartType::Auto;
    if (args.size() > 2 && (EqualsIgnoreAsciiCase(args[2], u"-manual") ||
                            EqualsIgnoreAsciiCase(args[2], u"-demand"))) {
        startType = ServiceStartType::Demand;
    }
    ControlResult result = InstallService(path, startType);
    WriteRegString(path, CONFIG_SERVICE_FILE_PATH);
    if (result && !platform::InstallEventSource(platform::Product().eventSource, path)) {
        result = ControlResult::Failure("cannot register the event source");
    }
    if (result) {
        UpdateFirewallRule(path);
    }
    return result;
}

ControlResult UninstallOption() {
    // A service that is not running cannot be stopped, and one that does not
    // stop in time is removed all the same: only the removal counts.
    (void)StopInstalledService();
    ControlResult result = UninstallInstalledService();
    if (result && !platform::RemoveEventSource(platform::Product().eventSource)) {
        result = ControlResult::Failure("cannot remove the event source");
    }
    if (result) {
        // The program is gone with its registration: no path names it any more.
        if (!DeleteConfigValue(CONFIG_SERVICE_FILE_PATH)) {
            Warn("-uninstall: ServiceFilePath cannot be removed from the configuration.");
        }
        if (const ControlResult removed = RemoveFirewallRule(); !removed) {
            Warn("-uninstall: the firewall rule of the access port cannot be removed: " +
                 removed.reason + ".");
        }
    }
    return result;
}

// One line on standard error and in the log: the option, why it failed and
// where the log is.
int ReportFailure(std::string_view option, const ControlResult& result) {
    const std::string line = std::string(option) + " failed: " + result.reason + ".";
    LogMessage(0, line.c_str(), LOG_ERROR);
    const std::u16string logPath = LogFilePath();
    std::u16string text = platform::Utf8ToUtf16(line);
    text += logPath.empty() ? u" No log file is configured." : u" See the log: " + logPath;
    text += u"\n";
    platform::WriteStandardError(text);
    return 1;
}

}  // namespace

int RunControlOption(std::span<const std::u16string_view> args) {
    const std::u16string_view option = args.size() > 1 ? args[1] : std::u16string_view();
    ControlResult result;
    const char* name = nullptr;
    if (EqualsIgnoreAsciiCase(option, u"-install")) {
        name = "-install";
        LogMessage(0, name, LOG_TRACE);
        result = InstallOption(args);
    } else if (EqualsIgnoreAsciiCase(option, u"-start")) {
        name = "-start";
        LogMessage(0, name, LOG_TRACE);
        result = StartInstalledService();
    } else if (EqualsIgnoreAsciiCase(option, u"-stop")) {
        name = "-stop";
        LogMessage(0, name, LOG_TRACE);
        result = StopInstalledService();
    } else if (EqualsIgnoreAsciiCase(option, u"-uninstall")) {
        name = "-uninstall";
        LogMessage(0, name, LOG_TRACE);
        result = UninstallOption();
    } else if (EqualsIgnoreAsciiCase(option, u"-checkconfig")) {
        // Not in the usage text, which stays as it always was.
        LogMessage(0, "-checkconfig", LOG_TRACE);
        return CheckConfigurationOption();
    } else {
        platform::WriteStandardOutput(SERVICE_USAGE_TEXT);
        return 0;
    }
    return result ? 0 : ReportFailure(name, result);
}
