// Whether a file is there: the register check's look-up of each result file.
// A look-up tells "not found" (the file, or a folder on its path, is gone)
// apart from every other failure (a share or volume that cannot be reached,
// access refused, a name the system cannot take), which says nothing about
// the file and must never be read as its removal.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

enum class FileLookupResult {
    Found,     // a file or folder of that name exists
    NotFound,  // nothing of that name exists where the path leads
    Failed,    // the look-up itself failed; error tells why
};

struct FileLookup {
    FileLookupResult result = FileLookupResult::Failed;
    std::uint32_t error = 0;  // the system's error code; 0 when found
};

// Looks the full path up, without opening the file.
FileLookup LookUpFile(std::u16string_view path);

}  // namespace platform
