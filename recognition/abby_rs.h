// The service's one session with the recognition server: the client object,
// its connection, the list of workflows, listening per workflow, and the
// subscription of the event sink. Every call into the server is caught here:
// a COM error is logged with ReportComError and becomes the result 0.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/com.h"
#include "recognition/rs_interface.h"

class CAbbyRS {
  public:
    // The process-wide session, created on first use in the calling thread's
    // single-threaded apartment and never destroyed; nullptr when it cannot
    // be allocated (the next call tries again).
    static CAbbyRS* GetInstance();

    // A session of its own (GetInstance makes the process-wide one): enters
    // the calling thread into a single-threaded apartment and creates the
    // client object.
    CAbbyRS();
    CAbbyRS(const CAbbyRS&) = delete;
    CAbbyRS& operator=(const CAbbyRS&) = delete;
    ~CAbbyRS() = default;

    int ConnectToServer(BSTR serverName);
    void Disconnect();
    int SubscribeEvents();
    void UnsubscribeEvents();
    int GetWorkflowsList();
    void FreeWorkflowsList();
    int StartListening(std::u16string_view workflowName);
    int StopListening(std::u16string_view workflowName);
    // Both publish the workflows listened to on the agent's status board.
    void StartListeningAllWorkflows();
    void StopListeningAllWorkflows();
    // The workflows the server says this client listens to, in its order.
    std::vector<std::u16string> ListeningWorkflows() const;
    // Asks the server something cheap (its list of workflows, which is not
    // kept) to learn whether the session still works. S_OK when it does; the
    // COM error's code, logged with ReportComError, when it does not.
    HRESULT CheckSession();

    // Logs a COM error at LOG_ERROR as one entry: its code, the code's
    // meaning, and the source and description of its error information.
    static void ReportComError(const _com_error& error);

    std::int32_t WorkflowsCount() const { return iWorkflowsCount; }
    bool HasClient() const { return static_cast<bool>(pClient); }

  private:
    void AbbyRSInit();
    int SetListening(std::u16string_view workflowName, bool on);

    std::int32_t iWorkflowsCount = 0;
    std::vector<platform::Bstr> pWorkflowsNames;
    platform::ComPtr<IRSClient> pClient;
    platform::ComPtr<IClientEvents> pEventsListener;  // the session's event sink
    platform::ComPtr<IConnectionPoint> pConnectionPoint;
    std::uint32_t dwAdviseCookie = 0;
};

// The meaning ReportComError gives an HRESULT: the system's text when it has
// one, else "IDispatch error #n" for the interface-defined range 0x80040201
// to 0x8004FFFF, else "Unknown error 0xN".
std::u16string ComErrorCodeMeaning(HRESULT hr, const std::optional<std::u16string>& systemText);
