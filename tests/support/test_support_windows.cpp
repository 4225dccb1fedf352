#include "tests/support/test_support.h"

#include "common/config/config.h"
#include "platform/windows_text.h"

#include <fstream>
#include <string>
#include <iterator>
#include <windows.h>

namespace testsupport {

namespace {

// One argument as the child's C run time splits its command line again: in
// quotes, a quote escaped, and the backslashes before a quote (or before the
// closing quote) doubled, so that C:\dir\ stays one argument.
std::wstring QuotedArgument(const std::wstring& arg) {
    std::wstring quoted = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        quoted.append(c == L'"' ? 2 * backslashes + 1 : backslashes, L'\\');
        backslashes = 0;
        quoted.push_back(c);
    }
    quoted.append(2 * backslashes, L'\\');
    return quoted + L"\"";
}

void DeleteConfigKey() {
    const std::u16string key(CONFIG_KEY_PATH);
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, platform::AsWide(key.c_str()));
    RegDeleteKeyW(HKEY_LOCAL_MACHINE, platform::AsWide(key.c_str()));
}

}  // namespace

ScopedConfigStore::ScopedConfigStore(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    DeleteConfigKey();
}

ScopedConfigStore::~ScopedConfigStore() {
    DeleteConfigKey();
    WriteRegString(u"", CONFIG_LOG_FILE_PATH);
}

bool ConfigKeyExists() {
    const std::u16string key(CONFIG_KEY_PATH);
    HKEY handle = nullptr;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, platform::AsWide(key.c_str()), 0, KEY_READ, &handle) !=
        ERROR_SUCCESS) {
        return false;
    }
    RegCloseKey(handle);
    return true;
}

ProcessResult RunProcess(const std::filesystem::path& program,
                         const std::vector<std::u16string>& args,
                         const std::filesystem::path& errorFile) {
    std::wstring commandLine = QuotedArgument(program.wstring());
    for (const auto& arg : args) {
        commandLine += L" " + QuotedArgument(platform::AsWide(arg.c_str()));
    }
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE readEnd = nullptr;
    HANDLE writeEnd = nullptr;
    ProcessResult result;
    if (!CreatePipe(&readEnd, &writeEnd, &inherit, 0)) {
        return result;
    }
    SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
    HANDLE errorHandle = INVALID_HANDLE_VALUE;
    if (!errorFile.empty()) {
        errorHandle = CreateFileW(errorFile.wstring().c_str(), GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, CREATE_ALWAYS,
                                  FILE_ATTRIBUTE_NORMAL, nullptr);
        if (errorHandle == INVALID_HANDLE_VALUE) {
            // What an earlier run left there is not this run's.
            const DWORD error = GetLastError();
            CloseHandle(readEnd);
            CloseHandle(writeEnd);
            result.errors = "the error file could not be made: error " + std::to_string(error);
            return result;
        }
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdOutput = writeEnd;
    startup.hStdError =
        errorHandle != INVALID_HANDLE_VALUE ? errorHandle : GetStdHandle(STD_ERROR_HANDLE);
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    PROCESS_INFORMATION process{};
    // Wine on a loaded machine now and then fails a process creation that
    // succeeds when tried again; a test wants the program's own result.
    BOOL created = FALSE;
    DWORD createError = 0;
    for (int attempt = 0; attempt < 3 && !created; ++attempt) {
        if (attempt > 0) {
            Sleep(200);
        }
        // CreateProcessW may write into the command line it is given, and a
        // failed call need not put it back: every attempt gets a fresh copy,
        // or a retry may start the program with its arguments cut off.
        std::wstring attemptLine = commandLine;
        created = CreateProcessW(program.wstring().c_str(), attemptLine.data(), nullptr, nullptr,
                                 TRUE, 0, nullptr, nullptr, &startup, &process);
        createError = created ? 0 : GetLastError();
    }
    CloseHandle(writeEnd);
    if (errorHandle != INVALID_HANDLE_VALUE) {
        CloseHandle(errorHandle);
    }
    if (!created) {
        CloseHandle(readEnd);
        result.errors = "CreateProcess failed with error " + std::to_string(createError);
        return result;
    }
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n > 0) {
        result.output.append(buffer, n);
    }
    CloseHandle(readEnd);
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    result.exitCode = static_cast<int>(code);
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    // Read here: this file leans on nothing else of the support library,
    // which tests with a log of their own cannot link.
    if (!errorFile.empty() && std::filesystem::is_regular_file(errorFile)) {
        std::ifstream in(errorFile, std::ios::binary);
        result.errors.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    return result;
}

}  // namespace testsupport
