#include "service/configuration_report.h"

#include "common/config/config.h"
#include "common/log/log.h"

void ReportConfigurationProblems() {
    for (const std::string& finding : CheckConfiguration()) {
        LogMessage(0, finding.c_str(), LOG_ERROR);
    }
}
