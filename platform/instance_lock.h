// One running instance of the product per machine. Windows: the named mutex
// ProductIdentity::instanceMutex. Linux: an exclusive lock on the file
// ProductIdentity::instanceLock in the product's data folder (or the file
// QUORVANE_LOCK_FILE names). Either is held until the process ends; without
// a name, Failed.
#pragma once

namespace platform {

enum class InstanceLock { Acquired, HeldElsewhere, Failed };

InstanceLock AcquireInstanceLock();

}  // namespace platform
