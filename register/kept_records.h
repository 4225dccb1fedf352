// Records the writer could not store before it stopped, kept in a file beside
// the register and written in first at the next start. The file is written
// whole or not at all (staged under a temporary name), carries a version and
// a checksum, and holds passwords only in protected form.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "register/pending_records.h"

// Where the records of the register at registerPath are kept.
std::u16string KeptRecordsPath(std::u16string_view registerPath);

// Writes the records to the file at path, replacing an earlier one; false
// when the file could not be written (logged). A password that cannot be
// protected is not kept: the record is, and the loss of its password is
// logged with its source file.
bool KeepRecords(std::u16string_view path,
                 const std::vector<std::unique_ptr<SourceFileRecord>>& records);

enum class KeptRecordsRead { None, Read, Damaged };

// Reads the kept records in their order; None when there is no file, Damaged
// when it cannot be read or fails its checks (logged).
KeptRecordsRead ReadKeptRecords(std::u16string_view path,
                                std::vector<std::unique_ptr<SourceFileRecord>>& records);

// Removes the file; false when it is still there afterwards (logged).
bool RemoveKeptRecords(std::u16string_view path);

// Moves a file that cannot be read out of the way, beside itself with a
// ".damaged" suffix, so that it is neither read again nor overwritten.
void SetAsideKeptRecords(std::u16string_view path);
