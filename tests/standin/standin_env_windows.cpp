#include "tests/standin/standin_env.h"

#include "platform/folders.h"
#include "platform/windows_text.h"
#include "tests/support/test_support.h"

#include <windows.h>

namespace standintest {

namespace {

class WindowsChild final : public ChildProcess {
  public:
    explicit WindowsChild(PROCESS_INFORMATION info) : info_(info) {}
    ~WindowsChild() override {
        // A zero timeout only checks the state. A process still running is terminated with exit
        // code 1 and waited for before both handles are closed.
        if (WaitForSingleObject(info_.hProcess, 0) != WAIT_OBJECT_0) {
            TerminateProcess(info_.hProcess, 1);
            WaitForSingleObject(info_.hProcess, INFINITE);
        }
        CloseHandle(info_.hThread);
        CloseHandle(info_.hProcess);
    }
    bool WaitForExit(int milliseconds) override {
        // Once the process has ended its handle stays signalled, so repeated calls keep returning
        // true.
        return WaitForSingleObject(info_.hProcess, static_cast<DWORD>(milliseconds)) ==
               WAIT_OBJECT_0;
    }

  private:
    PROCESS_INFORMATION info_;
};

std::filesystem::path BesideTests(const wchar_t* name) {
    return std::filesystem::path(platform::AsWide(platform::ExecutableFolder().c_str())) / name;
}

// args is taken by value so the DLL path can be appended as the last argument. Success means only
// that regsvr32 exited with 0.
bool RunRegsvr32(std::vector<std::u16string> args) {
    wchar_t system[MAX_PATH] = {};
    GetSystemDirectoryW(system, MAX_PATH);
    // regsvr32 is run from the system directory, not looked up through PATH.
    args.push_back(BesideTests(L"RecognitionServerStandIn.dll").u16string());
    return testsupport::RunProcess(std::filesystem::path(system) / L"regsvr32.exe", args)
               .exitCode == 0;
}

}  // namespace

std::unique_ptr<ChildProcess> StartProcess(const std::filesystem::path& program,
                                           const std::vector<std::string>& args) {
    // The program and each argument are wrapped in double quotes so that paths with spaces stay
    // single arguments. Narrow arguments are widened through std::filesystem::path.
    std::wstring commandLine = L"\"" + program.wstring() + L"\"";
    for (const auto& arg : args) {
        commandLine += L" \"" + std::filesystem::path(arg).wstring() + L"\"";
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // The application name is passed explicitly, so the quoted first token only serves as the
    // child's argv[0]. Handles are not inherited.
    if (!CreateProcessW(program.wstring().c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0,
                        nullptr, nullptr, &startup, &info)) {
        return nullptr;
    }
    return std::make_unique<WindowsChild>(info);
}

bool InstallStandIn() {
    // /s suppresses regsvr32's message boxes, so a run never stops on a dialog.
    return RunRegsvr32({u"/s"});
}

bool UninstallStandIn() {
    return RunRegsvr32({u"/u", u"/s"});
}

std::filesystem::path SimulatorProgram() {
    return BesideTests(L"rs_simulator.exe");
}

}  // namespace standintest
