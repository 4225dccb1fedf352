// The captured documents waiting for the register writer: the routines over
// the records of the writer's inbox.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/local_time.h"

// One result file of a record.
struct DestinationFileNode {
    std::u16string szDestFile;  // full path, at most 2047 UTF-16 units
};

// One captured job item waiting to be written.
struct SourceFileRecord {
    platform::LocalDateTime stCaptureTime;        // local time the record was created
    std::u16string szSourceFile;                  // full path, at most 2047 UTF-16 units
    std::u16string szPassword;                    // plain text; empty when there is none
    std::vector<DestinationFileNode> pDestFiles;  // in the order the server gave them
};

// Longest path or password a record holds, in UTF-16 units.
inline constexpr std::size_t RECORD_TEXT_MAX = 2047;

// The check a record's texts pass before it is queued, whether captured from
// a job or read back from a file of kept records. A source path or a
// password that does not fit refuses the record whole (a path cut short
// would name another file); a result path that does not fit is left out.
bool RecordTextFits(std::u16string_view text);

// Makes the queue usable (empty). Called once at service start.
void RecognizedFilesInit();
// Queues a record behind every record already queued, and stamps the board's
// time of the last capture.
void RecognizedFilesAppend(std::unique_ptr<SourceFileRecord> record);
bool RecognizedFilesIsEmpty();
// Records waiting in the queue (not those a writer pass holds at the moment).
std::size_t RecognizedFilesCount();
// The UTF-16 units of every path and password waiting in the queue, from
// which the room to keep them is reckoned.
std::size_t RecognizedFilesTextUnits();
// The writer's side: takes the oldest record (null when none), and puts a
// record it could not write back at the head, ahead of everything queued.
std::unique_ptr<SourceFileRecord> RecognizedFilesTake();
void RecognizedFilesPutBack(std::unique_ptr<SourceFileRecord> record);
// Releases every record still queued. Called once at service stop.
void RecognizedFilesFree();

// The job capture wakes the writer once per job event, after its records are
// queued: RegisterInbox().Wake() (register/writer_inbox.h).
