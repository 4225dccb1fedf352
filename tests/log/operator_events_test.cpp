/*
 * Checks the severity each operator event is reported with, and that events reported from several
 * threads reach an in-process capture with their text and severity. It also checks that nothing
 * logs a refused event.
 */
#include "common/log/operator_events.h"
#include "platform/event_log.h"
#include "platform/product_identity.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace {

using platform::EventSeverity;
using testsupport::EventCapture;

TEST(OperatorEvents, EachEventHasTheSeverityAnOperatorActsOn) {
    struct Case {
        OperatorEvent event;
        EventSeverity severity;
    };
    // Each event is paired with the severity it must carry; the same table must grow with each new
    // event.
    const Case cases[] = {
        {OperatorEvent::Started, EventSeverity::Information},
        {OperatorEvent::Stopped, EventSeverity::Information},
        {OperatorEvent::StartFailed, EventSeverity::Error},
        {OperatorEvent::SessionLost, EventSeverity::Error},
        {OperatorEvent::WriterFailing, EventSeverity::Error},
        {OperatorEvent::CheckRemovedResults, EventSeverity::Warning},
        {OperatorEvent::AllowedClientsMalformed, EventSeverity::Warning},
        {OperatorEvent::RegisterReplaced, EventSeverity::Warning},
        {OperatorEvent::ProtectionKeyMissing, EventSeverity::Error},
        {OperatorEvent::RecordsKept, EventSeverity::Warning},
        {OperatorEvent::CaptureGap, EventSeverity::Error},
        {OperatorEvent::RemovalWithheld, EventSeverity::Error},
        {OperatorEvent::ProtectionKeyMade, EventSeverity::Warning},
        {OperatorEvent::RecordsLost, EventSeverity::Error},
        {OperatorEvent::KeptRecordsSetAside, EventSeverity::Error},
        {OperatorEvent::LogUnavailable, EventSeverity::Error},
        {OperatorEvent::ConfigurationProblems, EventSeverity::Warning},
    };
    for (const auto& c : cases) {
        // On a mismatch, the event's numeric value is printed, which names the failing row.
        EXPECT_EQ(SeverityOf(c.event), c.severity) << static_cast<int>(c.event);
    }
}

TEST(OperatorEvents, ReachTheObserverAndTheSystemFromAnyThread) {
    // Stops the test at once if the product names no event source.
    ASSERT_FALSE(platform::Product().eventSource.empty());
    // Both captures exist before the first report, so they see all five events.
    testsupport::LogCapture log;
    EventCapture events;
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        // `i` is captured by value, so each thread reports its own count in the text.
        threads.emplace_back([i] {
            ReportOperatorEvent(OperatorEvent::CheckRemovedResults,
                                "The register check removed " + std::to_string(i) + " results.");
        });
    }
    // Joining before the last report makes StartFailed the last event, which `back()` below relies
    // on.
    for (auto& thread : threads) {
        thread.join();
    }
    ReportOperatorEvent(OperatorEvent::StartFailed, "Port 5985 is in use (NetworkPort).");

    EXPECT_EQ(events.Count(OperatorEvent::CheckRemovedResults), 4u);
    // Four from the threads plus the one StartFailed.
    ASSERT_EQ(events.Events().size(), 5u);
    EXPECT_EQ(events.Events().back().severity, EventSeverity::Error);
    EXPECT_EQ(events.TextOf(OperatorEvent::StartFailed), "Port 5985 is in use (NetworkPort).");
    EXPECT_FALSE(log.Contains("refused event")) << "the system's event record took every event";
}

}  // namespace
