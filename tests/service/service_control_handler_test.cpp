// The control handler: which codes ask for the orderly stop.
#include "service/service_main.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

class ControlHandler : public ::testing::Test {
  protected:
    void SetUp() override {
        DebugMode = true;  // nothing is reported to a manager
        StopEvent().Clear();
        PauseEvent().Clear();
    }
    void TearDown() override {
        StopEvent().Clear();
        PauseEvent().Clear();
    }
};

// At system shutdown the manager sends preshutdown (or shutdown) instead of
// stop: each asks for the same stop, and asking again changes nothing.
TEST_F(ControlHandler, StopShutdownAndPreshutdownAskForTheSameStopOnceOrTwice) {
    for (const std::uint32_t code :
         {AGENT_CONTROL_STOP, AGENT_CONTROL_SHUTDOWN, AGENT_CONTROL_PRESHUTDOWN}) {
        SCOPED_TRACE(code);
        StopEvent().Clear();
        ServerCtrlHandler(code);
        EXPECT_TRUE(StopEvent().IsSet());
        ServerCtrlHandler(code);
        ServerCtrlHandler(AGENT_CONTROL_STOP);
        EXPECT_TRUE(StopEvent().IsSet());
        EXPECT_FALSE(PauseEvent().IsSet());
    }
}

TEST_F(ControlHandler, OtherCodesDoNotStop) {
    for (const std::uint32_t code : {AGENT_CONTROL_PAUSE, AGENT_CONTROL_CONTINUE, 4u, 6u, 14u, 16u,
                                     AGENT_CONTROL_CHECK_START, AGENT_CONTROL_CHECK_STOP, 200u}) {
        SCOPED_TRACE(code);
        ServerCtrlHandler(code);
        EXPECT_FALSE(StopEvent().IsSet());
    }
}

}  // namespace
