// status --check: status documents mapped to a monitoring plugin's verdicts.
#include "tools/quorvane_client/health_check.h"

#include "platform/utc_time.h"

#include <gmock/gmock.h>

#include <string>

namespace accesstest {
namespace {

using nlohmann::json;
using namespace quorvaneclient;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fixed instant passed to JudgeHealth as the present, so every time in a case is an offset from
// it and no verdict depends on when the test runs.
constexpr std::int64_t kNow = 1'800'000'000'000;  // 2027-01-15

// Renders the instant agoMs milliseconds before kNow in the UTC text the status document uses;
// At(60'000), for instance, is one minute before kNow.
std::string At(std::int64_t agoMs) {
    return platform::UtcTimeText(kNow - agoMs);
}

// A healthy agent that started an hour ago; each case changes what it needs.
json Healthy() {
    // The baseline every case starts from: running, one workflow, no writer failure, no gaps,
    // nothing set aside. It is expected to judge OK.
    return {{"version", "1.1.0"},
            {"started", At(3'600'000)},
            {"state", "running"},
            {"listening_workflows", {"Invoices"}},
            {"listening_workflows_left_out", 0},
            {"last_captured_job", At(1'000)},
            {"queued_records", 3},
            {"writer_failure", nullptr},
            {"kept_records_set_aside", json::array()},
            {"last_check", nullptr},
            {"capture_gaps", json::array()},
            {"capture_gaps_left_out", 0},
            {"backfill_folders", false}};
}

// One capture gap entry: an empty endAgo gives a null end, which is a gap still open; files_found
// is null in each gap built here.
json Gap(std::int64_t startAgo, std::optional<std::int64_t> endAgo, const char* cause,
         bool reported = false) {
    return {{"start", At(startAgo)},
            {"end", endAgo ? json(At(*endAgo)) : json(nullptr)},
            {"cause", cause},
            {"reported", reported},
            {"files_found", nullptr}};
}

TEST(HealthCheckTest, MapsStatusDocumentsToVerdicts) {
    // The name labels failures through SCOPED_TRACE; says need only appear somewhere in the
    // verdict's line.
    struct Case {
        const char* name;
        json status;
        HealthStatus verdict;
        const char* says;
    };
    // Copies the healthy baseline and overwrites or adds the named top-level fields, so each case
    // differs from a healthy document only in what it lists.
    const auto with = [](std::initializer_list<std::pair<const char*, json>> changes) {
        json status = Healthy();
        for (const auto& [name, value] : changes) {
            status[name] = value;
        }
        return status;
    };
    // Timing decides several cases. An open gap 300 s old on an agent started an hour ago warns,
    // while one from 60 s ago on an agent started 2 s ago is OK. A closed gap is OK while fresh,
    // and it warns 600 s after its end once backfill_folders is true; with that false, it is OK
    // and counted as not looked into.
    const Case cases[] = {
        {"healthy, records flowing through the queue", Healthy(), kHealthOk,
         "OK - agent 1.1.0 running, listening to 1 workflow(s)"},
        {"a writer failing within its period",
         with({{"writer_failure",
                {{"error", "disk full"}, {"since", At(60'000)}, {"past_period", false}}}}),
         kHealthWarning, "failing since"},
        {"a writer failing past its period",
         with({{"writer_failure",
                {{"error", "disk full"}, {"since", At(900'000)}, {"past_period", true}}}}),
         kHealthCritical, "disk full"},
        {"the session lost",
         with({{"capture_gaps", json::array({Gap(30'000, std::nullopt, "session lost")})}}),
         kHealthCritical, "session with the recognition server is lost"},
        {"a gap still open well after the start",
         with({{"capture_gaps", json::array({Gap(300'000, std::nullopt, "paused")})}}),
         kHealthWarning, "open since"},
        {"the gap a start is closing, just after it",
         with({{"started", At(2'000)},
               {"capture_gaps", json::array({Gap(60'000, std::nullopt, "stopped")})}}),
         kHealthOk, "OK - "},
        {"a closed gap being looked into",
         with({{"backfill_folders", true},
               {"capture_gaps", json::array({Gap(60'000, 10'000, "stopped")})}}),
         kHealthOk, "OK - "},
        {"a closed gap not reconciled past its grace",
         with({{"backfill_folders", true},
               {"capture_gaps", json::array({Gap(900'000, 600'000, "stopped")})}}),
         kHealthWarning, "is not reconciled"},
        {"a reported gap: its documents are missing",
         with({{"backfill_folders", true},
               {"capture_gaps", json::array({Gap(900'000, 600'000, "stopped", true)})}}),
         kHealthWarning, "missing from the register"},
        {"a closed gap nothing will look into",
         with({{"capture_gaps", json::array({Gap(900'000, 600'000, "stopped")})}}), kHealthOk,
         "1 capture gap(s) kept, not looked into (no BackfillFolders)"},
        {"a withheld check",
         with({{"last_check",
                {{"ended", At(1'000)},
                 {"listed", 10},
                 {"missing", 9},
                 {"withheld", true},
                 {"forced", false}}}}),
         kHealthWarning, "removal limit"},
        {"kept records set aside",
         with({{"kept_records_set_aside", json::array({"/data/r.fdb.pending.damaged-1"})}}),
         kHealthWarning, "kept records set aside"},
        {"a paused agent that still answered", with({{"state", "paused"}}), kHealthWarning,
         "the agent is paused"},
        {"critical first, the warnings after",
         with({{"writer_failure",
                {{"error", "locked"}, {"since", At(900'000)}, {"past_period", true}}},
               {"kept_records_set_aside", json::array({"x"})}}),
         kHealthCritical, "locked; 1 file(s) of kept records"},
        {"not a status document", json::array(), kHealthUnknown, "UNKNOWN - "},
        {"an object without a state", json::object(), kHealthUnknown, "cannot be read"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // JudgeHealth gets the present from its caller, which is why At() offsets and kNow must
        // agree.
        const HealthVerdict verdict = JudgeHealth(c.status, kNow);
        EXPECT_EQ(verdict.status, c.verdict) << verdict.line;
        EXPECT_THAT(verdict.line, HasSubstr(c.says));
        // Indexed by the verdict, so this relies on kHealthOk through kHealthUnknown being 0 to 3
        // in this order.
        const char* word[] = {"OK - ", "WARNING - ", "CRITICAL - ", "UNKNOWN - "};
        EXPECT_THAT(verdict.line, StartsWith(word[c.verdict]));
        // The verdict must stay a single line, even when critical and warning findings are joined.
        EXPECT_EQ(verdict.line.find('\n'), std::string::npos);
    }
}

}  // namespace
}  // namespace accesstest
