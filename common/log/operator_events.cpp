/*
 * Gives each operator event its severity, shows it to an observer set by a test, then records it
 * with the system under the product's event source, reusing the event's number as its message id.
 * A refusal by the system becomes an error line in the log, and the caller is never told of it.
 * ReportOperatorEventAndSay also echoes the text on standard error.
 */
#include "common/log/operator_events.h"

#include "common/log/log.h"
#include "platform/console.h"
#include "platform/product_identity.h"
#include "platform/text.h"

#include <mutex>

namespace {

std::mutex g_EventLock;
OperatorEventObserver g_Observer;

}  // namespace

// The switch names every event once, and any other number falls through to Error.
platform::EventSeverity SeverityOf(OperatorEvent event) {
    using platform::EventSeverity;
    switch (event) {
        case OperatorEvent::Started:
        case OperatorEvent::Stopped:
            return EventSeverity::Information;
        case OperatorEvent::CheckRemovedResults:
        case OperatorEvent::AllowedClientsMalformed:
        case OperatorEvent::RegisterReplaced:
        case OperatorEvent::RecordsKept:
        case OperatorEvent::ProtectionKeyMade:
        case OperatorEvent::ConfigurationProblems:
            return EventSeverity::Warning;
        case OperatorEvent::StartFailed:
        case OperatorEvent::SessionLost:
        case OperatorEvent::WriterFailing:
        case OperatorEvent::ProtectionKeyMissing:
        case OperatorEvent::CaptureGap:
        case OperatorEvent::RemovalWithheld:
        case OperatorEvent::RecordsLost:
        case OperatorEvent::KeptRecordsSetAside:
        case OperatorEvent::LogUnavailable:
            return EventSeverity::Error;
    }
    return EventSeverity::Error;
}

void ReportOperatorEvent(OperatorEvent event, std::string_view text) {
    const auto severity = SeverityOf(event);
    const auto id = static_cast<std::uint32_t>(event);
    {
        // The lock is held while the observer runs, so an observer must neither report an event
        // nor replace itself.
        std::lock_guard guard(g_EventLock);
        if (g_Observer) {
            g_Observer({event, severity, text});
        }
    }
    // The observer has already seen the event, so tests see events even in a process without an
    // event source.
    const std::u16string& source = platform::Product().eventSource;
    if (source.empty()) {
        return;  // a process without the product's names has no event source
    }
    if (!platform::WriteSystemEvent(source, severity, id, platform::Utf8ToUtf16(text))) {
        // Logged at LOG_ERROR, a level that is always written.
        LogFormat(LOG_ERROR, 0, "ReportOperatorEvent: the system refused event %u.",
                  static_cast<unsigned>(id));
    }
}

void ReportOperatorEventAndSay(OperatorEvent event, std::string_view text) {
    ReportOperatorEvent(event, text);
    // Skipped when system events already go to standard error, so the text is not shown twice.
    if (!platform::SystemEventsOnStandardError()) {
        platform::WriteStandardError(platform::Utf8ToUtf16(std::string(text) + "\n"));
    }
}

void SetOperatorEventObserver(OperatorEventObserver observer) {
    std::lock_guard guard(g_EventLock);
    g_Observer = std::move(observer);
}
