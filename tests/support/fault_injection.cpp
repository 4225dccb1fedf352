/*
 * Keeps a process-wide fault plan for tests. ArmFaults sets a watched path prefix, a fault kind
 * and the 1-based number of the fault point at which it fires. The file layer reports each write
 * or sync on a watched file through FaultAt while holding the lock from HoldFaultPoint. For
 * power-cut plans, KeepUnsynced saves what each write will overwrite and the size before it, and
 * FileSynced drops those saves. At the chosen point CutPower puts the saved bytes back and exits
 * at once, so only synced data survives.
 */
#include "tests/support/fault_injection.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <vector>

namespace faulttest {

namespace {

// What a write or truncation replaced: the bytes at `offset` and the size
// the file had, put back in reverse order at a power cut.
struct Unsynced {
    std::uint64_t offset = 0;
    std::vector<char> bytes;
    std::uint64_t sizeBefore = 0;
};

struct Plan {
    // Recursive because KeepUnsynced calls Watched under it, and the file layer holds it through
    // HoldFaultPoint while calling in here.
    std::recursive_mutex lock;
    std::string watched;
    FaultKind kind = FaultKind::None;
    std::uint64_t at = 0;
    // Counts fault points on watched paths since the last ArmFaults; fired becomes true when the
    // point numbered at is reached.
    std::uint64_t seen = 0;
    bool fired = false;
    std::map<std::string, std::vector<Unsynced>> unsynced;
};

Plan& ThePlan() {
    static Plan plan;
    return plan;
}

std::filesystem::path FsPath(const std::string& path) {
    // The bytes are taken as UTF-8, so non-ASCII paths name the same file whatever the narrow
    // encoding.
    return std::filesystem::path(std::u8string(path.begin(), path.end()));
}

[[noreturn]] void CutPower(Plan& plan) {
    for (auto& [path, changes] : plan.unsynced) {
        std::fstream file(FsPath(path), std::ios::in | std::ios::out | std::ios::binary);
        if (!file) {
            continue;
        }
        // Undoes in reverse order, so the size before the first unsynced write wins. Example: a
        // 100-byte file gets an append, then an overwrite at 0. The overwrite is undone first and
        // the file cut to 150, then the append is undone by cutting it to 100.
        for (auto it = changes.rbegin(); it != changes.rend(); ++it) {
            file.seekp(static_cast<std::streamoff>(it->offset));
            file.write(it->bytes.data(), static_cast<std::streamsize>(it->bytes.size()));
            file.flush();
            std::error_code ignored;
            std::filesystem::resize_file(FsPath(path), it->sizeBefore, ignored);
        }
    }
    // _Exit skips destructors and atexit handlers, so nothing else is flushed after the restore.
    std::_Exit(POWER_CUT_EXIT);
}

}  // namespace

const char* FaultKindName(FaultKind kind) {
    switch (kind) {
        case FaultKind::None:
            return "none";
        case FaultKind::ErrorOnce:
            return "error once";
        case FaultKind::ErrorFromThen:
            return "error from then on";
        case FaultKind::PowerCut:
            return "power cut";
    }
    return "?";
}

void ArmFaults(const std::string& watched, FaultKind kind, std::uint64_t at) {
    Plan& plan = ThePlan();
    std::lock_guard guard(plan.lock);
    plan.watched = watched;
    plan.kind = kind;
    plan.at = at;
    plan.seen = 0;
    plan.fired = false;
    plan.unsynced.clear();
}

std::uint64_t FaultPointsSeen() {
    Plan& plan = ThePlan();
    std::lock_guard guard(plan.lock);
    return plan.seen;
}

bool FaultFired() {
    Plan& plan = ThePlan();
    std::lock_guard guard(plan.lock);
    return plan.fired;
}

FaultKind ArmedFaultKind() {
    Plan& plan = ThePlan();
    std::lock_guard guard(plan.lock);
    return plan.kind;
}

bool Watched(const std::string& path) {
    Plan& plan = ThePlan();
    std::lock_guard guard(plan.lock);
    // A prefix match, so watching a folder covers every file under it; an empty prefix watches
    // nothing.
    return !plan.watched.empty() && path.starts_with(plan.watched);
}

std::unique_lock<std::recursive_mutex> HoldFaultPoint() {
    return std::unique_lock(ThePlan().lock);
}

bool FaultAt(FaultOp /*op*/, const std::string& path) {
    Plan& plan = ThePlan();
    std::lock_guard guard(plan.lock);
    if (plan.watched.empty() || !path.starts_with(plan.watched)) {
        return false;
    }
    ++plan.seen;
    // Example: with at = 3, points 1 and 2 pass and point 3 fires or cuts. From point 4 on, only
    // ErrorFromThen keeps failing. With at = 0 the equal case is never reached, so only
    // ErrorFromThen fails, from point 1.
    if (plan.kind == FaultKind::None || plan.seen < plan.at) {
        return false;
    }
    if (plan.seen == plan.at) {
        plan.fired = true;
        if (plan.kind == FaultKind::PowerCut) {
            CutPower(plan);
        }
        return true;
    }
    return plan.kind == FaultKind::ErrorFromThen;
}

void KeepUnsynced(const std::string& path, std::uint64_t offset, std::uint64_t length) {
    Plan& plan = ThePlan();
    std::lock_guard guard(plan.lock);
    // History is kept only for a power-cut plan that has not fired yet.
    if (plan.kind != FaultKind::PowerCut || plan.fired || !Watched(path)) {
        return;
    }
    Unsynced change;
    change.offset = offset;
    std::error_code error;
    change.sizeBefore = std::filesystem::file_size(FsPath(path), error);
    if (error) {
        change.sizeBefore = 0;  // made by this write
    }
    // Only bytes inside the old file are saved; for a write past the end, the old size alone
    // undoes it. A length of the maximum value saves everything from offset to the end. Example:
    // size 100, offset 90, length 20 saves bytes 90 to 99.
    if (offset < change.sizeBefore) {
        const std::uint64_t end = length == std::numeric_limits<std::uint64_t>::max()
                                      ? change.sizeBefore
                                      : std::min(change.sizeBefore, offset + length);
        change.bytes.resize(static_cast<std::size_t>(end - offset));
        std::ifstream file(FsPath(path), std::ios::binary);
        file.seekg(static_cast<std::streamoff>(offset));
        file.read(change.bytes.data(), static_cast<std::streamsize>(change.bytes.size()));
        // Shrinks to what was actually read, in case the file was shorter than file_size reported.
        change.bytes.resize(static_cast<std::size_t>(std::max<std::streamsize>(file.gcount(), 0)));
    }
    plan.unsynced[path].push_back(std::move(change));
}

void FileSynced(const std::string& path) {
    Plan& plan = ThePlan();
    std::lock_guard guard(plan.lock);
    // Once a file is synced its saved changes are dropped, so a later cut leaves its contents as
    // they are.
    plan.unsynced.erase(path);
}

void FileDeleted(const std::string& path) {
    FileSynced(path);
}

}  // namespace faulttest
