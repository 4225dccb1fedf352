// Faults at every point where the register or the agent's own files meet the
// disk, for tests. The test VFS (fault_vfs.h) and the test build of the file
// layer's seam (fault_file_writes_posix.cpp) report each write, sync,
// truncate, delete and lock on a watched file here; the plan counts them and,
// at the k-th, fails it once, fails it and everything after (a full or dead
// disk), or cuts the power: every write not yet synced is undone and the
// process ends at once, as a machine that lost power leaves its files.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>

namespace faulttest {

enum class FaultKind {
    None,           // only count
    ErrorOnce,      // the k-th point fails, the rest succeed
    ErrorFromThen,  // the k-th point and every one after it fail
    PowerCut,       // the process stops at the k-th point, unsynced writes lost
};
const char* FaultKindName(FaultKind kind);

// The exit status of a process stopped by a power cut.
inline constexpr int POWER_CUT_EXIT = 77;

enum class FaultOp { Write, Sync, Truncate, Delete, Lock };

// Counts the points on files whose path starts with `watched` from now on,
// with `kind` at point `at` (1 is the first).
void ArmFaults(const std::string& watched, FaultKind kind, std::uint64_t at);
std::uint64_t FaultPointsSeen();
bool FaultFired();
FaultKind ArmedFaultKind();
bool Watched(const std::string& path);

// Held around one operation on a watched file, from its point to the end of
// the system's call, so that a power cut on another thread never lands
// between the two.
std::unique_lock<std::recursive_mutex> HoldFaultPoint();

// One point: true when the operation must fail. A power cut does not return.
bool FaultAt(FaultOp op, const std::string& path);

// Before a write of `length` bytes at `offset`, or a truncation to `offset`
// (length UINT64_MAX): keeps what the bytes were, for a power cut to restore.
void KeepUnsynced(const std::string& path, std::uint64_t offset, std::uint64_t length);
// The file's writes reached the disk, or the file is gone.
void FileSynced(const std::string& path);
void FileDeleted(const std::string& path);

}  // namespace faulttest
