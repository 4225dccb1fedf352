// The fixture of the server tests: starts the library with the program of
// netlib_harness.h and, at the end, checks what every test must leave
// behind: the server stopped, no item held, every connection that reached the
// connect callback disconnected exactly once, no broken promise.
#pragma once

#include "tests/netlib/netlib_harness.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace netlibtest {

class ServerTest : public ::testing::Test {
  protected:
    void StartServer(const Behaviour& behaviour = {},
                     const std::function<void(NimbrelStartParams&)>& adjust = {}) {
        Record().Reset(behaviour);
        NimbrelStartParams params = ServiceParams();
        if (adjust) {
            adjust(params);
        }
        ASSERT_EQ(Nimbrel_Start(&params), 0);
        port_ = Nimbrel_LocalPort();
        ASSERT_NE(port_, 0);
    }

    void TearDown() override {
        Nimbrel_Stop();
        EXPECT_EQ(LiveItems(), 0);
        EXPECT_THAT(Record().Violations(), ::testing::IsEmpty());
        Record().WaitUntil([](const Recorder& r) {
            for (const auto& entry : r.connections) {
                EXPECT_EQ(entry.second.disconnects, 1) << "connection " << entry.first;
            }
            return true;
        });
    }

    static bool WaitForDisconnects(int count) {
        return Record().WaitUntil([count](const Recorder& r) { return r.disconnects >= count; });
    }

    std::uint16_t port_ = 0;
};

}  // namespace netlibtest
