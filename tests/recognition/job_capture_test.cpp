/*
 * Drives CClientEventsListener::raw_OnJobComplete with fake jobs and checks the records it queues
 * for the register writer. SetUp initializes the recognized-files queue, drains the inbox's wake
 * event and clears the captured log. Deliver hands one job to the listener, checks that the wake
 * event was set and is clear after the wait, and turns every queued record into a comparable
 * Captured. After each case every fake object must be released. The cases cover ignored jobs,
 * missing collections, which result replaces the source name, null strings, a failure mid-job and
 * the 2047-character limit.
 */
#include "platform/com.h"
#include "common/log/log.h"
#include "platform/local_time.h"
#include "platform/text.h"
#include "recognition/client_events_listener.h"
#include "register/pending_records.h"
#include "register/writer_inbox.h"
#include "tests/recognition/fake_job.h"
#include "tests/support/test_support.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fakes::ItemPlan;
using fakes::JobPlan;
using fakes::Text;
using platform::ComPtr;

// The text of one record, compared member by member.
struct Captured {
    std::u16string source;
    std::u16string password;
    std::vector<std::u16string> results;
    bool operator==(const Captured&) const = default;
};

// Lets gtest print a Captured in failure messages.
std::ostream& operator<<(std::ostream& out, const Captured& c) {
    out << "{" << platform::Utf16ToUtf8(c.source) << ", pw " << platform::Utf16ToUtf8(c.password)
        << ", [";
    for (const auto& r : c.results) {
        out << platform::Utf16ToUtf8(r) << ";";
    }
    return out << "]}";
}

// Password comes last so that it can default to none; failResultFiles stays false.
ItemPlan Item(Text source, std::vector<Text> results, Text password = std::nullopt) {
    return ItemPlan{std::move(source), std::move(password), std::move(results)};
}

class JobCapture : public ::testing::Test {
  protected:
    void SetUp() override {
        RecognizedFilesInit();
        // A zero wait clears any wake left by an earlier test, so Deliver's check sees only this
        // job's.
        platform::WaitFor(RegisterInbox().WakeEvent(), std::chrono::milliseconds(0));
        log_.Clear();
        // The listener's first AddRef returns 1, so Share adds the reference listener_ holds.
        listener_ = ComPtr<CClientEventsListener>::Share(new CClientEventsListener);
    }
    void TearDown() override {
        // The listener goes first, so its references are gone before the queue is freed and the
        // live count checked.
        listener_.Reset();
        RecognizedFilesFree();
        EXPECT_EQ(fakes::LiveObjects().load(), 0) << "every object of the job is released";
    }

    // Delivers the job as the server does and returns what was queued.
    std::vector<Captured> Deliver(const JobPlan& plan) {
        // Taken before delivery, as the lower bound for each record's capture time.
        const auto before = platform::LocalTicksNow();
        {
            // The inner block releases the job before the queue is read.
            const ComPtr<IRSJob> job = ComPtr<IRSJob>::Attach(fakes::MakeJob(plan));
            EXPECT_EQ(listener_->raw_OnJobComplete(7, job.Get()), S_OK);
        }
        // The wait must succeed once and leave the event clear: one wake per job.
        EXPECT_TRUE(platform::WaitFor(RegisterInbox().WakeEvent(), std::chrono::milliseconds(0)))
            << "the writer is woken once per job";
        EXPECT_FALSE(RegisterInbox().WakeEvent().IsSet());
        std::vector<Captured> records;
        // Takes records until the queue is empty.
        while (auto record = RecognizedFilesTake()) {
            const auto at = platform::LocalDateTimeToTicks(record->stCaptureTime);
            // Allows up to one second before the delivery began.
            EXPECT_GE(at + platform::kTicksPerSecond, before) << "captured at the local time";
            Captured c{record->szSourceFile, record->szPassword, {}};
            for (const auto& node : record->pDestFiles) {
                c.results.push_back(node.szDestFile);
            }
            records.push_back(std::move(c));
        }
        return records;
    }

    testsupport::LogCapture log_;
    ComPtr<CClientEventsListener> listener_;
};

struct CaptureCase {
    const char* name;
    JobPlan job;
    std::vector<Captured> expected;
};

TEST_F(JobCapture, ItemsBecomeRecordsWithTheSourceFileMatchedAmongTheResults) {
    // Each JobPlan reads as flag, noItemsCollection, then the items.
    const std::vector<CaptureCase> cases = {
        {"flag set: the job is ignored", {true, false, {Item(u"a.pdf", {u"D:\\a.txt"})}}, {}},
        {"no items", {false, false, {}}, {}},
        {"no items collection", {false, true, {}}, {}},
        {"three items, in order",
         {false,
          false,
          {Item(u"1.tif", {u"D:\\1.txt"}), Item(u"2.tif", {u"D:\\2.txt", u"D:\\2.xml"}),
           Item(u"3.tif", {u"D:\\3.txt"}, u"secret")}},
         {{u"1.tif", u"", {u"D:\\1.txt"}},
          {u"2.tif", u"", {u"D:\\2.txt", u"D:\\2.xml"}},
          {u"3.tif", u"secret", {u"D:\\3.txt"}}}},
        {"no result files collection, or an empty one",
         {false, false, {Item(u"a.pdf", {}), ItemPlan{u"b.pdf", std::nullopt, std::nullopt}}},
         {{u"a.pdf", u"", {}}, {u"b.pdf", u"", {}}}},
        {"the result bearing the source's name takes its place, A to Z folded",
         {false, false, {Item(u"Scan.PDF", {u"D:\\Out\\scan.pdf", u"D:\\Out\\scan.txt"})}},
         {{u"D:\\Out\\scan.pdf", u"", {u"D:\\Out\\scan.txt"}}}},
        {"only the first of several namesakes replaces the source",
         {false, false, {Item(u"a.pdf", {u"D:\\x\\A.pdf", u"E:\\y\\a.pdf"})}},
         {{u"D:\\x\\A.pdf", u"", {u"E:\\y\\a.pdf"}}}},
        {"letters outside A to Z are not folded",
         {false, false, {Item(u"Скан.pdf", {u"D:\\Out\\скан.pdf", u"D:\\Out\\Скан.pdf"})}},
         {{u"D:\\Out\\Скан.pdf", u"", {u"D:\\Out\\скан.pdf"}}}},
        {"a trailing backslash names nothing: it matches only an empty source",
         {false, false, {Item(u"", {u"D:\\Out\\"}), Item(u"a.pdf", {u"D:\\Out\\"})}},
         {{u"D:\\Out\\", u"", {}}, {u"a.pdf", u"", {u"D:\\Out\\"}}}},
        {"no backslash, or only a first one: always a result file",
         {false, false, {Item(u"scan.pdf", {u"scan.pdf", u"\\scan.pdf"})}},
         {{u"scan.pdf", u"", {u"scan.pdf", u"\\scan.pdf"}}}},
        {"an empty result string is a result file; a null one is skipped",
         {false, false, {Item(u"a.pdf", {u"", std::nullopt, u"D:\\a.txt"})}},
         {{u"a.pdf", u"", {u"", u"D:\\a.txt"}}}},
        {"no source file and no password leave both empty",
         {false, false, {Item(std::nullopt, {u"D:\\a.txt"})}},
         {{u"", u"", {u"D:\\a.txt"}}}},
        {"an item the collection does not hand out is skipped",
         {false, false, {Item(u"1.tif", {}), std::nullopt, Item(u"3.tif", {})}},
         {{u"1.tif", u"", {}}, {u"3.tif", u"", {}}}},
    };
    // All cases share one listener and queue, so each must leave nothing behind.
    for (const CaptureCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(Deliver(c.job), c.expected);
        EXPECT_EQ(fakes::LiveObjects().load(), 0) << "every object of the job is released";
    }
    // The first log line is the trace on entry to raw_OnJobComplete.
    EXPECT_EQ(log_.Lines().front(),
              (testsupport::LogLine{0, "CClientEventsListener::raw_OnJobComplete", LOG_TRACE}));
}

TEST_F(JobCapture, AComErrorMidJobKeepsTheRecordsBeforeItAndStillWakesTheWriter) {
    ItemPlan failing = Item(u"2.tif", {u"D:\\2.txt"});
    failing.failResultFiles = true;
    // Item 2's result-file call fails; item 1 is kept and item 3 never gets a record.
    const JobPlan job{false, false, {Item(u"1.tif", {u"D:\\1.txt"}), failing, Item(u"3.tif", {})}};
    EXPECT_EQ(Deliver(job), (std::vector<Captured>{{u"1.tif", u"", {u"D:\\1.txt"}}}));

    const auto lines = log_.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[1].level, static_cast<std::uint32_t>(LOG_ERROR));
    // 0x80004005 is E_FAIL, which the failing call returns.
    EXPECT_EQ(lines[1].text.rfind("COM Exception! Error code: 0x80004005\r\n  Code meaning: ", 0),
              0u)
        << lines[1].text;
    // The source and description come from the error information Fail set.
    EXPECT_NE(lines[1].text.find("\r\n  Source: FakeRecognitionServer\r\n  Description: Result "
                                 "files are not available"),
              std::string::npos)
        << lines[1].text;
}

// 2047 characters pass: longest is 2047, and the kept result is 3 + 2044 = 2047. tooLong is 3 +
// 2045 = 2048 and is refused.
TEST_F(JobCapture, TextsLongerThan2047CharactersAreRefusedNeverCut) {
    const std::u16string longest(2047, u'a');
    const std::u16string tooLong = u"D:\\" + std::u16string(2045, u'b');  // 2048
    const std::u16string tooLongPassword(2048, u'p');
    const JobPlan job{
        false,
        false,
        {Item(longest, {u"D:\\" + std::u16string(2044, u'c')}, longest),
         Item(tooLong, {u"D:\\1.txt"}), Item(u"pw.pdf", {u"D:\\pw.txt"}, tooLongPassword),
         Item(u"r.pdf", {tooLong, u"D:\\r.txt"})}};
    // Items 1 and 2 lose their whole record. Item 3 loses only its too-long result and keeps the
    // other.
    EXPECT_EQ(Deliver(job),
              (std::vector<Captured>{{longest, longest, {u"D:\\" + std::u16string(2044, u'c')}},
                                     {u"r.pdf", u"", {u"D:\\r.txt"}}}));

    std::vector<std::string> errors;
    for (const auto& line : log_.Lines()) {
        if (line.level == LOG_ERROR) {
            errors.push_back(line.text);
        }
    }
    // Each refusal logs one error; the item indices count from 0.
    ASSERT_EQ(errors.size(), 3u);
    // Matching "D:\\bbbb" shows the log names the path by its start.
    EXPECT_NE(errors[0].find("item 1 refused, its source file is longer than 2047 characters: "
                             "D:\\bbbb"),
              std::string::npos);
    EXPECT_NE(errors[1].find("item 2 refused, the password of its source file is longer than "
                             "2047 characters: pw.pdf"),
              std::string::npos);
    EXPECT_EQ(errors[1].find("ppp"), std::string::npos) << "a password is never logged";
    EXPECT_NE(errors[2].find("result file of r.pdf refused, its path is longer than 2047 "
                             "characters: D:\\bbbb"),
              std::string::npos);
}

// The listener starts at zero references, so the first AddRef returns 1.
TEST(ClientEventsListener, AnswersOnlyItsTwoInterfacesAndDeletesItselfOnTheLastRelease) {
    auto* listener = new CClientEventsListener;
    EXPECT_EQ(listener->AddRef(), 1u);
    void* object = nullptr;
    EXPECT_EQ(listener->QueryInterface(IID_IClientEvents, &object), S_OK);
    EXPECT_EQ(object, static_cast<IClientEvents*>(listener));
    EXPECT_EQ(listener->QueryInterface(IID_IUnknown, &object), S_OK);
    // Counts: AddRef 1, two successful queries 3, this Release 2.
    EXPECT_EQ(listener->Release(), 2u);
    // A non-null value shows that the failed query clears the out pointer.
    object = listener;
    EXPECT_EQ(listener->QueryInterface(IID_IConnectionPoint, &object), E_NOINTERFACE);
    EXPECT_EQ(object, nullptr);
    EXPECT_EQ(listener->Release(), 1u);
    // The last Release must delete the object exactly once.
    EXPECT_EQ(listener->Release(), 0u);  // ASan reports a leak or a double free
}

}  // namespace
