// The names under which the running product keeps its things. The layers
// below the service build their paths and names from these and never spell
// a product's name themselves. The executable sets them once at process
// start, before anything logs, locks or protects data; until then they are
// empty, and what needs them does without (no data folder, no instance lock,
// no key, no default log file) rather than borrow another product's names.
#pragma once

#include <string>

namespace platform {

struct ProductIdentity {
    std::u16string dataFolder;     // its folder in the all-users application-data folder
    std::u16string instanceMutex;  // Windows: the named mutex that marks the running instance
    std::u16string instanceLock;   // Linux: the lock file in the data folder that does the same
    std::u16string keyFile;        // Linux: the data-protection key file in the data folder
    std::u16string logFile;        // the log file's default name in the data folder
    std::u16string eventSource;    // the source its events are reported under
};

// Set once, before the process starts a thread; read from any thread after.
void SetProductIdentity(ProductIdentity identity);
const ProductIdentity& Product();

}  // namespace platform
