// status: how the agent is doing, from its status document.
#include "tools/quorvane_client/commands.h"
#include "tools/quorvane_client/health_check.h"
#include "tools/quorvane_client/output.h"
#include "tools/quorvane_client/time_text.h"

#include "platform/utc_time.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <memory>

namespace quorvaneclient {
namespace {

using StatusJson = nlohmann::json;

// A short local name for StatusMember, used for every field read below.
const StatusJson& Member(const StatusJson& object, const char* name) {
    return StatusMember(object, name);
}

std::string TextOf(const StatusJson& value, const std::string& otherwise = "?") {
    // Anything that is not a JSON string shows as `otherwise`: a missing member, null, a number. A
    // string is passed through Printable first.
    return value.is_string() ? Printable(value.get<std::string>()) : otherwise;
}

std::string NumberOf(const StatusJson& value) {
    // Only integers print. A float, string or missing value shows as "?".
    return value.is_number_integer() ? std::to_string(value.get<std::int64_t>()) : "?";
}

// The register's documents and the clients that walk it, a client a line.
template <typename Line>
std::string DescribeRegister(const StatusJson& status, const Line& line) {
    // An agent older than these fields sends none: nothing to say then.
    if (!status.is_object() || !status.contains("documents_in_register")) {
        // An empty result, so DescribeStatus adds no register lines.
        return {};
    }
    std::string out =
        line("documents", NumberOf(Member(status, "documents_in_register")) + " in the register, " +
                              NumberOf(Member(status, "documents_registered_since_start")) +
                              " registered since the start; newest id " +
                              NumberOf(Member(status, "newest_document_id")));
    const StatusJson& walks = Member(status, "client_walks");
    const StatusJson& walksLeftOut = Member(status, "client_walks_left_out");
    // The count of walks left out is clamped to zero or more. A missing or non-integer count
    // counts as 0.
    const std::int64_t more = walksLeftOut.is_number_integer()
                                  ? std::max<std::int64_t>(walksLeftOut.get<std::int64_t>(), 0)
                                  : 0;
    const std::size_t shown = walks.is_array() ? walks.size() : 0;
    // Listed and left-out walks are added together. With 3 walks listed and 2 left out this prints
    // "5 in the last 30 days", then three detail lines and "and 2 more not shown".
    out += line("clients walking", shown + more == 0
                                       ? "none in the last 30 days"
                                       : std::to_string(shown + more) + " in the last 30 days");
    // A missing or non-array field is replaced by an empty array, so the loop simply does nothing.
    for (const auto& walk : walks.is_array() ? walks : StatusJson::array()) {
        const StatusJson& lag = Member(walk, "lag");
        out += "  " + TextOf(Member(walk, "address")) + ": last request " +
               TextOf(Member(walk, "last_request")) + ", asked past id " +
               NumberOf(Member(walk, "asked_past")) +
               (lag.is_number_integer() ? ", " + NumberOf(lag) + " document(s) behind" : "") + "\n";
    }
    if (more > 0) {
        out += "  and " + std::to_string(more) + " more not shown\n";
    }
    return out;
}

// The document, one field a line; the times as the agent gives them (UTC).
std::string DescribeStatus(const StatusJson& status) {
    // Pads "label:" with spaces to 22 characters, always leaving at least one space. "state:" has
    // 6 characters and is padded to 22, so its value starts at column 23. "kept records set
    // aside:" has 23 characters and becomes 24.
    const auto line = [](const std::string& label, const std::string& value) {
        std::string text = label + ":";
        text.resize(std::max<std::size_t>(text.size() + 1, 22), ' ');
        return text + value + "\n";
    };
    std::string out = line("agent version", TextOf(Member(status, "version")));
    out += line("started (UTC)", TextOf(Member(status, "started")));
    out += line("state", TextOf(Member(status, "state")));
    std::string workflows;
    const StatusJson& names = Member(status, "listening_workflows");
    std::size_t count = 0;
    // `count` drives both the separator and the "none" choice below. A missing or non-array field
    // leaves it at 0.
    for (const auto& name : names.is_array() ? names : StatusJson::array()) {
        workflows += (count++ == 0 ? "" : ", ") + TextOf(name);
    }
    const StatusJson& workflowsLeftOut = Member(status, "listening_workflows_left_out");
    // "and N more" is added only for a positive integer count.
    if (workflowsLeftOut.is_number_integer() && workflowsLeftOut.get<std::int64_t>() > 0) {
        workflows += " and " + NumberOf(workflowsLeftOut) + " more";
    }
    out += line("listening workflows", count == 0 ? "none" : workflows);
    out += line("last captured job",
                TextOf(Member(status, "last_captured_job"), "none since the start"));
    out += line("queued records", NumberOf(Member(status, "queued_records")));
    const StatusJson& failure = Member(status, "writer_failure");
    // A writer_failure object means the writer is failing. A missing value, null or any other type
    // reads as "writing".
    out += line("register writer", failure.is_object()
                                       ? "failing since " + TextOf(Member(failure, "since")) +
                                             ": " + TextOf(Member(failure, "error"))
                                       : "writing");
    const StatusJson& setAside = Member(status, "kept_records_set_aside");
    // This line appears only while at least one record file has been set aside.
    if (setAside.is_array() && !setAside.empty()) {
        std::string files;
        for (const auto& path : setAside) {
            files += (files.empty() ? "" : ", ") + TextOf(path);
        }
        out += line("kept records set aside", files + " (unreadable; see the log)");
    }
    const StatusJson& indexing = Member(status, "indexing");
    // This line appears only while the agent reports indexing as an object.
    if (indexing.is_object()) {
        out += line("register indexing", TextOf(Member(indexing, "step")) + " (" +
                                             NumberOf(Member(indexing, "step_number")) + " of " +
                                             NumberOf(Member(indexing, "steps")) + "), about " +
                                             NumberOf(Member(indexing, "percent")) + "% since " +
                                             TextOf(Member(indexing, "since")));
    }
    const StatusJson& check = Member(status, "last_check");
    if (check.is_object()) {
        std::string text = "ended " + TextOf(Member(check, "ended")) + ": " +
                           NumberOf(Member(check, "listed")) + " results listed, " +
                           NumberOf(Member(check, "missing")) + " missing";
        // Only a JSON boolean true matches here. A missing member, false or any other value adds
        // no text.
        if (Member(check, "withheld") == true) {
            text += "; none marked removed: more were missing than the removal limit allows";
        }
        if (Member(check, "forced") == true) {
            text += "; let through the removal limit on request";
        }
        out += line("last check", text);
    } else {
        out += line("last check", "none since the start");
    }
    const StatusJson& gaps = Member(status, "capture_gaps");
    const StatusJson& gapsLeftOut = Member(status, "capture_gaps_left_out");
    const std::int64_t older = gapsLeftOut.is_number_integer()
                                   ? std::max<std::int64_t>(gapsLeftOut.get<std::int64_t>(), 0)
                                   : 0;
    // Counts listed gaps plus older ones left out. The register lines are printed before this
    // line, so the register section comes between "last check" and "capture gaps".
    const std::int64_t total = static_cast<std::int64_t>(gaps.is_array() ? gaps.size() : 0) + older;
    out += DescribeRegister(status, line);
    out += line("capture gaps",
                total == 0 ? "none to reconcile" : std::to_string(total) + " not reconciled");
    // Read once, so every open gap is measured against the same moment.
    const std::int64_t now = platform::UtcNowMs();
    for (const auto& gap : gaps.is_array() ? gaps : StatusJson::array()) {
        const std::string start = TextOf(Member(gap, "start"));
        const StatusJson& end = Member(gap, "end");
        const auto from = ParseIsoUtc(start);
        std::string text = "  " + start;
        // A string end means the gap is closed. The duration is shown only if both times parse: a
        // start of 10:00:00.000Z and an end of 12:05:00.000Z give "(2 h 5 min)". An open gap is
        // measured from its start to now.
        if (end.is_string()) {
            const auto to = ParseIsoUtc(end.get<std::string>());
            text += " to " + end.get<std::string>();
            if (from && to) {
                text += " (" + FormatDuration(*to - *from) + ")";
            }
        } else {
            text += ", still open";
            if (from) {
                text += " (for " + FormatDuration(now - *from) + ")";
            }
        }
        out += text + ": " + TextOf(Member(gap, "cause")) + "\n";
    }
    if (older > 0) {
        out += "  and " + std::to_string(older) + " older one(s) not shown\n";
    }
    return out;
}

// One line and a plugin's exit status; every failure is a verdict too.
int CheckHealth(Session& s) {
    HealthVerdict verdict;
    // Connects by itself, without the Connected wrapper, so a failure to connect becomes a verdict
    // line rather than a Failed message.
    if (const auto connected = s.client().Connect(s.settings().host, s.settings().port);
        !connected) {
        verdict = HealthLine(kHealthCritical, "the agent at " + s.Peer() +
                                                  " does not answer: " + connected.error().text);
    } else if (const auto document = s.client().AgentStatus(); !document) {
        const auto& error = document.error();
        // A refusal means something alive declined to answer, so the verdict is UNKNOWN. Any other
        // failure is CRITICAL.
        verdict = error.kind == accessclient::ErrorKind::Refused
                      ? HealthLine(kHealthUnknown,
                                   "the agent at " + s.Peer() +
                                       " refused the status request (AllowedClients, or an "
                                       "agent older than the status command)")
                      : HealthLine(kHealthCritical,
                                   "the agent at " + s.Peer() + " does not answer: " + error.text);
    } else {
        // Parses without a callback and without exceptions, so text that is not JSON reaches
        // JudgeHealth as a discarded value instead of throwing.
        verdict = JudgeHealth(StatusJson::parse(*document, nullptr, false), platform::UtcNowMs());
    }
    Out(verdict.line + "\n");
    return verdict.status;
}

int AgentStatus(Session& s, bool asJson) {
    const auto document = s.client().AgentStatus();
    if (!document) {
        return s.Failed("status", document.error());
    }
    if (asJson) {
        // Prints the document exactly as it came, adding a newline only when it lacks one.
        Out(*document + (document->ends_with('\n') ? "" : "\n"));
        return kDone;
    }
    // The parse does not throw. Invalid JSON gives a discarded value, which fails the is_object
    // test below just as a non-object does.
    const StatusJson status = StatusJson::parse(*document, nullptr, false);
    if (!status.is_object()) {
        Err("status: what answers at " + s.Peer() +
            " is not the agent: its status is not a JSON object (--json shows it as it came)");
        return kFailed;
    }
    Out(DescribeStatus(status));
    return kDone;
}

}  // namespace

void AddStatusCommand(const CommandLine& line) {
    // The flags are held in shared pointers. CLI11 writes into them during parsing, and the
    // callback reads them after this function has returned, so its captures keep them alive.
    auto asJson = std::make_shared<bool>(false);
    auto check = std::make_shared<bool>(false);
    CLI::App* status = line.Add(
        line.app, "status", "how the agent is doing",
        "The agent's version, start time, state, the workflows it listens to, the time of\n"
        "the last captured job, the records waiting for the register, the register\n"
        "writer's failure if any, the last check, the register's documents (in all and\n"
        "since the start), each client address that walked the register in the last 30\n"
        "days with how far behind the newest document it is, and the capture gaps not\n"
        "yet reconciled.\n"
        "Times are UTC. A paused agent closes its access port, so it answers only while\n"
        "it runs.");
    status->add_flag("--json", *asJson, "the document as the agent sent it");
    status->add_flag("--check", *check,
                     "one line and a monitoring plugin's exit status: 0 OK, 1 WARNING, "
                     "2 CRITICAL, 3 UNKNOWN (see the README's Monitoring)");
    Action& action = line.action;
    // `action` is captured by reference, so line.action must outlive parsing. It is set only when
    // the status subcommand is chosen, and --check takes precedence over --json.
    status->callback([&action, asJson, check] {
        if (*check) {
            action = [](Session& s) { return CheckHealth(s); };
            return;
        }
        // Plain status goes through Connected, unlike CheckHealth, which connects by itself.
        action = Connected([asJson](Session& s) { return AgentStatus(s, *asJson); });
    });
}

}  // namespace quorvaneclient
