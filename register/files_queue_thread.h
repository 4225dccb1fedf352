// The register writer: a thread that owns the writer connection and moves
// queued records into the register, one transaction per pass, when a job
// completes, every 20 seconds, and once more when it is stopped.
#pragma once

#include <chrono>

// First wake-up of the periodic timer after the start, and its period.
inline constexpr std::chrono::milliseconds FILES_QUEUE_TIMER_FIRST{10'000};
inline constexpr std::chrono::milliseconds FILES_QUEUE_TIMER_PERIOD{20'000};
// Writer passes failing for longer than this are reported to the operator.
inline constexpr std::chrono::minutes WRITER_FAILING_PERIOD{10};

// Starts the writer; false when it could not be started.
bool InitFilesQueueThread();
// Stops the writer after its final pass and waits for it.
void FreeFilesQueueThread();
// One writer pass; true when every record taken was written whole. A record
// that failed for a passing reason goes back to the head of the queue with
// nothing of it stored; one the register refuses for good is dropped and its
// paths are logged.
bool SaveAllRecordsToFile();
