// How many files and sockets the process may hold open at once, and how many
// it holds: the access server sizes its connection limit from them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// Raises the process's limit on open descriptors to the most the system lets
// it have, and gives the limit now in force; nullopt where the system sets
// no such limit per process (Windows: handles are bounded by memory alone).
std::optional<std::uint64_t> RaiseOpenFilesLimit();

// The number of descriptors the process holds open; nullopt where it cannot
// be read (Windows, where handles are not a per-process limit).
std::optional<std::uint64_t> OpenDescriptorCount();

// When the last failed call of this thread failed because the process (or
// the system) has no descriptor left, the system's text for it; nullopt
// otherwise.
std::optional<std::string> DescriptorShortage();

}  // namespace platform
