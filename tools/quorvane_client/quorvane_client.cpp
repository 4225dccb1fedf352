/*
 * Rebuilds the UTF-16 arguments as a UTF-8 argv, lets CLI11 parse them, and runs the action a
 * subcommand chose inside a Session. Help and version are printed as successes, and any parse
 * failure becomes the usage status.
 */
#include "tools/quorvane_client/quorvane_client.h"

#include "platform/text.h"
#include "tools/quorvane_client/command_line.h"
#include "tools/quorvane_client/output.h"

#include <string_view>

using namespace quorvaneclient;

int RunQuorvaneClient(const std::vector<std::u16string>& args) {
    // The program name goes first, because the parser skips argv[0].
    std::vector<std::string> utf8{"quorvane-client"};
    for (const auto& arg : args) {
        utf8.push_back(platform::Utf16ToUtf8(arg));
    }
    std::vector<const char*> argv;
    // argv points into utf8's strings, which must stay unchanged until parsing ends.
    for (const auto& arg : utf8) {
        argv.push_back(arg.c_str());
    }

    Settings settings;
    Action action;
    CLI::App app(
        "quorvane-client: reads the agent's register over its access port, as the "
        "search core does.",
        "quorvane-client");
    try {
        CommandLine line{app, settings, action};
        DescribeCommandLine(line);
        app.parse(static_cast<int>(argv.size()), argv.data());
    } catch (const CLI::CallForHelp&) {
        Out(app.help());
        return OutputChecked(kDone);
    } catch (const CLI::CallForVersion& version) {
        Out(std::string(version.what()) + "\n");
        return OutputChecked(kDone);
    } catch (const CLI::RequiredError& error) {
        // A missing subcommand is told apart from other missing arguments by the word in CLI11's
        // message.
        const bool commandMissing =
            std::string_view(error.what()).find("subcommand") != std::string_view::npos;
        return Usage(commandMissing ? CommandMissing(app) : error.what());
    } catch (const CLI::ParseError& error) {
        return Usage(error.what());
    } catch (const std::exception& error) {
        return Usage(error.what());
    }
    // No callback stored an action, so no subcommand was given.
    if (!action) {
        return Usage("no command given");
    }
    Session session(settings);
    // OutputChecked reports kLocalOutput if standard output refused part of what the command
    // printed.
    return OutputChecked(action(session));
}
