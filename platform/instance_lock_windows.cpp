#include "platform/instance_lock.h"

#include <windows.h>

namespace platform {

InstanceLock AcquireInstanceLock() {
    constexpr const wchar_t* kName = L"Global\\ABBYYRSQuorvaneAgentServiceMutex";
    if (HANDLE other = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, kName); other != nullptr) {
        CloseHandle(other);
        return InstanceLock::HeldElsewhere;
    }
    // Left open on purpose: the mutex marks this instance until the process ends.
    if (CreateMutexW(nullptr, FALSE, kName) == nullptr) {
        return InstanceLock::Failed;
    }
    return InstanceLock::Acquired;
}

}  // namespace platform
