/*
 * Builds the client's command line on CLI11: the options every command shares, bound to Settings,
 * then each command file's commands, then a help command. A chosen command's callback only stores
 * an Action in CommandLine::action, which runs once parsing is done; Connected puts the session's
 * connection in front of it. The validators check numbers and times, and Decimal also rewrites its
 * number in place. CommandMissing replaces CLI11's single message for a missing or misspelt
 * command.
 */
#include "tools/quorvane_client/command_line.h"

#include "agent_version.h"
#include "tools/quorvane_client/commands.h"
#include "tools/quorvane_client/output.h"
#include "tools/quorvane_client/time_text.h"

namespace quorvaneclient {
namespace {

constexpr const char* kFooter =
    "Run \"quorvane-client COMMAND --help\" for what a command does and takes.\n"
    "Times are local, as the agent keeps them (ticks are 100 ns since 1601-01-01).\n\n";

void AddOptions(CLI::App& app, Settings& settings) {
    app.allow_windows_style_options(false);  // "/srv/file" is a path, not an option
    app.fallthrough();                       // the options may also follow the command
    // Exactly one command per run, since the action slot holds only one.
    app.require_subcommand(1);
    app.set_help_flag("-h,--help", "this text; after a command, that command's");
    app.set_version_flag("-V,--version", std::string("quorvane-client ") + AGENT_VERSION_TEXT,
                         "the client's version");
    // capture_default_str lets help show the values Settings starts with.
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
}

}  // namespace

// Every command goes under the "Commands" heading, and its details become the footer of its own
// help.
CLI::App* CommandLine::Add(CLI::App& parent, const char* name, const char* summary,
                           const char* details) const {
    CLI::App* sub = parent.add_subcommand(name, summary);
    sub->group("Commands");
    sub->footer(details);
    return sub;
}

// Any status other than kDone from Connect becomes the exit status, and work is never run.
Action Connected(Action work) {
    return [work](Session& s) {
        const int status = s.Connect();
        return status != kDone ? status : work(s);
    };
}

// Rewrites the text in place: with range 1 to 65535, "010" is stored as "10", so CLI11 reads ten
// rather than octal eight, while "70000" is rejected with the range in the message.
CLI::Validator Decimal(std::int64_t low, std::int64_t high) {
    return CLI::Validator(
        [low, high](std::string& text) -> std::string {
            const auto value = ParseDecimal(text);
            if (!value || *value < low || *value > high) {
                return "\"" + text + "\" is not a number from " + std::to_string(low) + " to " +
                       std::to_string(high);
            }
            text = std::to_string(*value);  // a form CLI11's conversion reads exactly
            return {};
        },
        "");
}

// Only rejects what ParseTime cannot read; the text is left as given.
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

void DescribeCommandLine(CommandLine& line) {
    AddOptions(line.app, line.settings);
    AddRegisterCommands(line);
    AddFetchCommand(line);
    AddCheckCommands(line);
    AddStatusCommand(line);
    AddLocateCommand(line);
    CLI::App& app = line.app;
    Action& action = line.action;
    // The lambda captures app by reference, so app must outlive the action; it prints the
    // top-level help and exits with kDone.
    line.Add(app, "help", "this text", "")->callback([&app, &action] {
        action = [&app](Session&) {
            Out(app.get_formatter()->make_help(&app, "quorvane-client",
                                               CLI::AppFormatMode::Normal));
            return static_cast<int>(kDone);
        };
    });
    app.footer(std::string(kFooter) + kExitStatusHelp);
}

// CLI11 says "A subcommand is required" for a missing and a misspelt command
// alike: name the word that is not a command, and the commands there are.
std::string CommandMissing(const CLI::App& app) {
    // Follows the first parsed command at each level down to the deepest one chosen; its own
    // commands are the ones that were expected. For "check bogus" this stops at check and lists
    // start, status, watch, run, stop.
    const CLI::App* at = &app;
    while (!at->get_subcommands().empty()) {
        at = at->get_subcommands().front();
    }
    std::string names;
    for (const CLI::App* sub : at->get_subcommands({})) {
        names += (names.empty() ? "" : ", ") + sub->get_name();
    }
    const std::string where = at == &app ? "the commands are " : at->get_name() + " takes ";
    // Leftover words from every level; the first is taken as the misspelt command.
    const auto rest = app.remaining(true);
    if (!rest.empty()) {
        return "unknown command \"" + rest.front() + "\"; " + where + names;
    }
    return "no command given; " + where + names;
}

}  // namespace quorvaneclient
