// Records the writer could not store before it stopped, kept in a file beside
// the register and written in first at the next start. The file's room is
// taken while the agent runs (made at the start, grown ahead of a growing
// queue) and written in place at the stop, so that a disk that filled up in
// the meantime still takes what the room holds. It carries a version, its
// length and a checksum, and holds passwords only in protected form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "register/pending_records.h"

// Where the records of the register at registerPath are kept.
std::u16string KeptRecordsPath(std::u16string_view registerPath);

// The room taken at the start, whatever the queue.
inline constexpr std::uint64_t KEPT_RECORDS_ROOM_MIN = 1024 * 1024;

// What the next start must know of a stop that could not record its capture
// gap in the register, or lost documents: where the gap starts and why.
struct KeptStopNote {
    std::int64_t gapStartUtcMs = 0;
    std::string cause;  // UTF-8, at most KEPT_STOP_CAUSE_MAX bytes kept
};
inline constexpr std::size_t KEPT_STOP_CAUSE_MAX = 256;

struct KeptRecords {
    std::vector<std::unique_ptr<SourceFileRecord>> records;  // in their order
    std::optional<KeptStopNote> note;
};

// Bytes that `records` records holding `textUnits` UTF-16 units of paths
// and passwords take at most in the file (a protected password is longer
// than the plain one).
std::uint64_t KeptRecordsRoomFor(std::size_t records, std::size_t textUnits);

// Makes sure the file holds at least `bytes`, creating it empty when missing
// and growing it with zeros; what it holds is left as it is. False when the
// room could not be taken (logged by the caller, which knows how often).
bool ReserveKeptRecords(std::u16string_view path, std::uint64_t bytes);

// Writes the note and the records to the file in place, replacing what it
// held. The room is grown when it is short and the disk allows; when it
// still is, the first records that fit are kept. The number kept (the
// first ones); nullopt when the file could not be written at all (logged).
// A password that cannot be protected is not kept: the record is, and the
// loss of its password is logged with its source file.
std::optional<std::size_t> KeepRecords(
    std::u16string_view path, const std::vector<std::unique_ptr<SourceFileRecord>>& records,
    const std::optional<KeptStopNote>& note);

enum class KeptRecordsRead { None, Read, Damaged };

// Reads the kept records and note; None when there is no file or it keeps
// nothing, Damaged when it cannot be read or fails its checks (logged). Each
// record read back passes the checks of a captured one: a record whose
// source path or password is too long is left out, and so is a result path
// that is, each logged with the record's source file.
KeptRecordsRead ReadKeptRecords(std::u16string_view path, KeptRecords& kept);

// Marks the file as keeping nothing, in place, so that its room stays taken;
// false when it could not be written (logged).
bool ClearKeptRecords(std::u16string_view path);

// Moves a file that cannot be read out of the way, beside itself as
// "<path>.damaged-<n>" with the first number not yet used, so that no file
// set aside before is overwritten. The new path; nullopt when the file could
// not be moved (logged).
std::optional<std::u16string> SetAsideKeptRecords(std::u16string_view path);
