// A folder read with its files' times gives what a look at each file gives.
#include "platform/file_times.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;
using Kind = platform::TimedFolderEntry::Kind;

// Each entry by name: its kind, and a file's times.
struct Listed {
    // Every entry the listing returned, whatever its kind; a later entry with the same name would
    // overwrite an earlier one.
    std::map<fs::path, Kind> kinds;
    // Only entries of kind File get times, so subfolders appear in kinds but never here.
    std::map<fs::path, platform::FileTimes> times;
    std::error_code error;
};

// Calls Next until it returns false, then reads Error, which tells a listing that ended from one
// that failed.
Listed List(const fs::path& folder) {
    Listed listed;
    platform::TimedFolderListing listing(folder);
    platform::TimedFolderEntry entry;
    while (listing.Next(entry)) {
        listed.kinds[fs::path(entry.name)] = entry.kind;
        if (entry.kind == Kind::File) {
            listed.times[fs::path(entry.name)] = entry.times;
        }
    }
    listed.error = listing.Error();
    return listed;
}

TEST(TimedFolderListing, ListsFilesWithTheTimesAPerFileLookGivesAndSubfoldersByKind) {
    const TempDir dir;
    const fs::path folder = dir.path() / "results";
    fs::create_directories(folder / "batch");
    std::ofstream(folder / "a.tif") << "page";
    std::ofstream(folder / "b.pdf") << "a longer result";
    std::ofstream(folder / "batch" / "inner.pdf") << "x";
    // Backdates a.tif by 30 hours so its write time differs clearly from b.pdf's.
    fs::last_write_time(folder / "a.tif",
                        fs::last_write_time(folder / "a.tif") - std::chrono::hours(30));
#ifndef _WIN32
    // A link to a folder is not walked; a link to a file stands for it; a
    // pipe is no file.
    fs::create_directory_symlink(folder / "batch", folder / "linked-batch");
    fs::create_symlink(folder / "b.pdf", folder / "linked-b.pdf");
    fs::create_symlink(folder / "gone.pdf", folder / "dangling.pdf");
    ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0);
#endif
    const Listed listed = List(folder);
    EXPECT_FALSE(listed.error);
    std::map<fs::path, Kind> expected{
        {"a.tif", Kind::File}, {"b.pdf", Kind::File}, {"batch", Kind::Folder}};
#ifndef _WIN32
    expected.emplace("linked-b.pdf", Kind::File);
#endif
    // Exact map equality means batch/inner.pdf must be absent, since subfolders are not entered,
    // and so must linked-batch, dangling.pdf and pipe.
    EXPECT_EQ(listed.kinds, expected);
    for (const auto& [name, times] : listed.times) {
        // Each file's times from the listing must match a separate look at that path; for
        // linked-b.pdf that look goes through the link.
        const auto looked = platform::ReadFileTimes((folder / name).u16string());
        ASSERT_TRUE(looked) << name;
        EXPECT_EQ(times.writeUtcMs, looked->writeUtcMs) << name;
        EXPECT_EQ(times.creationUtcMs, looked->creationUtcMs) << name;
        EXPECT_EQ(times.size, looked->size) << name;
    }
    // "a longer result" is 15 characters, so the listed size is the file's byte count.
    EXPECT_EQ(listed.times.at("b.pdf").size, 15u);
    // 29 hours is 104,400,000 ms, which leaves an hour of slack against the 30-hour backdating.
    EXPECT_LT(listed.times.at("a.tif").writeUtcMs,
              listed.times.at("b.pdf").writeUtcMs - 29 * 3'600'000);
}

// Both a missing path and a regular file fail to open as folders: an error is set and nothing is
// listed.
TEST(TimedFolderListing, AFolderThatCannotBeOpenedListsNothingAndSaysWhy) {
    const TempDir dir;
    std::ofstream(dir.path() / "file") << "x";
    for (const fs::path& folder : {dir.path() / "missing", dir.path() / "file"}) {
        const Listed listed = List(folder);
        EXPECT_TRUE(listed.error) << folder;
        EXPECT_TRUE(listed.kinds.empty()) << folder;
    }
}

// An empty folder ends at once, but without an error, unlike a folder that could not be opened.
TEST(TimedFolderListing, AnEmptyFolderEndsWithoutAnError) {
    const TempDir dir;
    const Listed listed = List(dir.path());
    EXPECT_FALSE(listed.error);
    EXPECT_TRUE(listed.kinds.empty());
}

}  // namespace
