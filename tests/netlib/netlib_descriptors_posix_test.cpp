// A server that runs out of descriptors must not go deaf: the failed accept is
// reported and accepting resumes after the pause the start record names.
// POSIX only: there a descriptor limit can be lowered inside the test.
#include "tests/netlib/netlib_fixture.h"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>

namespace netlibtest {
namespace {

// Holds every free descriptor below a lowered limit for the scope; gives one
// back on request.
class DescriptorDrought {
  public:
    explicit DescriptorDrought(rlim_t limit) {
        getrlimit(RLIMIT_NOFILE, &saved_);
        rlimit lowered = saved_;
        lowered.rlim_cur = limit;
        lowered_ = setrlimit(RLIMIT_NOFILE, &lowered) == 0;
        for (;;) {
            const int fd = dup(STDERR_FILENO);
            if (fd < 0) {
                break;
            }
            held_.push_back(fd);
        }
    }
    DescriptorDrought(const DescriptorDrought&) = delete;
    DescriptorDrought& operator=(const DescriptorDrought&) = delete;
    ~DescriptorDrought() {
        for (const int fd : held_) {
            close(fd);
        }
        setrlimit(RLIMIT_NOFILE, &saved_);
    }
    bool holding() const { return lowered_ && !held_.empty(); }
    void GiveBackOne() {
        close(held_.back());
        held_.pop_back();
    }

  private:
    rlimit saved_{};
    bool lowered_ = false;
    std::vector<int> held_;
};

TEST_F(ServerTest, AcceptsAgainAfterRunningOutOfDescriptors) {
#if defined(NETLIB_TEST_UNDER_UBSAN)
    // Its check of a virtual call opens a pipe when it meets a type it has not
    // cached, and finds none here.
    GTEST_SKIP() << "UndefinedBehaviorSanitizer needs descriptors of its own";
#endif
    StartServer({}, [](NimbrelStartParams& params) { params.iAcceptRetryMs = 50; });
    Client client;  // its own descriptors exist before the drought
    {
        DescriptorDrought drought(512);
        ASSERT_TRUE(drought.holding());
        drought.GiveBackOne();  // for the client's socket; none is left for the accept
        ASSERT_TRUE(client.Connect(port_));
        ASSERT_TRUE(Record().WaitUntil([](const Recorder& r) {
            return !r.errors.empty() &&
                   r.errors.front() == std::pair<std::string, std::int32_t>{"accept", EMFILE};
        }));
        EXPECT_EQ(Record().Connects(), 0);
    }
    // Descriptors are back: the waiting connection is accepted and served.
    EXPECT_TRUE(client.RoundTrip(Payload(8, 1)));
    EXPECT_EQ(Record().Connects(), 1);
}

}  // namespace
}  // namespace netlibtest
