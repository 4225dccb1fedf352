// fetch: a copy of a file that the register lists. The file arrives in a
// temporary file beside the target and takes the target's name only once it
// is whole: a refused path, a broken connection, a full disk or an empty
// reply leave the folder as it was, and only a regular file is ever replaced,
// and that only with --force. "-" sends the file to standard output.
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

namespace fs = std::filesystem;

struct FetchArguments {
    std::string path;
    std::optional<std::string> output;
    bool force = false;
    bool allowEmpty = false;
};

// The file name of the agent's path (a Windows path there): what follows the
// last separator of either kind.
std::u16string RemoteFileName(std::u16string_view remote) {
    const auto cut = remote.find_last_of(u"\\/");
    return std::u16string(remote.substr(cut == std::u16string::npos ? 0 : cut + 1));
}

// What a name that is not a regular file is, for the message.
const char* KindOf(fs::file_type type) {
    switch (type) {
        case fs::file_type::directory:
            return "a folder";
        case fs::file_type::symlink:
            return "a symbolic link";
        case fs::file_type::fifo:
            return "a named pipe";
        case fs::file_type::socket:
            return "a socket";
        case fs::file_type::block:
        case fs::file_type::character:
            return "a device";
        default:
            return "not a regular file";
    }
}

// Why the copy may not take this name; empty when it may. Without --force
// nothing that exists is replaced; with it, a regular file only: a device,
// a pipe, a socket or a link would be swapped for a file under its readers.
std::string RefusedTarget(const fs::path& target, const std::string& shown, bool force) {
    std::error_code ignored;
    const fs::file_status status = fs::symlink_status(target, ignored);
    if (!fs::exists(status)) {
        return {};
    }
    if (!force) {
        return shown + " exists already; nothing was fetched (--force replaces it)";
    }
    if (status.type() != fs::file_type::regular) {
        return shown + " is " + KindOf(status.type()) +
               "; --force replaces a regular file only, and it was left as it was";
    }
    return {};
}

// The 8-byte size reply says 0 both for an empty file and for one the agent
// could not open: only the agent's log tells them apart.
int EmptyReply(const FetchArguments& args) {
    Err("the agent sent 0 bytes for " + args.path +
        ": the file is empty, or the agent could not open it (its log says which); nothing was "
        "kept (--allow-empty keeps an empty file)");
    return kEmptyFile;
}

int FetchToStandardOutput(Session& s, const FetchArguments& args) {
    if (const int status = s.Connect(); status != kDone) {
        return status;
    }
    bool writeFailed = false;
    ProgressBar bar(s.ShowsProgress());
    const auto fetched = s.client().FetchFile(
        platform::Utf8ToUtf16(args.path),
        [&](std::span<const std::byte> chunk) {
            writeFailed = !OutBytes(chunk);
            return !writeFailed;
        },
        [&](std::int64_t received, std::int64_t size) {
            bar.Show(received, size, FormatBytes(received) + " of " + FormatBytes(size));
        });
    bar.Finish();
    if (writeFailed) {
        return kLocalOutput;
    }
    if (!fetched) {
        return s.Failed("fetch " + args.path, fetched.error());
    }
    return *fetched == 0 && !args.allowEmpty ? EmptyReply(args) : kDone;
}

int Fetch(Session& s, const FetchArguments& args) {
    if (args.output == "-") {
        return FetchToStandardOutput(s, args);
    }
    const std::u16string remote = platform::Utf8ToUtf16(args.path);
    const std::u16string fileName = RemoteFileName(remote);
    fs::path target(args.output ? platform::Utf8ToUtf16(*args.output) : fileName);
    std::error_code ignored;
    if (args.output && fs::is_directory(target, ignored)) {
        target /= fileName;  // into the folder, under the file's own name
    }
    if (target.empty() || target.filename().empty()) {
        return Usage("no file name in \"" + args.path + "\"; name the output file");
    }
    const std::u16string destination = target.u16string();
    const std::string shown = Utf8(destination);
    if (const std::string refused = RefusedTarget(target, shown, args.force); !refused.empty()) {
        Err(refused);
        return kLocalOutput;
    }
    if (const int status = s.Connect(); status != kDone) {
        return status;
    }
    platform::StagedFile file;
    if (!file.Create(destination)) {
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
    if (*fetched == 0 && !args.allowEmpty) {
        return EmptyReply(args);
    }
    // The name is looked at again: something may have taken it while the file came.
    if (const std::string refused = RefusedTarget(target, shown, args.force);
        args.force && !refused.empty()) {
        Err(refused);
        return kLocalOutput;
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
    CLI::App* fetch = line.Add(
        line.app, "fetch", "copies a file that the register lists",
        "Copies a file that the register lists (a source or a result file) to OUTPUT\n"
        "(default: its file name in the current folder; a folder: its file name there;\n"
        "\"-\": standard output). The file arrives beside OUTPUT under a temporary name\n"
        "and takes OUTPUT's name only when it is whole; an existing OUTPUT is kept unless\n"
        "--force is given, and --force replaces a regular file only. The agent sends\n"
        "only the files its register lists. It answers 0 bytes both for an empty file\n"
        "and for one it could not open: then nothing is kept (exit status 4) unless\n"
        "--allow-empty is given.");
    fetch->add_option("PATH", args->path, "the file's path as the register lists it")
        ->type_name("")
        ->required()
        ->check(NotEmpty());
    fetch->add_option("OUTPUT", args->output, "where to put the copy")->type_name("");
    fetch->add_flag("-f,--force", args->force, "replace OUTPUT if it is a regular file");
    fetch->add_flag("--allow-empty", args->allowEmpty, "keep the file when 0 bytes come");
    // It connects once it knows that the output may be written.
    Action& action = line.action;
    fetch->callback([&action, args] { action = [args](Session& s) { return Fetch(s, *args); }; });
}

}  // namespace quorvaneclient
