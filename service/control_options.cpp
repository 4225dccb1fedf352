#include "service/control_options.h"

#include "common/config/config.h"
#include "common/log/log.h"
#include "platform/console.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "service/service_control.h"

namespace {

using platform::EqualsIgnoreAsciiCase;

void InstallOption(std::span<const std::u16string_view> args) {
    const std::u16string path = platform::ExecutablePath();
    ServiceStartType startType = ServiceStartType::Auto;
    if (args.size() > 2 && (EqualsIgnoreAsciiCase(args[2], u"-manual") ||
                            EqualsIgnoreAsciiCase(args[2], u"-demand"))) {
        startType = ServiceStartType::Demand;
    }
    InstallService(path, startType);
    WriteRegString(path, CONFIG_SERVICE_FILE_PATH);
}

}  // namespace

void RunControlOption(std::span<const std::u16string_view> args) {
    const std::u16string_view option = args.size() > 1 ? args[1] : std::u16string_view();
    if (EqualsIgnoreAsciiCase(option, u"-install")) {
        LogMessage(0, "-install", LOG_TRACE);
        InstallOption(args);
    } else if (EqualsIgnoreAsciiCase(option, u"-start")) {
        LogMessage(0, "-start", LOG_TRACE);
        StartInstalledService();
    } else if (EqualsIgnoreAsciiCase(option, u"-stop")) {
        LogMessage(0, "-stop", LOG_TRACE);
        StopInstalledService();
    } else if (EqualsIgnoreAsciiCase(option, u"-uninstall")) {
        LogMessage(0, "-uninstall", LOG_TRACE);
        StopInstalledService();
        UninstallInstalledService();
    } else {
        platform::WriteStandardOutput(SERVICE_USAGE_TEXT);
    }
}
