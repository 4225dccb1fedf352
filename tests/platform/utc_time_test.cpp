#include "platform/utc_time.h"

#include <gtest/gtest.h>

#include <utility>

namespace {

TEST(UtcTime, WritesIsoUtcWithMilliseconds) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "1970-01-01T00:00:00.000Z"},
        {951'782'400'123, "2000-02-29T00:00:00.123Z"},    // a leap day
        {1'774'747'800'250, "2026-03-29T01:30:00.250Z"},  // the hour clocks skip in Europe
        {-1, "1969-12-31T23:59:59.999Z"},                 // before 1970, rounded down
        {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
    };
    for (const auto& [ms, text] : cases) {
        EXPECT_EQ(platform::UtcTimeText(ms), text) << ms;
    }
}

}  // namespace
