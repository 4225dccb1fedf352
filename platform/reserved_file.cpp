/*
 * Grows a ReservedFile by writing real zero bytes, in 64 KiB chunks, after its current end.
 */
#include "platform/reserved_file.h"

#include <algorithm>
#include <array>

namespace platform {

bool ReservedFile::Extend(std::uint64_t size) {
    static constexpr std::array<std::byte, 64 * 1024> kZeros{};
    const auto start = Size();
    if (!start) {
        return false;  // never written over blindly from offset 0
    }
    // From 100000 bytes to 200000 this writes one 65536-byte chunk, then 34464; a target at or
    // below the current size writes nothing and returns true.
    for (std::uint64_t at = *start; at < size;) {
        const auto chunk =
            static_cast<std::size_t>(std::min<std::uint64_t>(kZeros.size(), size - at));
        if (!WriteAt(at, std::span(kZeros).first(chunk))) {
            return false;
        }
        at += chunk;
    }
    return true;
}

}  // namespace platform
