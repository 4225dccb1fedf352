// Linux has no Service Control Manager: every control routine fails.
#include "service/service_control.h"

namespace {

ControlResult NoManager() {
    return ControlResult::Failure(
        "this system has no Service Control Manager; run the agent in console mode with -debug");
}

}  // namespace

ControlResult InstallService(std::u16string_view, ServiceStartType) {
    return NoManager();
}
ControlResult StartInstalledService() {
    return NoManager();
}
ControlResult StopInstalledService() {
    return NoManager();
}
ControlResult UninstallInstalledService() {
    return NoManager();
}
