/*
 * Gathers the stored configuration's problems as text, from CheckConfiguration plus an
 * AllowedClients check. The list is then either logged as the service starts or printed for
 * -checkconfig. Both paths call ConfigurationProblems, so they report the same problems in the
 * same order.
 */
#include "service/configuration_report.h"

#include "access/allowed_clients.h"
#include "common/config/config.h"
#include "common/log/log.h"
#include "common/log/operator_events.h"
#include "platform/console.h"
#include "platform/text.h"

namespace {

// The access server reads AllowedClients at each connection and admits
// loopback only when it cannot: a mistake there locks the search core out.
std::optional<std::string> AllowedClientsProblem() {
    const auto text = ReadRegText(CONFIG_ALLOWED_CLIENTS);
    // When no text is read, there is nothing to check.
    if (!text) {
        return std::nullopt;
    }
    const auto networks = ParseAllowedClients(*text);
    // Unparsable text and a parsed but empty list are told apart, each with its own message.
    if (!networks) {
        // The stored text is quoted so the operator sees exactly what was read.
        return "AllowedClients (\"" + platform::Utf16ToUtf8(*text) +
               "\") is not a list of IPv4 addresses and networks: only loopback clients are "
               "admitted.";
    }
    if (networks->empty()) {
        return std::string("AllowedClients is empty: only loopback clients are admitted.");
    }
    return std::nullopt;
}

std::string Counted(std::size_t count) {
    // 1 gives "1 configuration problem"; 0 or 3 take the plural.
    return std::to_string(count) +
           (count == 1 ? " configuration problem" : " configuration problems");
}

}  // namespace

std::vector<std::string> ConfigurationProblems() {
    std::vector<std::string> problems = CheckConfiguration();
    // Appended after CheckConfiguration's findings.
    if (auto problem = AllowedClientsProblem()) {
        problems.push_back(std::move(*problem));
    }
    return problems;
}

void ReportConfigurationProblems(bool console) {
    const std::vector<std::string> problems = ConfigurationProblems();
    for (const std::string& problem : problems) {
        LogMessage(0, problem.c_str(), LOG_ERROR);
        if (console) {
            platform::WriteStandardError(platform::Utf8ToUtf16(problem + "\n"));
        }
    }
    // One operator event covers the whole list, and none is raised for an empty one.
    if (problems.empty()) {
        return;
    }
    const std::u16string log = LogFilePath();
    ReportOperatorEvent(OperatorEvent::ConfigurationProblems,
                        Counted(problems.size()) + "; see the log" +
                            (log.empty() ? std::string(".") : ": " + platform::Utf16ToUtf8(log)));
}

int CheckConfigurationOption() {
    const std::vector<std::string> problems = ConfigurationProblems();
    std::string text;
    for (const std::string& problem : problems) {
        text += problem + "\n";
    }
    text += problems.empty() ? "The configuration has no problems.\n"
                             : Counted(problems.size()) + ".\n";
    // Everything is written as one string, so a failed write makes the exit code 1 even when there
    // are no problems.
    const bool written = platform::WriteStandardOutput(platform::Utf8ToUtf16(text));
    // Logged whatever the count, e.g. "-checkconfig: 0 configuration problems.".
    LogFormat(LOG_INFO, 0, "-checkconfig: %s.", Counted(problems.size()).c_str());
    return problems.empty() && written ? 0 : 1;
}
