// What the client prints and the exit status it ends with: every command
// prints through here, so that one rule decides what an operator or a script
// reads and what the process reports.
#pragma once

#include <nlohmann/json.hpp>

#include <cstddef>
#include <span>
#include <string>
#include <string_view>

namespace quorvaneclient {

// The exit statuses, as the help text lists them.
enum ExitStatus : int {
    kDone = 0,
    kFailed = 1,          // the agent: unreachable, refusing, gone, or not the agent
    kUsage = 2,           // the command line is wrong
    kLocalOutput = 3,     // the output (fetch's file, or standard output) could not be written
    kEmptyFile = 4,       // fetch: 0 bytes came, which may be a file the agent could not open
    kRemovalWithheld = 5  // check: the run found too many missing and marked none
};

// The exit statuses as the main help text tells them.
extern const char* const kExitStatusHelp;

// Text for standard output, as it is. False once standard output has failed
// to take a write: a command that prints much stops there.
bool Out(const std::string& utf8);
// Bytes for standard output, as they are; false as Out.
bool OutBytes(std::span<const std::byte> bytes);
// One JSON value on a line of its own, and the line itself.
bool OutJsonLine(const nlohmann::json& value);
std::string JsonLine(const nlohmann::json& value);
// A message on standard error, after the program's name.
void Err(const std::string& utf8);
// Reports a wrong command line; the exit status.
int Usage(const std::string& why);
// The command's exit status, or kLocalOutput when it went well but standard
// output did not take everything it printed.
int OutputChecked(int status);

std::string Utf8(std::u16string_view text);
// A name from the agent as one line of text shows it: control characters
// (a line break, an escape sequence) as \xHH or \u{HHHH}, so that no name can
// start a line of its own or drive the terminal.
std::string Printable(std::u16string_view text);
std::string Printable(std::string_view utf8);

}  // namespace quorvaneclient
