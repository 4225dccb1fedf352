// Files per second of the capture-gap reconciliation's look over a result tree
// of 1,000,000 files (1,000 folders of 1,000, under 10 top folders), beside
// `find` over the same tree in the same run: `find -type f` (names only) and
// `find -type f -printf %T@` (which reads each file's times, as the look does),
// for a gap in which no file falls: every file's times are read, none is
// registered. Then the look on a thread of low priority, as in the service,
// beside `nice -n 19 find`.
//
// The tree is made once and kept in the build's bench-cache folder.
//
//   gap_reconciliation_bench [runs of each]   (default 3)
#include "bench/bench_folder.h"
#include "common/config/config.h"
#include "platform/thread_priority.h"
#include "register/gap_reconciliation.h"
#include "register/register_db.h"
#include "register/sqlite_toolbox.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTopFolders = 10;
constexpr int kFoldersPerTop = 100;
constexpr int kFilesPerFolder = 1000;
constexpr long kFiles = static_cast<long>(kTopFolders) * kFoldersPerTop * kFilesPerFolder;

double Seconds(Clock::time_point since) {
    return std::chrono::duration<double>(Clock::now() - since).count();
}

[[noreturn]] void Die(const std::string& why) {
    std::fprintf(stderr, "gap_reconciliation_bench: %s\n", why.c_str());
    std::exit(1);
}

// The kept tree, made now when it is missing or was left half made.
fs::path CachedTree() {
    const fs::path tree = fs::path(BENCH_CACHE_DIR) / "gap-tree-v1";
    const fs::path made = tree / "made";
    if (fs::exists(made)) {
        return tree;
    }
    const auto start = Clock::now();
    fs::remove_all(tree);
    for (int t = 0; t < kTopFolders; ++t) {
        for (int f = 0; f < kFoldersPerTop; ++f) {
            const fs::path folder =
                tree / ("batch-" + std::to_string(t)) / ("job-" + std::to_string(f));
            fs::create_directories(folder);
            for (int i = 0; i < kFilesPerFolder; ++i) {
                const std::string name =
                    (folder / ("page-" + std::to_string(i) + (i % 2 ? ".pdf" : ".tif"))).string();
                const int fd = ::open(name.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0644);
                if (fd < 0) {
                    Die("cannot create " + name);
                }
                ::close(fd);
            }
        }
    }
    std::ofstream(made) << kFiles;
    std::printf("made the tree of %ld files in %.1f s\n", kFiles, Seconds(start));
    return tree;
}

double FindSeconds(const std::string& command) {
    const auto start = Clock::now();
    if (std::system(command.c_str()) != 0) {
        Die("failed: " + command);
    }
    return Seconds(start);
}

// The look as the reconciliation thread makes it, at its low priority or at
// the process's own.
double LookSeconds(const fs::path& tree, sqlite3* db, bool low) {
    ReconciliationSettings settings;
    settings.folders = {tree.u16string()};
    // A gap long before the tree was made: every file's times read, none found.
    CaptureGap gap;
    gap.id = 1;
    gap.startUtcMs = 1'000'000;
    gap.endUtcMs = 2'000'000;
    gap.cause = "stopped";
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();
    double seconds = 0;
    std::int64_t filesFound = -1;
    std::thread look([&] {
        if (low) {
            platform::LowerThisThreadsPriority();
        }
        const auto start = Clock::now();
        const GapReconciled outcome = ReconcileCaptureGap(
            gap, settings, db, now,
            [&](std::int64_t, CaptureGapMark mark, std::vector<BackfillDocument>) {
                filesFound = mark.filesFound;
                return std::optional<std::size_t>(0);
            });
        seconds = Seconds(start);
        if (outcome != GapReconciled::Done || filesFound != 0) {
            Die("the look did not end as expected");
        }
    });
    look.join();
    return seconds;
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::atoi(argv[1]) : 3;
    const fs::path folder = bench::FreshBenchFolder("gap-reconciliation-bench");
    const fs::path tree = CachedTree();
    const std::u16string registerPath = (folder / "register.fdb").u16string();
    if (!WriteRegString(registerPath, CONFIG_DATABASE_FILE_PATH) || !DBOpen(registerPath)) {
        Die("cannot open the register");
    }
    RegisterConnection db;
    if (RegisterOpen(registerPath, db) != SQLITE_OK) {
        Die("cannot read the register");
    }
    const std::string names = "find '" + tree.string() + "' -type f > /dev/null";
    const std::string times = "find '" + tree.string() + "' -type f -printf '%T@\\n' > /dev/null";
    FindSeconds(times);  // the tree's folders and inodes in the cache, for all alike
    std::printf("%u processors; %ld files in %d folders\n", std::thread::hardware_concurrency(),
                kFiles, kTopFolders * kFoldersPerTop);
    // At the process's priority, then both at the lowest: on a loaded machine
    // the look's own priority decides its share, so find gets the same.
    for (int run = 0; run < runs; ++run) {
        const double findNames = FindSeconds(names);
        const double findTimes = FindSeconds(times);
        const double look = LookSeconds(tree, db.get(), false);
        std::printf(
            "look %9.0f files/s   find %9.0f files/s (ratio %.2f)   find with times "
            "%9.0f files/s (ratio %.2f)\n",
            kFiles / look, kFiles / findNames, findNames / look, kFiles / findTimes,
            findTimes / look);
        const double findLow = FindSeconds("nice -n 19 " + names);
        const double lookLow = LookSeconds(tree, db.get(), true);
        std::printf(
            "  both at low priority: look %9.0f files/s   find %9.0f files/s (ratio "
            "%.2f)\n",
            kFiles / lookLow, kFiles / findLow, findLow / lookLow);
        std::fflush(stdout);
    }
    db.reset();
    DBClose();
    fs::remove_all(folder);
    return 0;
}
