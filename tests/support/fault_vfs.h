// A VFS over the system's default one that reports every write, sync,
// truncate, delete and lock on the register, its write-ahead log and its
// index to the fault plan (fault_injection.h), and fails or cuts there as
// the plan says. Registered as the default, so every connection the agent
// opens goes through it; a test's own reading connection names "unix".
#pragma once

namespace faulttest {

inline constexpr const char* FAULT_VFS_NAME = "faults";

// Registers the VFS as the process's default; true once it is.
bool RegisterFaultVfs();

}  // namespace faulttest
