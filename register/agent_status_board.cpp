#include "register/agent_status_board.h"
#include "platform/utc_time.h"

#include <chrono>
#include <mutex>
#include <utility>

namespace {

struct Board {
    std::mutex lock;
    AgentStatusBoard values;
};

Board& TheBoard() {
    static Board board;
    return board;
}

}  // namespace

void PublishAgentStarting() {
    const std::int64_t now = platform::UtcNowMs();
    Board& board = TheBoard();
    std::lock_guard guard(board.lock);
    board.values = AgentStatusBoard{};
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

AgentStatusBoard ReadAgentStatusBoard() {
    Board& board = TheBoard();
    std::lock_guard guard(board.lock);
    return board.values;
}
