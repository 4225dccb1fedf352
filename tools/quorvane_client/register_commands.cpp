// stats, documents and removals: what the register holds, read as the search
// core reads it.
#include "tools/quorvane_client/commands.h"
#include "tools/quorvane_client/output.h"
#include "tools/quorvane_client/time_text.h"

#include <limits>
#include <memory>

namespace quorvaneclient {
namespace {

int Stats(Session& s, std::int64_t since) {
    const auto stats = s.client().GetStats(since);
    if (!stats) {
        return s.Failed("statistics", stats.error());
    }
    Out("last document:       " + std::to_string(stats->lastId) + "\n" +
        "documents:           " + std::to_string(stats->sourceCount) + "\n" +
        "result files:        " + std::to_string(stats->resultCount) + "\n" +
        "latest removal:      " + FormatTime(stats->lastRemovedTime) + "\n");
    return kDone;
}

int Documents(Session& s, std::int64_t since) {
    auto& client = s.client();
    const auto opened = client.SessionStart(since);
    if (!opened) {
        return s.Failed("document walk", opened.error());
    }
    if (!*opened) {
        Err("the agent could not open the document walk");
        return kFailed;
    }
    std::int64_t documents = 0;
    for (;;) {
        const auto id = client.NextDocumentId();
        if (!id) {
            return s.Failed("next document", id.error());
        }
        if (*id == 0) {
            break;
        }
        ++documents;
        const auto source = client.GetSourceFile();
        if (!source) {
            return s.Failed("source file of document " + std::to_string(*id), source.error());
        }
        const auto count = client.DestFilesCount();
        if (!count) {
            return s.Failed("result count of document " + std::to_string(*id), count.error());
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
                return s.Failed("result file of document " + std::to_string(*id), name.error());
            }
            text += "    " + Utf8(*name) + "\n";
        }
        if (!Out(text)) {
            return kLocalOutput;  // the rest of the walk would go nowhere
        }
    }
    Out(std::to_string(documents) + " document(s)\n");
    const auto stopped = client.SessionStop();
    return stopped ? kDone : s.Failed("end of the walk", stopped.error());
}

int Removals(Session& s, std::int64_t since) {
    auto& client = s.client();
    const auto removals = client.RemovalStart(since);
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
        text += Utf8(*name) + "\n";
    }
    text += std::to_string(removals->count) +
            " removed result file(s); latest removal: " + FormatTime(removals->latest) + "\n";
    Out(text);
    const auto stopped = client.RemovalStop();
    return stopped ? kDone : s.Failed("end of the removal walk", stopped.error());
}

}  // namespace

void AddRegisterCommands(const CommandLine& line) {
    constexpr std::int64_t kLargest = std::numeric_limits<std::int64_t>::max();
    Action& action = line.action;

    auto since = std::make_shared<std::int64_t>(0);
    CLI::App* stats =
        line.Add(line.app, "stats", "statistics of the register",
                 "The last document's ID, the number of documents registered after document ID\n"
                 "(default 0: all of them) and of their live result files, and the time of the\n"
                 "latest removal.");
    stats->add_option("ID", *since, "a document ID")->type_name("")->check(Decimal(0, kLargest));
    stats->callback(
        [&action, since] { action = Connected([since](Session& s) { return Stats(s, *since); }); });

    CLI::App* documents =
        line.Add(line.app, "documents", "the documents, their sources, passwords and results",
                 "Walks the documents registered after document ID (default 0): for each its ID,\n"
                 "source file, file date, password and result files.");
    documents->add_option("ID", *since, "a document ID")
        ->type_name("")
        ->check(Decimal(0, kLargest));
    documents->callback([&action, since] {
        action = Connected([since](Session& s) { return Documents(s, *since); });
    });

    auto removedSince = std::make_shared<std::string>("0");
    CLI::App* removals =
        line.Add(line.app, "removals", "the result files marked removed since a time",
                 "The result files marked removed at or after SINCE: a time as YYYY-MM-DD,\n"
                 "\"YYYY-MM-DD HH:MM:SS\" (local) or a tick count (default 0, every removal), and\n"
                 "the time of the latest removal.");
    removals->add_option("SINCE", *removedSince, "a time")->type_name("")->check(Time());
    removals->callback([&action, removedSince] {
        action = Connected(
            [removedSince](Session& s) { return Removals(s, *ParseTime(*removedSince)); });
    });
}

}  // namespace quorvaneclient
