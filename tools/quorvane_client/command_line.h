// The command line's grammar, built by each command's file from the pieces
// here: the options every command takes, the checks of numbers and times,
// and the action the chosen command leaves to run.
#pragma once

#include "tools/quorvane_client/session.h"

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace quorvaneclient {

// What the command line asked for, run once it is parsed; the exit status.
using Action = std::function<int(Session&)>;

// The grammar under construction and where the chosen command goes.
struct CommandLine {
    CLI::App& app;
    Settings& settings;
    Action& action;

    // A command (or a command of a group) with its one-line summary and the
    // details its own help shows.
    CLI::App* Add(CLI::App& parent, const char* name, const char* summary,
                  const char* details) const;
};

// A command that talks to the agent from its start.
Action Connected(Action work);

// Numbers within a range, read as plain decimals (CLI11's own conversion
// reads "010" as octal and saturates past the type's range).
CLI::Validator Decimal(std::int64_t low, std::int64_t high);
// A time as ParseTime reads it.
CLI::Validator Time();
CLI::Validator NotEmpty();

// The whole grammar: the options, then every command.
void DescribeCommandLine(CommandLine& line);

// What to say when no command, or a word that is not one, was given.
std::string CommandMissing(const CLI::App& app);

}  // namespace quorvaneclient
