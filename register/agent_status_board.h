// The board on which the running agent's parts publish what the operator's
// status request reports: the service's start time and state, the workflows
// it listens to, the time of the last captured job and the register writer's
// current failure, the files of kept records it had to set aside, and the count of documents
// registered. It lives here, beside the
// queue and the writer, because this is the lowest layer that every publisher (the service, the
// session, the queue, the writer) and the reader (the access server) all include. Every call is
// safe from any thread at any time; none waits on anything but the board's own short lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Starting and Stopping are seen only around a start or a stop.
enum class AgentRunState { Stopped, Starting, Running, Paused, Stopping };

struct WriterFailure {
    std::string what;             // the last failure of the spell, as logged
    std::int64_t sinceUtcMs = 0;  // the first failure of the spell
};

// The register's after-open steps under way (register/after_open_steps.h).
struct RegisterIndexing {
    std::string step;  // as logged
    std::size_t number = 0;
    std::size_t count = 0;
    int percent = 0;              // about how much of the step is done
    std::int64_t sinceUtcMs = 0;  // when the step began
};

struct AgentStatusBoard {
    std::int64_t startedUtcMs = 0;  // 0 before the first start
    AgentRunState state = AgentRunState::Stopped;
    std::vector<std::u16string> listeningWorkflows;  // in the server's order
    std::int64_t lastCaptureUtcMs = 0;               // 0: none since the start
    std::optional<WriterFailure> writerFailure;      // none while the writer is healthy
    // Files of kept records that could not be read, moved aside in this run.
    std::vector<std::u16string> keptRecordsSetAside;
    std::optional<RegisterIndexing> indexing;  // none once the register needs no step
    // Documents the writer stored since the start (committed).
    std::int64_t documentsSinceStart = 0;
    // Documents in the register: counted once by the writer soon after it
    // opens it (not within the start, whose time must not grow with the
    // register), then kept as the writer adds and the check removes them;
    // none until counted.
    std::optional<std::int64_t> documentsInRegister;
    // The highest document id the writer has given in the register.
    std::optional<std::int64_t> newestDocumentId;
};

// A new start: the start time is now, nothing captured, no failure, no
// workflow, the state Starting.
void PublishAgentStarting();
void PublishAgentState(AgentRunState state);
void PublishListeningWorkflows(std::vector<std::u16string> names);
// Stamped by the queue each time a captured record is queued.
void PublishCapture();
// A failed writer attempt: a new spell starts now unless one is going on.
void PublishWriterFailure(std::string what);
void PublishWriterHealthy();
void PublishKeptRecordsSetAside(std::u16string path);
void PublishRegisterIndexing(std::optional<RegisterIndexing> indexing);
// The writer opened the register: what it counted there (none: not yet
// counted), and its newest id.
void PublishRegisterOpened(std::optional<std::int64_t> documents,
                           std::optional<std::int64_t> newestId);
// A commit of the writer stored `count` documents, the last one with this id.
void PublishDocumentsRegistered(std::int64_t count, std::int64_t newestId);
// A commit of the check deleted `count` documents.
void PublishDocumentsRemoved(std::int64_t count);

AgentStatusBoard ReadAgentStatusBoard();
// The board's newest document id alone, without copying the rest.
std::optional<std::int64_t> ReadNewestDocumentId();
