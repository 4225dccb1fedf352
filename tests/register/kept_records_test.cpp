/*
 * Exercises the kept-records file, which lives at one path in a temporary folder. Room is reserved
 * ahead, and records plus an optional stop note are written into that room and read back whole.
 * Read-back records must pass the checks a captured record passes. Files that cannot be read are
 * set aside under numbered names. ReadKeptRecords reports None when nothing is kept, Read when
 * records or a note come back, and Damaged when the contents cannot be read.
 */
#include "register/kept_records.h"

#include "platform/local_time.h"
#include "platform/text.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

using testsupport::LogCapture;
using testsupport::TempDir;

// Builds a record with one fixed capture time, the given source and password, and one destination
// entry per result; each result string is moved out of the by-value vector.
std::unique_ptr<SourceFileRecord> Record(std::u16string source,
                                         std::vector<std::u16string> results = {},
                                         std::u16string password = u"") {
    auto record = std::make_unique<SourceFileRecord>();
    record->stCaptureTime =
        platform::LocalDateTime{.year = 2026, .month = 12, .day = 16, .hour = 9};
    record->szSourceFile = std::move(source);
    record->szPassword = std::move(password);
    for (auto& result : results) {
        record->pDestFiles.push_back({std::move(result)});
    }
    return record;
}

// Members initialise in declaration order, so dir_ exists before path_ is built inside it; kept_
// is the UTF-16 form of path_ that every function under test takes.
class KeptRecordsFile : public ::testing::Test {
  protected:
    // The tests use this size to show that writing and clearing stay inside the reserved room
    // instead of growing or shrinking the file.
    std::uint64_t SizeOnDisk() const { return std::filesystem::file_size(path_); }

    TempDir dir_;
    std::filesystem::path path_ = dir_.path() / "r.fdb.pending";
    std::u16string kept_ = path_.u16string();
};

// The room is taken ahead and the stop writes into it without growing it;
// what it kept is read back whole, and a cleared file keeps nothing but its
// room.
TEST_F(KeptRecordsFile, RecordsAndTheStopsNoteAreWrittenInTheRoomTakenAhead) {
    // Reserves 64 * 1024 = 65536 bytes; a freshly reserved file is already that size yet reads as
    // None.
    ASSERT_TRUE(ReserveKeptRecords(kept_, 64 * 1024));
    EXPECT_EQ(SizeOnDisk(), 64u * 1024);
    KeptRecords read;
    EXPECT_EQ(ReadKeptRecords(kept_, read), KeptRecordsRead::None);

    std::vector<std::unique_ptr<SourceFileRecord>> records;
    records.push_back(
        Record(u"C:\\in\\a.tif", {u"C:\\out\\a.pdf", u"C:\\out\\a.txt"}, u"pässword"));
    records.push_back(Record(u"C:\\in\\Счёт.tif"));
    const KeptStopNote note{1'700'000'000'000, "stopped in order, gap row not written"};
    // The return value is the number of records written, 2 here; the size stays at 65536, so both
    // records and the note fit inside the room.
    EXPECT_EQ(KeepRecords(kept_, records, note), 2u);
    EXPECT_EQ(SizeOnDisk(), 64u * 1024);
    // A second reservation never touches what the file keeps.
    ASSERT_TRUE(ReserveKeptRecords(kept_, 128 * 1024));

    // The read follows the 128 KiB reservation, which shows that a larger reservation leaves both
    // records and the note readable.
    ASSERT_EQ(ReadKeptRecords(kept_, read), KeptRecordsRead::Read);
    ASSERT_EQ(read.records.size(), 2u);
    EXPECT_EQ(read.records[0]->szSourceFile, u"C:\\in\\a.tif");
    EXPECT_EQ(read.records[0]->szPassword, u"pässword");
    ASSERT_EQ(read.records[0]->pDestFiles.size(), 2u);
    EXPECT_EQ(read.records[0]->pDestFiles[1].szDestFile, u"C:\\out\\a.txt");
    // The capture times are compared through their tick counts.
    EXPECT_EQ(platform::LocalDateTimeToTicks(read.records[0]->stCaptureTime),
              platform::LocalDateTimeToTicks(records[0]->stCaptureTime));
    EXPECT_EQ(read.records[1]->szSourceFile, u"C:\\in\\Счёт.tif");
    ASSERT_TRUE(read.note);
    EXPECT_EQ(read.note->gapStartUtcMs, note.gapStartUtcMs);
    EXPECT_EQ(read.note->cause, note.cause);

    ASSERT_TRUE(ClearKeptRecords(kept_));
    EXPECT_EQ(ReadKeptRecords(kept_, read), KeptRecordsRead::None);
    // Clearing drops the contents but keeps the 131072 bytes set by the second reservation.
    EXPECT_EQ(SizeOnDisk(), 128u * 1024);

    // A note alone (nothing queued, the gap row not written) is kept too.
    EXPECT_EQ(KeepRecords(kept_, {}, note), 0u);
    ASSERT_EQ(ReadKeptRecords(kept_, read), KeptRecordsRead::Read);
    EXPECT_TRUE(read.records.empty());
    EXPECT_TRUE(read.note);
}

// A file with a valid checksum is still outside input: what it holds passes
// the checks of a captured record before it reaches the queue.
TEST_F(KeptRecordsFile, RecordsReadBackAreCheckedAsCapturedOnes) {
    // One character past RECORD_TEXT_MAX, long enough to trip every length check on read.
    const std::u16string tooLong(RECORD_TEXT_MAX + 1, u'x');
    std::vector<std::unique_ptr<SourceFileRecord>> records;
    records.push_back(Record(u"C:\\in\\long-names.tif",
                             std::vector<std::u16string>(1'000, u"C:\\out\\" + tooLong)));
    records.push_back(Record(u"C:\\in\\" + tooLong, {u"C:\\out\\long.pdf"}));
    records.push_back(Record(u"C:\\in\\long-password.tif", {}, tooLong));
    // An empty result name stays, as a captured one does.
    records.push_back(
        Record(u"C:\\in\\long-result.tif", {u"C:\\out\\kept.pdf", u"C:\\out\\" + tooLong, u""}));
    // All four records are written as given, because the length checks run only when the file is
    // read.
    ASSERT_EQ(KeepRecords(kept_, records, std::nullopt), records.size());

    LogCapture log;
    KeptRecords read;
    ASSERT_EQ(ReadKeptRecords(kept_, read), KeptRecordsRead::Read);
    // Four records are kept but two come back. A record whose source or password is too long is
    // refused, which gives the two "refused" log lines. A record with over-long result paths
    // stays, minus those paths.
    ASSERT_EQ(read.records.size(), 2u);
    EXPECT_EQ(read.records[0]->szSourceFile, u"C:\\in\\long-names.tif");
    EXPECT_TRUE(read.records[0]->pDestFiles.empty());
    EXPECT_EQ(read.records[1]->szSourceFile, u"C:\\in\\long-result.tif");
    ASSERT_EQ(read.records[1]->pDestFiles.size(), 2u);
    EXPECT_EQ(read.records[1]->pDestFiles[0].szDestFile, u"C:\\out\\kept.pdf");
    EXPECT_EQ(read.records[1]->pDestFiles[1].szDestFile, u"");
    EXPECT_TRUE(
        log.Has("ReadKeptRecords: 1000 result paths longer than 2047 characters are left "
                "out of: C:\\in\\long-names.tif"));
    EXPECT_TRUE(
        log.Has("ReadKeptRecords: 1 result paths longer than 2047 characters are left out "
                "of: C:\\in\\long-result.tif"));
    const auto texts = log.Texts();
    EXPECT_EQ(
        std::count_if(texts.begin(), texts.end(),
                      [](const std::string& text) {
                          return text.starts_with("ReadKeptRecords: a kept record is refused");
                      }),
        2);
}

// Every file that cannot be read is kept for a person to look at, each
// under a number of its own.
TEST_F(KeptRecordsFile, FilesSetAsideAreNumberedAndNoneIsOverwritten) {
    // Three contents that each fail to read as kept records.
    const char* contents[] = {"first damaged", "second damaged", "QRKR\x02"};
    int n = 0;
    for (const char* content : contents) {
        SCOPED_TRACE(content);
        std::ofstream(path_, std::ios::binary) << content;
        KeptRecords read;
        EXPECT_EQ(ReadKeptRecords(kept_, read), KeptRecordsRead::Damaged);
        // Each damaged file moves to kept_ plus ".damaged-N", with N counting from 1, and path_ is
        // gone afterwards, so the next write makes a new file.
        const auto aside = SetAsideKeptRecords(kept_);
        ASSERT_TRUE(aside);
        EXPECT_EQ(*aside, kept_ + u".damaged-" + platform::Utf8ToUtf16(std::to_string(++n)));
        EXPECT_FALSE(std::filesystem::exists(path_));
    }
    // Each numbered file still holds its own contents, so no later set-aside overwrote an earlier
    // one.
    for (int i = 1; i <= n; ++i) {
        EXPECT_EQ(testsupport::ReadFileBytes(path_.string() + ".damaged-" + std::to_string(i)),
                  contents[i - 1]);
    }
}

}  // namespace
