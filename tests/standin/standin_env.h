// What the stand-in tests need from their platform: a child process that is
// stopped at the end of its scope, the stand-in made the server's class, and
// the simulator's program.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace standintest {

class ChildProcess {
  public:
    virtual ~ChildProcess() = default;  // ends the process and waits for it
    // Waits up to the deadline for the process to end by itself.
    virtual bool WaitForExit(int milliseconds) = 0;
};

// nullptr when the program cannot be started.
std::unique_ptr<ChildProcess> StartProcess(const std::filesystem::path& program,
                                           const std::vector<std::string>& args);

// Windows: registers the stand-in DLL with regsvr32, as an operator would.
// Linux: registers the linked-in stand-in. True when it worked.
bool InstallStandIn();
// Takes it away again (regsvr32 /u on Windows).
bool UninstallStandIn();

std::filesystem::path SimulatorProgram();

}  // namespace standintest
