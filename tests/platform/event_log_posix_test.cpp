/*
 * Checks that on POSIX a system event is written as one UTF-8 line on standard error, as source,
 * event number and lower-case severity, and that installing, checking and removing an event source
 * each report success.
 */
#include "platform/event_log.h"

#include <gtest/gtest.h>

namespace {

TEST(EventLogPosix, AnEventIsOneLineOnStandardError) {
    testing::internal::CaptureStderr();
    EXPECT_TRUE(platform::WriteSystemEvent(u"agent", platform::EventSeverity::Error, 4,
                                           u"Сессия потеряна"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "agent: event 4 (error): Сессия потеряна\n");
    EXPECT_TRUE(platform::InstallEventSource(u"agent", u"/usr/bin/agent"));
    EXPECT_TRUE(platform::EventSourceInstalled(u"agent"));
    EXPECT_TRUE(platform::RemoveEventSource(u"agent"));
}

}  // namespace
