/*
 * Judges a status document from the agent and turns it into one monitoring-plugin verdict.
 * JudgeHealth checks the state, the register writer's failure, the capture gaps (through
 * JudgeGaps), the last register check and the kept records set aside. Each finding goes into
 * critical, warning or notes. The worst non-empty list picks the status, the findings are joined
 * with "; ", and HealthLine adds the status word. Every lookup goes through StatusMember, so a
 * missing field or a non-object reads as null instead of throwing.
 */
#include "tools/quorvane_client/health_check.h"

#include "tools/quorvane_client/output.h"
#include "tools/quorvane_client/time_text.h"

#include <string_view>
#include <vector>

namespace quorvaneclient {
namespace {

using Json = nlohmann::json;

// A shorter name for StatusMember. Lookups can be chained, because a missing parent yields null
// and looking into null yields null again.
const Json& Member(const Json& object, const char* name) {
    return StatusMember(object, name);
}

// Strings pass through Printable so a name cannot break the one-line verdict; any other JSON
// value, null included, shows as "?".
std::string Text(const Json& value) {
    return value.is_string() ? Printable(value.get<std::string>()) : "?";
}

// Only a string is parsed; a missing or non-string time gives no value, which the callers treat as
// unknown.
std::optional<std::int64_t> Time(const Json& value) {
    return value.is_string() ? ParseIsoUtc(value.get<std::string>()) : std::nullopt;
}

// kHealthUnknown breaks out of the switch, as any value outside the enum would, so both read
// "UNKNOWN".
const char* Word(HealthStatus status) {
    switch (status) {
        case kHealthOk:
            return "OK";
        case kHealthWarning:
            return "WARNING";
        case kHealthCritical:
            return "CRITICAL";
        case kHealthUnknown:
            break;
    }
    return "UNKNOWN";
}

// What was found, the worst first.
struct Findings {
    std::vector<std::string> critical;
    std::vector<std::string> warning;
    std::vector<std::string> notes;
};

// Sorts each capture gap. An open gap caused by a lost session is critical at once; any other open
// gap is a warning unless the agent started less than kHealthStartGraceMs ago. A closed gap marked
// reported is a warning. Without backfill_folders, a closed gap is only counted for a note. With
// backfill_folders, a closed gap warns once its end is unreadable or kHealthReconcileGraceMs old.
// Example: a gap closed 120000 ms ago is under 180000 and stays silent.
void JudgeGaps(const Json& status, std::int64_t now, Findings& found) {
    // Comparing with true makes a missing or null member count as false.
    const bool backfill = Member(status, "backfill_folders") == true;
    const auto started = Time(Member(status, "started"));
    // Without a parseable start time there is no grace, so open gaps warn at once.
    const bool justStarted = started && now - *started < kHealthStartGraceMs;
    std::int64_t kept = 0;
    const Json& gaps = Member(status, "capture_gaps");
    // A missing or non-array capture_gaps is walked as an empty array.
    for (const auto& gap : gaps.is_array() ? gaps : Json::array()) {
        const std::string cause = Text(Member(gap, "cause"));
        const std::string from = Text(Member(gap, "start"));
        const Json& end = Member(gap, "end");
        if (!end.is_string()) {
            if (cause == "session lost") {
                found.critical.push_back("the session with the recognition server is lost since " +
                                         from);
            } else if (!justStarted) {
                found.warning.push_back("a capture gap (" + cause + ") open since " + from);
            }
            continue;
        }
        if (Member(gap, "reported") == true) {
            found.warning.push_back("documents of the capture gap from " + from +
                                    " are missing from the register (reported, not registered)");
            continue;
        }
        if (!backfill) {
            ++kept;  // nothing will look into it: told when it closed, not a fault now
            continue;
        }
        const auto closed = Time(end);
        if (!closed || now - *closed >= kHealthReconcileGraceMs) {
            found.warning.push_back("the capture gap from " + from + " to " + Text(end) +
                                    " is not reconciled");
        }
    }
    if (kept > 0) {
        found.notes.push_back(std::to_string(kept) +
                              " capture gap(s) kept, not looked into (no BackfillFolders)");
    }
}

}  // namespace

// The null is a function-level static, so the reference returned for a missing member stays valid
// after the call.
const Json& StatusMember(const Json& object, const char* name) {
    static const Json none;
    if (!object.is_object()) {
        return none;
    }
    const auto found = object.find(name);
    return found == object.end() ? none : *found;
}

// Every newline in the combined text becomes a space, so the verdict stays on one line.
HealthVerdict HealthLine(HealthStatus status, const std::string& why) {
    std::string line = std::string(Word(status)) + " - " + why;
    for (char& c : line) {
        if (c == '\n') {
            c = ' ';
        }
    }
    return {status, line};
}

HealthVerdict JudgeHealth(const Json& status, std::int64_t now) {
    // A document that is not an object, or has no string state, is UNKNOWN before any other check
    // is made.
    if (!status.is_object() || !Member(status, "state").is_string()) {
        return HealthLine(kHealthUnknown, "the agent's status cannot be read");
    }
    Findings found;
    const std::string state = Text(Member(status, "state"));
    if (state != "running") {
        found.warning.push_back("the agent is " + state);
    }
    // A writer failure is critical only when past_period is true; otherwise it is a warning.
    const Json& failure = Member(status, "writer_failure");
    if (failure.is_object()) {
        const std::string what = "the register writer has been failing since " +
                                 Text(Member(failure, "since")) + ": " +
                                 Text(Member(failure, "error"));
        (Member(failure, "past_period") == true ? found.critical : found.warning).push_back(what);
    }
    JudgeGaps(status, now, found);
    const Json& check = Member(status, "last_check");
    if (Member(check, "withheld") == true) {
        found.warning.push_back(
            "the last register check marked nothing removed: more were "
            "missing than the removal limit allows");
    }
    const Json& setAside = Member(status, "kept_records_set_aside");
    if (setAside.is_array() && !setAside.empty()) {
        found.warning.push_back(std::to_string(setAside.size()) +
                                " file(s) of kept records set aside, unreadable");
    }
    HealthVerdict verdict;
    std::vector<std::string> said;
    // With critical findings, the warnings follow them in the text. Example: one of each gives
    // "CRITICAL - <critical>; <warning>". Notes are appended after whichever list is used, even to
    // OK.
    if (!found.critical.empty()) {
        verdict.status = kHealthCritical;
        said = found.critical;
        said.insert(said.end(), found.warning.begin(), found.warning.end());
    } else if (!found.warning.empty()) {
        verdict.status = kHealthWarning;
        said = found.warning;
    } else {
        verdict.status = kHealthOk;
        // The OK text appears only when nothing is critical or warning; a missing
        // listening_workflows counts as 0 workflows.
        const Json& workflows = Member(status, "listening_workflows");
        said.push_back("agent " + Text(Member(status, "version")) + " running, listening to " +
                       std::to_string(workflows.is_array() ? workflows.size() : 0) +
                       " workflow(s)");
    }
    said.insert(said.end(), found.notes.begin(), found.notes.end());
    std::string text;
    for (const auto& item : said) {
        text += (text.empty() ? "" : "; ") + item;
    }
    return HealthLine(verdict.status, text);
}

}  // namespace quorvaneclient
