/*
 * Returns the calling thread's Win32 identifier as the system keeps it.
 */
#include "platform/thread_id.h"

#include <windows.h>

namespace platform {

std::uint32_t CurrentThreadId() {
    return GetCurrentThreadId();
}

}  // namespace platform
