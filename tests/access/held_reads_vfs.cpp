/*
 * A SQLite VFS that forwards every file call to the system VFS but can hold reads, for tests that
 * need queries stuck midway. Building a HeldReads registers it as the default VFS. Arm(n) makes
 * the next n reads block in OnRead, WaitHeld waits until that many are blocked, and Release lets
 * them go. The state lives in globals, so every read reports to the HeldReads built last.
 */
#include "tests/access/held_reads_vfs.h"

#include <sqlite3.h>

#include <chrono>
#include <cstring>

namespace accesstest {
namespace {

// Set by the constructor; Read reaches the test's object through it.
HeldReads* gHeldReads = nullptr;
sqlite3_vfs* gSystemVfs = nullptr;
sqlite3_vfs gVfs;
// One method table shared by every file this VFS opens.
sqlite3_io_methods gMethods;

// A file of the system's VFS behind ours: its own structure follows ours.
struct HeldFile {
    // Must come first: SQLite hands us this address as a sqlite3_file*, and Real casts it back.
    sqlite3_file base;
    // Points into the same allocation, just past this structure, where the system VFS keeps its
    // own file.
    sqlite3_file* real;
};

sqlite3_file* Real(sqlite3_file* file) {
    return reinterpret_cast<HeldFile*>(file)->real;
}

int Close(sqlite3_file* file) {
    return Real(file)->pMethods->xClose(Real(file));
}
// Runs OnRead before every read of any file opened through this VFS, so an armed HeldReads blocks
// the reading thread here.
int Read(sqlite3_file* file, void* buffer, int amount, sqlite3_int64 offset) {
    gHeldReads->OnRead();
    return Real(file)->pMethods->xRead(Real(file), buffer, amount, offset);
}
int Write(sqlite3_file* file, const void* buffer, int amount, sqlite3_int64 offset) {
    return Real(file)->pMethods->xWrite(Real(file), buffer, amount, offset);
}
int Truncate(sqlite3_file* file, sqlite3_int64 size) {
    return Real(file)->pMethods->xTruncate(Real(file), size);
}
int Sync(sqlite3_file* file, int flags) {
    return Real(file)->pMethods->xSync(Real(file), flags);
}
int FileSize(sqlite3_file* file, sqlite3_int64* size) {
    return Real(file)->pMethods->xFileSize(Real(file), size);
}
int Lock(sqlite3_file* file, int lock) {
    return Real(file)->pMethods->xLock(Real(file), lock);
}
int Unlock(sqlite3_file* file, int lock) {
    return Real(file)->pMethods->xUnlock(Real(file), lock);
}
int CheckReservedLock(sqlite3_file* file, int* out) {
    return Real(file)->pMethods->xCheckReservedLock(Real(file), out);
}
int FileControl(sqlite3_file* file, int op, void* arg) {
    return Real(file)->pMethods->xFileControl(Real(file), op, arg);
}
int SectorSize(sqlite3_file* file) {
    return Real(file)->pMethods->xSectorSize(Real(file));
}
int DeviceCharacteristics(sqlite3_file* file) {
    return Real(file)->pMethods->xDeviceCharacteristics(Real(file));
}
int ShmMap(sqlite3_file* file, int page, int size, int extend, void volatile** out) {
    return Real(file)->pMethods->xShmMap(Real(file), page, size, extend, out);
}
int ShmLock(sqlite3_file* file, int offset, int n, int flags) {
    return Real(file)->pMethods->xShmLock(Real(file), offset, n, flags);
}
void ShmBarrier(sqlite3_file* file) {
    Real(file)->pMethods->xShmBarrier(Real(file));
}
int ShmUnmap(sqlite3_file* file, int deleteFlag) {
    return Real(file)->pMethods->xShmUnmap(Real(file), deleteFlag);
}

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* file, int flags, int* outFlags) {
    auto* held = reinterpret_cast<HeldFile*>(file);
    // The bytes after HeldFile are the system VFS's szOsFile share that the constructor added to
    // our size.
    held->real = reinterpret_cast<sqlite3_file*>(held + 1);
    held->base.pMethods = nullptr;
    const int rc = gSystemVfs->xOpen(gSystemVfs, name, held->real, flags, outFlags);
    if (held->real->pMethods != nullptr) {
        held->base.pMethods = &gMethods;  // xClose is owed even after a failed open
    }
    return rc;
}

}  // namespace

HeldReads::HeldReads() {
    gHeldReads = this;
    gSystemVfs = sqlite3_vfs_find(nullptr);
    gMethods = sqlite3_io_methods{};
    gMethods.iVersion = 2;  // no memory-mapped reads: every read comes through Read
    gMethods.xClose = Close;
    gMethods.xRead = Read;
    gMethods.xWrite = Write;
    gMethods.xTruncate = Truncate;
    gMethods.xSync = Sync;
    gMethods.xFileSize = FileSize;
    gMethods.xLock = Lock;
    gMethods.xUnlock = Unlock;
    gMethods.xCheckReservedLock = CheckReservedLock;
    gMethods.xFileControl = FileControl;
    gMethods.xSectorSize = SectorSize;
    gMethods.xDeviceCharacteristics = DeviceCharacteristics;
    gMethods.xShmMap = ShmMap;
    gMethods.xShmLock = ShmLock;
    gMethods.xShmBarrier = ShmBarrier;
    gMethods.xShmUnmap = ShmUnmap;
    // A copy of the system VFS, so all calls but xOpen go straight to it.
    gVfs = *gSystemVfs;
    gVfs.zName = "held-reads";
    gVfs.pNext = nullptr;
    gVfs.szOsFile = static_cast<int>(sizeof(HeldFile)) + gSystemVfs->szOsFile;
    gVfs.xOpen = Open;
    // The second argument makes this the default, so connections opened without a VFS name use it.
    sqlite3_vfs_register(&gVfs, 1);
}

// Holds no reader past this object: held reads are freed first, then the system VFS is made the
// default again.
HeldReads::~HeldReads() {
    Release();
    sqlite3_vfs_unregister(&gVfs);
    sqlite3_vfs_register(gSystemVfs, 1);
}

void HeldReads::Arm(int count) {
    const std::scoped_lock lock(mutex_);
    toHold_ = count;
    // Cleared so reads block again after an earlier Release.
    released_ = false;
}

bool HeldReads::WaitHeld(int count, int seconds) {
    std::unique_lock lock(mutex_);
    // Returns false if fewer than count reads are held when the time runs out.
    return changed_.wait_for(lock, std::chrono::seconds(seconds), [&] { return held_ >= count; });
}

void HeldReads::Release() {
    const std::scoped_lock lock(mutex_);
    toHold_ = 0;
    released_ = true;
    changed_.notify_all();
}

void HeldReads::OnRead() {
    std::unique_lock lock(mutex_);
    // Unarmed or already released, reads pass straight through.
    if (toHold_ == 0) {
        return;
    }
    --toHold_;
    ++held_;
    changed_.notify_all();
    // Waits on released_, not toHold_, since toHold_ reaching zero only means no more reads are
    // taken.
    changed_.wait(lock, [this] { return released_; });
    --held_;
}

}  // namespace accesstest
