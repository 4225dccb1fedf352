// The process-wide log: LogMessage formats one line with the local time and
// the calling thread's id, queues it and returns; the writer thread LogThread
// appends queued lines to the log file, so callers never wait for the disk.
// The process-wide log is built on its first use, which the process entry
// makes its first act once the product's names are set (a process with none
// has no default log file).
//
// The file turns over when a write takes it past LogFileMaxSize: it becomes
// name.1 (name.1 becomes name.2, and so on up to LogFileGenerations) and a new
// file starts. Whole batches of whole lines are written, so no line is split
// or lost; a lock file beside the log (name.lock) lets several processes
// that append to the same log (the service and a control command) take turns,
// each reopening the path when another has turned the file over.
//
// Line: "DD:MM:YYYY hh:mm:ss:mmm (0xTHREADID) :: text[ (Code: n)]\r\n", at most
// 1,023 bytes; a longer line is cut and still ends with its line break.
#pragma once

#include <cstdarg>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/append_file.h"
#include "platform/format_check.h"
#include "platform/sync.h"

enum : std::uint32_t {
    LOG_ERROR = 0,  // always written
    LOG_INFO = 1,   // written at level 1 and above
    LOG_TRACE = 2,  // written at level 2 and above
};

// Longest line, its terminator included, and the shared format buffer's size.
inline constexpr std::size_t LOG_LINE_LIMIT = 1024;
inline constexpr std::size_t LOG_FORMAT_BUFFER_SIZE = 16384;
inline constexpr std::uint32_t LOG_FILE_MAX_SIZE_DEFAULT = 10u * 1024u * 1024u;
inline constexpr std::uint32_t LOG_FILE_GENERATIONS_DEFAULT = 5;

// What an observer is given for every formatted line, whatever its level:
// the caller's code and level, and the line as the file gets it (cut to the
// limit, line break included), valid for the call only.
struct LogRecord {
    std::uint32_t code = 0;
    std::uint32_t level = 0;
    std::string_view line;
};
using LogObserver = std::function<void(const LogRecord& record)>;

class CLogFile {
  public:
    // Reads LogLevel and LogFilePathSvc (building and storing the default
    // path, ProductIdentity::logFile in the product's data folder, when the
    // value is missing) and opens the file.
    CLogFile();
    CLogFile(const CLogFile&) = delete;
    CLogFile& operator=(const CLogFile&) = delete;
    ~CLogFile();

    void LogMessage(std::uint32_t code, const char* text, std::uint32_t level);
    void LogMessageW(const char16_t* text, std::uint32_t level);
    // printf's format and arguments; see ::LogFormat.
    void LogFormatV(std::uint32_t level, std::uint32_t code, const char* format, va_list args);
    void InitLogThread();
    void FreeLogThread();

    // Whether a line of this level is written or observed.
    bool Wanted(std::uint32_t level);

    // Lets a test or a diagnostic see every formatted line, whatever its
    // level, as it is queued. The observer runs under the format lock.
    void SetObserver(LogObserver observer);

    std::uint32_t Level() const { return level_; }
    bool HasFile() const { return file_.IsOpen(); }
    // The file's path as configured; empty when there is no log file.
    std::u16string Path();
    // Why the configured file could not be opened at construction (its
    // folder, made when missing, could not be); empty when it opened or
    // none is configured.
    std::string OpenProblem();

  private:
    void OpenLogFile();
    void OpenInFolder(const std::u16string& path);
    void LogThread();
    void Drain();
    void WriteBatch(const std::vector<std::string>& batch);
    using Lines = std::vector<std::string>::const_iterator;
    void WriteLines(Lines first, Lines last);

    platform::AppendFile file_;
    std::unique_ptr<char[]> formatBuffer_;
    std::mutex formatLock_;    // whole LogMessage calls; buffer, file open/close, observer
    std::uint32_t level_ = 0;  // set by the constructor only: read without the lock
    std::u16string path_;
    std::string openProblem_;
    std::uint32_t maxSize_ = LOG_FILE_MAX_SIZE_DEFAULT;  // 0: never turns over
    std::uint32_t generations_ = LOG_FILE_GENERATIONS_DEFAULT;
    LogObserver observer_;
    // Whether observer_ is set: lets a line nobody wants return before the
    // lock, which every thread of the process would otherwise meet on each
    // filtered line.
    std::atomic<bool> observed_{false};

    std::thread writer_;
    bool started_ = false;
    std::mutex queueLock_;
    platform::Event stopEvent_{platform::Event::Reset::Manual};
    platform::Event wakeEvent_{platform::Event::Reset::Auto};
    std::vector<std::string> queue_;  // oldest first
};

void LogMessage(std::uint32_t code, const char* text, std::uint32_t level);
// Logs UTF-16 text as UTF-8 with code 0; a null text logs nothing.
void LogMessageW(const char16_t* text, std::uint32_t level);
// Logs a line formatted with printf's rules, its text cut to the line limit;
// nothing is formatted unless a line of the level is written or observed.
void LogFormat(std::uint32_t level, std::uint32_t code, const char* format, ...)
    PLATFORM_PRINTF_FORMAT(3, 4);
// Whether a line of this level is written or observed: a caller that builds
// a costly text asks first.
bool LogWanted(std::uint32_t level);
void InitLogThread();
void FreeLogThread();
void SetLogObserver(LogObserver observer);
// The process-wide log's file path, for a message that sends a person to it;
// empty when there is no log file.
std::u16string LogFilePath();
// Why the process-wide log has no file although one is configured; empty
// when it has one or none is configured.
std::string LogFileProblem();
