/*
 * Checks that a staged file is written under a temporary name in the target's folder and takes the
 * target name only on Commit. Commit may refuse an existing target unless told to replace it. An
 * abandoned or failed file leaves the folder's contents as they were.
 */
#include "platform/staged_file.h"

#include "platform/text.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace {

namespace fs = std::filesystem;
using platform::StagedFile;
using platform::StagedFileCommit;

// The span views the string's storage; with a temporary string it is valid only until the end of
// the full expression, so each caller uses it within the same statement.
std::span<const std::byte> AsBytes(const std::string& text) {
    return std::as_bytes(std::span(text.data(), text.size()));
}

void WriteFile(const fs::path& path, const std::string& content) {
    std::ofstream(path, std::ios::binary) << content;
}

// Maps every entry's name, converted to UTF-8 so it can be compared with UTF-8 literals, to its
// contents; the ordered map makes two folders compare entry by entry.
std::map<std::string, std::string> Folder(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files[platform::Utf16ToUtf8(entry.path().filename().u16string())] =
            testsupport::ReadFileBytes(entry.path());
    }
    return files;
}

TEST(StagedFile, TakesTheNameOnlyWhenWhole) {
    testsupport::TempDir dir;
    const fs::path target = dir.path() / u"Отчёт.pdf";
    StagedFile file;
    ASSERT_TRUE(file.Create(target.u16string())) << file.error().message();
    // The temporary name lives in the target's own folder.
    EXPECT_EQ(fs::path(file.temporary()).parent_path(), dir.path());
    ASSERT_TRUE(file.Write(AsBytes("first half, ")));
    ASSERT_TRUE(file.Write(AsBytes("second half")));
    // Written data stays under the temporary name until Commit.
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(file.Commit(false), StagedFileCommit::Done) << file.error().message();
    // After a successful Commit no temporary name remains, and the folder holds only the target.
    EXPECT_TRUE(file.temporary().empty());
    EXPECT_EQ(Folder(dir.path()),
              (std::map<std::string, std::string>{{"Отчёт.pdf", "first half, second half"}}));
}

// A destination that appears while the file is written is kept unless it is
// to be replaced; either way the temporary file goes.
TEST(StagedFile, ReplacesOnlyWhenAsked) {
    for (const bool replace : {false, true}) {
        SCOPED_TRACE(replace);
        testsupport::TempDir dir;
        const fs::path target = dir.path() / "report.pdf";
        StagedFile file;
        ASSERT_TRUE(file.Create(target.u16string()));
        ASSERT_TRUE(file.Write(AsBytes("fetched")));
        // The target appears between writing and committing, as another writer's file would.
        WriteFile(target, "the user's");
        EXPECT_EQ(file.Commit(replace),
                  replace ? StagedFileCommit::Done : StagedFileCommit::TargetExists);
        EXPECT_EQ(Folder(dir.path()), (std::map<std::string, std::string>{
                                          {"report.pdf", replace ? "fetched" : "the user's"}}));
    }
}

// An abandoned file leaves nothing, and a temporary name left by a run that
// was killed is passed over, not reused.
TEST(StagedFile, AbandonedLeavesTheFolderAsItWas) {
    testsupport::TempDir dir;
    const fs::path target = dir.path() / "report.pdf";
    WriteFile(dir.path() / "report.pdf.part", "left by a killed run");
    const auto before = Folder(dir.path());
    {
        StagedFile file;
        ASSERT_TRUE(file.Create(target.u16string()));
        // A report.pdf.part already exists, so the staged file takes report.pdf.1.part instead of
        // reusing or overwriting that name.
        EXPECT_EQ(fs::path(file.temporary()).filename(), "report.pdf.1.part");
        ASSERT_TRUE(file.Write(AsBytes("half")));
    }
    // Destroying the file without Commit removes its temporary file, while the existing .part file
    // is kept.
    EXPECT_EQ(Folder(dir.path()), before);

    StagedFile nowhere;
    // Create fails when the folder is missing; error is then set, and Write and Commit both fail
    // without touching the folder.
    EXPECT_FALSE(nowhere.Create((dir.path() / "no such folder" / "x").u16string()));
    EXPECT_TRUE(nowhere.error());
    EXPECT_FALSE(nowhere.Write(AsBytes("x")));
    EXPECT_EQ(nowhere.Commit(true), StagedFileCommit::Failed);
    EXPECT_EQ(Folder(dir.path()), before);
}

}  // namespace
