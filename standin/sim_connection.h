// The stand-in's connection to the simulator: requests answered in order on
// the caller's thread, and job events handed to a callback on the
// connection's own thread.
#pragma once

#include "standin/sim_protocol.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace standin {

class SimConnection {
  public:
    using JobHandler = std::function<void(simproto::Job)>;

    // Connects; nullptr when nobody answers at the address.
    static std::unique_ptr<SimConnection> Open(const simproto::Address& address, JobHandler onJob);
    virtual ~SimConnection() = default;

    // Sends one request line and waits for its answer; nullopt when the
    // connection is gone or the simulator does not answer in time.
    virtual std::optional<std::string> Request(const std::string& line) = 0;
};

}  // namespace standin
