/*
 * Builds the access client's options from the command's settings, owns that client for one
 * command, and turns a failed request into a message printed with Err and the exit status kFailed.
 * Connect wraps the client's Connect. Failed chooses its text by the error's kind. A refusal is
 * explained by RefusalText, which uses the request code and whether this was the connection's
 * first request. The session keeps a reference to the Settings it was given, so those settings
 * must outlive it.
 */
#include "tools/quorvane_client/session.h"

#include "access/request_protocol.h"
#include "platform/console.h"
#include "tools/quorvane_client/output.h"

#include <chrono>

namespace quorvaneclient {
namespace {

// Only the first-reply wait is fixed, at kFirstReplySeconds. The total and connect waits come from
// Settings, in whole seconds.
accessclient::Options ClientOptions(const Settings& settings) {
    accessclient::Options options;
    options.timeout = std::chrono::seconds(settings.timeoutSeconds);
    options.connectTimeout = std::chrono::seconds(settings.connectTimeoutSeconds);
    options.firstReplyTimeout = std::chrono::seconds(kFirstReplySeconds);
    return options;
}

// The agent answers a request it will not serve by closing the connection,
// with the reason in its log only: name what can lead there for this request.
std::string RefusalText(const accessclient::Error& error) {
    // Causes are added in order: one for a file-data request, two for a connection's first
    // request, then exactly one about the request itself. A first GETDOCUMENT_FILE_DATA request
    // therefore lists four causes.
    std::string causes;
    if (error.request == CLIENT_CODE_GETDOCUMENT_FILE_DATA) {
        causes += "\n  - its register does not list this path (it sends only the files it lists)";
    }
    if (error.firstRequest) {
        causes += "\n  - this computer's address is not in its AllowedClients setting";
        causes +=
            "\n  - it holds as many connections as its MaxClientConnections allows, none of "
            "them idle long enough to give way (try again in a few seconds)";
    }
    if (error.request == CLIENT_CODE_AGENT_STATUS) {
        causes += "\n  - it is older than the status command, which it does not know";
    } else if (error.request == CLIENT_CODE_LOCATE) {
        causes += "\n  - it is older than the locate command, which it does not know";
    } else {
        causes += "\n  - it does not know this request (another version, or not the agent)";
    }
    return "the agent closed the connection instead of replying. Likely causes:" + causes +
           "\nThe agent's log names the reason.";
}

}  // namespace

Session::Session(const Settings& settings)
    : settings_(settings), client_(ClientOptions(settings)) {}

Session::~Session() {
    // A session whose Connect failed, or that is already disconnected, sends nothing here.
    if (client_.IsConnected()) {
        client_.Disconnect();
    }
}

int Session::Connect() {
    const auto connected = client_.Connect(settings_.host, settings_.port);
    // On failure the message reads "connect: ..." and the value returned is kFailed.
    return connected ? kDone : Failed("connect", connected.error());
}

bool Session::ShowsProgress() const {
    // Both conditions must hold: --no-progress was not given, and standard error is a terminal.
    return !settings_.noProgress && platform::StandardErrorIsTerminal();
}

std::string Session::Peer() const {
    return settings_.host + ":" + std::to_string(settings_.port);
}

// Always returns kFailed, so a command can return this call's result as its exit status.
int Session::Failed(const std::string& what, const accessclient::Error& error) const {
    std::string why;
    switch (error.kind) {
        case accessclient::ErrorKind::Refused:
            why = RefusalText(error);
            break;
        case accessclient::ErrorKind::Resolve:
            why = error.text + "\nCheck the agent's host name (--host).";
            break;
        case accessclient::ErrorKind::Connect:
            // The text names what failed: "cannot connect to HOST:PORT: ...".
            why = error.text +
                  "\nThe agent may be stopped, or paused: a paused agent closes its access "
                  "port until it continues.";
            break;
        case accessclient::ErrorKind::Protocol:
            // Protocol means something answered but did not speak the agent's protocol, so the
            // message names the peer.
            why = "what answers at " + Peer() + " is not the agent: " + error.text;
            break;
        default:
            // Any other kind is printed as its name followed by the client's text.
            why = std::string(accessclient::ErrorKindName(error.kind)) + ": " + error.text;
            break;
    }
    Err(what + ": " + why);
    return kFailed;
}

}  // namespace quorvaneclient
