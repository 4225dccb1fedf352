// One running instance of the product per machine. Windows: the named mutex
// ProductIdentity::instanceMutex. Linux: an exclusive lock on the file
// ProductIdentity::instanceLock in the product's data folder (or the file
// QUORVANE_LOCK_FILE names). Either is held until the process ends; without
// a name, Failed.
#pragma once

#include <string>

namespace platform {

enum class InstanceLock { Acquired, HeldElsewhere, Failed };

InstanceLock AcquireInstanceLock();

// What marks the instance, for a message that tells why another one ended:
// the mutex's name, or the lock file's path; empty without a name.
std::u16string InstanceLockName();

}  // namespace platform
