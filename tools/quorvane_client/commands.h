// Each command file adds its commands to the grammar.
#pragma once

#include "tools/quorvane_client/command_line.h"

namespace quorvaneclient {

// stats, documents, removals: reads of the register.
void AddRegisterCommands(const CommandLine& line);
// fetch: a copy of a listed file.
void AddFetchCommand(const CommandLine& line);
// check start|status|watch|run|stop: the register check.
void AddCheckCommands(const CommandLine& line);
// locate: whether a file is in the register.
void AddLocateCommand(const CommandLine& line);
// status: how the agent is doing.
void AddStatusCommand(const CommandLine& line);

}  // namespace quorvaneclient
