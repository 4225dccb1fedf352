// The system's record of events for operators. Windows: the Event Log, under
// the Application log, with a registered source whose message table is in the
// executable. Linux: standard error, the console agent's only channel to
// whoever runs it; registration has nothing to do there.
#pragma once

#include <cstdint>
#include <string_view>

namespace platform {

enum class EventSeverity : std::uint16_t { Information, Warning, Error };

// Registers `source` under the Application log, with `messageFile` (the
// executable that holds the message table) and every severity supported; an
// existing registration is brought up to date. False when it cannot be
// written.
bool InstallEventSource(std::u16string_view source, std::u16string_view messageFile);
// Removes the registration; true also when there was none.
bool RemoveEventSource(std::u16string_view source);
// Whether the source is registered (always true on Linux).
bool EventSourceInstalled(std::u16string_view source);
// Whether written events land on standard error (Linux), so that a caller
// that must also tell a console need not say it twice.
bool SystemEventsOnStandardError();
// Writes one event with `id` (an id of the message table) and one text
// argument. False when the system refused it.
bool WriteSystemEvent(std::u16string_view source, EventSeverity severity, std::uint32_t id,
                      std::u16string_view text);

}  // namespace platform
