// locate: what the agent's register holds of one file, the first step when a
// document is missing from search.
#include "tools/quorvane_client/commands.h"
#include "tools/quorvane_client/output.h"
#include "tools/quorvane_client/time_text.h"

#include "platform/text.h"
#include "platform/utc_time.h"

#include <nlohmann/json.hpp>

#include <memory>

namespace quorvaneclient {
namespace {

using Location = accessclient::Location;

// Gives the register field of the --json output; NotRegistered, and any value outside the enum,
// fall through to "not_registered".
const char* AsName(Location::As as) {
    switch (as) {
        case Location::As::Source:
            return "source";
        case Location::As::Result:
            return "result";
        case Location::As::RemovedResult:
            return "removed";
        case Location::As::NotRegistered:
            break;
    }
    return "not_registered";
}

// Gives the file field of the --json output; Missing and any unknown value both give "missing".
const char* FileName(Location::File file) {
    switch (file) {
        case Location::File::Outside:
            return "present";
        case Location::File::InGap:
            return "in_capture_gap";
        case Location::File::Unreadable:
            return "unreadable";
        case Location::File::Missing:
            break;
    }
    return "missing";
}

// A time of 0 or less stands for no time and becomes JSON null instead of text.
nlohmann::json UtcJson(std::int64_t utcMs) {
    return utcMs > 0 ? nlohmann::json(platform::UtcTimeText(utcMs)) : nlohmann::json(nullptr);
}

// Builds the report for a person: the path line, one line for the register entry and one for the
// file on the agent's computer. The write time is shown only when positive, and a gap end of 0
// prints "still open". Register times go through FormatTime, while file and gap times go through
// UtcTimeText, matching the help text's local versus UTC.
std::string Describe(const std::string& path, const Location& l) {
    std::string out = path + "\n";
    switch (l.as) {
        case Location::As::Source:
            out += "  listed as the source of document " + std::to_string(l.documentId) +
                   ", dated " + FormatTime(l.since) + "\n";
            break;
        case Location::As::Result:
            out += "  listed as a result of document " + std::to_string(l.documentId) + ", dated " +
                   FormatTime(l.since) + "\n";
            break;
        case Location::As::RemovedResult:
            out += "  removed: a result of document " + std::to_string(l.documentId) +
                   ", marked removed at " + FormatTime(l.since) + "\n";
            break;
        case Location::As::NotRegistered:
            out += "  not in the register\n";
            break;
    }
    const std::string written =
        l.fileWriteUtcMs > 0 ? " (written " + platform::UtcTimeText(l.fileWriteUtcMs) + ")" : "";
    switch (l.file) {
        case Location::File::Missing:
            out += "  the file: not found on the agent's computer\n";
            break;
        case Location::File::Unreadable:
            out += "  the file: its times cannot be read on the agent's computer\n";
            break;
        case Location::File::Outside:
            out += "  the file: present" + written + ", outside every capture gap\n";
            break;
        case Location::File::InGap:
            out += "  the file: present" + written + ", inside capture gap " +
                   std::to_string(l.gapId) + " (" + platform::UtcTimeText(l.gapStartUtcMs) +
                   " to " +
                   (l.gapEndUtcMs > 0 ? platform::UtcTimeText(l.gapEndUtcMs) : "still open") +
                   "): the agent was not listening then\n";
            break;
    }
    return out;
}

// Converts the path to UTF-16 and asks the agent through the session's client; a failed request
// goes to Session::Failed and returns its status. Otherwise the result is kDone when everything
// printed, or kLocalOutput when standard output refused it.
int Locate(Session& s, const std::string& path, bool asJson) {
    const auto location = s.client().Locate(platform::Utf8ToUtf16(path));
    if (!location) {
        return s.Failed("locate", location.error());
    }
    const Location& l = *location;
    if (asJson) {
        // The JSON keeps the path unescaped, since dumping JSON escapes control characters itself.
        // capture_gap is null when gapId is 0, meaning the file lies in no gap.
        return OutJsonLine({{"path", path},
                            {"register", AsName(l.as)},
                            {"id", l.documentId},
                            {"since", TimeJson(l.since)},
                            {"since_ticks", l.since},
                            {"file", FileName(l.file)},
                            {"file_written", UtcJson(l.fileWriteUtcMs)},
                            {"capture_gap",
                             l.gapId == 0 ? nlohmann::json(nullptr)
                                          : nlohmann::json{{"id", l.gapId},
                                                           {"start", UtcJson(l.gapStartUtcMs)},
                                                           {"end", UtcJson(l.gapEndUtcMs)}}}})
                   ? kDone
                   : kLocalOutput;
    }
    // The path passes through Printable so a control character in it cannot start a new line of
    // the report.
    return Out(Describe(Printable(path), l)) ? kDone : kLocalOutput;
}

}  // namespace

// Registers the locate subcommand. Options lives in a shared_ptr because the parser writes PATH
// and --json into it and the callbacks read it after this function has returned.
void AddLocateCommand(const CommandLine& line) {
    struct Options {
        std::string path;
        bool asJson = false;
    };
    auto options = std::make_shared<Options>();
    CLI::App* locate =
        line.Add(line.app, "locate", "whether a file is in the register",
                 "Whether the register lists PATH, as a document's source or as a result, with\n"
                 "the document's id and date, or as a result the check marked removed and when;\n"
                 "or that it is not in the register. Either way the agent also looks at the file\n"
                 "on its own computer: missing, or present and whether its times fall inside a\n"
                 "capture gap (a span in which the agent was not listening, the usual reason a\n"
                 "document is missing). PATH is the name as the agent's computer spells it;\n"
                 "Windows compares names regardless of case. Times of the register are local,\n"
                 "those of the file and the gap UTC.");
    locate->add_option("PATH", options->path, "a source or result file, as the agent names it")
        ->required()
        ->check(NotEmpty());
    locate->add_flag("--json", options->asJson, "one JSON object");
    Action& action = line.action;
    // The callback only stores the action, and RunQuorvaneClient runs it after parsing, so a wrong
    // command line is reported before any connection is made. action is captured by reference, so
    // the CommandLine's Action must outlive the parse.
    locate->callback([&action, options] {
        action =
            Connected([options](Session& s) { return Locate(s, options->path, options->asJson); });
    });
}

}  // namespace quorvaneclient
