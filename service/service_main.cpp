#include "service/service_main.h"

#include "access/client_connections.h"
#include "agent_version.h"
#include "common/config/config.h"
#include "common/log/log.h"
#include "common/log/operator_events.h"
#include "platform/com.h"
#include "platform/console.h"
#include "platform/folders.h"
#include "platform/instance_lock.h"
#include "platform/message_pump.h"
#include "platform/text.h"
#include "recognition/abby_rs.h"
#include "register/agent_status_board.h"
#include "register/capture_gaps.h"
#include "register/database_clear.h"
#include "register/register_writer.h"
#include "register/gap_reconciliation.h"
#include "register/pending_records.h"
#include "register/register_path.h"
#include "service/configuration_report.h"
#include "service/service_status.h"

#include <chrono>
#include <cinttypes>
#include <mutex>
#include <string>
#include <string_view>

bool DebugMode = false;

namespace {

constexpr std::uint32_t kDefaultPort = CONFIG_DEFAULT_NETWORK_PORT;
constexpr std::chrono::milliseconds kLoopPeriod{100};

// Every change of the status record and the report that follows it happen
// under this lock, on whichever thread makes them.
std::mutex g_StatusLock;
AgentServiceStatus g_Status;

void SetState(std::uint32_t state) {
    std::lock_guard guard(g_StatusLock);
    g_Status.dwCurrentState = state;
    g_Status.dwCheckPoint = 0;
    if (!DebugMode) {
        ReportServiceStatus(g_Status);
    }
}

void NextCheckpoint() {
    std::lock_guard guard(g_StatusLock);
    ++g_Status.dwCheckPoint;
    if (!DebugMode) {
        ReportServiceStatus(g_Status);
    }
}

std::u16string DefaultRegisterPath() {
    if (const auto folder = platform::ProductDataFolder()) {
        const std::u16string path = platform::JoinPath(*folder, u"ABBYYRSAgent.fdb");
        LogMessageW(path.c_str(), LOG_ERROR);
        return path;
    }
    LogMessage(LastSystemError(),
               "ServiceWorking: SHGetSpecialFolderPath FAILED! Using alternative method.",
               LOG_ERROR);
    return platform::ExecutableFolder() + u"ABBYYRSAgent.fdb";
}

// What the service reads before it starts anything.
struct ServiceSettings {
    std::u16string address;   // the recognition server's
    std::uint32_t port = 0;   // the access server's
    std::string portProblem;  // why NetworkPort cannot be used; empty when it can
    std::u16string registerPath;
};

// A NetworkPort that is set must name a port: listening elsewhere (on the
// default, or on any free port for 0) would hide the agent from a search
// core set to the configured one.
std::string PortProblem(bool read, std::uint32_t port) {
    if (!read) {
        return "NetworkPort is set but cannot be read as a number; set it to a REG_DWORD from " +
               std::to_string(CONFIG_PORT_LEAST) + " to " + std::to_string(CONFIG_PORT_MOST);
    }
    if (port < CONFIG_PORT_LEAST || port > CONFIG_PORT_MOST) {
        return "NetworkPort is " + std::to_string(port) +
               ", not a port number; set it to a port from " + std::to_string(CONFIG_PORT_LEAST) +
               " to " + std::to_string(CONFIG_PORT_MOST);
    }
    return {};
}

// The first phase: the server address, the port and the register path, each
// with its default; a missing register path is written back as the default.
ServiceSettings ReadSettings() {
    ServiceSettings settings;
    if (auto address = ReadRegText(CONFIG_ABBYYRS_SERVER)) {
        settings.address = std::move(*address);
    } else {
        LogMessage(LastSystemError(),
                   "ServiceWorking: Can't get server address from registry. Using local IP "
                   "(127.0.0.1).",
                   LOG_ERROR);
        settings.address = u"127.0.0.1";
    }
    LogMessageW((u"ServiceWorking: Server Address: " + settings.address).c_str(), LOG_INFO);

    if (ReadRegDword(CONFIG_NETWORK_PORT, &settings.port)) {
        settings.portProblem = PortProblem(true, settings.port);
    } else if (ConfigValueSet(CONFIG_NETWORK_PORT)) {
        settings.portProblem = PortProblem(false, 0);
    } else {
        LogMessage(LastSystemError(),
                   "ServiceWorking: Can't get network port from registry. Using default port "
                   "number (5985).",
                   LOG_ERROR);
        settings.port = kDefaultPort;
    }

    if (auto path = ReadRegisterPath()) {
        settings.registerPath = std::move(*path);
    } else {
        LogMessage(0, "ServiceWorking: Can't get database path from registry. Using default path:",
                   LOG_ERROR);
        settings.registerPath = DefaultRegisterPath();
        WriteRegString(settings.registerPath, CONFIG_DATABASE_FILE_PATH);
    }
    if (settings.portProblem.empty()) {
        LogFormat(LOG_INFO, 0, "ServiceWorking: Network port number: %u",
                  static_cast<unsigned>(settings.port));
    }
    return settings;
}

void StartFailed(const std::string& reason) {
    ReportOperatorEvent(OperatorEvent::StartFailed, "The service cannot start: " + reason + ".");
}

std::string PortUnavailableText(std::uint32_t port) {
    return "the access port " + std::to_string(port) +
           " cannot be bound: another program may be listening on it; set NetworkPort to a "
           "free port";
}

// How far a start got: what the undo of a failed start has to take back.
struct Started {
    bool writer = false;
    bool networkServer = false;
    CAbbyRS* session = nullptr;  // set once connected
};

// Takes back a failed start, always in this order: the session, the writer
// with its queue, the network server.
void UndoStart(const Started& started) {
    if (started.session != nullptr) {
        started.session->Disconnect();
    }
    if (started.writer) {
        FreeFilesQueueThread();
    }
    RecognizedFilesFree();
    if (started.networkServer) {
        StopNetworkServer();
    }
    PublishAgentState(AgentRunState::Stopped);
}

// The second phase: the pending-records queue and its writer, the network
// server, the session with the recognition server, the check thread, then
// listening to every workflow. The connected session; nullptr when a step
// failed (logged, and what was started before it undone).
CAbbyRS* StartSubsystems(const ServiceSettings& settings) {
    Started started;
    PublishAgentStarting();
    RecognizedFilesInit();
    // The service runs the writer, the check and the reconciliation with
    // their defaults: the configured register, the production periods.
    if (!InitFilesQueueThread(WriterOptions{})) {
        LogMessage(0, "ServiceWorking: InitFilesQueueThread failed!", LOG_ERROR);
        StartFailed("the register's writer could not be started");
        UndoStart(started);
        return nullptr;
    }
    started.writer = true;
    if (!StartNetworkServer(settings.port)) {
        LogMessage(0, "ServiceWorking: StartNetworkServer failed!", LOG_ERROR);
        const std::string reason = PortUnavailableText(settings.port);
        LogMessage(0, ("ServiceWorking: " + reason).c_str(), LOG_ERROR);
        StartFailed(reason);
        UndoStart(started);
        return nullptr;
    }
    started.networkServer = true;
    CAbbyRS* session = CAbbyRS::GetInstance();
    const platform::Bstr server = platform::Bstr::FromText(settings.address);
    if (session == nullptr || session->ConnectToServer(server.Get()) == 0) {
        LogMessage(0, "ServiceWorking: Can't connect to ABBYY RS Server.", LOG_ERROR);
        StartFailed("the recognition server at " + platform::Utf16ToUtf8(settings.address) +
                    " cannot be reached (ABBYYRSServer); the log holds its error");
        UndoStart(started);
        return nullptr;
    }
    started.session = session;
    if (!InitDatabaseClearThread(DatabaseClearOptions{})) {
        LogMessage(0, "ServiceWorking: InitDatabaseClearThread FAILED.", LOG_ERROR);
        StartFailed("the register's check could not be started");
        UndoStart(started);
        return nullptr;
    }
    session->StartListeningAllWorkflows();
    PublishAgentState(AgentRunState::Running);
    FilesQueueListeningStarted();
    // Without it the gaps are only kept, not looked into: no reason to stop.
    InitGapReconciliationThread(GapReconciliationOptions{});
    SetState(AGENT_SERVICE_RUNNING);
    ReportOperatorEvent(OperatorEvent::Started,
                        "Recognition server " + platform::Utf16ToUtf8(settings.address) +
                            ", port " + std::to_string(settings.port) + ", " +
                            std::to_string(session->WorkflowsCount()) + " workflows.");
    return session;
}

enum class LoopEnd { StopAsked, SessionLost };

// Whether the session still works; when it does not, says so in the log and
// to the operator.
bool SessionAlive(CAbbyRS& session) {
    const HRESULT hr = session.CheckSession();
    if (SUCCEEDED(hr)) {
        return true;
    }
    char text[256];
    std::snprintf(text, sizeof text,
                  "The session with the recognition server is lost (error 0x%08" PRIX32
                  "): the service stops with its error so that recovery starts it again.",
                  static_cast<std::uint32_t>(hr));
    LogMessage(static_cast<std::uint32_t>(hr), (std::string("ServiceWorking: ") + text).c_str(),
               LOG_ERROR);
    ReportOperatorEvent(OperatorEvent::SessionLost, text);
    return false;
}

// The third phase, until stop is asked or the session is lost: one pass
// every 100 ms, or at once for a message, so that job events reach the sink
// without delay; pause stops listening and the network server, continue
// starts both again. Every SESSION_CHECK_PERIOD, paused or not, the session
// is checked.
LoopEnd MainLoop(CAbbyRS& session, std::uint32_t port) {
    bool paused = false;
    auto nextCheck = std::chrono::steady_clock::now() + SESSION_CHECK_PERIOD;
    while (!StopEvent().IsSet()) {
        platform::WaitThreadMessage(kLoopPeriod);
        platform::DispatchThreadMessages();
        const bool pausedNow = PauseEvent().IsSet();
        if (pausedNow != paused) {
            if (pausedNow) {
                PublishAgentState(AgentRunState::Paused);
                SetState(AGENT_SERVICE_PAUSED);
                FilesQueueListeningStopped(CAPTURE_GAP_PAUSED);
                session.StopListeningAllWorkflows();
                StopNetworkServer();
            } else {
                session.StartListeningAllWorkflows();
                FilesQueueListeningStarted();
                WakeGapReconciliation();
                StartNetworkServer(port);
                PublishAgentState(AgentRunState::Running);
                SetState(AGENT_SERVICE_RUNNING);
            }
        }
        NextCheckpoint();
        paused = pausedNow;
        if (const auto now = std::chrono::steady_clock::now(); now >= nextCheck) {
            nextCheck = now + SESSION_CHECK_PERIOD;
            if (!SessionAlive(session)) {
                return LoopEnd::SessionLost;
            }
        }
    }
    return LoopEnd::StopAsked;
}

// The last phase: listening ends, the job events the server handed over
// before that are captured, the session closes, the check thread stops, the
// writer makes its final passes (keeping what it cannot write for the next
// start), and the network server stops.
void StopSubsystems(CAbbyRS& session, std::string_view cause) {
    // The gap starts before listening ends: a job completed meanwhile may be
    // captured or not. The writer's final passes store it.
    PublishAgentState(AgentRunState::Stopping);
    FilesQueueListeningStopped(cause);
    session.StopListeningAllWorkflows();
    // Events that reached this thread's queue before listening ended are
    // documents the server considers delivered: capture them now, since the
    // session's end drops what is still queued.
    do {
        platform::DispatchThreadMessages();
    } while (platform::WaitThreadMessage(std::chrono::milliseconds{0}));
    session.Disconnect();
    FreeGapReconciliationThread();
    FreeDatabaseClearThread();
    FreeFilesQueueThread();
    RecognizedFilesFree();
    StopNetworkServer();
    PublishAgentState(AgentRunState::Stopped);
}

// Before the service has a state to report, a refused start can only be
// said in the log and to whoever runs the executable.
void SayWhyNotStarted(const std::string& reason) {
    const std::string line = "The agent does not start: " + reason + ".";
    LogMessage(0, ("ServiceMain: " + line).c_str(), LOG_ERROR);
    platform::WriteStandardError(platform::Utf8ToUtf16(line + "\n"));
}

}  // namespace

platform::Event& StopEvent() {
    static platform::Event event(platform::Event::Reset::Manual);
    return event;
}

platform::Event& PauseEvent() {
    static platform::Event event(platform::Event::Reset::Manual);
    return event;
}

void ServerCtrlHandler(std::uint32_t code) {
    LogMessage(0, "ServerCtrlHandler", LOG_TRACE);
    switch (code) {
        case AGENT_CONTROL_STOP:
        case AGENT_CONTROL_SHUTDOWN:
        case AGENT_CONTROL_PRESHUTDOWN: {
            // At shutdown as at a stop: the same orderly sequence, so that
            // queued documents are written. A repeated request changes nothing.
            LogMessage(0,
                       code == AGENT_CONTROL_STOP ? "ServerCtrlHandler: SERVICE_CONTROL_STOP"
                       : code == AGENT_CONTROL_SHUTDOWN
                           ? "ServerCtrlHandler: SERVICE_CONTROL_SHUTDOWN"
                           : "ServerCtrlHandler: SERVICE_CONTROL_PRESHUTDOWN",
                       LOG_TRACE);
            {
                std::lock_guard guard(g_StatusLock);
                g_Status.dwCurrentState = AGENT_SERVICE_STOP_PENDING;
                ++g_Status.dwCheckPoint;
                if (!DebugMode) {
                    ReportServiceStatus(g_Status);
                }
            }
            StopEvent().Set();
            break;
        }
        case AGENT_CONTROL_PAUSE:
            LogMessage(0, "ServerCtrlHandler: SERVICE_CONTROL_PAUSE", LOG_TRACE);
            PauseEvent().Set();
            break;
        case AGENT_CONTROL_CONTINUE:
            LogMessage(0, "ServerCtrlHandler: SERVICE_CONTROL_CONTINUE", LOG_TRACE);
            PauseEvent().Clear();
            break;
        case AGENT_CONTROL_CHECK_START:
            LogMessage(0, "ServerCtrlHandler: 128", LOG_TRACE);
            SetDbCheckStartEvent();  // does nothing outside the check thread's life
            break;
        case AGENT_CONTROL_CHECK_STOP:
            LogMessage(0, "ServerCtrlHandler: 129", LOG_TRACE);
            SetDbCheckStopEvent();
            break;
        default:
            if (code >= 130 && code <= 255) {
                LogMessage(0, "ServerCtrlHandler: Unknown Code !", LOG_TRACE);
            }
            break;
    }
    NextCheckpoint();
}

bool ServiceWorking() {
    ReportConfigurationProblems(DebugMode);
    const ServiceSettings settings = ReadSettings();
    if (!settings.portProblem.empty()) {
        LogMessage(0, ("ServiceWorking: " + settings.portProblem + ".").c_str(), LOG_ERROR);
        StartFailed(settings.portProblem);
        return false;
    }
    StartRegisterPathRun(settings.registerPath);
    CAbbyRS* session = StartSubsystems(settings);
    if (session == nullptr) {
        EndRegisterPathRun();
        return false;
    }
    const LoopEnd end = MainLoop(*session, settings.port);
    if (end == LoopEnd::SessionLost) {
        SetState(AGENT_SERVICE_STOP_PENDING);
    }
    StopSubsystems(*session,
                   end == LoopEnd::SessionLost ? CAPTURE_GAP_SESSION_LOST : CAPTURE_GAP_STOPPED);
    EndRegisterPathRun();
    if (end == LoopEnd::SessionLost) {
        return false;
    }
    ReportOperatorEvent(OperatorEvent::Stopped, "The service has stopped.");
    return true;
}

bool ServiceMain() {
    LogMessage(0, "ServiceMain", LOG_INFO);
    LogMessage(0, "ServiceMain: version " AGENT_VERSION_TEXT, LOG_INFO);
    switch (platform::AcquireInstanceLock()) {
        case platform::InstanceLock::HeldElsewhere:
            LogMessage(0, "Service already started.", LOG_ERROR);
            SayWhyNotStarted("another instance of the agent is running: it holds " +
                             platform::Utf16ToUtf8(platform::InstanceLockName()));
            return false;
        case platform::InstanceLock::Failed:
            LogMessage(0, "Service already started. CreateMutex failed.", LOG_ERROR);
            SayWhyNotStarted("the instance lock " +
                             platform::Utf16ToUtf8(platform::InstanceLockName()) +
                             " cannot be taken (another instance may be running)");
            return false;
        case platform::InstanceLock::Acquired:
            break;
    }
    StopEvent().Clear();
    PauseEvent().Clear();
    {
        std::lock_guard guard(g_StatusLock);
        g_Status = AgentServiceStatus{};
    }
    if (!DebugMode) {
        if (!RegisterServerCtrlHandler()) {
            LogMessage(LastSystemError(), "RegisterServiceCtrlHandlerEx Failed!", LOG_ERROR);
            return false;
        }
        SetState(AGENT_SERVICE_START_PENDING);
    } else {
        InstallConsoleControls();
    }
    const bool ranInOrder = ServiceWorking();
    {
        std::lock_guard guard(g_StatusLock);
        if (!ranInOrder) {
            g_Status.dwWin32ExitCode = AGENT_ERROR_SERVICE_SPECIFIC_ERROR;
            g_Status.dwServiceSpecificExitCode = 1;
        }
    }
    if (!DebugMode) {
        SetState(AGENT_SERVICE_STOPPED);
    } else {
        ConsoleStopSequenceDone();
    }
    return ranInOrder;
}
