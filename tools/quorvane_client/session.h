// One command's connection to the agent: the settings of the command line,
// the access client, and how a request that got no answer is reported.
#pragma once

#include "tools/access_client/access_client.h"

#include <cstdint>
#include <string>

namespace quorvaneclient {

// Longest wait for the start of the first reply of a connection: the agent
// starts every reply at once (a busy register holds it 5 s at most), so a
// peer silent longer than this is named as not the agent.
inline constexpr int kFirstReplySeconds = 15;

// The options every command takes.
struct Settings {
    std::string host = "127.0.0.1";
    std::uint16_t port = 5985;
    int timeoutSeconds = 60;
    int connectTimeoutSeconds = 5;
    bool noProgress = false;
};

class Session {
  public:
    explicit Session(const Settings& settings);
    // Says goodbye to the agent, as a courtesy; the work is done either way.
    ~Session();
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    // kDone when connected, else the exit status.
    int Connect();

    accessclient::AccessClient& client() { return client_; }
    const Settings& settings() const { return settings_; }
    // Whether a progress bar is wanted and has a terminal to be drawn on.
    bool ShowsProgress() const;
    // "HOST:PORT", as messages name the peer.
    std::string Peer() const;

    // Reports why a request got no answer; the exit status.
    int Failed(const std::string& what, const accessclient::Error& error) const;

  private:
    const Settings& settings_;
    accessclient::AccessClient client_;
};

}  // namespace quorvaneclient
