/*
 * Registers an event source, writes a warning through it and removes it, checking whether the
 * source counts as installed before and after each step. Installing twice is allowed, and removal
 * must succeed whether or not the source exists.
 */
#include "platform/event_log.h"

#include <gtest/gtest.h>

namespace {

constexpr std::u16string_view kSource = u"QuorvaneAgentEventLogTest";

TEST(EventLogWindows, ASourceIsRegisteredWrittenToAndRemoved) {
    // Removing first clears any registration left by an earlier run, so the checks start from a
    // source that is not installed.
    ASSERT_TRUE(platform::RemoveEventSource(kSource));
    EXPECT_FALSE(platform::EventSourceInstalled(kSource));

    ASSERT_TRUE(platform::InstallEventSource(kSource, u"C:\\agent\\agent.exe"));
    EXPECT_TRUE(platform::EventSourceInstalled(kSource));
    // Installing again brings the registration up to date.
    ASSERT_TRUE(platform::InstallEventSource(kSource, u"C:\\agent\\agent.exe"));
    EXPECT_TRUE(platform::WriteSystemEvent(kSource, platform::EventSeverity::Warning, 6,
                                           u"The register check removed 3 results."));

    EXPECT_TRUE(platform::RemoveEventSource(kSource));
    EXPECT_FALSE(platform::EventSourceInstalled(kSource));
    EXPECT_TRUE(platform::RemoveEventSource(kSource)) << "removing what is gone succeeds";
}

}  // namespace
