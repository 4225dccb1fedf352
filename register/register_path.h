// The register's path for one run of the service. The start reads
// DataBaseFilePath once (writing the default back when it is missing) and
// fixes it here; the writer, the check, the look into capture gaps and every
// client connection then open that one file, so that a value changed while
// the agent runs can never split them between two registers. The change is
// logged, once for each new value, as taking effect at the next start.
// Outside a run (tools, tests) each caller reads the configured value.
#pragma once

#include <optional>
#include <string>
#include <string_view>

// Fixes the path until EndRegisterPathRun; any thread.
void StartRegisterPathRun(std::u16string_view path);
void EndRegisterPathRun();

// The path of the run, or the configured one outside a run; nullopt when
// neither is there.
std::optional<std::u16string> RegisterPathOfRun();
