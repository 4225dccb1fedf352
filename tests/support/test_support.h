// Helpers shared by the tests: isolated configuration stores, temporary
// folders, child processes and file contents.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string_view>
#include <string>
#include <vector>

#include "common/log/operator_events.h"

namespace testsupport {

// A fresh folder, removed with everything in it at the end of the scope.
class TempDir {
  public:
    TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    ~TempDir();
    const std::filesystem::path& path() const { return path_; }

  private:
    std::filesystem::path path_;
};

// Gives the process an empty configuration key for the scope: on Linux a new
// store file in `folder` (and an application-data folder beside it), the
// previous locations coming back at the end; on Windows the registry key
// deleted with its values, and at the end left holding only an empty
// LogFilePathSvc, so that later test processes keep no log file open.
class ScopedConfigStore {
  public:
    explicit ScopedConfigStore(const std::filesystem::path& folder);
    ScopedConfigStore(const ScopedConfigStore&) = delete;
    ScopedConfigStore& operator=(const ScopedConfigStore&) = delete;
    ~ScopedConfigStore();

  private:
    std::string savedConfig_;
    std::string savedAppData_;
};
// Stores a 32-bit value (the configuration routines only ever write
// DatabaseClearDay as one).
bool WriteDwordValue(std::u16string_view name, std::uint32_t value);
// Whether the configuration key exists.
bool ConfigKeyExists();

// One line of the log as a test sees it.
struct LogLine {
    std::uint32_t code = 0;
    std::string text;  // the part after " :: ", without the line break
    std::uint32_t level = 0;
    bool operator==(const LogLine&) const = default;
};
// How a failing expectation shows a line.
void PrintTo(const LogLine& line, std::ostream* out);

// Collects every line the process's log formats, whatever the level, for the
// life of the object, through the log's observer (one capture at a time).
class LogCapture {
  public:
    LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;
    ~LogCapture();
    std::vector<LogLine> Lines() const;
    std::vector<std::string> Texts() const;
    // Lines whose text is exactly this.
    bool Has(std::string_view text) const;
    std::size_t Count(std::string_view text) const;
    // Whether a line's text holds the fragment.
    bool Contains(std::string_view fragment) const;
    // The thread id the log wrote in the first line holding the fragment; 0
    // when there is none.
    std::uint32_t ThreadOf(std::string_view fragment) const;
    // Forgets what was collected so far.
    void Clear();

  private:
    // The thread of the first line holding the fragment.
    std::optional<std::uint32_t> FirstHolding(std::string_view fragment) const;

    struct State;
    std::shared_ptr<State> state_;
};

// Collects every operator event reported for the life of the object (one
// capture at a time).
class EventCapture {
  public:
    struct Event {
        OperatorEvent event;
        platform::EventSeverity severity;
        std::string text;
    };
    EventCapture();
    EventCapture(const EventCapture&) = delete;
    EventCapture& operator=(const EventCapture&) = delete;
    ~EventCapture();
    std::vector<Event> Events() const;
    std::size_t Count(OperatorEvent event) const;
    // The text of the first such event; nothing when there was none.
    std::optional<std::string> TextOf(OperatorEvent event) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

// Waits for a condition with a generous deadline, without fixed sleeps.
bool WaitUntil(const std::function<bool()>& condition,
               std::chrono::seconds deadline = std::chrono::seconds(60));

struct ProcessResult {
    int exitCode = -1;
    std::string output;  // standard output, byte for byte
    std::string errors;  // standard error, when it went to a file
};
// Runs a program with the given arguments and waits for it. With an error
// file, the program's standard error goes there (a file made anew, or a
// terminal's device) and, for a file, into `errors`; without one it is the
// test's own.
ProcessResult RunProcess(const std::filesystem::path& program,
                         const std::vector<std::u16string>& args,
                         const std::filesystem::path& errorFile = {});

// The agent's executable, built beside the test executables.
std::filesystem::path AgentExecutable();

std::string ReadFileBytes(const std::filesystem::path& path);

}  // namespace testsupport
