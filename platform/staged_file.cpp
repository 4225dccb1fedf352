/*
 * Drives a StagedFile through create, write and then commit or discard over per-OS primitives:
 * Create finds a free temporary name beside the destination, Write appends to it, and Commit
 * flushes, renames and forgets the temporary name whatever the outcome.
 */
#include "platform/staged_file.h"

#include "platform/text.h"

#include <string>

namespace platform {

namespace {

// "name.part", then "name.1.part" and on: a name left by an earlier run that
// was killed is never reused, only skipped.
constexpr int kNameAttempts = 100;

}  // namespace

bool StagedFile::Create(std::u16string_view destination) {
    // Discarding first means a second Create removes the previous temporary file.
    Discard();
    destination_ = destination;
    for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
        std::u16string candidate = destination_;
        if (attempt > 0) {
            // For destination a.txt the names tried are a.txt.part, a.txt.1.part and so on up to
            // a.txt.99.part.
            candidate += u"." + Utf8ToUtf16(std::to_string(attempt));
        }
        candidate += u".part";
        bool exists = false;
        if (CreateNew(candidate, exists)) {
            temporary_ = candidate;
            return true;
        }
        // Any failure other than a taken name ends the search and keeps CreateNew's error.
        if (!exists) {
            return false;
        }
    }
    error_ = std::make_error_code(std::errc::file_exists);
    return false;
}

bool StagedFile::Write(std::span<const std::byte> bytes) {
    if (temporary_.empty()) {
        error_ = std::make_error_code(std::errc::bad_file_descriptor);
        return false;
    }
    while (!bytes.empty()) {
        std::size_t written = 0;
        if (!WriteSome(bytes, written)) {
            return false;
        }
        bytes = bytes.subspan(written);
    }
    return true;
}

StagedFileCommit StagedFile::Commit(bool replace) {
    if (temporary_.empty()) {
        error_ = std::make_error_code(std::errc::bad_file_descriptor);
        return StagedFileCommit::Failed;
    }
    const StagedFileCommit result =
        FlushAndClose() ? MoveIntoPlace(replace) : StagedFileCommit::Failed;
    if (result != StagedFileCommit::Done) {
        RemoveTemporary();
    }
    // Cleared even on success, so the destructor's Discard never deletes whatever later holds the
    // temporary name.
    temporary_.clear();
    return result;
}

void StagedFile::Discard() {
    CloseFile();
    if (!temporary_.empty()) {
        RemoveTemporary();
        temporary_.clear();
    }
}

}  // namespace platform
