// Control of the installed service through the Service Control Manager. On a
// host without one (Linux) every routine fails, as every control failure does:
// silently. None of them logs.
#pragma once

#include <cstdint>
#include <string_view>

// Start types, with the Service Control Manager's values.
enum class ServiceStartType : std::uint32_t { Auto = 2, Demand = 3 };

// True only when a new registration was created; an existing one is brought
// up to date (type, start type, error control, command line, display name).
bool InstallService(std::u16string_view executablePath, ServiceStartType startType);
// True when the start request succeeded and the service reached RUNNING.
bool StartInstalledService();
// True when the service reached STOPPED with exit code 0 (30-second limit).
bool StopInstalledService();
// Opens the Service Control Manager and deletes the registration.
bool UninstallInstalledService();
