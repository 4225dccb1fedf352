#include "register/agent_status_board.h"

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

std::int64_t BoardNowUtcMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

void PublishAgentStarting() {
    const std::int64_t now = BoardNowUtcMs();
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
    const std::int64_t now = BoardNowUtcMs();
    Board& board = TheBoard();
    std::lock_guard guard(board.lock);
    board.values.lastCaptureUtcMs = now;
}

void PublishWriterFailure(std::string what) {
    const std::int64_t now = BoardNowUtcMs();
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

AgentStatusBoard ReadAgentStatusBoard() {
    Board& board = TheBoard();
    std::lock_guard guard(board.lock);
    return board.values;
}
