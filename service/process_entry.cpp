#include "service/process_entry.h"

#include "common/log/log.h"
#include "common/log/operator_events.h"
#include "platform/open_files.h"
#include "platform/text.h"
#include "service/control_options.h"
#include "service/service_identity.h"
#include "service/service_main.h"
#include "service/service_status.h"

int AgentMain(std::span<const std::u16string_view> args) {
    platform::SetProductIdentity(AgentProductIdentity());
    InitLogThread();
    // Nothing else would tell that the log, where every failure is said,
    // is missing.
    if (const std::string problem = LogFileProblem(); !problem.empty()) {
        ReportOperatorEventAndSay(OperatorEvent::LogUnavailable, problem);
    }
    // Room for many clients at once: the access server sizes its connection
    // limit from what this leaves.
    if (const auto limit = platform::RaiseOpenFilesLimit()) {
        LogFormat(LOG_INFO, 0, "Open files limit: %llu.", static_cast<unsigned long long>(*limit));
    }
    if (args.size() <= 1) {
        // Started from a console, the dispatcher fails at once: nothing to say.
        RunServiceDispatcher();
        return 0;
    }
    if (platform::EqualsIgnoreAsciiCase(args[1], u"-debug")) {
        LogMessage(0, "-debug", LOG_TRACE);
        LogMessage(0, "\"DEBUG MODE\" started.", LOG_TRACE);
        DebugMode = true;
        return ServiceMain() ? 0 : 1;
    }
    return RunControlOption(args);
}
