/*
 * Drives the recognition-server session: the constructor enters a single-threaded COM apartment
 * and creates the client object, and ConnectToServer connects it, reloads the workflow names and
 * subscribes a new event listener through the client's connection point. Listening is switched per
 * workflow name or for every loaded name, and each bulk switch publishes the resulting list on the
 * status board. Server calls go through the rs wrappers, which throw _com_error; the methods catch
 * it, log it with ReportComError and return 0 or the error code. Most methods first check for the
 * client object and do nothing without it.
 */
#include "recognition/abby_rs.h"

#include "common/log/log.h"
#include "platform/text.h"
#include "recognition/client_events_listener.h"
#include "recognition/rs_calls.h"
#include "register/agent_status_board.h"

#include <cinttypes>
#include <cstdio>
#include <new>
#include <string>

namespace {

using platform::ComPtr;

// Trace-level entry used for the entry and progress marks of every method here.
void Trace(const char* text) {
    LogMessage(0, text, LOG_TRACE);
}

// Widens ASCII text, such as the snprintf buffers below, into the UTF-16 the wide log calls take.
std::u16string Ascii(const char* text) {
    return platform::Utf8ToUtf16(text);
}

}  // namespace

std::u16string ComErrorCodeMeaning(HRESULT hr, const std::optional<std::u16string>& systemText) {
    if (systemText) {
        return *systemText;
    }
    const auto code = static_cast<std::uint32_t>(hr);
    char text[64];
    // This range holds interface-defined codes; the number shown is the offset from 0x80040200, so
    // 0x80040205 gives "IDispatch error #5".
    if (code >= 0x80040201u && code <= 0x8004FFFFu) {
        std::snprintf(text, sizeof text, "IDispatch error #%d",
                      static_cast<int>(code - 0x80040200u));
    } else {
        // The 0 flag has no width here, so nothing is padded: code 5 shows as "Unknown error 0x5".
        std::snprintf(text, sizeof text, "Unknown error 0x%0" PRIX32, code);
    }
    return Ascii(text);
}

CAbbyRS* CAbbyRS::GetInstance() {
    // Never destroyed: it holds COM objects of the service thread's
    // apartment, which must not be released from a static destructor.
    static CAbbyRS* instance = nullptr;
    // A failed allocation leaves instance null, so the next call tries again.
    if (instance == nullptr) {
        instance = new (std::nothrow) CAbbyRS;
    }
    return instance;
}

CAbbyRS::CAbbyRS() {
    Trace("CAbbyRS::CAbbyRS constructor.");
    AbbyRSInit();
}

void CAbbyRS::AbbyRSInit() {
    Trace("CAbbyRS::AbbyRSInit entry");
    // Without an apartment the client is never created, so every later method that checks pClient
    // returns at once; this failure is not logged.
    if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) {
        return;
    }
    const HRESULT hr = CoCreateInstance(CLSID_RSClient, nullptr, CLSCTX_INPROC_SERVER,
                                        IID_IRSClient, pClient.OutVoid());
    // Success with no pointer counts as failure too; Reset leaves pClient empty, so HasClient
    // reports false.
    if (FAILED(hr) || !pClient) {
        pClient.Reset();
        LogMessage(0, "ERROR: Cannot create ABBYY Recognition Server client object.", LOG_ERROR);
    } else {
        Trace("ABBYY Recognition Server client object created.");
    }
}

int CAbbyRS::ConnectToServer(BSTR serverName) {
    Trace("CAbbyRS::ConnectToServer entry");
    if (!pClient) {
        return 0;
    }
    // An earlier subscription is dropped first, so a reconnect does not leave two sinks advised.
    UnsubscribeEvents();
    try {
        rs::Connect(pClient.Get(), serverName);
    } catch (const _com_error& e) {
        ReportComError(e);
        return 0;
    }
    Trace("CAbbyRS::ConnectToServer:ABBYY Recognition Server connected.");
    // A failed workflow list or subscription is logged but does not fail the connect, which still
    // returns 1.
    GetWorkflowsList();
    SubscribeEvents();
    return 1;
}

HRESULT CAbbyRS::CheckSession() {
    Trace("CAbbyRS::CheckSession entry");
    if (!pClient) {
        return E_POINTER;
    }
    // The collection is discarded at once; only whether the call throws matters.
    try {
        (void)rs::Workflows(pClient.Get());
    } catch (const _com_error& e) {
        ReportComError(e);
        // The server's own HRESULT is returned rather than a generic code.
        return e.Error();
    }
    return S_OK;
}

void CAbbyRS::Disconnect() {
    Trace("CAbbyRS::Disconnect entry");
    if (!pClient) {
        return;
    }
    // Listening is stopped while the names are still loaded, because StopListeningAllWorkflows
    // walks that list; the client goes last because each earlier step returns early without it.
    StopListeningAllWorkflows();
    FreeWorkflowsList();
    UnsubscribeEvents();
    pClient.Reset();
    Trace("ABBYY Recognition Server client object released.");
}

int CAbbyRS::SubscribeEvents() {
    Trace("CAbbyRS::SubscribeEvents entry");
    if (!pClient) {
        return 0;
    }
    // A new listener per subscription; pEventsListener holds the session's reference to it until
    // UnsubscribeEvents.
    auto* listener = new (std::nothrow) CClientEventsListener;
    if (listener == nullptr) {
        return 0;
    }
    pEventsListener = ComPtr<IClientEvents>::Share(listener);

    ComPtr<IConnectionPointContainer> container;
    // The listener stays assigned when a later step fails; UnsubscribeEvents releases it.
    if (FAILED(pClient->QueryInterface(IID_IConnectionPointContainer, container.OutVoid())) ||
        !container) {
        return 0;
    }
    if (FAILED(container->FindConnectionPoint(IID_IClientEvents, pConnectionPoint.Out())) ||
        !pConnectionPoint) {
        pConnectionPoint.Reset();
        return 0;
    }
    int result = 0;
    DWORD cookie = 0;
    // The cookie names this advise; UnsubscribeEvents hands it back to Unadvise.
    if (SUCCEEDED(pConnectionPoint->Advise(pEventsListener.Get(), &cookie))) {
        dwAdviseCookie = cookie;
        Trace("ABBYY Recognition Server Events Connected.");
        result = 1;
    } else {
        // A refused Advise drops the connection point, so UnsubscribeEvents never calls Unadvise
        // with a cookie that was not granted.
        pConnectionPoint.Reset();
    }
    return result;
}

void CAbbyRS::UnsubscribeEvents() {
    Trace("CAbbyRS::UnsubscribeEvents entry");
    if (!pClient) {
        return;
    }
    if (pConnectionPoint) {
        pConnectionPoint->Unadvise(dwAdviseCookie);
        pConnectionPoint.Reset();
        Trace("ABBYY Recognition Server Events Disconnected.");
    }
    pEventsListener.Reset();
    dwAdviseCookie = 0;
}

int CAbbyRS::GetWorkflowsList() {
    Trace("CAbbyRS::GetWorkflowsList entry");
    if (!pClient) {
        return 0;
    }
    // The old list goes first, so any failure below leaves the session with no workflows rather
    // than a stale list.
    FreeWorkflowsList();

    ComPtr<IRSStringCollection> names;
    // The raw call does not throw, so its failure is logged here directly.
    if (FAILED(pClient->raw_GetWorkflows(names.Out())) || !names) {
        LogMessage(0, "ERROR: GetWorkflowsList: ABBYY Recognition Server Workflows list failed.",
                   LOG_ERROR);
        return 0;
    }
    LONG count = 0;
    if (FAILED(names->raw_GetCount(&count))) {
        LogMessage(0, "ERROR: GetWorkflowsList: ABBYY Recognition Server Workflows Count failed.",
                   LOG_ERROR);
        return 0;
    }
    // A count of zero, or a negative one, also ends with an empty list and 0.
    if (count <= 0) {
        LogMessage(0, "GetWorkflowsList: Workflows Count is null.", LOG_ERROR);
        return 0;
    }
    LogFormat(LOG_TRACE, 0, "GetWorkflowsList: Workflows Count: %" PRIu32,
              static_cast<std::uint32_t>(count));

    std::vector<platform::Bstr> list;
    try {
        // resize is the only allocation that can fail here; it reports bad_alloc, caught below.
        list.resize(static_cast<std::size_t>(count));
    } catch (const std::bad_alloc&) {
        LogMessage(0, "ERROR: GetWorkflowsList: malloc failed.", LOG_ERROR);
        return 0;
    }
    try {
        for (LONG i = 0; i < count; ++i) {
            const platform::Bstr name = rs::Item(names.Get(), i);
            // The session's own copy, whatever the collection does later.
            list[static_cast<std::size_t>(i)] = platform::Bstr::FromText(name.Text());
            // Checked first so the UTF-8 conversion happens only when trace entries are kept.
            if (LogWanted(LOG_TRACE)) {
                LogFormat(LOG_TRACE, 0, "GetWorkflowsList: Workflow Name (%" PRIu32 "): %s",
                          static_cast<std::uint32_t>(i),
                          platform::Utf16ToUtf8(name.Text()).c_str());
            }
        }
    } catch (const _com_error& e) {
        ReportComError(e);
        return 0;
    }
    // List and count change together, only after every name was read, so iWorkflowsCount matches
    // the vector's size for the loops below.
    pWorkflowsNames = std::move(list);
    iWorkflowsCount = count;
    return 1;
}

void CAbbyRS::FreeWorkflowsList() {
    Trace("CAbbyRS::FreeWorkflowsList entry");
    if (!pClient) {
        return;
    }
    pWorkflowsNames.clear();
    iWorkflowsCount = 0;
}

int CAbbyRS::SetListening(std::u16string_view workflowName, bool on) {
    if (!pClient) {
        return 0;
    }
    try {
        const platform::Bstr name = platform::Bstr::FromText(workflowName);
        // A null string from FromText goes through the same catch as any server error, as
        // E_OUTOFMEMORY.
        if (name.Get() == nullptr) {
            throw _com_error(E_OUTOFMEMORY);
        }
        // A workflow already in the wanted state returns 0 with nothing logged, so 0 does not
        // always mean failure.
        if (rs::IsListening(pClient.Get(), name.Get()) == on) {
            return 0;
        }
        rs::SetListening(pClient.Get(), name.Get(), on);
    } catch (const _com_error& e) {
        ReportComError(e);
        return 0;
    }
    // Logged only when the state actually changed.
    LogMessageW((u"Workflow \"" + std::u16string(workflowName) +
                 (on ? u"\" listening started." : u"\" listening stopped."))
                    .c_str(),
                LOG_INFO);
    return 1;
}

int CAbbyRS::StartListening(std::u16string_view workflowName) {
    Trace("CAbbyRS::StartListening entry");
    return SetListening(workflowName, true);
}

int CAbbyRS::StopListening(std::u16string_view workflowName) {
    Trace("CAbbyRS::StopListening entry");
    return SetListening(workflowName, false);
}

void CAbbyRS::StartListeningAllWorkflows() {
    Trace("CAbbyRS::StartListeningAllWorkflows entry");
    // Single results are ignored; the board gets what the server reports afterwards, so a workflow
    // that failed to start is left off it.
    for (std::int32_t i = 0; i < iWorkflowsCount; ++i) {
        StartListening(pWorkflowsNames[static_cast<std::size_t>(i)].Text());
    }
    PublishListeningWorkflows(ListeningWorkflows());
}

void CAbbyRS::StopListeningAllWorkflows() {
    Trace("CAbbyRS::StopListeningAllWorkflows entry");
    for (std::int32_t i = 0; i < iWorkflowsCount; ++i) {
        StopListening(pWorkflowsNames[static_cast<std::size_t>(i)].Text());
    }
    // An empty list is published whatever each stop returned.
    PublishListeningWorkflows({});
}

std::vector<std::u16string> CAbbyRS::ListeningWorkflows() const {
    std::vector<std::u16string> names;
    if (!pClient) {
        return names;
    }
    // Each workflow is asked separately; one that fails is logged and left out while the rest are
    // still counted.
    for (std::int32_t i = 0; i < iWorkflowsCount; ++i) {
        const platform::Bstr& name = pWorkflowsNames[static_cast<std::size_t>(i)];
        try {
            if (rs::IsListening(pClient.Get(), name.Get())) {
                names.emplace_back(name.Text());
            }
        } catch (const _com_error& e) {
            ReportComError(e);  // left out: the server would not say
        }
    }
    return names;
}

void CAbbyRS::ReportComError(const _com_error& error) {
    const HRESULT hr = error.Error();
    char head[64];
    // Eight lower-case hex digits, as in 0x80004005.
    std::snprintf(head, sizeof head, "COM Exception! Error code: 0x%08" PRIx32,
                  static_cast<std::uint32_t>(hr));
    std::u16string text = Ascii(head);
    text += u"\r\n  Code meaning: ";
    // The system's text when it has one, else a meaning built from the code alone.
    text += ComErrorCodeMeaning(hr, platform::ComSystemMessage(hr));

    // ErrorInfo hands back a reference of its own; Attach takes it over, so the ComPtr releases it
    // without an extra AddRef.
    const ComPtr<IErrorInfo> info = ComPtr<IErrorInfo>::Attach(error.ErrorInfo());
    if (info) {
        platform::Bstr source;
        platform::Bstr description;
        info->GetSource(source.Out());
        info->GetDescription(description.Out());
        // A part that comes back empty is left out of the entry.
        if (!source.Text().empty()) {
            text += u"\r\n  Source: ";
            text += source.Text();
        }
        if (!description.Text().empty()) {
            text += u"\r\n  Description: ";
            text += description.Text();
        }
    }
    // One entry with CR LF between parts, so the lines of one error stay together in the log.
    LogMessageW(text.c_str(), LOG_ERROR);
}
