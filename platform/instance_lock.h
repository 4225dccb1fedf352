// One running instance of the service per machine. Windows: the named mutex
// "Global\ABBYYRSQuorvaneAgentServiceMutex". Linux: an exclusive lock on
// "ABBYYRSQuorvaneAgentService.lock" in the product's data folder (or the
// file QUORVANE_LOCK_FILE names). Either is held until the process ends.
#pragma once

namespace platform {

enum class InstanceLock { Acquired, HeldElsewhere, Failed };

InstanceLock AcquireInstanceLock();

}  // namespace platform
