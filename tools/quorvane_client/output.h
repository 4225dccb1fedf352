// What the client prints and the exit status it ends with: every command
// prints through here, so that one rule decides what an operator or a script
// reads and what the process reports.
#pragma once

#include <string>
#include <string_view>

namespace quorvaneclient {

// The exit statuses, as the help text lists them.
enum ExitStatus : int {
    kDone = 0,
    kFailed = 1,      // the agent: unreachable, refusing, gone, or not the agent
    kUsage = 2,       // the command line is wrong
    kLocalOutput = 3  // fetch: the output file exists or could not be written
};

// The exit statuses as the main help text tells them.
extern const char* const kExitStatusHelp;

// Text for standard output, as it is.
void Out(const std::string& utf8);
// A message on standard error, after the program's name.
void Err(const std::string& utf8);
// Reports a wrong command line; the exit status.
int Usage(const std::string& why);

std::string Utf8(std::u16string_view text);

}  // namespace quorvaneclient
