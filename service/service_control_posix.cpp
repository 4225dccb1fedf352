// Linux has no Service Control Manager: every control routine fails.
#include "service/service_control.h"

bool InstallService(std::u16string_view, ServiceStartType) {
    return false;
}
bool StartInstalledService() {
    return false;
}
bool StopInstalledService() {
    return false;
}
bool UninstallInstalledService() {
    return false;
}
