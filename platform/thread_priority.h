// Lowering the calling thread's scheduling priority, for background work that
// must not slow the capture or the access server.
#pragma once

namespace platform {

// Best effort: a system that refuses leaves the thread as it was.
void LowerThisThreadsPriority();

}  // namespace platform
