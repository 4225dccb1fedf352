// quorvane-client: the operator's command line client of the agent's access
// port. The portable part; each OS's entry point hands it the arguments.
#pragma once

#include <string>
#include <vector>

// Runs one command; the process's exit code (0 done, 1 failed, 2 usage, 3 the
// fetched file could not be put in place), as the help text lists them.
int RunQuorvaneClient(const std::vector<std::u16string>& args);
