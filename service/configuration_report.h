// The stored configuration's problems: reported as the service starts, and
// listed by the -checkconfig option.
#pragma once

#include <string>
#include <vector>

// Every problem of the stored configuration: the findings of
// CheckConfiguration (lines that cannot be read, unknown names, wrong types
// or sizes, values set twice, numbers outside their range) and an
// AllowedClients list the access server cannot read. Each says where it is
// and what the service does instead.
std::vector<std::string> ConfigurationProblems();

// Logs each problem at LOG_ERROR, in console mode also on standard error,
// and, when there is any, reports one operator event with their number.
// Called once as the service starts.
void ReportConfigurationProblems(bool console);

// The -checkconfig option: prints each problem on standard output, or a
// line saying there is none; 0 when there is none, 1 otherwise.
int CheckConfigurationOption();
