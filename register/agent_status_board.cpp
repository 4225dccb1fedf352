/*
 * Keeps the single process-wide status board behind one mutex. Each publisher replaces or adjusts
 * its own fields under the lock, and readers copy the values out under the same lock, so a reader
 * never sees a half-made update. Clock readings are taken before the lock, so it is held only for
 * the assignment.
 */
#include "register/agent_status_board.h"
#include "platform/utc_time.h"

#include <algorithm>
#include <chrono>
#include <mutex>
#include <utility>

namespace {

struct Board {
    std::mutex lock;
    AgentStatusBoard values;
};

// A function-local static is built once, on first use, with thread-safe initialization, whichever
// thread publishes or reads first.
Board& TheBoard() {
    static Board board;
    return board;
}

}  // namespace

void PublishAgentStarting() {
    // Everything but the two register figures goes back to its default, including the failure, the
    // indexing entry and the set-aside list.
    const std::int64_t now = platform::UtcNowMs();
    Board& board = TheBoard();
    std::lock_guard guard(board.lock);
    // The register's own figures stay: they are the file's, not the run's.
    AgentStatusBoard fresh;
    fresh.documentsInRegister = board.values.documentsInRegister;
    fresh.newestDocumentId = board.values.newestDocumentId;
    board.values = std::move(fresh);
    board.values.startedUtcMs = now;
    board.values.state = AgentRunState::Starting;
}

void PublishAgentState(AgentRunState state) {
    Board& board = TheBoard();
    std::lock_guard guard(board.lock);
    board.values.state = state;
}

void PublishListeningWorkflows(std::vector<std::u16string> names) {
    Board& board = TheBoard();
    std::lock_guard guard(board.lock);
    board.values.listeningWorkflows = std::move(names);
}

void PublishCapture() {
    const std::int64_t now = platform::UtcNowMs();
    Board& board = TheBoard();
    std::lock_guard guard(board.lock);
    board.values.lastCaptureUtcMs = now;
}

void PublishWriterFailure(std::string what) {
    const std::int64_t now = platform::UtcNowMs();
    Board& board = TheBoard();
    std::lock_guard guard(board.lock);
    auto& failure = board.values.writerFailure;
    // The start time is set only when no spell is going on. Later failures replace only the text,
    // until PublishWriterHealthy ends the spell. Example: failures at 1,000 and 5,000 ms leave
    // sinceUtcMs at 1,000 and the second text.
    if (!failure) {
        failure = WriterFailure{{}, now};
    }
    failure->what = std::move(what);
}

void PublishWriterHealthy() {
    Board& board = TheBoard();
    std::lock_guard guard(board.lock);
    board.values.writerFailure.reset();
}

void PublishKeptRecordsSetAside(std::u16string path) {
    Board& board = TheBoard();
    std::lock_guard guard(board.lock);
    board.values.keptRecordsSetAside.push_back(std::move(path));
}

void PublishRegisterIndexing(std::optional<RegisterIndexing> indexing) {
    Board& board = TheBoard();
    std::lock_guard guard(board.lock);
    board.values.indexing = std::move(indexing);
}

void PublishRegisterOpened(std::optional<std::int64_t> documents,
                           std::optional<std::int64_t> newestId) {
    Board& board = TheBoard();
    std::lock_guard guard(board.lock);
    board.values.documentsInRegister = documents;
    board.values.newestDocumentId = newestId;
}

void PublishDocumentsRegistered(std::int64_t count, std::int64_t newestId) {
    Board& board = TheBoard();
    std::lock_guard guard(board.lock);
    board.values.documentsSinceStart += count;
    // Before the first count the figure stays empty rather than starting from zero, so the board
    // never shows a partial total.
    if (board.values.documentsInRegister) {
        *board.values.documentsInRegister += count;
    }
    // An empty newest id counts as 0. Example: a newest id of 41 and a commit whose last id is 45
    // give 45, while a last id of 30 leaves 41.
    board.values.newestDocumentId = std::max(board.values.newestDocumentId.value_or(0), newestId);
}

void PublishDocumentsRemoved(std::int64_t count) {
    Board& board = TheBoard();
    std::lock_guard guard(board.lock);
    // Clamped at zero. Example: 3 in the register and 5 removed give 0, not -2.
    if (board.values.documentsInRegister) {
        *board.values.documentsInRegister =
            std::max<std::int64_t>(0, *board.values.documentsInRegister - count);
    }
}

AgentStatusBoard ReadAgentStatusBoard() {
    Board& board = TheBoard();
    std::lock_guard guard(board.lock);
    return board.values;
}

std::optional<std::int64_t> ReadNewestDocumentId() {
    Board& board = TheBoard();
    std::lock_guard guard(board.lock);
    return board.values.newestDocumentId;
}
