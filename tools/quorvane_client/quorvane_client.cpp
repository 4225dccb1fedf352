#include "tools/quorvane_client/quorvane_client.h"

#include "access/request_protocol.h"
#include "agent_version.h"
#include "platform/console.h"
#include "platform/local_time.h"
#include "platform/staged_file.h"
#include "platform/text.h"
#include "tools/access_client/access_client.h"
#include "tools/quorvane_client/progress_bar.h"
#include "platform/utc_time.h"

#include <CLI/CLI.hpp>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

using accessclient::AccessClient;
using accessclient::CheckProgress;

// The exit statuses, as the help text lists them.
constexpr int kDone = 0;
constexpr int kFailed = 1;
constexpr int kUsage = 2;
constexpr int kLocalFile = 3;

constexpr const char* kDescription =
    "quorvane-client: reads the agent's register over its access port, as the search core "
    "does.";

constexpr const char* kFooter =
    R"(Run "quorvane-client COMMAND --help" for what a command does and takes.
Times are local, as the agent keeps them (ticks are 100 ns since 1601-01-01).

Exit status: 0 done; 1 the agent could not be reached, refused the request
(it closes the connection instead of replying), the connection closed, or
what answered is not the agent; 2 the command line is wrong; 3 fetch: the
output file exists (without --force) or could not be written.)";

struct Settings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 5985;
    int timeoutSeconds = 60;
    int connectTimeoutSeconds = 5;
    bool noProgress = false;
};

void Out(const std::string& utf8) {
    platform::WriteStandardOutput(platform::Utf8ToUtf16(utf8));
}

void Err(const std::string& utf8) {
    std::fprintf(stderr, "quorvane-client: %s\n", utf8.c_str());
}

std::string Utf8(std::u16string_view text) {
    return platform::Utf16ToUtf8(text);
}

int Usage(const std::string& why) {
    Err(why + "\nRun \"quorvane-client --help\" for the commands.");
    return kUsage;
}

std::optional<std::int64_t> ParseDecimal(std::string_view text) {
    std::int64_t value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size()) {
        return std::nullopt;
    }
    return value;
}

// A tick count, or a local date with an optional time of day.
std::optional<std::int64_t> ParseTime(const std::string& text) {
    if (const auto ticks = ParseDecimal(text); ticks && *ticks >= 0) {
        return ticks;
    }
    platform::LocalDateTime t;
    unsigned y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    char separator = 0;
    int used = 0;
    const int fields = std::sscanf(text.c_str(), "%4u-%2u-%2u%n%c%2u:%2u:%2u", &y, &mo, &d, &used,
                                   &separator, &h, &mi, &s);
    const bool dateOnly = fields == 3 && static_cast<std::size_t>(used) == text.size();
    const bool dateTime = fields >= 6 && (separator == ' ' || separator == 'T');
    if (!(dateOnly || dateTime) || mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 ||
        s > 59 || y < 1601) {
        return std::nullopt;
    }
    t.year = static_cast<std::uint16_t>(y);
    t.month = static_cast<std::uint16_t>(mo);
    t.day = static_cast<std::uint16_t>(d);
    t.hour = static_cast<std::uint16_t>(h);
    t.minute = static_cast<std::uint16_t>(mi);
    t.second = static_cast<std::uint16_t>(s);
    return static_cast<std::int64_t>(platform::LocalDateTimeToTicks(t));
}

// CLI11's own conversion reads "010" as octal and saturates past the type's
// range: numbers are read here, as plain decimals within their range, and
// handed on in a form its conversion reads exactly.
CLI::Validator Decimal(std::int64_t low, std::int64_t high) {
    return CLI::Validator(
        [low, high](std::string& text) -> std::string {
            const auto value = ParseDecimal(text);
            if (!value || *value < low || *value > high) {
                return "\"" + text + "\" is not a number from " + std::to_string(low) + " to " +
                       std::to_string(high);
            }
            text = std::to_string(*value);
            return {};
        },
        "");
}

CLI::Validator Time() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            return ParseTime(text) ? std::string() : "\"" + text + "\" is not a time";
        },
        "");
}

CLI::Validator NotEmpty() {
    return CLI::Validator(
        [](std::string& text) -> std::string {
            return text.empty() ? "must not be empty" : std::string();
        },
        "");
}

std::string FormatTime(std::int64_t ticks) {
    if (ticks <= 0) {
        return "none";
    }
    const auto t = platform::TicksToLocalDateTime(static_cast<std::uint64_t>(ticks));
    char text[64];
    std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u (%lld)", unsigned{t.year},
                  unsigned{t.month}, unsigned{t.day}, unsigned{t.hour}, unsigned{t.minute},
                  unsigned{t.second}, static_cast<long long>(ticks));
    return text;
}

// The agent always marks up to this many missing results; past it, only a
// share within its DatabaseClearMaxRemovedPercent.
constexpr std::int64_t kRemovalFloor = 100;
constexpr const char* kWithheldHint =
    "more than 100 found missing: past the agent's removal limit (DatabaseClearMaxRemovedPercent\n"
    "of those listed, 10% unless set) it marks none of them, and its log says so; if they are\n"
    "gone for good, \"check run --force\" lets one run mark them\n";

std::string DescribeCheck(const CheckProgress& p) {
    return std::string(p.started ? "running" : "not running") + ": results listed " +
           std::to_string(p.recordsCount) + ", checked " + std::to_string(p.currentRecord) +
           ", found missing " + std::to_string(p.removedCount) + "\n";
}

// The agent answers a request it will not serve by closing the connection,
// with the reason in its log only: name what can lead there for this request.
std::string RefusalText(const accessclient::Error& error) {
    std::string causes;
    if (error.request == CLIENT_CODE_GETDOCUMENT_FILE_DATA) {
        causes += "\n  - its register does not list this path (it sends only the files it lists)";
    }
    if (error.firstRequest) {
        causes += "\n  - this computer's address is not in its AllowedClients setting";
        causes +=
            "\n  - it holds as many connections as its MaxClientConnections allows, none of "
            "them idle long enough to give way (try again in a few seconds)";
    }
    if (error.request == CLIENT_CODE_AGENT_STATUS) {
        causes += "\n  - it is older than the status command, which it does not know";
    } else {
        causes += "\n  - it does not know this request (another version, or not the agent)";
    }
    return "the agent closed the connection instead of replying. Likely causes:" + causes +
           "\nThe agent's log names the reason.";
}

// A time of the status document (UTC, ISO 8601) in milliseconds since 1970.
std::optional<std::int64_t> ParseIsoUtc(const std::string& text) {
    int y = 0;
    unsigned mo = 0, d = 0, h = 0, mi = 0, s = 0, ms = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%4d-%2u-%2uT%2u:%2u:%2u.%3uZ%n", &y, &mo, &d, &h, &mi, &s, &ms,
                    &used) != 7 ||
        static_cast<std::size_t>(used) != text.size()) {
        return std::nullopt;
    }
    using namespace std::chrono;
    const year_month_day date{year{y}, month{mo}, day{d}};
    if (!date.ok() || h > 23 || mi > 59 || s > 60) {
        return std::nullopt;
    }
    const auto time = sys_days{date} + hours{h} + minutes{mi} + seconds{s} + milliseconds{ms};
    return duration_cast<milliseconds>(time.time_since_epoch()).count();
}

// A length of time as people read it: "3 d 4 h", "2 h 5 min", "4 min 10 s", "12 s".
std::string FormatDuration(std::int64_t ms) {
    const std::int64_t s = ms < 0 ? 0 : ms / 1000;
    const auto pair = [](std::int64_t a, const char* aUnit, std::int64_t b, const char* bUnit) {
        return std::to_string(a) + " " + aUnit +
               (b > 0 ? " " + std::to_string(b) + " " + bUnit : "");
    };
    if (s >= 86400) {
        return pair(s / 86400, "d", s % 86400 / 3600, "h");
    }
    if (s >= 3600) {
        return pair(s / 3600, "h", s % 3600 / 60, "min");
    }
    if (s >= 60) {
        return pair(s / 60, "min", s % 60, "s");
    }
    return std::to_string(s) + " s";
}

using StatusJson = nlohmann::json;

// A member of the document; null when it is not there.
const StatusJson& Member(const StatusJson& object, const char* name) {
    static const StatusJson none;
    if (!object.is_object()) {
        return none;
    }
    const auto found = object.find(name);
    return found == object.end() ? none : *found;
}

std::string TextOf(const StatusJson& value, const std::string& otherwise = "?") {
    return value.is_string() ? value.get<std::string>() : otherwise;
}

std::string NumberOf(const StatusJson& value) {
    return value.is_number_integer() ? std::to_string(value.get<std::int64_t>()) : "?";
}

// The document, one field a line; the times as the agent gives them (UTC).
std::string DescribeStatus(const StatusJson& status) {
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
    for (const auto& name : names.is_array() ? names : StatusJson::array()) {
        workflows += (count++ == 0 ? "" : ", ") + TextOf(name);
    }
    const StatusJson& workflowsLeftOut = Member(status, "listening_workflows_left_out");
    if (workflowsLeftOut.is_number_integer() && workflowsLeftOut.get<std::int64_t>() > 0) {
        workflows += " and " + NumberOf(workflowsLeftOut) + " more";
    }
    out += line("listening workflows", count == 0 ? "none" : workflows);
    out += line("last captured job",
                TextOf(Member(status, "last_captured_job"), "none since the start"));
    out += line("queued records", NumberOf(Member(status, "queued_records")));
    const StatusJson& failure = Member(status, "writer_failure");
    out += line("register writer", failure.is_object()
                                       ? "failing since " + TextOf(Member(failure, "since")) +
                                             ": " + TextOf(Member(failure, "error"))
                                       : "writing");
    const StatusJson& setAside = Member(status, "kept_records_set_aside");
    if (setAside.is_array() && !setAside.empty()) {
        std::string files;
        for (const auto& path : setAside) {
            files += (files.empty() ? "" : ", ") + TextOf(path);
        }
        out += line("kept records set aside", files + " (unreadable; see the log)");
    }
    const StatusJson& check = Member(status, "last_check");
    if (check.is_object()) {
        std::string text = "ended " + TextOf(Member(check, "ended")) + ": " +
                           NumberOf(Member(check, "listed")) + " results listed, " +
                           NumberOf(Member(check, "missing")) + " missing";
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
    const std::int64_t total = static_cast<std::int64_t>(gaps.is_array() ? gaps.size() : 0) + older;
    out += line("capture gaps",
                total == 0 ? "none to reconcile" : std::to_string(total) + " not reconciled");
    const std::int64_t now = platform::UtcNowMs();
    for (const auto& gap : gaps.is_array() ? gaps : StatusJson::array()) {
        const std::string start = TextOf(Member(gap, "start"));
        const StatusJson& end = Member(gap, "end");
        const auto from = ParseIsoUtc(start);
        std::string text = "  " + start;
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

// One command's connection and the operations on it.
class Session {
  public:
    explicit Session(const Settings& settings)
        : settings_(settings), client_(ClientOptions(settings)) {}

    ~Session() {
        if (client_.IsConnected()) {
            client_.Disconnect();  // a courtesy; the work is done either way
        }
    }

    // 0 when connected, else the exit status.
    int Connect() {
        const auto connected = client_.Connect(settings_.host, settings_.port);
        return connected ? kDone : Failed("connect", connected.error());
    }

    int Stats(std::int64_t since);
    int Documents(std::int64_t since);
    int Fetch(const std::string& path, const std::optional<std::string>& output, bool force);
    int Removals(std::int64_t since);
    int CheckStatus();
    int CheckStart(bool watch, bool force);
    int CheckWatch(bool justStarted, const CheckProgress& before, bool forced = false);
    int CheckStop();
    int AgentStatus(bool asJson);

  private:
    static accessclient::Options ClientOptions(const Settings& settings) {
        accessclient::Options options;
        options.timeout = std::chrono::seconds(settings.timeoutSeconds);
        options.connectTimeout = std::chrono::seconds(settings.connectTimeoutSeconds);
        return options;
    }

    bool ShowsProgress() const {
        return !settings_.noProgress && platform::StandardErrorIsTerminal();
    }

    // Reports why a request got no answer and gives the exit status.
    int Failed(const std::string& what, const accessclient::Error& error) const {
        std::string why;
        switch (error.kind) {
            case accessclient::ErrorKind::Refused:
                why = RefusalText(error);
                break;
            case accessclient::ErrorKind::Connect:
                why = std::string(accessclient::ErrorKindName(error.kind)) + ": " + error.text +
                      "\nThe agent may be stopped, or paused: a paused agent closes its access "
                      "port until it continues.";
                break;
            case accessclient::ErrorKind::Protocol:
                why = "what answers at " + settings_.host + ":" + std::to_string(settings_.port) +
                      " is not the agent: " + error.text;
                break;
            default:
                why = std::string(accessclient::ErrorKindName(error.kind)) + ": " + error.text;
                break;
        }
        Err(what + ": " + why);
        return kFailed;
    }

    const Settings& settings_;
    AccessClient client_;
};

int Session::Stats(std::int64_t since) {
    const auto stats = client_.GetStats(since);
    if (!stats) {
        return Failed("statistics", stats.error());
    }
    Out("last document:       " + std::to_string(stats->lastId) + "\n" +
        "documents:           " + std::to_string(stats->sourceCount) + "\n" +
        "result files:        " + std::to_string(stats->resultCount) + "\n" +
        "latest removal:      " + FormatTime(stats->lastRemovedTime) + "\n");
    return kDone;
}

int Session::Documents(std::int64_t since) {
    const auto opened = client_.SessionStart(since);
    if (!opened) {
        return Failed("document walk", opened.error());
    }
    if (!*opened) {
        Err("the agent could not open the document walk");
        return kFailed;
    }
    std::int64_t documents = 0;
    for (;;) {
        const auto id = client_.NextDocumentId();
        if (!id) {
            return Failed("next document", id.error());
        }
        if (*id == 0) {
            break;
        }
        ++documents;
        const auto source = client_.GetSourceFile();
        if (!source) {
            return Failed("source file of document " + std::to_string(*id), source.error());
        }
        const auto count = client_.DestFilesCount();
        if (!count) {
            return Failed("result count of document " + std::to_string(*id), count.error());
        }
        std::string text =
            "document " + std::to_string(*id) + "\n" + "  source:   " + Utf8(source->name) + "\n" +
            "  date:     " + FormatTime(source->fileDate) + "\n" +
            "  password: " + (source->password.empty() ? "(none)" : Utf8(source->password)) + "\n" +
            "  results:  " + std::to_string(*count) + "\n";
        for (std::int64_t i = 0; i < *count; ++i) {
            const auto name = client_.NextDestFile();
            if (!name) {
                Out(text);
                return Failed("result file of document " + std::to_string(*id), name.error());
            }
            text += "    " + Utf8(*name) + "\n";
        }
        Out(text);
    }
    Out(std::to_string(documents) + " document(s)\n");
    const auto stopped = client_.SessionStop();
    return stopped ? kDone : Failed("end of the walk", stopped.error());
}

// The file arrives in a temporary file beside the target and takes the
// target's name only once it is whole: a refused path, a broken connection
// or a full disk leave the folder as it was, and an existing file is
// replaced only with --force.
int Session::Fetch(const std::string& path, const std::optional<std::string>& output, bool force) {
    namespace fs = std::filesystem;
    const std::u16string remote = platform::Utf8ToUtf16(path);
    // The remote path is the agent's (a Windows path there): its file name
    // follows the last separator of either kind.
    const auto cut = remote.find_last_of(u"\\/");
    const std::u16string target = output ? platform::Utf8ToUtf16(*output)
                                         : remote.substr(cut == std::u16string::npos ? 0 : cut + 1);
    if (target.empty()) {
        return Usage("no file name in \"" + path + "\"; name the output file");
    }
    const std::string shown = Utf8(target);
    std::error_code ignored;
    if (!force && fs::exists(fs::symlink_status(fs::path(target), ignored))) {
        Err(shown + " exists already; nothing was fetched (--force replaces it)");
        return kLocalFile;
    }
    if (const int status = Connect(); status != kDone) {
        return status;
    }
    platform::StagedFile file;
    if (!file.Create(target)) {
        Err("cannot create a file beside " + shown + ": " + file.error().message());
        return kLocalFile;
    }
    bool writeFailed = false;
    ProgressBar bar(ShowsProgress());
    const auto fetched = client_.FetchFile(
        remote,
        [&](std::span<const std::byte> chunk) {
            writeFailed = !file.Write(chunk);
            return !writeFailed;
        },
        [&](std::int64_t received, std::int64_t size) {
            bar.Show(received, size, FormatBytes(received) + " of " + FormatBytes(size));
        });
    bar.Finish();
    if (writeFailed) {
        Err("writing " + Utf8(file.temporary()) + " failed: " + file.error().message() +
            "; nothing was kept");
        return kLocalFile;
    }
    if (!fetched) {
        return Failed("fetch " + path, fetched.error());
    }
    switch (file.Commit(force)) {
        case platform::StagedFileCommit::Done:
            break;
        case platform::StagedFileCommit::TargetExists:
            Err(shown +
                " appeared while the file came; it was kept and the fetched copy dropped "
                "(--force replaces it)");
            return kLocalFile;
        case platform::StagedFileCommit::Failed:
            Err("cannot put the fetched file in place as " + shown + ": " + file.error().message());
            return kLocalFile;
    }
    if (*fetched == 0) {
        Out("0 bytes: the file is empty, or the agent could not open it\n");
    }
    Out("fetched " + std::to_string(*fetched) + " bytes to " + shown + "\n");
    return kDone;
}

int Session::Removals(std::int64_t since) {
    const auto removals = client_.RemovalStart(since);
    if (!removals) {
        return Failed("removals", removals.error());
    }
    std::string text;
    for (std::int64_t i = 0; i < removals->count; ++i) {
        const auto name = client_.RemovalNext();
        if (!name) {
            Out(text);
            return Failed("next removal", name.error());
        }
        if (name->empty()) {
            break;
        }
        text += Utf8(*name) + "\n";
    }
    text += std::to_string(removals->count) +
            " removed result file(s); latest removal: " + FormatTime(removals->latest) + "\n";
    Out(text);
    const auto stopped = client_.RemovalStop();
    return stopped ? kDone : Failed("end of the removal walk", stopped.error());
}

int Session::CheckStatus() {
    const auto now = client_.CheckingProgress();
    if (!now) {
        return Failed("check status", now.error());
    }
    Out("check " + DescribeCheck(*now));
    return kDone;
}

int Session::CheckStop() {
    const auto stopped = client_.CheckingStop();
    if (!stopped) {
        return Failed("check stop", stopped.error());
    }
    Out("asked the agent to stop a starting check\n");
    return kDone;
}

int Session::CheckStart(bool watch, bool force) {
    const auto before = client_.CheckingProgress();
    if (!before) {
        return Failed("check status", before.error());
    }
    const auto started = force ? client_.CheckingStartForced() : client_.CheckingStart();
    if (!started) {
        return Failed("check start", started.error());
    }
    if (!watch) {
        Out(force ? "asked the agent to check its register, past its removal limit once\n"
                  : "asked the agent to check its register\n");
        return kDone;
    }
    return CheckWatch(true, *before, force);
}

// Follows the check to its end. After a start request the run may not have
// begun yet, or may have begun and ended between two looks: it counts as
// seen once a look found it running or its counters differ from those
// before the request. Until then looks come quickly, since a short run can
// pass between two of them, and for at most the reply time-out.
int Session::CheckWatch(bool justStarted, const CheckProgress& before, bool forced) {
    using namespace std::chrono_literals;
    ProgressBar bar(ShowsProgress());
    bool seenRunning = false;
    const auto waitStart = std::chrono::steady_clock::now();
    const auto waitLimit = std::chrono::seconds(settings_.timeoutSeconds);
    for (;;) {
        const auto now = client_.CheckingProgress();
        if (!now) {
            return Failed("check progress", now.error());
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
                        std::to_string(settings_.timeoutSeconds) +
                        " s (the agent's check may be busy or stopped, or a run passed unseen "
                        "with the figures of the one before)\n");
                }
                Out("check " + DescribeCheck(*now));
                if (!forced && now->removedCount > kRemovalFloor) {
                    Out(kWithheldHint);
                }
                return kDone;
            }
        }
        std::this_thread::sleep_for(seenRunning ? 200ms : waited < 1s ? 2ms : 50ms);
    }
}

int Session::AgentStatus(bool asJson) {
    const auto document = client_.AgentStatus();
    if (!document) {
        return Failed("status", document.error());
    }
    if (asJson) {
        Out(*document + (document->ends_with('\n') ? "" : "\n"));
        return kDone;
    }
    const StatusJson status = StatusJson::parse(*document, nullptr, false);
    if (!status.is_object()) {
        Err("status: what answers at " + settings_.host + ":" + std::to_string(settings_.port) +
            " is not the agent: its status is not a JSON object (--json shows it as it came)");
        return kFailed;
    }
    Out(DescribeStatus(status));
    return kDone;
}

// What the command line asked for, run once it is parsed; the exit status.
using Action = std::function<int(Session&)>;

// A command that talks to the agent from its start.
Action Connected(std::function<int(Session&)> work) {
    return [work](Session& s) {
        const int status = s.Connect();
        return status != kDone ? status : work(s);
    };
}

// Builds the command line's grammar; `action` receives the chosen command.
void DescribeCommandLine(CLI::App& app, Settings& settings, Action& action) {
    app.allow_windows_style_options(false);  // "/srv/file" is a path, not an option
    app.fallthrough();                       // the options may also follow the command
    app.require_subcommand(1);
    app.set_help_flag("-h,--help", "this text; after a command, that command's");
    app.set_version_flag("-V,--version", std::string("quorvane-client ") + AGENT_VERSION_TEXT,
                         "the client's version");
    app.add_option("-H,--host", settings.host, "the agent's address")
        ->type_name("HOST")
        ->check(NotEmpty())
        ->capture_default_str();
    app.add_option("-p,--port", settings.port, "its access port")
        ->type_name("PORT")
        ->check(Decimal(1, 65535))
        ->capture_default_str();
    app.add_option("-t,--timeout", settings.timeoutSeconds,
                   "longest wait for one reply, and for a started check to show")
        ->type_name("SECONDS")
        ->check(Decimal(1, 86400))
        ->capture_default_str();
    app.add_option("-c,--connect-timeout", settings.connectTimeoutSeconds,
                   "longest wait for the agent's host to answer a connection")
        ->type_name("SECONDS")
        ->check(Decimal(1, 3600))
        ->capture_default_str();
    app.add_flag("-n,--no-progress", settings.noProgress,
                 "no progress bar (one is drawn only on a terminal anyway)");
    app.get_formatter()->label("SUBCOMMAND", "COMMAND");
    app.get_formatter()->label("Positionals", "Arguments");
    app.get_formatter()->column_width(32);

    const auto command = [&](CLI::App& parent, const char* name, const char* summary,
                             const char* details) {
        CLI::App* sub = parent.add_subcommand(name, summary);
        sub->group("Commands");
        sub->footer(details);
        return sub;
    };
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();

    auto since = std::make_shared<std::int64_t>(0);
    CLI::App* stats =
        command(app, "stats", "statistics of the register",
                "The last document's ID, the number of documents registered after document ID\n"
                "(default 0: all of them) and of their live result files, and the time of the\n"
                "latest removal.");
    stats->add_option("ID", *since, "a document ID")->type_name("")->check(Decimal(0, kLargest));
    stats->callback(
        [&action, since] { action = Connected([since](Session& s) { return s.Stats(*since); }); });

    CLI::App* documents =
        command(app, "documents", "the documents, their sources, passwords and results",
                "Walks the documents registered after document ID (default 0): for each its ID,\n"
                "source file, file date, password and result files.");
    documents->add_option("ID", *since, "a document ID")
        ->type_name("")
        ->check(Decimal(0, kLargest));
    documents->callback([&action, since] {
        action = Connected([since](Session& s) { return s.Documents(*since); });
    });

    struct FetchArguments {
        std::string path;
        std::optional<std::string> output;
        bool force = false;
    };
    auto fetch = std::make_shared<FetchArguments>();
    CLI::App* fetchCommand =
        command(app, "fetch", "copies a file that the register lists",
                "Copies a file that the register lists (a source or a result file) to OUTPUT\n"
                "(default: its file name in the current folder). The file arrives beside OUTPUT\n"
                "under a temporary name and takes OUTPUT's name only when it is whole; an\n"
                "existing OUTPUT is kept unless --force is given. The agent sends only the\n"
                "files its register lists.");
    fetchCommand->add_option("PATH", fetch->path, "the file's path as the register lists it")
        ->type_name("")
        ->required()
        ->check(NotEmpty());
    fetchCommand->add_option("OUTPUT", fetch->output, "where to put the copy")->type_name("");
    fetchCommand->add_flag("-f,--force", fetch->force, "replace OUTPUT if it exists");
    // It connects once it knows that the output may be written.
    fetchCommand->callback([&action, fetch] {
        action = [fetch](Session& s) { return s.Fetch(fetch->path, fetch->output, fetch->force); };
    });

    auto removedSince = std::make_shared<std::string>("0");
    CLI::App* removals =
        command(app, "removals", "the result files marked removed since a time",
                "The result files marked removed at or after SINCE: a time as YYYY-MM-DD,\n"
                "\"YYYY-MM-DD HH:MM:SS\" (local) or a tick count (default 0, every removal), and\n"
                "the time of the latest removal.");
    removals->add_option("SINCE", *removedSince, "a time")->type_name("")->check(Time());
    removals->callback([&action, removedSince] {
        action =
            Connected([removedSince](Session& s) { return s.Removals(*ParseTime(*removedSince)); });
    });

    CLI::App* check =
        command(app, "check", "starts, follows or stops the register check",
                "The agent's register check compares the register with the disk: results\n"
                "whose files are gone are marked removed.");
    check->require_subcommand(1);
    const auto checkCommand = [&](const char* name, const char* summary, Action chosen) {
        CLI::App* sub = command(*check, name, summary, "");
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
                           [force](Session& s) { return s.CheckStart(false, *force); }));
    checkCommand("status", "whether a check runs, and its counters",
                 [](Session& s) { return s.CheckStatus(); });
    checkCommand("watch", "follows a running check with a progress bar to its end",
                 [](Session& s) { return s.CheckWatch(false, {}); });
    forceFlag(checkCommand("run", "start, then watch",
                           [force](Session& s) { return s.CheckStart(true, *force); }));
    checkCommand("stop", "asks a starting check to give up",
                 [](Session& s) { return s.CheckStop(); });

    auto asJson = std::make_shared<bool>(false);
    CLI::App* statusCommand =
        command(app, "status", "how the agent is doing",
                "The agent's version, start time, state, the workflows it listens to, the time of\n"
                "the last captured job, the records waiting for the register, the register\n"
                "writer's failure if any, the last check and the capture gaps not yet reconciled.\n"
                "Times are UTC. A paused agent closes its access port, so it answers only while\n"
                "it runs.");
    statusCommand->add_flag("--json", *asJson, "the document as the agent sent it");
    statusCommand->callback([&action, asJson] {
        action = Connected([asJson](Session& s) { return s.AgentStatus(*asJson); });
    });

    command(app, "help", "this text", "")->callback([&app, &action] {
        action = [&app](Session&) {
            Out(app.get_formatter()->make_help(&app, "quorvane-client",
                                               CLI::AppFormatMode::Normal));
            return kDone;
        };
    });
    app.footer(kFooter);
}

// CLI11 says "A subcommand is required" for a missing and a misspelt command
// alike: name the word that is not a command, and the commands there are.
std::string CommandMissing(const CLI::App& app) {
    const CLI::App* at = &app;
    while (!at->get_subcommands().empty()) {
        at = at->get_subcommands().front();
    }
    std::string names;
    for (const CLI::App* sub : at->get_subcommands({})) {
        names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    const std::string where = at == &app ? "the commands are " : at->get_name() + " takes ";
    const auto rest = app.remaining(true);
    if (!rest.empty()) {
        return "unknown command \"" + rest.front() + "\"; " + where + names;
    }
    return "no command given; " + where + names;
}

}  // namespace

int RunQuorvaneClient(const std::vector<std::u16string>& args) {
    std::vector<std::string> utf8{"quorvane-client"};
    for (const auto& arg : args) {
        utf8.push_back(platform::Utf16ToUtf8(arg));
    }
    std::vector<const char*> argv;
    for (const auto& arg : utf8) {
        argv.push_back(arg.c_str());
    }

    Settings settings;
    Action action;
    CLI::App app(kDescription, "quorvane-client");
    try {
        DescribeCommandLine(app, settings, action);
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        Out(app.help());
        return kDone;
    } catch (const CLI::CallForVersion& version) {
        Out(std::string(version.what()) + "\n");
        return kDone;
    } catch (const CLI::RequiredError& error) {
        const bool commandMissing =
            std::string_view(error.what()).find("subcommand") != std::string_view::npos;
        return Usage(commandMissing ? CommandMissing(app) : error.what());
    } catch (const CLI::ParseError& error) {
        return Usage(error.what());
    } catch (const std::exception& error) {
        return Usage(error.what());
    }
    if (!action) {
        return Usage("no command given");
    }
    Session session(settings);
    return action(session);
}
