#include "tests/standin/standin_env.h"

#include "platform/com.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "recognition/rs_interface.h"
#include "standin/standin_posix.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// posix_spawn takes the environment explicitly; passing environ gives the child this process's
// environment.
extern char** environ;

namespace standintest {

namespace {

class PosixChild final : public ChildProcess {
  public:
    explicit PosixChild(pid_t pid) : pid_(pid) {}
    // pid_ is -1 once WaitForExit has reaped the child, so only a child not yet reaped is killed
    // and then waited for, which leaves no zombie.
    ~PosixChild() override {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    bool WaitForExit(int milliseconds) override {
        // Polls every 10 ms. A deadline of 0 still makes one non-blocking check, which is how the
        // Simulator asks whether the child has already ended.
        for (int waited = 0; waited <= milliseconds; waited += 10) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                return true;
            }
            usleep(10'000);
        }
        return false;
    }

  private:
    pid_t pid_;
};

}  // namespace

std::unique_ptr<ChildProcess> StartProcess(const std::filesystem::path& program,
                                           const std::vector<std::string>& args) {
    // storage owns the strings, so the pointers in argv stay valid through posix_spawn. argv[0] is
    // the program path, and the list ends with nullptr as exec requires.
    std::vector<std::string> storage{program.string()};
    storage.insert(storage.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& s : storage) {
        argv.push_back(s.data());
    }
    argv.push_back(nullptr);
    pid_t pid = 0;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
        return nullptr;
    }
    return std::make_unique<PosixChild>(pid);
}

bool InstallStandIn() {
    RegisterRecognitionStandIn();
    return true;
}

bool UninstallStandIn() {
    // No server path is given for CLSID_RSClient. The result is not checked, and this function
    // returns true in every case.
    platform::ComRegisterInprocServer(CLSID_RSClient, nullptr);
    return true;
}

std::filesystem::path SimulatorProgram() {
    return std::filesystem::path(platform::Utf16ToUtf8(platform::ExecutableFolder())) /
           "rs_simulator";
}

}  // namespace standintest
