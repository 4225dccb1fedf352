/*
 * Gives Linux test processes an isolated configuration store and a way to run child programs.
 * ScopedConfigStore points two environment variables into a test folder and puts their earlier
 * values back at the end. RunProcess spawns the program with posix_spawn, reads the child's piped
 * standard output to the end, and only then waits for its exit.
 */
#include "tests/support/test_support.h"

#include "platform/text.h"

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace testsupport {

namespace {

// An unset variable and an empty one both come back as an empty string.
std::string Get(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : value;
}

// An empty saved value means the variable is unset again, including a variable that was set to an
// empty string before the scope.
void Restore(const char* name, const std::string& value) {
    if (value.empty()) {
        unsetenv(name);
    } else {
        setenv(name, value.c_str(), 1);
    }
}

}  // namespace

ScopedConfigStore::ScopedConfigStore(const std::filesystem::path& folder)
    : savedConfig_(Get("QUORVANE_CONFIG_FILE")), savedAppData_(Get("QUORVANE_COMMON_APPDATA")) {
    std::filesystem::create_directories(folder);
    // Children started later by RunProcess see these values, since it passes environ on.
    setenv("QUORVANE_CONFIG_FILE", (folder / "agent.conf").c_str(), 1);
    setenv("QUORVANE_COMMON_APPDATA", (folder / "appdata").c_str(), 1);
}

ScopedConfigStore::~ScopedConfigStore() {
    Restore("QUORVANE_CONFIG_FILE", savedConfig_);
    Restore("QUORVANE_COMMON_APPDATA", savedAppData_);
}

bool ConfigKeyExists() {
    const char* path = std::getenv("QUORVANE_CONFIG_FILE");
    return path != nullptr && std::filesystem::exists(path);
}

ProcessResult RunProcess(const std::filesystem::path& program,
                         const std::vector<std::u16string>& args,
                         const std::filesystem::path& errorFile) {
    // storage must outlive argv, whose pointers point into these strings. argv[0] is the program's
    // own path.
    std::vector<std::string> storage{program.string()};
    for (const auto& arg : args) {
        storage.push_back(platform::Utf16ToUtf8(arg));
    }
    std::vector<char*> argv;
    for (auto& s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);

    int fds[2];
    if (pipe(fds) != 0) {
        // A failed pipe returns a default result, with exitCode -1 and no output.
        return {};
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    // The child keeps only its standard output on the pipe's write end, so its EOF depends on that
    // descriptor alone.
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    if (!errorFile.empty()) {
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errorFile.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's write end is closed, so the read below sees EOF once the child closes its
    // output. With it still open, the read would never end.
    close(fds[1]);
    ProcessResult result;
    if (rc != 0) {
        close(fds[0]);
        return result;
    }
    char buffer[4096];
    ssize_t n = 0;
    // Output is drained before waitpid, so a child that fills the pipe's buffer cannot block
    // forever waiting for a reader.
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0) {
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    // A child killed by a signal reports -1. One that ends on a power cut reports POWER_CUT_EXIT,
    // 77.
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    // Read here: this file leans on nothing else of the support library,
    // which tests with a log of their own cannot link.
    if (!errorFile.empty() && std::filesystem::is_regular_file(errorFile)) {
        std::ifstream in(errorFile, std::ios::binary);
        result.errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return result;
}

}  // namespace testsupport
