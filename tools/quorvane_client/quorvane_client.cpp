#include "tools/quorvane_client/quorvane_client.h"

#include "platform/console.h"
#include "platform/local_time.h"
#include "platform/text.h"
#include "tools/access_client/access_client.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace {

using accessclient::AccessClient;

constexpr std::uint16_t kDefaultPort = 5985;

constexpr const char* kHelp =
    R"(quorvane-client: reads the agent's register over its access port.

Usage: quorvane-client [--host HOST] [--port PORT] [--timeout SECONDS] COMMAND [ARGUMENTS]

Options:
  --host HOST        the agent's address (default 127.0.0.1)
  --port PORT        its access port (default 5985)
  --timeout SECONDS  longest wait for one reply (default 60)
  --no-progress      no progress bar on standard error

Commands:
  stats [ID]
      Statistics of the documents registered after document ID (default 0,
      all of them): the last document's ID, the number of documents and of
      their live result files, and the time of the latest removal.
  documents [ID]
      Walks the documents registered after document ID (default 0): for each
      its ID, source file, file date, password and result files.
  fetch PATH [OUTPUT]
      Copies a file that the register lists (a source or a result file) to
      OUTPUT (default: its file name in the current folder), with a progress
      bar. The agent sends only files its register lists.
  removals [SINCE]
      The result files marked removed at or after SINCE: a time as
      YYYY-MM-DD, "YYYY-MM-DD HH:MM:SS" (local) or a tick count (default 0,
      every removal), and the time of the latest removal.
  check start     Asks the agent to check its register against the disk now.
  check status    Whether a check runs, and its counters.
  check watch     Follows a running check with a progress bar to its end.
  check run       start, then watch.
  check stop      Asks a starting check to give up.
  help            This text.

Times are local, as the agent keeps them (ticks are 100 ns since 1601-01-01).
Exit status: 0 done; 1 the agent could not be reached, refused the request
(it closes the connection instead of replying) or the connection closed;
2 the command line is wrong.
)";

void Out(const std::string& utf8) {
    platform::WriteStandardOutput(platform::Utf8ToUtf16(utf8));
}

std::string Utf8(std::u16string_view text) {
    return platform::Utf16ToUtf8(text);
}

int Usage(const std::string& why) {
    std::fprintf(stderr, "quorvane-client: %s\nRun \"quorvane-client help\" for the commands.\n",
                 why.c_str());
    return 2;
}

// Reports why a request got no answer and gives the exit status.
int Failed(const std::string& what, const accessclient::Error& error) {
    std::fprintf(stderr, "quorvane-client: %s: %s: %s\n", what.c_str(),
                 accessclient::ErrorKindName(error.kind), error.text.c_str());
    return 1;
}

std::optional<std::int64_t> ParseNumber(std::string_view text) {
    if (text.empty() || text.size() > 19) {
        return std::nullopt;
    }
    std::int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        value = value * 10 + (c - '0');
    }
    return value;
}

// A tick count, or a local date with an optional time of day.
std::optional<std::int64_t> ParseTime(const std::string& text) {
    if (auto ticks = ParseNumber(text)) {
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

std::string FormatBytes(std::int64_t bytes) {
    char text[32];
    if (bytes < 1024 * 1024) {
        std::snprintf(text, sizeof text, "%.1f KB", static_cast<double>(bytes) / 1024);
    } else {
        std::snprintf(text, sizeof text, "%.1f MB", static_cast<double>(bytes) / (1024 * 1024));
    }
    return text;
}

// One line on standard error, redrawn in place.
class ProgressBar {
  public:
    explicit ProgressBar(bool shown) : shown_(shown) {}
    ~ProgressBar() { Finish(); }
    ProgressBar(const ProgressBar&) = delete;
    ProgressBar& operator=(const ProgressBar&) = delete;

    void Show(std::int64_t done, std::int64_t total, const std::string& unit) {
        if (!shown_) {
            return;
        }
        // Redraw at most every 100 ms, and at the end.
        const auto now = std::chrono::steady_clock::now();
        if (drawn_ && done < total && now - last_ < std::chrono::milliseconds(100)) {
            return;
        }
        last_ = now;
        drawn_ = true;
        constexpr int kWidth = 30;
        const double part = total > 0 ? static_cast<double>(done) / static_cast<double>(total) : 1;
        const int filled = static_cast<int>(part * kWidth);
        std::string bar(static_cast<std::size_t>(filled), '#');
        bar.resize(kWidth, ' ');
        std::fprintf(stderr, "\r[%s] %3d%%  %s", bar.c_str(), static_cast<int>(part * 100),
                     unit.c_str());
        std::fflush(stderr);
    }

    void Finish() {
        if (drawn_) {
            std::fputc('\n', stderr);
            drawn_ = false;
        }
    }

  private:
    bool shown_;
    bool drawn_ = false;
    std::chrono::steady_clock::time_point last_{};
};

struct Command {
    std::string host = "127.0.0.1";
    std::uint16_t port = kDefaultPort;
    int timeoutSeconds = 60;
    bool progress = true;
    std::vector<std::string> words;  // the command and its arguments, UTF-8
};

int Stats(AccessClient& client, std::int64_t since) {
    const auto stats = client.GetStats(since);
    if (!stats) {
        return Failed("statistics", stats.error());
    }
    Out("last document:       " + std::to_string(stats->lastId) + "\n" +
        "documents:           " + std::to_string(stats->sourceCount) + "\n" +
        "result files:        " + std::to_string(stats->resultCount) + "\n" +
        "latest removal:      " + FormatTime(stats->lastRemovedTime) + "\n");
    return 0;
}

int Documents(AccessClient& client, std::int64_t since) {
    const auto opened = client.SessionStart(since);
    if (!opened) {
        return Failed("document walk", opened.error());
    }
    if (!*opened) {
        std::fprintf(stderr, "quorvane-client: the agent could not open the document walk\n");
        return 1;
    }
    std::int64_t documents = 0;
    for (;;) {
        const auto id = client.NextDocumentId();
        if (!id) {
            return Failed("next document", id.error());
        }
        if (*id == 0) {
            break;
        }
        ++documents;
        const auto source = client.GetSourceFile();
        if (!source) {
            return Failed("source file of document " + std::to_string(*id), source.error());
        }
        const auto count = client.DestFilesCount();
        if (!count) {
            return Failed("result count of document " + std::to_string(*id), count.error());
        }
        std::string text =
            "document " + std::to_string(*id) + "\n" + "  source:   " + Utf8(source->name) + "\n" +
            "  date:     " + FormatTime(source->fileDate) + "\n" +
            "  password: " + (source->password.empty() ? "(none)" : Utf8(source->password)) + "\n" +
            "  results:  " + std::to_string(*count) + "\n";
        for (std::int64_t i = 0; i < *count; ++i) {
            const auto name = client.NextDestFile();
            if (!name) {
                Out(text);
                return Failed("result file of document " + std::to_string(*id), name.error());
            }
            text += "    " + Utf8(*name) + "\n";
        }
        Out(text);
    }
    Out(std::to_string(documents) + " document(s)\n");
    const auto stopped = client.SessionStop();
    return stopped ? 0 : Failed("end of the walk", stopped.error());
}

int Fetch(AccessClient& client, const std::string& path, std::optional<std::string> output,
          bool progress) {
    namespace fs = std::filesystem;
    const std::u16string remote = platform::Utf8ToUtf16(path);
    // The remote path is the agent's (a Windows path there): its file name
    // follows the last separator of either kind.
    const auto cut = remote.find_last_of(u"\\/");
    const fs::path target(output ? platform::Utf8ToUtf16(*output)
                                 : remote.substr(cut == std::u16string::npos ? 0 : cut + 1));
    if (target.empty()) {
        return Usage("no file name in \"" + path + "\"; name the output file");
    }
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    if (!out) {
        std::fprintf(stderr, "quorvane-client: cannot write %s\n",
                     Utf8(target.u16string()).c_str());
        return 1;
    }
    ProgressBar bar(progress);
    const auto fetched =
        client.FetchFile(remote, out, [&](std::int64_t received, std::int64_t size) {
            bar.Show(received, size, FormatBytes(received) + " of " + FormatBytes(size));
        });
    bar.Finish();
    out.close();
    if (!fetched || !out) {
        std::error_code ignored;
        fs::remove(target, ignored);  // no half file left behind
        if (!fetched) {
            return Failed("fetch " + path, fetched.error());
        }
        std::fprintf(stderr, "quorvane-client: writing %s failed\n",
                     Utf8(target.u16string()).c_str());
        return 1;
    }
    if (*fetched == 0) {
        Out("0 bytes: the file is empty, or the agent could not open it\n");
    }
    Out("fetched " + std::to_string(*fetched) + " bytes to " + Utf8(target.u16string()) + "\n");
    return 0;
}

int Removals(AccessClient& client, std::int64_t since) {
    const auto removals = client.RemovalStart(since);
    if (!removals) {
        return Failed("removals", removals.error());
    }
    std::string text;
    for (std::int64_t i = 0; i < removals->count; ++i) {
        const auto name = client.RemovalNext();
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
    const auto stopped = client.RemovalStop();
    return stopped ? 0 : Failed("end of the removal walk", stopped.error());
}

std::string DescribeCheck(const accessclient::CheckProgress& p) {
    return std::string(p.started ? "running" : "not running") + ": results listed " +
           std::to_string(p.recordsCount) + ", checked " + std::to_string(p.currentRecord) +
           ", found missing " + std::to_string(p.removedCount) + "\n";
}

int WatchCheck(AccessClient& client, bool progress, bool justStarted,
               const accessclient::CheckProgress& before) {
    ProgressBar bar(progress);
    bool seenRunning = false;
    const auto waitStart = std::chrono::steady_clock::now();
    for (;;) {
        const auto now = client.CheckingProgress();
        if (!now) {
            return Failed("check progress", now.error());
        }
        if (now->started) {
            seenRunning = true;
            bar.Show(now->currentRecord, now->recordsCount,
                     std::to_string(now->currentRecord) + " of " +
                         std::to_string(now->recordsCount) + " results, " +
                         std::to_string(now->removedCount) + " missing");
        } else {
            // A run may start and end between two looks: changed counters
            // tell that it ran.
            const bool ran = seenRunning || now->currentRecord != before.currentRecord ||
                             now->recordsCount != before.recordsCount ||
                             now->removedCount != before.removedCount;
            const bool waited =
                std::chrono::steady_clock::now() - waitStart > std::chrono::seconds(5);
            if (ran || !justStarted || waited) {
                bar.Finish();
                if (!ran && justStarted) {
                    Out("no check was seen to run (the agent may be paused or busy)\n");
                }
                Out("check " + DescribeCheck(*now));
                return 0;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(seenRunning ? 200 : 20));
    }
}

int Check(AccessClient& client, const std::vector<std::string>& words, bool progress) {
    const std::string& what = words[1];
    if (what == "status") {
        const auto now = client.CheckingProgress();
        if (!now) {
            return Failed("check status", now.error());
        }
        Out("check " + DescribeCheck(*now));
        return 0;
    }
    if (what == "stop") {
        const auto stopped = client.CheckingStop();
        if (!stopped) {
            return Failed("check stop", stopped.error());
        }
        Out("asked the agent to stop a starting check\n");
        return 0;
    }
    if (what == "watch") {
        return WatchCheck(client, progress, false, {});
    }
    if (what == "start" || what == "run") {
        const auto before = client.CheckingProgress();
        if (!before) {
            return Failed("check status", before.error());
        }
        const auto started = client.CheckingStart();
        if (!started) {
            return Failed("check start", started.error());
        }
        if (what == "start") {
            Out("asked the agent to check its register\n");
            return 0;
        }
        return WatchCheck(client, progress, true, *before);
    }
    return Usage("unknown check command \"" + what + "\"");
}

std::optional<std::string> Argument(const std::vector<std::string>& words, std::size_t index) {
    return index < words.size() ? std::optional(words[index]) : std::nullopt;
}

int Run(const Command& command) {
    const auto& words = command.words;
    const std::string& name = words[0];
    if (name == "help") {
        Out(kHelp);
        return 0;
    }
    const std::size_t maxWords = name == "fetch" ? 3 : 2;
    if (words.size() > maxWords) {
        return Usage("too many arguments for " + name);
    }
    std::int64_t since = 0;
    if (name == "stats" || name == "documents" || name == "removals") {
        if (const auto text = Argument(words, 1)) {
            const auto value = name == "removals" ? ParseTime(*text) : ParseNumber(*text);
            if (!value) {
                return Usage("\"" + *text + "\" is not " +
                             (name == "removals" ? "a time" : "a document ID"));
            }
            since = *value;
        }
    } else if (name == "fetch") {
        if (words.size() < 2 || words[1].empty()) {
            return Usage("fetch needs the path of a registered file");
        }
    } else if (name == "check") {
        const auto what = Argument(words, 1);
        if (!what || (*what != "start" && *what != "status" && *what != "watch" && *what != "run" &&
                      *what != "stop")) {
            return Usage("check needs one of start, status, watch, run, stop");
        }
    } else {
        return Usage("unknown command \"" + name + "\"");
    }

    accessclient::Options options;
    options.timeout = std::chrono::seconds(command.timeoutSeconds);
    AccessClient client(options);
    if (const auto connected = client.Connect(command.host, command.port); !connected) {
        return Failed("connect", connected.error());
    }
    int result = 0;
    if (name == "stats") {
        result = Stats(client, since);
    } else if (name == "documents") {
        result = Documents(client, since);
    } else if (name == "removals") {
        result = Removals(client, since);
    } else if (name == "fetch") {
        result = Fetch(client, words[1], Argument(words, 2), command.progress);
    } else {
        result = Check(client, words, command.progress);
    }
    if (client.IsConnected()) {
        client.Disconnect();  // a courtesy; the work is done either way
    }
    return result;
}

}  // namespace

int RunQuorvaneClient(const std::vector<std::u16string>& args) {
    Command command;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string arg = platform::Utf16ToUtf8(args[i]);
        const auto value = [&]() -> std::optional<std::string> {
            if (i + 1 >= args.size()) {
                return std::nullopt;
            }
            return platform::Utf16ToUtf8(args[++i]);
        };
        if (arg == "--help" || arg == "-h") {
            command.words = {"help"};
            break;
        }
        if (arg == "--host") {
            const auto host = value();
            if (!host || host->empty()) {
                return Usage("--host needs an address");
            }
            command.host = *host;
        } else if (arg == "--port") {
            const auto text = value();
            const auto port = text ? ParseNumber(*text) : std::nullopt;
            if (!port || *port < 1 || *port > 65535) {
                return Usage("--port needs a port number from 1 to 65535");
            }
            command.port = static_cast<std::uint16_t>(*port);
        } else if (arg == "--timeout") {
            const auto text = value();
            const auto seconds = text ? ParseNumber(*text) : std::nullopt;
            if (!seconds || *seconds < 1 || *seconds > 86400) {
                return Usage("--timeout needs a number of seconds from 1 to 86400");
            }
            command.timeoutSeconds = static_cast<int>(*seconds);
        } else if (arg == "--no-progress") {
            command.progress = false;
        } else if (arg.size() > 2 && arg.starts_with("--")) {
            return Usage("unknown option " + arg);
        } else {
            command.words.push_back(arg);
        }
    }
    if (command.words.empty()) {
        return Usage("no command given");
    }
    return Run(command);
}
