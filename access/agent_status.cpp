#include "access/agent_status.h"

#include "agent_version.h"
#include "common/log/log.h"
#include "platform/text.h"
#include "register/agent_status_board.h"
#include "register/client_walks.h"
#include "register/capture_gaps.h"
#include "register/database_clear.h"
#include "register/register_writer.h"
#include "register/gap_reconciliation.h"
#include "register/pending_records.h"
#include "platform/utc_time.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <exception>
#include <optional>
#include <vector>

namespace {

using Json = nlohmann::ordered_json;

// Longest text of a single value; the document stays readable and bounded
// whatever a workflow, a failure or a gap's cause is called.
constexpr std::size_t kTextMaxBytes = 512;
// Gaps read for the document at most: the newest ones.
constexpr std::size_t kGapsMax = 200;

std::string Cut(std::string text) {
    if (text.size() > kTextMaxBytes) {
        text.resize(kTextMaxBytes);  // a character cut in two is replaced when dumped
    }
    return text;
}

Json TimeOrNull(std::int64_t utcMs) {
    return utcMs > 0 ? Json(platform::UtcTimeText(utcMs)) : Json(nullptr);
}

const char* StateName(AgentRunState state) {
    switch (state) {
        case AgentRunState::Stopped:
            return "stopped";
        case AgentRunState::Starting:
            return "starting";
        case AgentRunState::Running:
            return "running";
        case AgentRunState::Paused:
            return "paused";
        case AgentRunState::Stopping:
            return "stopping";
    }
    return "unknown";
}

Json GapJson(const CaptureGap& gap) {
    Json json;
    json["start"] = platform::UtcTimeText(gap.startUtcMs);
    json["end"] = gap.endUtcMs ? Json(platform::UtcTimeText(*gap.endUtcMs)) : Json(nullptr);
    json["cause"] = Cut(gap.cause);
    // A reported gap's documents were found but not registered: it stays
    // listed, with what was found, until they are or the report is removed.
    json["reported"] = gap.reported;
    json["files_found"] = gap.filesFound ? Json(*gap.filesFound) : Json(nullptr);
    return json;
}

// The addresses that walked the register in the kept days, the latest first,
// each with how far behind the newest document it is.
Json ClientWalksJson(std::optional<std::int64_t> newestId) {
    Json list = Json::array();
    for (const ClientWalk& walk : ClientWalks()) {
        const auto& a = walk.address;
        char address[16];
        std::snprintf(address, sizeof address, "%u.%u.%u.%u", a[0], a[1], a[2], a[3]);
        Json entry;
        entry["address"] = address;
        entry["last_request"] = platform::UtcTimeText(walk.lastRequestUtcMs);
        entry["asked_past"] = walk.askedPast;
        entry["lag"] =
            newestId ? Json(std::max<std::int64_t>(0, *newestId - walk.askedPast)) : Json(nullptr);
        list.push_back(std::move(entry));
    }
    return list;
}

std::string Dump(const Json& json) {
    // Text that is not UTF-8 is replaced, never thrown at.
    return json.dump(2, ' ', false, Json::error_handler_t::replace);
}

// Leaves in the list as many of its items as let the document fit in
// maxBytes, the first ones or the last ones, and adds those it takes out to
// the count named leftOut. False when the document does not fit even with
// the list empty (which it then is).
bool KeepWhatFits(Json& json, const char* list, const char* leftOut, bool keepFirst,
                  std::size_t maxBytes) {
    const Json all = json[list];
    const std::size_t before = json[leftOut].get<std::size_t>();
    const auto fits = [&](std::size_t kept) {
        Json shown = Json::array();
        const std::size_t from = keepFirst ? 0 : all.size() - kept;
        for (std::size_t i = from; i < from + kept; ++i) {
            shown.push_back(all[i]);
        }
        json[list] = std::move(shown);
        json[leftOut] = before + all.size() - kept;
        return Dump(json).size() <= maxBytes;
    };
    if (fits(all.size())) {
        return true;
    }
    if (!fits(0)) {
        return false;
    }
    // The most items that fit: fits(low) holds, fits(high) does not.
    std::size_t low = 0;
    std::size_t high = all.size();
    while (high - low > 1) {
        const std::size_t middle = low + (high - low) / 2;
        (fits(middle) ? low : high) = middle;
    }
    return fits(low);
}

}  // namespace

std::string AgentStatusDocument(sqlite3* db, std::size_t maxBytes) {
    try {
        const AgentStatusBoard board = ReadAgentStatusBoard();
        const CheckRunSummary check = LastCheckRun();
        std::vector<CaptureGap> gaps;
        if (db != nullptr) {
            gaps = UnreconciledCaptureGaps(db);
        }
        std::size_t gapsLeftOut = 0;
        if (gaps.size() > kGapsMax) {
            gapsLeftOut = gaps.size() - kGapsMax;
            gaps.erase(gaps.begin(), gaps.begin() + static_cast<std::ptrdiff_t>(gapsLeftOut));
        }

        Json json;
        json["version"] = AGENT_VERSION_TEXT;
        json["started"] = TimeOrNull(board.startedUtcMs);
        json["state"] = StateName(board.state);
        Json workflows = Json::array();
        for (const auto& name : board.listeningWorkflows) {
            workflows.push_back(Cut(platform::Utf16ToUtf8(name)));
        }
        json["listening_workflows"] = workflows;
        json["listening_workflows_left_out"] = 0;
        json["last_captured_job"] = TimeOrNull(board.lastCaptureUtcMs);
        json["queued_records"] = RecognizedFilesCount();
        if (board.writerFailure) {
            const auto period =
                std::chrono::duration_cast<std::chrono::milliseconds>(WRITER_FAILING_PERIOD);
            json["writer_failure"] = {
                {"error", Cut(board.writerFailure->what)},
                {"since", platform::UtcTimeText(board.writerFailure->sinceUtcMs)},
                // Failing past the period after which the operator is told.
                {"past_period",
                 platform::UtcNowMs() - board.writerFailure->sinceUtcMs >= period.count()}};
        } else {
            json["writer_failure"] = nullptr;
        }
        Json setAside = Json::array();
        for (const auto& path : board.keptRecordsSetAside) {
            setAside.push_back(Cut(platform::Utf16ToUtf8(path)));
        }
        json["kept_records_set_aside"] = setAside;
        if (board.indexing) {
            json["indexing"] = {{"step", board.indexing->step},
                                {"step_number", board.indexing->number},
                                {"steps", board.indexing->count},
                                {"percent", board.indexing->percent},
                                {"since", platform::UtcTimeText(board.indexing->sinceUtcMs)}};
        } else {
            json["indexing"] = nullptr;
        }
        if (check.endedUtcMs > 0) {
            json["last_check"] = {{"ended", platform::UtcTimeText(check.endedUtcMs)},
                                  {"listed", check.listed},
                                  {"missing", check.missing},
                                  {"withheld", check.withheld},
                                  {"forced", check.forced}};
        } else {
            json["last_check"] = nullptr;
        }
        Json gapList = Json::array();
        for (const auto& gap : gaps) {
            gapList.push_back(GapJson(gap));
        }
        json["capture_gaps"] = gapList;
        json["capture_gaps_left_out"] = gapsLeftOut;
        json["documents_registered_since_start"] = board.documentsSinceStart;
        json["documents_in_register"] =
            board.documentsInRegister ? Json(*board.documentsInRegister) : Json(nullptr);
        json["newest_document_id"] =
            board.newestDocumentId ? Json(*board.newestDocumentId) : Json(nullptr);
        json["client_walks"] = ClientWalksJson(board.newestDocumentId);
        json["client_walks_left_out"] = 0;
        // Whether anything will look into a closed gap: without folders the
        // gaps stay listed as they are.
        json["backfill_folders"] = !ReadReconciliationSettings().folders.empty();

        // Most documents fit as they are: dumped once, not once more to learn so.
        if (std::string whole = Dump(json); whole.size() <= maxBytes) {
            return whole;
        }
        // Over the bound: the last workflows go first (the server lists them
        // too), then the clients heard from longest ago, then the oldest gaps.
        if (!KeepWhatFits(json, "listening_workflows", "listening_workflows_left_out", true,
                          maxBytes) &&
            !KeepWhatFits(json, "client_walks", "client_walks_left_out", true, maxBytes) &&
            !KeepWhatFits(json, "capture_gaps", "capture_gaps_left_out", false, maxBytes)) {
            LogFormat(LOG_ERROR, 0, "AgentStatus: the status document does not fit in %u bytes.",
                      static_cast<unsigned>(maxBytes));
            return {};
        }
        return Dump(json);
    } catch (const std::exception& e) {
        LogFormat(LOG_ERROR, 0, "AgentStatus: the status document could not be built: %s",
                  e.what());
        return {};
    }
}
