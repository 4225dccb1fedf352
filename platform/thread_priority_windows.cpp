/*
 * Lowest priority within the process's class; a refusal is ignored.
 */
#include "platform/thread_priority.h"

#include <windows.h>

namespace platform {

void LowerThisThreadsPriority() {
    SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_LOWEST);
}

}  // namespace platform
