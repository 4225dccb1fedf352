// stats, documents and removals: what the register holds, read as the search
// core reads it; as text for a person, or with --json as one JSON object a
// line for a script.
#include "tools/quorvane_client/commands.h"
#include "tools/quorvane_client/output.h"
#include "tools/quorvane_client/time_text.h"

#include <limits>
#include <memory>

namespace quorvaneclient {
namespace {

using nlohmann::json;

// Holds the arguments shared by stats, documents and removals. since is a document ID.
// removedSince stays text until the removals command parses it, and its default "0" takes every
// removal.
struct ReadArguments {
    std::int64_t since = 0;
    std::string removedSince = "0";
    bool asJson = false;
};

// Makes one GetStats request. The JSON gives the latest removal both as text through TimeJson and
// as raw ticks.
int Stats(Session& s, const ReadArguments& args) {
    const auto stats = s.client().GetStats(args.since);
    if (!stats) {
        return s.Failed("statistics", stats.error());
    }
    if (args.asJson) {
        OutJsonLine(json{{"last_document", stats->lastId},
                         {"documents", stats->sourceCount},
                         {"result_files", stats->resultCount},
                         {"latest_removal", TimeJson(stats->lastRemovedTime)},
                         {"latest_removal_ticks", stats->lastRemovedTime}});
        return kDone;
    }
    Out("last document:       " + std::to_string(stats->lastId) + "\n" +
        "documents:           " + std::to_string(stats->sourceCount) + "\n" +
        "result files:        " + std::to_string(stats->resultCount) + "\n" +
        "latest removal:      " + FormatTime(stats->lastRemovedTime) + "\n");
    return kDone;
}

// One document of the walk, as read so far.
struct Document {
    std::int64_t id = 0;
    accessclient::SourceFile source;
    std::vector<std::u16string> results;
};

std::string DocumentText(const Document& d, std::int64_t count) {
    std::string text =
        "document " + std::to_string(d.id) + "\n" + "  source:   " + Printable(d.source.name) +
        "\n" + "  date:     " + FormatTime(d.source.fileDate) + "\n" +
        "  password: " + (d.source.password.empty() ? "(none)" : Printable(d.source.password)) +
        "\n" + "  results:  " + std::to_string(count) + "\n";
    for (const auto& name : d.results) {
        text += "    " + Printable(name) + "\n";
    }
    return text;
}

// Unlike the text form, names are converted with Utf8 only, not Printable, so a script receives
// them exactly.
json DocumentJson(const Document& d) {
    json results = json::array();
    for (const auto& name : d.results) {
        results.push_back(Utf8(name));
    }
    return json{{"id", d.id},
                {"source", Utf8(d.source.name)},
                {"date", TimeJson(d.source.fileDate)},
                {"date_ticks", d.source.fileDate},
                {"password", Utf8(d.source.password)},
                {"results", std::move(results)}};
}

// Runs the document walk in this order: SessionStart, then for each document NextDocumentId,
// GetSourceFile, DestFilesCount and that many NextDestFile calls. The loop ends when
// NextDocumentId returns 0, and SessionStop follows. A failed request ends the walk through
// Session::Failed, and SessionStart answering false means the agent did not open the walk.
int Documents(Session& s, const ReadArguments& args) {
    auto& client = s.client();
    const auto opened = client.SessionStart(args.since);
    if (!opened) {
        return s.Failed("document walk", opened.error());
    }
    if (!*opened) {
        Err("the agent could not open the document walk");
        return kFailed;
    }
    std::int64_t documents = 0;
    for (;;) {
        Document d;
        const auto id = client.NextDocumentId();
        if (!id) {
            return s.Failed("next document", id.error());
        }
        // An ID of 0 marks the end of the walk.
        if (*id == 0) {
            break;
        }
        d.id = *id;
        ++documents;
        const auto source = client.GetSourceFile();
        if (!source) {
            return s.Failed("source file of document " + std::to_string(*id), source.error());
        }
        d.source = *source;
        const auto count = client.DestFilesCount();
        if (!count) {
            return s.Failed("result count of document " + std::to_string(*id), count.error());
        }
        // A count of 0 or less reads no names.
        for (std::int64_t i = 0; i < *count; ++i) {
            const auto name = client.NextDestFile();
            if (!name) {
                // What came is shown to a person; a script reads whole documents only.
                if (!args.asJson) {
                    Out(DocumentText(d, *count));
                }
                return s.Failed("result file of document " + std::to_string(*id), name.error());
            }
            d.results.push_back(*name);
        }
        // Each document is printed as soon as it is complete, so a long walk shows its progress
        // and a refused write stops it.
        if (!(args.asJson ? OutJsonLine(DocumentJson(d)) : Out(DocumentText(d, *count)))) {
            return kLocalOutput;  // the rest of the walk would go nowhere
        }
    }
    // The total line is for text only; in JSON mode every line is one document.
    if (!args.asJson) {
        Out(std::to_string(documents) + " document(s)\n");
    }
    const auto stopped = client.SessionStop();
    return stopped ? kDone : s.Failed("end of the walk", stopped.error());
}

// Asks for the removals since SINCE and reads at most the announced count of names, stopping early
// at an empty name. The names are gathered in text and printed together with the summary; when a
// read fails, they are printed as far as they came. The summary gives the agent's count, not the
// number of names read.
int Removals(Session& s, const ReadArguments& args) {
    auto& client = s.client();
    const auto removals = client.RemovalStart(*ParseTime(args.removedSince));
    if (!removals) {
        return s.Failed("removals", removals.error());
    }
    std::string text;
    for (std::int64_t i = 0; i < removals->count; ++i) {
        const auto name = client.RemovalNext();
        if (!name) {
            Out(text);
            return s.Failed("next removal", name.error());
        }
        if (name->empty()) {
            break;
        }
        // JSON mode writes one object per file; text mode writes one Printable name per line.
        text += args.asJson ? JsonLine(json{{"file", Utf8(*name)}}) : Printable(*name) + "\n";
    }
    if (args.asJson) {
        Out(text);
        OutJsonLine(json{{"removed", removals->count},
                         {"latest_removal", TimeJson(removals->latest)},
                         {"latest_removal_ticks", removals->latest}});
    } else {
        Out(text + std::to_string(removals->count) +
            " removed result file(s); latest removal: " + FormatTime(removals->latest) + "\n");
    }
    // RemovalStop is sent after the output, and if it fails the run still ends with a failure
    // status.
    const auto stopped = client.RemovalStop();
    return stopped ? kDone : s.Failed("end of the removal walk", stopped.error());
}

void AddJsonFlag(CLI::App* command, ReadArguments& args, const char* what) {
    command->add_flag("--json", args.asJson, what);
}

}  // namespace

// Registers stats, documents and removals on one shared ReadArguments. chosen turns a command
// function into a callback that stores an action running it with the parsed arguments. The
// shared_ptr keeps the arguments alive until that action runs after parsing.
void AddRegisterCommands(const CommandLine& line) {
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    Action& action = line.action;
    auto args = std::make_shared<ReadArguments>();
    const auto chosen = [&action, args](int (*run)(Session&, const ReadArguments&)) {
        return [&action, args, run] {
            action = Connected([args, run](Session& s) { return run(s, *args); });
        };
    };

    CLI::App* stats =
        line.Add(line.app, "stats", "statistics of the register",
                 "The last document's ID, the number of documents registered after document ID\n"
                 "(default 0: all of them) and of their live result files, and the time of the\n"
                 "latest removal.");
    // ID is optional and defaults to 0, which counts every document.
    stats->add_option("ID", args->since, "a document ID")
        ->type_name("")
        ->check(Decimal(0, kLargest));
    AddJsonFlag(stats, *args,
                "one JSON object: last_document, documents, result_files, latest_removal "
                "(and its _ticks)");
    stats->callback(chosen(Stats));

    CLI::App* documents =
        line.Add(line.app, "documents", "the documents, their sources, passwords and results",
                 "Walks the documents registered after document ID (default 0): for each its ID,\n"
                 "source file, file date, password and result files. Control characters in a\n"
                 "name are shown as \\xHH or \\u{HHHH}; --json gives names exactly.");
    documents->add_option("ID", args->since, "a document ID")
        ->type_name("")
        ->check(Decimal(0, kLargest));
    AddJsonFlag(documents, *args,
                "one JSON object a line per document: id, source, date (and its _ticks), "
                "password, results");
    documents->callback(chosen(Documents));

    CLI::App* removals =
        line.Add(line.app, "removals", "the result files marked removed since a time",
                 "The result files marked removed at or after SINCE, and the time of the latest\n"
                 "removal. SINCE is a tick count (default 0, every removal) or a time:\n"
                 "YYYY-MM-DD or \"YYYY-MM-DD HH:MM:SS\" (or with a T) in local time, or followed\n"
                 "by its zone (Z, +03:00, -0530).");
    removals->add_option("SINCE", args->removedSince, "a time")->type_name("")->check(Time());
    AddJsonFlag(removals, *args,
                "one JSON object a line per removed file (file), then one with removed, "
                "latest_removal (and its _ticks)");
    removals->callback(chosen(Removals));
}

}  // namespace quorvaneclient
