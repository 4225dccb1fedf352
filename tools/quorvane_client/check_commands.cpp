// check start|status|watch|run|stop: the agent's register check, started,
// followed and stopped over the access port.
#include "tools/quorvane_client/commands.h"
#include "tools/quorvane_client/output.h"
#include "tools/quorvane_client/progress_bar.h"

#include <nlohmann/json.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <thread>

namespace quorvaneclient {
namespace {

using accessclient::CheckProgress;

// The agent always marks up to this many missing results; past it, only a
// share within its DatabaseClearMaxRemovedPercent.
constexpr std::int64_t kRemovalFloor = 100;

std::string DescribeCheck(const CheckProgress& p) {
    return std::string(p.started ? "running" : "not running") + ": results listed " +
           std::to_string(p.recordsCount) + ", checked " + std::to_string(p.currentRecord) +
           ", found missing " + std::to_string(p.removedCount) + "\n";
}

// What the agent made of the run that just ended, as its status document
// says: true when it marked none because too many were missing. Nothing when
// the agent cannot tell (one older than the status request) or its last run
// is not this one.
std::optional<bool> RemovalWithheld(Session& s, const CheckProgress& end) {
    const auto document = s.client().AgentStatus();
    if (!document) {
        return std::nullopt;
    }
    const auto status = nlohmann::json::parse(*document, nullptr, false);
    const auto check = status.is_object() ? status.find("last_check") : status.end();
    if (!status.is_object() || check == status.end() || !check->is_object()) {
        return std::nullopt;
    }
    const auto figure = [&](const char* name) {
        const auto value = check->find(name);
        return value != check->end() && value->is_number_integer() ? value->get<std::int64_t>()
                                                                   : std::int64_t{-1};
    };
    const auto withheld = check->find("withheld");
    if (figure("listed") != end.recordsCount || figure("missing") != end.removedCount ||
        withheld == check->end() || !withheld->is_boolean()) {
        return std::nullopt;
    }
    return withheld->get<bool>();
}

// The end of a run: its figures, and whether the agent marked its missing
// results; the exit status.
int ReportEnd(Session& s, const CheckProgress& end) {
    Out("check " + DescribeCheck(end));
    if (end.removedCount == 0) {
        return kDone;
    }
    const auto withheld = RemovalWithheld(s, end);
    if (withheld == true) {
        Out("the agent marked none of them removed: more were missing than its removal limit\n"
            "(DatabaseClearMaxRemovedPercent) allows, and its log names the folders; if they are\n"
            "gone for good, \"check run --force\" lets one run mark them\n");
        return kRemovalWithheld;
    }
    if (!withheld && end.removedCount > kRemovalFloor) {
        Out("whether the agent marked them removed or withheld that under its removal limit,\n"
            "only its log says (it does not tell its last check's outcome)\n");
    }
    return kDone;
}

int CheckStatus(Session& s) {
    const auto now = s.client().CheckingProgress();
    if (!now) {
        return s.Failed("check status", now.error());
    }
    Out("check " + DescribeCheck(*now));
    return kDone;
}

int CheckStop(Session& s) {
    const auto stopped = s.client().CheckingStop();
    if (!stopped) {
        return s.Failed("check stop", stopped.error());
    }
    Out("asked the agent to stop a starting check\n");
    return kDone;
}

// Follows the check to its end. After a start request the run may not have
// begun yet, or may have begun and ended between two looks: it counts as
// seen once a look found it running or its counters differ from those
// before the request. Until then looks come quickly, since a short run can
// pass between two of them, and for at most the reply time-out.
int CheckWatch(Session& s, bool justStarted, const CheckProgress& before) {
    using namespace std::chrono_literals;
    ProgressBar bar(s.ShowsProgress());
    bool seenRunning = false;
    const auto waitStart = std::chrono::steady_clock::now();
    const auto waitLimit = std::chrono::seconds(s.settings().timeoutSeconds);
    for (;;) {
        const auto now = s.client().CheckingProgress();
        if (!now) {
            return s.Failed("check progress", now.error());
        }
        const auto waited = std::chrono::steady_clock::now() - waitStart;
        if (now->started) {
            seenRunning = true;
            bar.Show(now->currentRecord, now->recordsCount,
                     std::to_string(now->currentRecord) + " of " +
                         std::to_string(now->recordsCount) + " results, " +
                         std::to_string(now->removedCount) + " missing");
        } else {
            CheckProgress counters = *now;
            counters.started = before.started;
            const bool ran = seenRunning || counters != before;
            if (ran || !justStarted || waited > waitLimit) {
                bar.Finish();
                if (!ran && justStarted) {
                    Out("no check was seen to run within " +
                        std::to_string(s.settings().timeoutSeconds) +
                        " s (the agent's check may be busy or stopped, or a run passed unseen "
                        "with the figures of the one before)\n");
                }
                return ReportEnd(s, *now);
            }
        }
        std::this_thread::sleep_for(seenRunning ? 200ms : waited < 1s ? 2ms : 50ms);
    }
}

int CheckStart(Session& s, bool watch, bool force) {
    const auto before = s.client().CheckingProgress();
    if (!before) {
        return s.Failed("check status", before.error());
    }
    const auto started = force ? s.client().CheckingStartForced() : s.client().CheckingStart();
    if (!started) {
        return s.Failed("check start", started.error());
    }
    if (!watch) {
        Out(force ? "asked the agent to check its register, past its removal limit once\n"
                  : "asked the agent to check its register\n");
        return kDone;
    }
    return CheckWatch(s, true, *before);
}

}  // namespace

void AddCheckCommands(const CommandLine& line) {
    Action& action = line.action;
    CLI::App* check =
        line.Add(line.app, "check", "starts, follows or stops the register check",
                 "The agent's register check compares the register with the disk: results\n"
                 "whose files are gone are marked removed.");
    check->require_subcommand(1);
    const auto checkCommand = [&](const char* name, const char* summary, Action chosen) {
        CLI::App* sub = line.Add(*check, name, summary, "");
        sub->callback([&action, chosen] { action = Connected(chosen); });
        return sub;
    };
    auto force = std::make_shared<bool>(false);
    const auto forceFlag = [&](CLI::App* sub) {
        sub->add_flag("-f,--force", *force,
                      "let this run mark its missing results even past the agent's removal limit");
        sub->footer(
            "A run that finds more than DatabaseClearMaxRemovedPercent of the results missing\n"
            "(and more than 100) marks none of them, since a share or archive that moved looks\n"
            "just like that; --force lets the next run mark them.");
    };
    forceFlag(checkCommand("start", "asks the agent to check its register now",
                           [force](Session& s) { return CheckStart(s, false, *force); }));
    checkCommand("status", "whether a check runs, and its counters",
                 [](Session& s) { return CheckStatus(s); });
    checkCommand("watch", "follows a running check with a progress bar to its end",
                 [](Session& s) { return CheckWatch(s, false, {}); });
    forceFlag(checkCommand("run", "start, then watch",
                           [force](Session& s) { return CheckStart(s, true, *force); }));
    checkCommand("stop", "asks a starting check to give up",
                 [](Session& s) { return CheckStop(s); });
}

}  // namespace quorvaneclient
