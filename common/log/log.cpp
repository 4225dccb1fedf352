#include "common/log/log.h"

#include "common/config/config.h"
#include "platform/file_generations.h"
#include "platform/file_times.h"
#include "platform/folders.h"
#include "platform/local_time.h"
#include "platform/product_identity.h"
#include "platform/text.h"
#include "platform/thread_id.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <filesystem>
#include <new>
#include <utility>

namespace {

// Built on first use: the process entry makes that its first act, once the
// product's names are set.
CLogFile& TheLog() {
    static CLogFile log;
    return log;
}

}  // namespace

CLogFile::CLogFile() {
    formatBuffer_.reset(new (std::nothrow) char[LOG_FORMAT_BUFFER_SIZE]);
    OpenLogFile();
}

CLogFile::~CLogFile() {
    FreeLogThread();
    std::lock_guard guard(formatLock_);
    file_.Close();
    formatBuffer_.reset();
}

void CLogFile::OpenLogFile() {
    std::lock_guard guard(formatLock_);
    ReadRegDword(CONFIG_LOG_LEVEL, &level_);
    ReadRegDword(CONFIG_LOG_FILE_MAX_SIZE, &maxSize_);
    ReadRegDword(CONFIG_LOG_FILE_GENERATIONS, &generations_);
    generations_ = std::clamp(generations_, 1u, CONFIG_LOG_FILE_GENERATIONS_MOST);

    std::u16string path;
    if (auto configured = ReadRegText(CONFIG_LOG_FILE_PATH)) {
        path = std::move(*configured);
    } else if (const std::u16string& name = platform::Product().logFile; !name.empty()) {
        if (const auto folder = platform::ProductDataFolder()) {
            path = platform::JoinPath(*folder, name);
        } else {
            path = platform::ExecutableFolder() + name;
        }
        WriteRegString(path, CONFIG_LOG_FILE_PATH);
    }
    // An empty configured path means no log file at all.
    if (!path.empty()) {
        OpenInFolder(path);
    }
    path_ = std::move(path);
}

void CLogFile::OpenInFolder(const std::u16string& path) {
    if (file_.Open(path)) {
        return;
    }
    // A configured folder that is not there yet is made, as the default
    // one is: a log that silently goes nowhere hides every other failure.
    std::error_code error;
    const std::filesystem::path folder = platform::PathOfName(path).parent_path();
    const std::string name = platform::Utf16ToUtf8(path);
    if (!folder.empty() && !std::filesystem::is_directory(folder, error)) {
        std::filesystem::create_directories(folder, error);
        if (error) {
            openProblem_ = "The log file " + name +
                           " cannot be written: its folder cannot be made (" + error.message() +
                           "); the agent runs without a log.";
            return;
        }
        if (file_.Open(path)) {
            return;
        }
    }
    openProblem_ =
        "The log file " + name + " cannot be opened for writing; the agent runs without a log.";
}

std::string CLogFile::OpenProblem() {
    std::lock_guard guard(formatLock_);
    return openProblem_;
}

std::u16string CLogFile::Path() {
    std::lock_guard guard(formatLock_);
    return path_;
}

void CLogFile::LogMessage(std::uint32_t code, const char* text, std::uint32_t level) {
    if (!Wanted(level)) {
        return;
    }
    std::lock_guard guard(formatLock_);
    const bool written = level <= level_;
    if (!written && !observer_) {
        return;
    }
    // Without its format buffer the log still works, one allocation per line.
    std::string fallback;
    char* buffer = formatBuffer_.get();
    if (buffer == nullptr) {
        try {
            fallback.resize(LOG_LINE_LIMIT);
        } catch (const std::bad_alloc&) {
            return;
        }
        buffer = fallback.data();
    }
    const platform::LocalDateTime now = platform::LocalNow();
    const std::uint32_t threadId = platform::CurrentThreadId();
    if (text == nullptr) {
        text = "";
    }
    int n = 0;
    if (code != 0) {
        n = std::snprintf(buffer, LOG_LINE_LIMIT,
                          "%02u:%02u:%04u %02u:%02u:%02u:%03u (0x%08" PRIX32
                          ") :: %s (Code: %" PRIu32 ")\r\n",
                          now.day, now.month, now.year, now.hour, now.minute, now.second,
                          now.milliseconds, threadId, text, code);
    } else {
        n = std::snprintf(buffer, LOG_LINE_LIMIT,
                          "%02u:%02u:%04u %02u:%02u:%02u:%03u (0x%08" PRIX32 ") :: %s\r\n", now.day,
                          now.month, now.year, now.hour, now.minute, now.second, now.milliseconds,
                          threadId, text);
    }
    if (n < 0) {
        return;
    }
    std::size_t length = static_cast<std::size_t>(n);
    if (length >= LOG_LINE_LIMIT) {
        // Cut to the limit but keep the line break, so the next line starts
        // on a line of its own.
        length = LOG_LINE_LIMIT - 1;
        buffer[length - 2] = '\r';
        buffer[length - 1] = '\n';
    }
    if (observer_) {
        observer_(LogRecord{code, level, std::string_view(buffer, length)});
    }
    if (!written) {
        return;
    }
    try {
        std::string line(buffer, length);
        std::lock_guard queueGuard(queueLock_);
        queue_.push_back(std::move(line));
    } catch (const std::bad_alloc&) {
        return;  // the line is lost; the log never stops its caller
    }
    wakeEvent_.Set();
}

void CLogFile::LogMessageW(const char16_t* text, std::uint32_t level) {
    if (text == nullptr) {
        return;
    }
    // The level is fixed once the log is built: a filtered line costs no
    // conversion unless someone observes the log.
    if (!Wanted(level)) {
        return;
    }
    std::string narrow;
    try {
        narrow = platform::Utf16ToUtf8(text);
    } catch (const std::bad_alloc&) {
        return;
    }
    LogMessage(0, narrow.c_str(), level);
}

bool CLogFile::Wanted(std::uint32_t level) {
    return level <= level_ || observed_.load(std::memory_order_acquire);
}

void CLogFile::LogFormatV(std::uint32_t level, std::uint32_t code, const char* format,
                          va_list args) {
    if (!Wanted(level)) {
        return;
    }
    char text[LOG_LINE_LIMIT];
    if (std::vsnprintf(text, sizeof text, format, args) < 0) {
        return;
    }
    LogMessage(code, text, level);
}

void CLogFile::SetObserver(LogObserver observer) {
    std::lock_guard guard(formatLock_);
    observer_ = std::move(observer);
    observed_.store(static_cast<bool>(observer_), std::memory_order_release);
}

void CLogFile::InitLogThread() {
    if (started_) {
        return;
    }
    stopEvent_.Clear();
    writer_ = std::thread(&CLogFile::LogThread, this);
    started_ = true;
}

void CLogFile::FreeLogThread() {
    if (!started_) {
        return;
    }
    stopEvent_.Set();
    writer_.join();
    {
        // Lines that arrived after the writer's final drain are discarded.
        std::lock_guard guard(queueLock_);
        queue_.clear();
    }
    started_ = false;
}

void CLogFile::LogThread() {
    for (;;) {
        const auto woken = platform::WaitAny({&stopEvent_, &wakeEvent_});
        Drain();
        if (woken != 1u) {
            return;  // the stop event
        }
    }
}

void CLogFile::Drain() {
    std::vector<std::string> batch;
    for (;;) {
        {
            std::lock_guard guard(queueLock_);
            if (queue_.empty()) {
                return;
            }
            batch.swap(queue_);
        }
        // A failed write loses its lines silently.
        if (file_.IsOpen()) {
            WriteBatch(batch);
        }
        batch.clear();
    }
}

void CLogFile::WriteBatch(const std::vector<std::string>& batch) {
    if (maxSize_ == 0) {
        WriteLines(batch.begin(), batch.end());
        return;
    }
    // Another process may turn the file over at any moment: the lock makes
    // the check, the writes and the turn-overs one step.
    const platform::GenerationsLock lock(path_);
    if (!file_.IsAt(path_)) {
        file_.Open(path_);
    }
    // The lines that take the file past its size are written, then it turns
    // over and the rest go to the new file: a generation passes the size by
    // less than a line, however large the batch.
    std::uint64_t size = file_.Size();
    auto first = batch.begin();
    for (auto line = batch.begin(); line != batch.end(); ++line) {
        size += line->size();
        if (size < maxSize_) {
            continue;
        }
        WriteLines(first, line + 1);
        first = line + 1;
        if (platform::TurnOverGenerations(path_, generations_)) {
            file_.Open(path_);
        }
        size = file_.Size();
    }
    WriteLines(first, batch.end());
}

void CLogFile::WriteLines(Lines first, Lines last) {
    const std::span<const std::string> batch(first, last);
    if (batch.empty()) {
        return;
    }
    // One write for the whole batch when memory allows, one per line otherwise.
    try {
        std::string joined;
        std::size_t total = 0;
        for (const std::string& line : batch) {
            total += line.size();
        }
        joined.reserve(total);
        for (const std::string& line : batch) {
            joined += line;
        }
        file_.Write(joined);
    } catch (const std::bad_alloc&) {
        for (const std::string& line : batch) {
            file_.Write(line);
        }
    }
}

void LogMessage(std::uint32_t code, const char* text, std::uint32_t level) {
    TheLog().LogMessage(code, text, level);
}

void LogMessageW(const char16_t* text, std::uint32_t level) {
    TheLog().LogMessageW(text, level);
}

void InitLogThread() {
    TheLog().InitLogThread();
}

void FreeLogThread() {
    TheLog().FreeLogThread();
}

void LogFormat(std::uint32_t level, std::uint32_t code, const char* format, ...) {
    va_list args;
    va_start(args, format);
    TheLog().LogFormatV(level, code, format, args);
    va_end(args);
}

bool LogWanted(std::uint32_t level) {
    return TheLog().Wanted(level);
}

void SetLogObserver(LogObserver observer) {
    TheLog().SetObserver(std::move(observer));
}

std::u16string LogFilePath() {
    return TheLog().Path();
}

std::string LogFileProblem() {
    return TheLog().OpenProblem();
}
