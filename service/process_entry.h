// The process entry: how the executable runs, decided by its first argument.
#pragma once

#include <span>
#include <string_view>

// args[0] is the program. Returns the process's exit code: 0 when the control
// option or the console service succeeded, 1 when it failed.
int AgentMain(std::span<const std::u16string_view> args);
