// fetch: a copy of a file that the register lists. The file arrives in a
// temporary file beside the target and takes the target's name only once it
// is whole: a refused path, a broken connection or a full disk leave the
// folder as it was, and an existing file is replaced only with --force.
#include "tools/quorvane_client/commands.h"
#include "tools/quorvane_client/output.h"
#include "tools/quorvane_client/progress_bar.h"

#include "platform/staged_file.h"
#include "platform/text.h"

#include <filesystem>
#include <memory>
#include <optional>

namespace quorvaneclient {
namespace {

struct FetchArguments {
    std::string path;
    std::optional<std::string> output;
    bool force = false;
};

int Fetch(Session& s, const FetchArguments& args) {
    namespace fs = std::filesystem;
    const std::u16string remote = platform::Utf8ToUtf16(args.path);
    // The remote path is the agent's (a Windows path there): its file name
    // follows the last separator of either kind.
    const auto cut = remote.find_last_of(u"\\/");
    const std::u16string target = args.output
                                      ? platform::Utf8ToUtf16(*args.output)
                                      : remote.substr(cut == std::u16string::npos ? 0 : cut + 1);
    if (target.empty()) {
        return Usage("no file name in \"" + args.path + "\"; name the output file");
    }
    const std::string shown = Utf8(target);
    std::error_code ignored;
    if (!args.force && fs::exists(fs::symlink_status(fs::path(target), ignored))) {
        Err(shown + " exists already; nothing was fetched (--force replaces it)");
        return kLocalOutput;
    }
    if (const int status = s.Connect(); status != kDone) {
        return status;
    }
    platform::StagedFile file;
    if (!file.Create(target)) {
        Err("cannot create a file beside " + shown + ": " + file.error().message());
        return kLocalOutput;
    }
    bool writeFailed = false;
    ProgressBar bar(s.ShowsProgress());
    const auto fetched = s.client().FetchFile(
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
        return kLocalOutput;
    }
    if (!fetched) {
        return s.Failed("fetch " + args.path, fetched.error());
    }
    switch (file.Commit(args.force)) {
        case platform::StagedFileCommit::Done:
            break;
        case platform::StagedFileCommit::TargetExists:
            Err(shown +
                " appeared while the file came; it was kept and the fetched copy dropped "
                "(--force replaces it)");
            return kLocalOutput;
        case platform::StagedFileCommit::Failed:
            Err("cannot put the fetched file in place as " + shown + ": " + file.error().message());
            return kLocalOutput;
    }
    if (*fetched == 0) {
        Out("0 bytes: the file is empty, or the agent could not open it\n");
    }
    Out("fetched " + std::to_string(*fetched) + " bytes to " + shown + "\n");
    return kDone;
}

}  // namespace

void AddFetchCommand(const CommandLine& line) {
    auto args = std::make_shared<FetchArguments>();
    CLI::App* fetch =
        line.Add(line.app, "fetch", "copies a file that the register lists",
                 "Copies a file that the register lists (a source or a result file) to OUTPUT\n"
                 "(default: its file name in the current folder). The file arrives beside OUTPUT\n"
                 "under a temporary name and takes OUTPUT's name only when it is whole; an\n"
                 "existing OUTPUT is kept unless --force is given. The agent sends only the\n"
                 "files its register lists.");
    fetch->add_option("PATH", args->path, "the file's path as the register lists it")
        ->type_name("")
        ->required()
        ->check(NotEmpty());
    fetch->add_option("OUTPUT", args->output, "where to put the copy")->type_name("");
    fetch->add_flag("-f,--force", args->force, "replace OUTPUT if it exists");
    // It connects once it knows that the output may be written.
    Action& action = line.action;
    fetch->callback([&action, args] { action = [args](Session& s) { return Fetch(s, *args); }; });
}

}  // namespace quorvaneclient
