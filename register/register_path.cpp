/*
 * Keeps one register path per run behind a mutex, shared by all callers. StartRegisterPathRun
 * fixes it and EndRegisterPathRun clears it. RegisterPathOfRun reads the configured value on each
 * call: outside a run it returns that value, inside a run it returns the fixed path and logs a
 * differing configured value once.
 */
#include "register/register_path.h"

#include "common/config/config.h"
#include "common/log/log.h"
#include "platform/text.h"

#include <mutex>

namespace {

struct RegisterPathRun {
    std::mutex lock;
    std::optional<std::u16string> path;        // GUARDED_BY(lock)
    std::optional<std::u16string> lastChange;  // GUARDED_BY(lock): the value last logged
};

RegisterPathRun& TheRun() {
    static RegisterPathRun run;
    return run;
}

}  // namespace

void StartRegisterPathRun(std::u16string_view path) {
    auto& run = TheRun();
    std::lock_guard guard(run.lock);
    run.path = std::u16string(path);
    // Cleared so that a value logged in an earlier run is logged again in this one.
    run.lastChange.reset();
}

void EndRegisterPathRun() {
    auto& run = TheRun();
    std::lock_guard guard(run.lock);
    run.path.reset();
    run.lastChange.reset();
}

std::optional<std::u16string> RegisterPathOfRun() {
    const auto configured = ReadRegisterPath();
    auto& run = TheRun();
    std::lock_guard guard(run.lock);
    if (!run.path) {
        return configured;
    }
    const std::u16string now = configured.value_or(u"");
    // With the run on "a", a setting of "b" is logged once and later reads of "b" stay silent. A
    // setting of "c" logs again, and a setting back to "a" logs nothing.
    if (now != *run.path && now != run.lastChange) {
        run.lastChange = now;
        const std::string shown =
            configured ? "\"" + platform::Utf16ToUtf8(now) + "\"" : std::string("missing");
        const std::string line =
            "DataBaseFilePath is now " + shown + " while the agent runs on the register " +
            platform::Utf16ToUtf8(*run.path) + ": the change takes effect at the next start.";
        LogMessage(0, line.c_str(), LOG_ERROR);
    }
    return run.path;
}
