/*
 * Backs StagedFile with POSIX calls: creation with O_EXCL, appends through the shared file-write
 * helpers, fsync before close, and rename, renameat2 or a hard link to give the file its final
 * name.
 */
#include "platform/staged_file.h"

#include "platform/file_writes.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace platform {

namespace {

std::error_code LastError() {
    return {errno, std::generic_category()};
}

}  // namespace

bool StagedFile::CreateNew(const std::u16string& path, bool& exists) {
    const std::string name = Utf16ToUtf8(path);
    // O_EXCL makes the call fail with EEXIST on a taken name instead of opening that file; mode
    // 0666 is narrowed by the process umask.
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd_ < 0) {
        exists = errno == EEXIST;
        error_ = LastError();
        return false;
    }
    return true;
}

bool StagedFile::WriteSome(std::span<const std::byte> bytes, std::size_t& written) {
    error_ = FileAppend(fd_, bytes);
    // On success the whole span counts as written and on failure none of it does, so Write's loop
    // runs only once.
    written = error_ ? 0 : bytes.size();
    return !error_;
}

bool StagedFile::FlushAndClose() {
    error_ = FileSync(fd_);
    bool ok = !error_;
    // Some file systems report a failed write only here.
    if (::close(fd_) != 0 && ok) {
        error_ = LastError();
        ok = false;
    }
    // The descriptor is closed and forgotten even when the sync failed.
    fd_ = -1;
    return ok;
}

void StagedFile::CloseFile() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
}

bool StagedFile::RemoveTemporary() {
    return ::unlink(Utf16ToUtf8(temporary_).c_str()) == 0;
}

StagedFileCommit StagedFile::MoveIntoPlace(bool replace) {
    const std::string from = Utf16ToUtf8(temporary_);
    const std::string to = Utf16ToUtf8(destination_);
    if (replace) {
        if (::rename(from.c_str(), to.c_str()) == 0) {
            return StagedFileCommit::Done;
        }
        error_ = LastError();
        return StagedFileCommit::Failed;
    }
    // Never replacing is one step where the file system offers it, a hard link
    // where it does not; both fail when the name is taken, however late.
    int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
    if (rc != 0 && (errno == EINVAL || errno == ENOSYS || errno == ENOTSUP)) {
        // link fails with EEXIST when the destination is taken; on success the temporary name is
        // unlinked, so the data stays only under the destination.
        rc = ::link(from.c_str(), to.c_str());
        if (rc == 0) {
            ::unlink(from.c_str());
        }
    }
    if (rc == 0) {
        return StagedFileCommit::Done;
    }
    error_ = LastError();
    // EEXIST from renameat2 or link means the destination was taken; any other errno is a plain
    // failure.
    return errno == EEXIST ? StagedFileCommit::TargetExists : StagedFileCommit::Failed;
}

}  // namespace platform
