/*
 * Takes the single-instance mark on Windows as a named mutex: an existing mutex of that name means
 * another instance holds it, and otherwise one is created.
 */
#include "platform/instance_lock.h"

#include "platform/product_identity.h"
#include "platform/windows_text.h"

#include <windows.h>

namespace platform {

std::u16string InstanceLockName() {
    return Product().instanceMutex;
}

InstanceLock AcquireInstanceLock() {
    const std::u16string& name = Product().instanceMutex;
    if (name.empty()) {
        return InstanceLock::Failed;
    }
    const wchar_t* mutexName = AsWide(name.c_str());
    // Only the mutex's existence matters here, so the opened handle is closed at once.
    if (HANDLE other = OpenMutexW(MUTEX_ALL_ACCESS, FALSE, mutexName); other != nullptr) {
        CloseHandle(other);
        return InstanceLock::HeldElsewhere;
    }
    // Left open on purpose: the mutex marks this instance until the process ends.
    if (CreateMutexW(nullptr, FALSE, mutexName) == nullptr) {
        return InstanceLock::Failed;
    }
    return InstanceLock::Acquired;
}

}  // namespace platform
