#include "service/process_entry.h"

#include "common/log/log.h"
#include "platform/text.h"
#include "service/control_options.h"

int AgentMain(std::span<const std::u16string_view> args) {
    InitLogThread();
    if (args.size() <= 1) {
        // Service dispatcher: run by the Service Control Manager.
        return 0;
    }
    if (platform::EqualsIgnoreAsciiCase(args[1], u"-debug")) {
        LogMessage(0, "-debug", LOG_TRACE);
        LogMessage(0, "\"DEBUG MODE\" started.", LOG_TRACE);
        return 0;
    }
    RunControlOption(args);
    return 0;
}
