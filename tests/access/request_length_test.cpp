/*
 * Checks how the request parser sizes a request from its leading bytes and which requests it sends
 * to the work pool. Each request is built as an 8-byte code in host byte order, followed by its
 * argument bytes. RequestLength must give the whole request's length, or no value while bytes are
 * still missing. RequestReadsManyRows decides against the newest id last given to
 * PublishRegisterOpened, so each case publishes its id before asking.
 */
#include "access/request_protocol.h"
#include "register/agent_status_board.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

namespace {

// A request's bytes: the code, then `tail`.
std::vector<std::byte> Bytes(std::uint64_t code, const std::vector<std::byte>& tail = {}) {
    // The code fills the first eight bytes, so a code with no tail makes an 8-byte request and the
    // tail starts at offset 8.
    std::vector<std::byte> bytes(8 + tail.size());
    std::memcpy(bytes.data(), &code, sizeof code);
    std::copy(tail.begin(), tail.end(), bytes.begin() + 8);
    return bytes;
}

std::vector<std::byte> Zeros(std::size_t count) {
    return std::vector<std::byte>(count, std::byte{0});
}

// A UTF-16 path of `characters` letters, with or without its terminator.
std::vector<std::byte> Path(std::size_t characters, bool terminated) {
    // Each letter is two bytes, 'a' then 0, so Path(3, true) gives 3 * 2 + 2 = 8 bytes and a
    // 16-byte request after its code.
    std::vector<std::byte> bytes;
    for (std::size_t i = 0; i < characters; ++i) {
        bytes.push_back(std::byte{'a'});
        bytes.push_back(std::byte{0});
    }
    if (terminated) {
        bytes.push_back(std::byte{0});
        bytes.push_back(std::byte{0});
    }
    return bytes;
}

TEST(RequestLength, EachCodeIsWholeOnceItsArgumentHasCome) {
    struct Case {
        const char* what;
        std::vector<std::byte> bytes;
        std::optional<std::uint32_t> length;  // nullopt: more bytes needed
    };
    // The code, CLIENT_PATH_MAX two-byte letters and a two-byte terminator: the length of the
    // longest whole path request.
    const std::uint32_t pathLimit = 8 + 2 * (CLIENT_PATH_MAX + 1);
    // The last case's bytes come to 8 + 2 * (CLIENT_PATH_MAX + 3), which is pathLimit + 4, so its
    // expected length is every byte given.
    const Case cases[] = {
        {"part of a code", std::vector<std::byte>(7), std::nullopt},
        {"a code alone", Bytes(CLIENT_CODE_GETNEXTDOCUMENT_ID), 8},
        {"a code alone, the next request behind it", Bytes(CLIENT_CODE_CHECKING_STOP, Zeros(8)), 8},
        {"an unknown code", Bytes(99, Zeros(8)), 8},
        {"statistics without the mark", Bytes(CLIENT_CODE_GETSTATS, Zeros(7)), std::nullopt},
        {"statistics with the mark", Bytes(CLIENT_CODE_GETSTATS, Zeros(8)), 16},
        {"a walk's start with more behind", Bytes(CLIENT_CODE_SESSION_START, Zeros(12)), 16},
        {"removals since a time", Bytes(CLIENT_CODE_SESSION_REMOVE_START, Zeros(8)), 16},
        {"a path with its terminator", Bytes(CLIENT_CODE_GETDOCUMENT_FILE_DATA, Path(3, true)), 16},
        {"a path still arriving", Bytes(CLIENT_CODE_GETDOCUMENT_FILE_DATA, Path(3, false)),
         std::nullopt},
        {"the longest path", Bytes(CLIENT_CODE_GETDOCUMENT_FILE_DATA, Path(CLIENT_PATH_MAX, true)),
         pathLimit},
        {"no terminator where a path may end",
         Bytes(CLIENT_CODE_GETDOCUMENT_FILE_DATA, Path(CLIENT_PATH_MAX + 3, false)), pathLimit + 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(RequestLength(c.bytes.data(), static_cast<std::uint32_t>(c.bytes.size())),
                  c.length);
    }
}

// Which requests go to the work pool: the removals always; statistics when
// their mark lies the inline range or more below the newest id, or when that
// id is not known; the rest never.
TEST(RequestLength, StatisticsNearTheNewestIdAreAnsweredAtOnce) {
    // The mark as the eight bytes that follow the code.
    const auto number = [](std::uint64_t value) {
        std::vector<std::byte> bytes(8);
        std::memcpy(bytes.data(), &value, sizeof value);
        return bytes;
    };
    struct Case {
        const char* what;
        std::optional<std::int64_t> newest;
        std::uint64_t code;
        std::uint64_t mark;
        bool pool;
    };
    constexpr std::int64_t kNewest = 1'000'000;
    constexpr std::int64_t kRange = CLIENT_STATS_INLINE_RANGE_DEFAULT;
    // With kNewest at 1,000,000, a mark of kNewest - kRange + 1 lies kRange - 1 below the newest
    // id and is answered at once. A mark of kNewest - kRange lies the whole range below it and
    // goes to the pool. Marks above the newest id, the largest one included, stay out of the pool.
    const Case cases[] = {
        {"statistics at the newest id", kNewest, CLIENT_CODE_GETSTATS, kNewest, false},
        {"statistics just inside the range", kNewest, CLIENT_CODE_GETSTATS, kNewest - kRange + 1,
         false},
        {"statistics at the range", kNewest, CLIENT_CODE_GETSTATS, kNewest - kRange, true},
        {"statistics from the start", kNewest, CLIENT_CODE_GETSTATS, 0, true},
        {"statistics past the newest id", kNewest, CLIENT_CODE_GETSTATS, kNewest + 5, false},
        {"statistics from the largest mark", kNewest, CLIENT_CODE_GETSTATS, ~0ULL, false},
        {"statistics, newest id not known", std::nullopt, CLIENT_CODE_GETSTATS, kNewest, true},
        {"statistics of an empty register", 0, CLIENT_CODE_GETSTATS, 0, false},
        {"removals at the newest id", kNewest, CLIENT_CODE_SESSION_REMOVE_START, kNewest, true},
        {"a walk's start from the start", kNewest, CLIENT_CODE_SESSION_START, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each case publishes its own newest id first, since the decision reads that published
        // value.
        PublishRegisterOpened(std::nullopt, c.newest);
        const auto request = Bytes(c.code, number(c.mark));
        EXPECT_EQ(RequestReadsManyRows(request.data(), static_cast<std::uint32_t>(request.size())),
                  c.pool);
    }
    // With the option at 0 every statistics request goes to the pool.
    PublishRegisterOpened(std::nullopt, kNewest);
    const auto newest = Bytes(CLIENT_CODE_GETSTATS, number(kNewest));
    // The third argument sets the inline range, so with 0 even a mark equal to the newest id goes
    // to the pool.
    EXPECT_TRUE(RequestReadsManyRows(newest.data(), static_cast<std::uint32_t>(newest.size()), 0));
    // Sets the newest id back to not known once the checks are done.
    PublishRegisterOpened(std::nullopt, std::nullopt);
}

}  // namespace
