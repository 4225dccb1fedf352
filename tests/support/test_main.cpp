// The entry of every test executable: the process stands for the agent, so
// it carries the agent's names (its data folder, key and log file) before any
// test logs or protects a password, as the agent's own entry does.
#include "service/service_identity.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    platform::SetProductIdentity(AgentProductIdentity());
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
