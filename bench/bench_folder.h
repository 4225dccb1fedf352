// The folder a benchmark keeps its files in, set up so that a run stands for
// the agent and never touches the machine's own agent.
#pragma once

#include "service/service_identity.h"

#include <cstdlib>
#include <filesystem>

namespace bench {

// A fresh folder of that name in the system's temporary folder, holding the
// configuration store and the data folder, with the agent's names set.
inline std::filesystem::path FreshBenchFolder(const char* name) {
    const auto folder = std::filesystem::temp_directory_path() / name;
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    setenv("QUORVANE_CONFIG_FILE", (folder / "agent.conf").c_str(), 1);
    setenv("QUORVANE_COMMON_APPDATA", (folder / "appdata").c_str(), 1);
    platform::SetProductIdentity(AgentProductIdentity());
    return folder;
}

}  // namespace bench
