// A folder's listing answers a look-up exactly as the per-file look-up does.
#include "platform/folder_listing.h"

#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

namespace {

using testsupport::TempDir;
namespace fs = std::filesystem;
using R = platform::FileLookupResult;

void Touch(const fs::path& file) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "x";
}

// How a case's path is served.
enum class Served {
    Listing,   // its folder is listed
    Unlisted,  // its folder cannot be listed: the per-file look-up answers
    Alone,     // no folder to list: looked up on its own
    Either,    // depends on the system
};

struct Case {
    std::string what;
    std::u16string path;
    Served served;
    std::optional<R> expected;  // what the per-file look-up says, where it is the same everywhere
};

// The listing's answer beside the per-file look-up's; an empty text when
// they agree and the path was served as the case says.
std::string Compare(const Case& c, std::size_t maxNames = 1'000'000) {
    const platform::FileLookup perFile = platform::LookUpFile(c.path);
    if (c.expected && perFile.result != *c.expected) {
        return "the per-file look-up says " + std::to_string(static_cast<int>(perFile.result));
    }
    std::u16string made;
    const std::u16string folder(platform::ListedFolderOf(c.path, made));
    if (folder.empty()) {
        return c.served == Served::Alone || c.served == Served::Either ? "" : "no folder to list";
    }
    if (c.served == Served::Alone) {
        return "a folder was listed";
    }
    const platform::FolderListing listing(folder, maxNames);
    if (c.served == Served::Listing && !listing.Listed()) {
        return "not listed, error " + std::to_string(listing.Error());
    }
    if (c.served == Served::Unlisted && listing.Listed()) {
        return "listed";
    }
    const platform::FileLookup listed = listing.LookUp(c.path);
    if (listed.result != perFile.result || listed.error != perFile.error) {
        return "listing says " + std::to_string(static_cast<int>(listed.result)) + "/" +
               std::to_string(listed.error) + ", per file " +
               std::to_string(static_cast<int>(perFile.result)) + "/" +
               std::to_string(perFile.error);
    }
    return "";
}

void ExpectSameAnswers(const std::vector<Case>& cases, std::size_t maxNames = 1'000'000) {
    for (const auto& c : cases) {
        EXPECT_EQ(Compare(c, maxNames), "") << c.what;
    }
}

std::u16string Upper(std::u16string text) {
    for (auto& c : text) {
        if (c >= u'a' && c <= u'z') {
            c = static_cast<char16_t>(c - u'a' + u'A');
        }
    }
    return text;
}

// A path of exactly `length` units under `base`, in folders of up to 200
// characters; its folders are made, the file is not.
std::u16string PathOfLength(const fs::path& base, std::size_t length) {
    std::u16string path = base.u16string();
    const char16_t separator = path.find(u'\\') != std::u16string::npos ? u'\\' : u'/';
    while (length - path.size() > 210) {
        path += separator;
        path += std::u16string(200, u'd');
    }
    fs::create_directories(fs::path(path));
    path += separator;
    const std::size_t name = length - path.size();
    path += std::u16string(name - 4, u'f') + u".tif";
    return path;
}

TEST(FolderListing, AnswersAsThePerFileLookUpDoes) {
    TempDir dir;
    const fs::path plain = dir.path() / "plain";
    Touch(plain / "present.tif");
    Touch(plain / "Mixed Case.tif");
    fs::create_directories(plain / "replaced.tif");  // a folder where the file was
    const auto at = [&](const fs::path& p) { return p.u16string(); };
    const std::u16string present = at(plain / "present.tif");

    std::vector<Case> cases = {
        {"present file", present, Served::Listing, R::Found},
        {"missing file", at(plain / "gone.tif"), Served::Listing, R::NotFound},
        {"a folder in the file's place", at(plain / "replaced.tif"), Served::Listing, R::Found},
        {"name in other case", at(plain / "MIXED CASE.TIF"), Served::Listing, std::nullopt},
        {"name in its own case", at(plain / "Mixed Case.tif"), Served::Listing, R::Found},
        {"missing folder", at(dir.path() / "gone" / "a.tif"), Served::Unlisted, R::NotFound},
        {"a file where a folder should be", present + u"/c.tif", Served::Unlisted, R::Failed},
        {"trailing dot", present + u".", Served::Either, std::nullopt},
        {"a wildcard", at(plain / "pres*.tif"), Served::Listing, std::nullopt},
        {"the parent step", at(plain / ".."), Served::Either, R::Found},
        {"a NUL inside", present + std::u16string(1, u'\0') + u"x", Served::Alone, std::nullopt},
        {"no folder", u"present.tif", Served::Alone, std::nullopt},
        {"nothing after the folder", at(plain) + u"/", Served::Alone, std::nullopt},
    };
    // Register paths run to 2,047 units; a plain Windows path ends at 259.
    for (const std::size_t length : {259u, 260u, 261u, 1000u, 2047u}) {
        const std::u16string path = PathOfLength(dir.path() / "long", length);
        Touch(fs::path(path));
        const std::u16string gone = path.substr(0, path.size() - 5) + u"g.tif";
        const std::string what = std::to_string(length) + " units";
        cases.push_back({what + ", present", path, Served::Listing, R::Found});
        cases.push_back({what + ", missing", gone, Served::Listing, R::NotFound});
        const auto cut = path.find_last_of(u"\\/") + 1;
        cases.push_back({what + ", other case", path.substr(0, cut) + Upper(path.substr(cut)),
                         Served::Listing, std::nullopt});
    }
#ifdef _WIN32
    const std::u16string longPath = PathOfLength(dir.path() / "slashes", 400);
    Touch(fs::path(longPath));
    std::u16string slashed = longPath;
    std::replace(slashed.begin() + 3, slashed.end(), u'\\', u'/');
    cases.push_back({"long path with slashes", slashed, Served::Listing, R::Found});
    cases.push_back(
        {"a drive that is not there", u"Q:\\results\\a.tif", Served::Unlisted, R::Failed});
    cases.push_back({"a short path in other case",
                     Upper(present.substr(0, present.find_last_of(u'\\'))) + u"\\PRESENT.TIF",
                     Served::Listing, R::Found});
#else
    // The folder is a link: both follow it.
    fs::create_directory_symlink(plain, dir.path() / "linked");
    cases.push_back({"folder is a link, present", at(dir.path() / "linked" / "present.tif"),
                     Served::Listing, R::Found});
    cases.push_back({"folder is a link, missing", at(dir.path() / "linked" / "gone.tif"),
                     Served::Listing, R::NotFound});
    // A link as the result: the look-up follows it, the listing cannot vouch.
    fs::create_symlink(plain / "present.tif", plain / "link.tif");
    fs::create_symlink(plain / "gone.tif", plain / "dangling.tif");
    cases.push_back({"a link to a file", at(plain / "link.tif"), Served::Listing, R::Found});
    cases.push_back({"a dangling link", at(plain / "dangling.tif"), Served::Listing, R::NotFound});
    fs::create_directory_symlink(dir.path() / "loop", dir.path() / "loop");
    cases.push_back(
        {"a link loop", at(dir.path() / "loop" / "a.tif"), Served::Unlisted, R::Failed});
    // Under 2,047 units but past the system's 4,096 bytes: the look-up fails
    // as too long, though the folder itself could be listed.
    fs::path wide = dir.path();
    const std::u16string part(80, u'\u6f22');  // 240 bytes
    while (wide.string().size() < 3'700) {
        wide /= fs::path(part);
    }
    fs::create_directories(wide);
    const std::u16string tooLong = at(wide) + u"/" + part + u".tif";
    // Made from within its folder: the whole path is too long to make it by.
    const int folderFd = open(wide.c_str(), O_RDONLY | O_DIRECTORY);
    ASSERT_NE(folderFd, -1);
    const int fileFd =
        openat(folderFd, (fs::path(part).string() + ".tif").c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_NE(fileFd, -1);
    close(fileFd);
    close(folderFd);
    cases.push_back({"past the system's path limit", tooLong, Served::Alone, R::Failed});
#endif
    ExpectSameAnswers(cases);
}

TEST(FolderListing, AFolderOfManyFilesIsListedWholeOrNotAtAll) {
    TempDir dir;
    const fs::path many = dir.path() / "many";
    fs::create_directories(many);
#ifdef _WIN32
    // Wine finds a name without regard to case by reading the whole folder,
    // so making each file there costs the folder's size: fewer files.
    constexpr int kFiles = 3'000;
#else
    constexpr int kFiles = 100'000;
#endif
    for (int i = 0; i < kFiles; ++i) {
        std::ofstream(many / ("page-" + std::to_string(i) + ".tif"));
    }
    const auto at = [&](const char* name) { return (many / name).u16string(); };
    const std::vector<Case> cases = {
        {"first", at("page-0.tif"), Served::Listing, R::Found},
        {"last", at(("page-" + std::to_string(kFiles - 1) + ".tif").c_str()), Served::Listing,
         R::Found},
        {"missing", at(("page-" + std::to_string(kFiles) + ".tif").c_str()), Served::Listing,
         R::NotFound},
        {"other case", at("PAGE-2999.TIF"), Served::Listing, std::nullopt},
    };
    ExpectSameAnswers(cases, kFiles);
    // One name fewer than the folder holds: nothing is kept, every look-up
    // goes file by file, with the same answers.
    std::vector<Case> unlisted = cases;
    for (auto& c : unlisted) {
        c.served = Served::Unlisted;
    }
    ExpectSameAnswers(unlisted, kFiles - 1);
}

#ifndef _WIN32
// A folder that cannot be read (no right to list it) or searched (no right
// to look a name up in it), as a user without root's rights meets it.
TEST(FolderListing, AFolderThatCannotBeReadOrSearchedIsLookedUpFileByFile) {
    TempDir dir;
    const fs::path unreadable = dir.path() / "unreadable";
    const fs::path unsearchable = dir.path() / "unsearchable";
    Touch(unreadable / "present.tif");
    Touch(unsearchable / "present.tif");
    ASSERT_EQ(chmod(unreadable.c_str(), 0333), 0);
    ASSERT_EQ(chmod(unsearchable.c_str(), 0666), 0);
    const auto at = [](const fs::path& p) { return p.u16string(); };
    const std::vector<Case> cases = {
        {"unreadable, present", at(unreadable / "present.tif"), Served::Unlisted, R::Found},
        {"unreadable, missing", at(unreadable / "gone.tif"), Served::Unlisted, R::NotFound},
        {"unsearchable, present", at(unsearchable / "present.tif"), Served::Unlisted, R::Failed},
        {"unsearchable, missing", at(unsearchable / "gone.tif"), Served::Unlisted, R::Failed},
    };
    // Root reads and searches everything: the cases run in a child that
    // gives its rights up, and say how many of them disagree.
    const pid_t child = fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        if (geteuid() == 0 &&
            (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)) {
            _exit(100);
        }
        int wrong = 0;
        for (const auto& c : cases) {
            if (const std::string differs = Compare(c); !differs.empty()) {
                std::fprintf(stderr, "%s: %s\n", c.what.c_str(), differs.c_str());
                ++wrong;
            }
        }
        _exit(wrong);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    chmod(unreadable.c_str(), 0755);
    chmod(unsearchable.c_str(), 0755);
}
#endif

}  // namespace
