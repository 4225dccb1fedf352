// What the register says of the keys that protect its passwords: one log line
// for each key file found wanting or changed, and the operator's events when
// a key is made and when one is missing that stored passwords need.
#pragma once

#include <span>
#include <string>

#include "platform/data_protection.h"

struct sqlite3;

// Why a key file is not used, as the rest of a sentence that names the file:
// "is a symbolic link ...", "belongs to another account (uid 1000) ...".
std::string KeyFileRefusalText(const platform::KeyFileCheck& file);

// One line for each file, each beginning with the routine's name: a refusal,
// a file made private or a current key that cannot be made at LOG_ERROR; a
// key file now read (a key put back, a key kept in the ring) at LOG_INFO.
void LogKeyFiles(const char* routine, std::span<const platform::KeyFileCheck> files);

// A key made because there was none: logged and reported to the operator.
void ReportMadeKey(const char* routine, const platform::MadeProtectionKey& made);

// The current key file is missing: says so, as an event when the register
// holds passwords that no usable key of the ring opens (those naming a key
// the ring lacks, and, when the ring holds no key at all, those of the
// earlier form), and otherwise in the log only.
void ReportMissingKey(const char* routine, sqlite3* db, const platform::ProtectionKeyCheck& ring);
