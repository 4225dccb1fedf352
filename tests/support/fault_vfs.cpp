/*
 * Wraps the system's default SQLite VFS so that writes, truncations, syncs, locks and deletes on
 * the register's files become fault points. RegisterFaultVfs copies the default VFS's sizes and
 * installs this VFS as the new default. Open lets the real VFS open the file in the space right
 * after FaultFile, and installs kMethods only when that succeeds. On a watched path, each
 * faultable method takes the fault-point hold and asks FaultAt whether to fail. It also tells the
 * plan which bytes are unsynced, or that the file was synced or deleted, around the real call.
 * Every other method is forwarded unchanged.
 */
#include "tests/support/fault_vfs.h"

#include "tests/support/fault_injection.h"

#include <cstdint>
#include <limits>
#include <sqlite3.h>
#include <string>

namespace faulttest {

namespace {

// The default VFS found at registration. Every forwarding call goes through it, so
// RegisterFaultVfs must run before any file is opened here.
sqlite3_vfs* g_real = nullptr;

// The file as SQLite sees it, the real one's state right behind it.
struct FaultFile {
    // Must stay first, so the sqlite3_file pointer SQLite passes in and the FaultFile pointer are
    // the same address, as Of's cast needs.
    sqlite3_file base;
    // Owned here and freed in Close. Watched is still asked on every call, since ArmFaults can
    // change the prefix after the file is open.
    std::string* path;  // of the register's files; null for the others
    // The real VFS's file object sits in the extra bytes szOsFile reserves past this struct.
    sqlite3_file* Real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
};

FaultFile* Of(sqlite3_file* file) {
    return reinterpret_cast<FaultFile*>(file);
}

const sqlite3_io_methods* RealMethods(sqlite3_file* file) {
    return Of(file)->Real()->pMethods;
}

// The real file is closed first and the path freed after. Closing is never a fault point.
int Close(sqlite3_file* file) {
    FaultFile* f = Of(file);
    const int rc = RealMethods(file)->xClose(f->Real());
    delete f->path;
    f->path = nullptr;
    return rc;
}

int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    return RealMethods(file)->xRead(Of(file)->Real(), buffer, amount, offset);
}

// Unwatched writes go straight through. A watched write that FaultAt fails leaves the file
// untouched, so nothing is kept for it.
int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    FaultFile* f = Of(file);
    if (f->path == nullptr || !Watched(*f->path)) {
        return RealMethods(file)->xWrite(f->Real(), buffer, amount, offset);
    }
    const auto point = HoldFaultPoint();
    if (FaultAt(FaultOp::Write, *f->path)) {
        return SQLITE_IOERR_WRITE;
    }
    // The old bytes are recorded before the real write overwrites them, so a later power cut can
    // put them back.
    KeepUnsynced(*f->path, static_cast<std::uint64_t>(offset), static_cast<std::uint64_t>(amount));
    return RealMethods(file)->xWrite(f->Real(), buffer, amount, offset);
}

int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    FaultFile* f = Of(file);
    if (f->path == nullptr || !Watched(*f->path)) {
        return RealMethods(file)->xTruncate(f->Real(), size);
    }
    const auto point = HoldFaultPoint();
    if (FaultAt(FaultOp::Truncate, *f->path)) {
        return SQLITE_IOERR_TRUNCATE;
    }
    // A length of UINT64_MAX marks a truncation, so everything from the new size onward is kept.
    KeepUnsynced(*f->path, static_cast<std::uint64_t>(size),
                 std::numeric_limits<std::uint64_t>::max());
    return RealMethods(file)->xTruncate(f->Real(), size);
}

int Sync(sqlite3_file* file, int flags) {
    FaultFile* f = Of(file);
    if (f->path == nullptr || !Watched(*f->path)) {
        return RealMethods(file)->xSync(f->Real(), flags);
    }
    const auto point = HoldFaultPoint();
    if (FaultAt(FaultOp::Sync, *f->path)) {
        return SQLITE_IOERR_FSYNC;
    }
    const int rc = RealMethods(file)->xSync(f->Real(), flags);
    // Only a sync that really succeeded marks the file's writes as durable. After a failed sync
    // they stay restorable.
    if (rc == SQLITE_OK) {
        FileSynced(*f->path);
    }
    return rc;
}

int FileSize(sqlite3_file* file, sqlite3_int64* size) {
    return RealMethods(file)->xFileSize(Of(file)->Real(), size);
}

// Every lock request counts, at any level. Unlock is never a point.
int Lock(sqlite3_file* file, int level) {
    FaultFile* f = Of(file);
    if (f->path != nullptr && Watched(*f->path)) {
        const auto point = HoldFaultPoint();
        if (FaultAt(FaultOp::Lock, *f->path)) {
            return SQLITE_IOERR_LOCK;
        }
    }
    return RealMethods(file)->xLock(f->Real(), level);
}

int Unlock(sqlite3_file* file, int level) {
    return RealMethods(file)->xUnlock(Of(file)->Real(), level);
}

int CheckReservedLock(sqlite3_file* file, int* out) {
    return RealMethods(file)->xCheckReservedLock(Of(file)->Real(), out);
}

int FileControl(sqlite3_file* file, int op, void* arg) {
    return RealMethods(file)->xFileControl(Of(file)->Real(), op, arg);
}

int SectorSize(sqlite3_file* file) {
    return RealMethods(file)->xSectorSize(Of(file)->Real());
}

int DeviceCharacteristics(sqlite3_file* file) {
    return RealMethods(file)->xDeviceCharacteristics(Of(file)->Real());
}

int ShmMap(sqlite3_file* file, int region, int size, int extend, void volatile** out) {
    return RealMethods(file)->xShmMap(Of(file)->Real(), region, size, extend, out);
}

// A lock taken on the index counts as a point; releasing one never fails.
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
    FaultFile* f = Of(file);
    // Only acquisitions carry SQLITE_SHM_LOCK. The point is reported under the index's name, so a
    // database at /d/reg.db reports /d/reg.db-shm.
    if (f->path != nullptr && (flags & SQLITE_SHM_LOCK) != 0 && Watched(*f->path)) {
        const auto point = HoldFaultPoint();
        if (FaultAt(FaultOp::Lock, *f->path + "-shm")) {
            return SQLITE_IOERR_SHMLOCK;
        }
    }
    return RealMethods(file)->xShmLock(f->Real(), offset, n, flags);
}

void ShmBarrier(sqlite3_file* file) {
    RealMethods(file)->xShmBarrier(Of(file)->Real());
}

int ShmUnmap(sqlite3_file* file, int deleteFlag) {
    return RealMethods(file)->xShmUnmap(Of(file)->Real(), deleteFlag);
}

int Fetch(sqlite3_file* file, sqlite3_int64 offset, int amount, void** out) {
    return RealMethods(file)->xFetch(Of(file)->Real(), offset, amount, out);
}

int Unfetch(sqlite3_file* file, sqlite3_int64 offset, void* page) {
    return RealMethods(file)->xUnfetch(Of(file)->Real(), offset, page);
}

// Version 3 makes SQLite use the shared-memory and fetch entries, all of which forward here except
// ShmLock.
const sqlite3_io_methods kMethods = {
    3,
    Close,
    Read,
    Write,
    Truncate,
    Sync,
    FileSize,
    Lock,
    Unlock,
    CheckReservedLock,
    FileControl,
    SectorSize,
    DeviceCharacteristics,
    ShmMap,
    ShmLock,
    ShmBarrier,
    ShmUnmap,
    Fetch,
    Unfetch,
};

int Open(sqlite3_vfs* /*vfs*/, sqlite3_filename name, sqlite3_file* file, int flags,
         int* outFlags) {
    FaultFile* f = Of(file);
    // pMethods stays null until the real open succeeds, so SQLite never calls Close on a file
    // whose open failed.
    f->base.pMethods = nullptr;
    f->path = nullptr;
    const int rc = g_real->xOpen(g_real, name, f->Real(), flags, outFlags);
    if (rc != SQLITE_OK || f->Real()->pMethods == nullptr) {
        return rc;
    }
    // Only the main database, its journal and its write-ahead log keep a path. Temporary and other
    // files never reach the plan.
    constexpr int kRegisterFiles = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL;
    if (name != nullptr && (flags & kRegisterFiles) != 0) {
        f->path = new std::string(name);
    }
    f->base.pMethods = &kMethods;
    return rc;
}

int Delete(sqlite3_vfs* /*vfs*/, const char* name, int syncDir) {
    // The plan forgets the file's unsynced writes before the real delete. An injected failure
    // leaves both the file and the plan's record as they were.
    if (name != nullptr && Watched(name)) {
        const auto point = HoldFaultPoint();
        if (FaultAt(FaultOp::Delete, name)) {
            return SQLITE_IOERR_DELETE;
        }
        FileDeleted(name);
    }
    return g_real->xDelete(g_real, name, syncDir);
}

int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
    return g_real->xAccess(g_real, name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
    return g_real->xFullPathname(g_real, name, size, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) {
    return g_real->xDlOpen(g_real, name);
}
void DlError(sqlite3_vfs*, int size, char* out) {
    g_real->xDlError(g_real, size, out);
}
void (*DlSym(sqlite3_vfs*, void* handle, const char* symbol))(void) {
    return g_real->xDlSym(g_real, handle, symbol);
}
void DlClose(sqlite3_vfs*, void* handle) {
    g_real->xDlClose(g_real, handle);
}
int Randomness(sqlite3_vfs*, int size, char* out) {
    return g_real->xRandomness(g_real, size, out);
}
int Sleep(sqlite3_vfs*, int microseconds) {
    return g_real->xSleep(g_real, microseconds);
}
int CurrentTime(sqlite3_vfs*, double* out) {
    return g_real->xCurrentTime(g_real, out);
}
int GetLastError(sqlite3_vfs*, int size, char* out) {
    return g_real->xGetLastError(g_real, size, out);
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
    return g_real->xCurrentTimeInt64(g_real, out);
}

// Zero-initialised, so any VFS field not set below stays null.
sqlite3_vfs g_vfs{};

}  // namespace

// A second call finds g_real set and returns true without registering again.
bool RegisterFaultVfs() {
    if (g_real != nullptr) {
        return true;
    }
    // The library must be initialised before sqlite3_vfs_find can return the default VFS.
    sqlite3_initialize();
    g_real = sqlite3_vfs_find(nullptr);
    if (g_real == nullptr) {
        return false;
    }
    g_vfs.iVersion = 2;
    // Each file gets this VFS's header plus the real file's state. For example, a 16-byte
    // FaultFile over a real szOsFile of 120 makes SQLite allocate 136 bytes.
    g_vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + g_real->szOsFile;
    g_vfs.mxPathname = g_real->mxPathname;
    g_vfs.zName = FAULT_VFS_NAME;
    g_vfs.xOpen = Open;
    g_vfs.xDelete = Delete;
    g_vfs.xAccess = Access;
    g_vfs.xFullPathname = FullPathname;
    g_vfs.xDlOpen = DlOpen;
    g_vfs.xDlError = DlError;
    g_vfs.xDlSym = DlSym;
    g_vfs.xDlClose = DlClose;
    g_vfs.xRandomness = Randomness;
    g_vfs.xSleep = Sleep;
    g_vfs.xCurrentTime = CurrentTime;
    g_vfs.xGetLastError = GetLastError;
    g_vfs.xCurrentTimeInt64 = CurrentTimeInt64;
    // The 1 makes this VFS the default, so connections that name no VFS use it.
    return sqlite3_vfs_register(&g_vfs, 1) == SQLITE_OK;
}

}  // namespace faulttest
