#include "register/gap_reconciliation.h"

#include "common/config/config.h"
#include "common/log/log.h"
#include "platform/file_lookup.h"
#include "platform/file_times.h"
#include "platform/folders.h"
#include "platform/staged_file.h"
#include "platform/sync.h"
#include "platform/text.h"
#include "platform/thread_priority.h"
#include "register/register_writer.h"
#include "register/register_db.h"
#include "register/register_path.h"
#include "register/sqlite_toolbox.h"
#include "platform/utc_time.h"

#include <algorithm>
#include <filesystem>
#include <initializer_list>
#include <map>
#include <sqlite3.h>
#include <thread>
#include <unordered_map>

namespace {

namespace fs = std::filesystem;

struct ReconciliationThread {
    std::thread thread;
    platform::Event stop{platform::Event::Reset::Manual};
    platform::Event wake{platform::Event::Reset::Auto};
    bool running = false;
    GapReconciliationOptions options;  // set before the thread starts
};

ReconciliationThread& TheReconciliationThread() {
    static ReconciliationThread reconciliation;
    return reconciliation;
}

std::u16string Lower(std::u16string_view text) {
    std::u16string lower(text);
    for (auto& c : lower) {
        if (c >= u'A' && c <= u'Z') {
            c = static_cast<char16_t>(c - u'A' + u'a');
        }
    }
    return lower;
}

enum class FolderLook { Read, Unreadable };

// The margins of short gaps close together overlap: a file of one gap's
// widened window that an earlier gap's look already found settled was
// reported or registered there, and is not listed again.
bool SeenInEarlierGap(const platform::FileTimes& times, const std::vector<LookedIntoGap>& earlier,
                      const ReconciliationSettings& settings) {
    return std::any_of(earlier.begin(), earlier.end(), [&](const LookedIntoGap& looked) {
        return InCaptureGap(times, looked.gap, settings.margin) &&
               times.writeUtcMs + settings.settleTime.count() <= looked.lookedAtUtcMs;
    });
}

// The files of a folder and its subfolders whose times fall in the gap. The
// folder itself is read whole or not at all: a folder half read would count
// its missing part as empty. A subfolder that cannot be read is left out and
// named in `skipped`, so that one locked subfolder cannot hold every gap
// open for ever. A name with no UTF-16 form cannot be registered or
// reported as a path: it is left out and logged by its bytes. A file's path
// is made only once its times put it in the gap: most files of a tree are
// not. Nothing here throws.
FolderLook FilesInGap(const std::u16string& folder, const CaptureGap& gap,
                      const std::vector<LookedIntoGap>& earlier,
                      const ReconciliationSettings& settings, std::int64_t nowUtcMs,
                      std::vector<std::u16string>& found, std::vector<std::u16string>& unsettled,
                      std::vector<std::string>& skipped) {
    std::vector<fs::path> pending{platform::PathOfName(folder)};
    for (bool top = true; !pending.empty(); top = false) {
        const fs::path current = std::move(pending.back());
        pending.pop_back();
        platform::TimedFolderListing listing(current);
        platform::TimedFolderEntry entry;
        while (listing.Next(entry)) {
            if (entry.kind == platform::TimedFolderEntry::Kind::Folder) {
                pending.push_back(current / entry.name);
                continue;
            }
            if (!InCaptureGap(entry.times, gap, settings.margin) ||
                SeenInEarlierGap(entry.times, earlier, settings)) {
                continue;  // not of the gap, or seen to already
            }
            const fs::path file = current / entry.name;
            const auto path = platform::ListedName(fs::path(file).make_preferred());
            if (!path) {
                const std::string name = platform::ListedNameForLog(file);
                LogFormat(LOG_ERROR, 0,
                          "GapReconciliation: the name of the file %s is not text; it is left "
                          "out of capture gap %lld.",
                          name.c_str(), static_cast<long long>(gap.id));
                continue;
            }
            // A listing's times may lag behind a file still open for writing
            // (NTFS updates a folder's entry lazily): the few files of the gap
            // are looked at themselves before they are judged settled.
            const auto own = platform::ReadFileTimes(*path);
            if (!own || !InCaptureGap(*own, gap, settings.margin) ||
                SeenInEarlierGap(*own, earlier, settings)) {
                continue;  // gone since it was listed, or not of the gap after all
            }
            const platform::FileTimes& times = *own;
            // A file written lately may still be growing; whether that keeps
            // the gap waiting is known only once the register's files are
            // dropped (the agent itself writes lately captured ones).
            (nowUtcMs - times.writeUtcMs < settings.settleTime.count() ? unsettled : found)
                .push_back(*path);
        }
        const std::error_code error = listing.Error();
        if (!error) {
            continue;
        }
        const std::string name = platform::ListedNameForLog(current);
        const std::string reason = error.message();
        if (top) {
            LogFormat(LOG_ERROR, static_cast<std::uint32_t>(error.value()),
                      "GapReconciliation: the folder %s cannot be read (%s); capture gap %lld "
                      "stays open for the next pass.",
                      name.c_str(), reason.c_str(), static_cast<long long>(gap.id));
            return FolderLook::Unreadable;
        }
        // The name last: a deep one may not fit the line.
        LogFormat(LOG_ERROR, static_cast<std::uint32_t>(error.value()),
                  "GapReconciliation: capture gap %lld is looked into without a subfolder that "
                  "cannot be read (%s): %s",
                  static_cast<long long>(gap.id), reason.c_str(), name.c_str());
        skipped.push_back(name);
    }
    return FolderLook::Read;
}

// Drops the files the register lists as a source or a result, comparing
// names as the file system does, from each of `lists` in one read of the
// register; false when the register could not be read.
bool DropRegistered(sqlite3* db, std::initializer_list<std::vector<std::u16string>*> lists) {
    std::unordered_map<std::u16string, bool> listed;
    for (const auto* files : lists) {
        for (const auto& file : *files) {
            listed.emplace(platform::FoldFileName(file), false);
        }
    }
    if (listed.empty()) {
        return true;
    }
    const RegisterStatement names =
        PrepareOrLog(db,
                     "SELECT SF_FileName FROM SourceFiles UNION ALL "
                     "SELECT RF_FileName FROM RecognizedFiles",
                     "GapReconciliation: the register's names cannot be read.");
    if (!names) {
        return false;
    }
    int rc = SQLITE_ROW;
    while ((rc = sqlite3_step(names.get())) == SQLITE_ROW) {
        const auto name = ColumnText(names.get(), 0);
        if (name.data() == nullptr) {
            continue;
        }
        if (const auto it = listed.find(platform::FoldFileName(name)); it != listed.end()) {
            it->second = true;
        }
    }
    if (rc != SQLITE_DONE) {
        LogMessage(static_cast<std::uint32_t>(rc),
                   "GapReconciliation: the register's names cannot be read.", LOG_ERROR);
        return false;
    }
    for (auto* files : lists) {
        std::erase_if(*files, [&](const std::u16string& file) {
            return listed.at(platform::FoldFileName(file));
        });
    }
    return true;
}

std::string ReportText(const CaptureGap& gap, const ReconciliationSettings& settings,
                       const std::vector<BackfillDocument>& documents, const CaptureGapMark& mark,
                       const char* why) {
    std::string text = "Capture gap " + std::to_string(gap.id) + " (" + gap.cause + "): from " +
                       platform::UtcTimeText(gap.startUtcMs) + " to " +
                       platform::UtcTimeText(*gap.endUtcMs) + "\n";
    text += "Folders:";
    for (const auto& folder : settings.folders) {
        text += " " + platform::Utf16ToUtf8(folder);
    }
    text += "\n";
    if (!mark.skipped.empty()) {
        text += "Subfolders that could not be read, left out: " + mark.skipped + "\n";
    }
    text += std::to_string(mark.filesFound) + " files in " + std::to_string(documents.size()) +
            " documents written in the gap (give or take " +
            std::to_string(settings.margin.count() / 1000) + " seconds) are not in the register; " +
            why +
            ".\nEach document's files follow, its source first, documents apart by an empty "
            "line.\n";
    for (const auto& document : documents) {
        text += "\n" + platform::Utf16ToUtf8(document.source) + "\n";
        for (const auto& result : document.results) {
            text += platform::Utf16ToUtf8(result) + "\n";
        }
    }
    return text;
}

std::u16string ReportPath(const CaptureGap& gap, const ReconciliationSettings& settings) {
    return platform::JoinPath(
        settings.reportFolder,
        platform::Utf8ToUtf16("CaptureGap-" + std::to_string(gap.id) + ".txt"));
}

std::optional<std::u16string> WriteReport(const CaptureGap& gap,
                                          const ReconciliationSettings& settings,
                                          const std::string& text) {
    const std::u16string path = ReportPath(gap, settings);
    platform::StagedFile file;
    std::error_code ignored;
    fs::create_directories(platform::PathOfName(settings.reportFolder), ignored);
    if (!file.Create(path) || !file.Write(std::as_bytes(std::span(text))) ||
        file.Commit(true) != platform::StagedFileCommit::Done) {
        const std::string name = platform::Utf16ToUtf8(path);
        LogFormat(LOG_ERROR, 0,
                  "GapReconciliation: the report %s cannot be written; capture gap %lld stays "
                  "open for the next pass.",
                  name.c_str(), static_cast<long long>(gap.id));
        return std::nullopt;
    }
    return path;
}

}  // namespace

std::vector<std::u16string> SplitList(std::u16string_view list) {
    std::vector<std::u16string> items;
    std::size_t begin = 0;
    while (begin <= list.size()) {
        const std::size_t end = std::min(list.find(u';', begin), list.size());
        std::u16string_view item = list.substr(begin, end - begin);
        while (!item.empty() && item.front() == u' ') {
            item.remove_prefix(1);
        }
        while (!item.empty() && item.back() == u' ') {
            item.remove_suffix(1);
        }
        if (!item.empty()) {
            items.emplace_back(item);
        }
        begin = end + 1;
    }
    return items;
}

bool InCaptureGap(const platform::FileTimes& times, const CaptureGap& gap,
                  std::chrono::milliseconds margin) {
    if (!gap.endUtcMs) {
        return false;
    }
    const auto inside = [&](std::int64_t t) {
        return t >= gap.startUtcMs - margin.count() && t <= *gap.endUtcMs + margin.count();
    };
    return inside(times.writeUtcMs) || (times.creationUtcMs && inside(*times.creationUtcMs));
}

std::vector<BackfillDocument> GroupIntoDocuments(
    std::vector<std::u16string> files, const std::vector<std::u16string>& sourceExtensions) {
    std::sort(files.begin(), files.end());
    // Keyed by folder and stem as the file system compares them.
    std::map<std::u16string, std::vector<std::u16string>> groups;
    for (auto& file : files) {
        const fs::path path(file);
        const std::u16string key =
            platform::FoldFileName((path.parent_path() / path.stem()).u16string());
        groups[key].push_back(std::move(file));
    }
    const auto rank = [&](const std::u16string& file) {
        const std::u16string extension = Lower(fs::path(file).extension().u16string());
        for (std::size_t i = 0; i < sourceExtensions.size(); ++i) {
            if (Lower(sourceExtensions[i]) == extension) {
                return i;
            }
        }
        return sourceExtensions.size();
    };
    std::vector<BackfillDocument> documents;
    for (auto& [key, members] : groups) {
        // Members are in name order: of equal ranks, the first by name.
        const auto best =
            std::min_element(members.begin(), members.end(),
                             [&](const auto& a, const auto& b) { return rank(a) < rank(b); });
        BackfillDocument document;
        document.source = *best;
        for (const auto& member : members) {
            if (&member != &*best) {
                document.results.push_back(member);
            }
        }
        documents.push_back(std::move(document));
    }
    std::sort(documents.begin(), documents.end(),
              [](const auto& a, const auto& b) { return a.source < b.source; });
    return documents;
}

GapReconciled ReconcileCaptureGap(const CaptureGap& gap, const ReconciliationSettings& settings,
                                  sqlite3* db, std::int64_t nowUtcMs,
                                  const ReconciliationWriter& writer) {
    std::vector<std::u16string> files;
    std::vector<std::u16string> unsettled;
    std::vector<std::string> skipped;
    const std::vector<LookedIntoGap> earlier = CaptureGapsLookedIntoBefore(db, gap.startUtcMs);
    for (const auto& folder : settings.folders) {
        if (FilesInGap(folder, gap, earlier, settings, nowUtcMs, files, unsettled, skipped) !=
            FolderLook::Read) {
            return GapReconciled::Waits;
        }
    }
    // A folder named twice, or inside another, lists its files twice.
    std::sort(files.begin(), files.end());
    files.erase(std::unique(files.begin(), files.end()), files.end());
    if (!DropRegistered(db, {&files, &unsettled})) {
        return GapReconciled::Waits;
    }
    if (!unsettled.empty()) {
        const std::string name = platform::Utf16ToUtf8(unsettled.front());
        LogFormat(LOG_TRACE, 0, "GapReconciliation: %s is still being written.", name.c_str());
        return GapReconciled::Waits;
    }
    auto documents = GroupIntoDocuments(files, settings.sourceExtensions);
    const bool tooMany = documents.size() > settings.maxDocuments;
    const bool import = settings.import && !tooMany;
    CaptureGapMark mark;
    mark.filesFound = static_cast<std::int64_t>(files.size());
    mark.reported = !import && !documents.empty();
    for (const auto& folder : skipped) {
        mark.skipped += (mark.skipped.empty() ? "" : "; ") + folder;
    }
    std::optional<std::u16string> report;
    if (mark.reported) {
        const char* why = !settings.import ? "they are reported only (BackfillMode 0)"
                                           : "more than BackfillMaxDocuments, so they are "
                                             "reported and not registered";
        report = WriteReport(
            gap, settings,
            platform::WithTextLineBreaks(ReportText(gap, settings, documents, mark, why)));
        if (!report) {
            return GapReconciled::Waits;
        }
    }
    const std::size_t found = documents.size();
    const auto registered =
        writer(gap.id, mark, import ? std::move(documents) : std::vector<BackfillDocument>{});
    if (!registered) {
        LogFormat(LOG_ERROR, 0,
                  "GapReconciliation: capture gap %lld could not be marked reconciled; it is "
                  "looked at again.",
                  static_cast<long long>(gap.id));
        return GapReconciled::Waits;
    }
    const std::string start = platform::UtcTimeText(gap.startUtcMs);
    const std::string end = platform::UtcTimeText(*gap.endUtcMs);
    const std::string leftOut =
        skipped.empty() ? std::string() : "; left out, as they cannot be read: " + mark.skipped;
    if (report) {
        const std::string where = platform::Utf16ToUtf8(*report);
        LogFormat(LOG_ERROR, 0,
                  "GapReconciliation: capture gap %lld (%s, from %s to %s): %llu files in %llu "
                  "documents are not in the register%s; they are listed in %s%s.",
                  static_cast<long long>(gap.id), gap.cause.c_str(), start.c_str(), end.c_str(),
                  static_cast<unsigned long long>(files.size()),
                  static_cast<unsigned long long>(found),
                  tooMany && settings.import ? ", more than BackfillMaxDocuments to register" : "",
                  where.c_str(), leftOut.c_str());
        return GapReconciled::Reported;
    }
    LogFormat(skipped.empty() ? LOG_INFO : LOG_ERROR, 0,
              "GapReconciliation: capture gap %lld (%s, from %s to %s): %llu files in %llu "
              "documents not in the register were found; %llu documents registered%s.",
              static_cast<long long>(gap.id), gap.cause.c_str(), start.c_str(), end.c_str(),
              static_cast<unsigned long long>(files.size()), static_cast<unsigned long long>(found),
              static_cast<unsigned long long>(*registered), leftOut.c_str());
    return GapReconciled::Done;
}

bool CaptureGapAcknowledged(const CaptureGap& gap, const ReconciliationSettings& settings) {
    return gap.reported && platform::LookUpFile(ReportPath(gap, settings)).result ==
                               platform::FileLookupResult::NotFound;
}

ReconciliationSettings ReadReconciliationSettings() {
    ReconciliationSettings settings;
    if (const auto folders = ReadRegText(CONFIG_BACKFILL_FOLDERS)) {
        settings.folders = SplitList(*folders);
    }
    std::uint32_t value = 0;
    settings.import = ReadRegDword(CONFIG_BACKFILL_MODE, &value) && value == 1;
    if (ReadRegDword(CONFIG_BACKFILL_MAX_DOCUMENTS, &value)) {
        settings.maxDocuments = value;
    }
    const auto extensions = ReadRegText(CONFIG_BACKFILL_SOURCE_EXTENSIONS);
    settings.sourceExtensions = SplitList(extensions ? std::u16string_view(*extensions)
                                                     : BACKFILL_SOURCE_EXTENSIONS_DEFAULT);
    settings.reportFolder = platform::ProductDataFolder().value_or(platform::ExecutableFolder());
    return settings;
}

namespace {

// One pass over the closed gaps not yet reconciled; true when none is left
// to look at or to watch. A reported gap is watched until its report is gone
// (acknowledged); it is looked into again, to be registered, only on the
// first pass after listening is back (`relook`), and only in BackfillMode 1.
bool ReconciliationPass(ReconciliationThread& self, bool relook) {
    ReconciliationSettings settings = ReadReconciliationSettings();
    settings.margin = self.options.margin;
    settings.settleTime = self.options.settleTime;
    const auto path = RegisterPathOfRun();
    RegisterConnection db;
    if (!path || RegisterOpen(*path, db) != SQLITE_OK) {
        if (settings.folders.empty()) {
            return true;  // nothing was asked for
        }
        LogMessage(0, "GapReconciliation: the register cannot be opened; tried again later.",
                   LOG_ERROR);
        return false;
    }
    const auto toWriter = [&](std::int64_t gapId, CaptureGapMark mark,
                              std::vector<BackfillDocument> documents) {
        return FilesQueueReconcileGap(gapId, std::move(mark), std::move(documents), self.stop);
    };
    bool all = true;
    for (const auto& gap : UnreconciledCaptureGaps(db.get())) {
        if (self.stop.IsSet()) {
            return false;
        }
        if (!gap.endUtcMs) {
            // Listening is back but the writer has not closed it yet (a long
            // first pass, a locked register): looked at again, since nothing
            // else wakes this thread once the writer does.
            LogFormat(LOG_TRACE, 0,
                      "GapReconciliation: capture gap %lld is still open; it is looked at "
                      "again later.",
                      static_cast<long long>(gap.id));
            all = false;
            continue;
        }
        if (CaptureGapAcknowledged(gap, settings)) {
            const CaptureGapMark mark{gap.filesFound.value_or(0), false, gap.skipped};
            const bool closed = toWriter(gap.id, mark, {}).has_value();
            if (closed) {
                LogFormat(LOG_INFO, 0,
                          "GapReconciliation: the report of capture gap %lld is gone: the "
                          "operator has seen to its %lld files, and the gap is closed.",
                          static_cast<long long>(gap.id), static_cast<long long>(mark.filesFound));
            }
            all &= closed;
            continue;
        }
        if (gap.reported) {
            all = false;  // listed until registered or acknowledged
            if (!relook || !settings.import) {
                continue;
            }
        }
        if (settings.folders.empty()) {
            continue;  // not asked for: the gaps stay listed as they are
        }
        all &= ReconcileCaptureGap(gap, settings, db.get(), platform::UtcNowMs(), toWriter) ==
               GapReconciled::Done;
    }
    return all;
}

void GapReconciliationThread() {
    platform::LowerThisThreadsPriority();
    auto& self = TheReconciliationThread();
    for (;;) {
        // A gap closes a moment after listening is back, when the writer
        // takes the start; a waiting gap is looked at again after a while.
        const auto woken = platform::WaitAny({&self.stop, &self.wake}, self.options.settleTime);
        if (woken == 0u) {
            return;
        }
        bool relook = true;
        while (!ReconciliationPass(self, relook)) {
            const auto next = platform::WaitAny({&self.stop, &self.wake}, self.options.retry);
            if (next == 0u) {
                return;
            }
            relook = next == 1u;
        }
        if (platform::WaitAny({&self.stop, &self.wake}, std::nullopt) == 0u) {
            return;
        }
    }
}

}  // namespace

bool InitGapReconciliationThread(const GapReconciliationOptions& options) {
    auto& self = TheReconciliationThread();
    if (self.running) {
        return true;
    }
    self.options = options;
    self.stop.Clear();
    self.wake.Clear();
    try {
        self.thread = std::thread(GapReconciliationThread);
    } catch (const std::system_error&) {
        LogMessage(0, "InitGapReconciliationThread: the thread cannot be started.", LOG_ERROR);
        return false;
    }
    self.running = true;
    return true;
}

void FreeGapReconciliationThread() {
    auto& self = TheReconciliationThread();
    if (!self.running) {
        return;
    }
    self.stop.Set();
    self.thread.join();
    self.running = false;
}

void WakeGapReconciliation() {
    TheReconciliationThread().wake.Set();
}
