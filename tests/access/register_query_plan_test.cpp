// Every statement the agent runs on the register is served by an index: the
// test catches the statements as the writer, the access server and the
// register check run them (a trace on every connection the process opens),
// then asks SQLite for each one's plan. A plan that reads a whole table makes
// a request's cost grow with the register.
#include "register/database_clear.h"
#include "tests/access/access_fixture.h"

#include <mutex>
#include <set>
#include <string>

namespace accesstest {
namespace {

constexpr std::uint64_t kDate = 133'500'000'000'000'000;

struct CaughtStatements {
    std::mutex lock;
    bool catching = false;
    std::set<std::string> texts;
};

CaughtStatements& Caught() {
    static CaughtStatements caught;
    return caught;
}

int OnStatement(unsigned /*type*/, void* /*context*/, void* statement, void* /*unused*/) {
    if (const char* sql = sqlite3_sql(static_cast<sqlite3_stmt*>(statement))) {
        CaughtStatements& caught = Caught();
        const std::scoped_lock guard(caught.lock);
        if (caught.catching) {
            caught.texts.insert(sql);
        }
    }
    return 0;
}

// Runs for every connection opened from here on, the agent's included.
int TraceConnection(sqlite3* db, char** /*error*/, const void* /*api*/) {
    sqlite3_trace_v2(db, SQLITE_TRACE_STMT, OnStatement, nullptr);
    return SQLITE_OK;
}

void Catch(bool on) {
    const std::scoped_lock guard(Caught().lock);
    Caught().catching = on;
}

// The rows of a statement's query plan that read a whole table: a SCAN (the
// schema table, a constant row and the writer's one-row record of ids aside), or a search of the
// live results by their removal mark (and key), which holds one of two values and so reads all of
// them.
std::vector<std::string> WholeTableReads(sqlite3* db, const std::string& sql) {
    std::vector<std::string> reads;
    const RegisterStatement plan = Prepare(db, "EXPLAIN QUERY PLAN " + sql);
    EXPECT_TRUE(plan) << sql << ": " << sqlite3_errmsg(db);
    while (plan && sqlite3_step(plan.get()) == SQLITE_ROW) {
        const std::string detail =
            reinterpret_cast<const char*>(sqlite3_column_text(plan.get(), 3));
        const bool scan = detail.starts_with("SCAN ") &&
                          detail.find("sqlite_master") == std::string::npos &&
                          detail.find("sqlite_schema") == std::string::npos &&
                          detail != "SCAN CONSTANT ROW" && detail != "SCAN DocumentIds" &&
                          // the keys bound to a statement as one JSON array, not a table
                          !detail.starts_with("SCAN json_each VIRTUAL TABLE");
        const bool allLive = detail.find("(RF_Deleted=?") != std::string::npos &&
                             detail.find("SF_ID") == std::string::npos &&
                             sql.find("RF_Deleted = 0") != std::string::npos;
        if (scan || allLive) {
            reads.push_back(detail);
        }
    }
    return reads;
}

bool IsQuery(const std::string& sql) {
    for (const char* verb : {"SELECT", "INSERT", "UPDATE", "DELETE"}) {
        if (sql.starts_with(verb)) {
            return true;
        }
    }
    return false;
}

TEST_F(AccessServerTest, EveryStatementTheAgentRunsIsServedByAnIndex) {
    ASSERT_EQ(sqlite3_auto_extension(reinterpret_cast<void (*)()>(TraceConnection)), SQLITE_OK);
    DBClose();
    Catch(true);
    ASSERT_TRUE(DBOpen(registerPath_));  // the schema, on a register that has it
    // Documents with files that exist and one whose file is gone, for the
    // check to mark; a result marked removed long ago for it to purge.
    const fs::path kept = MakeFile("kept.pdf", 100);
    const fs::path gone = dir_.path() / "files" / "gone.pdf";
    AddDocument(u"C:\\in\\a.tif", u"pw", kDate, {kept.u16string(), kept.u16string() + u"x"});
    AddDocument(u"C:\\in\\b.tif", u"", kDate, {gone.u16string()});
    Catch(false);
    Execute("UPDATE RecognizedFiles SET RF_Deleted = 1, RF_DeletedDateTime = 5 WHERE RF_ID = 2;");
    Catch(true);

    StartServer();
    auto client = Connect();
    ASSERT_TRUE(client->GetStats(0));
    ASSERT_TRUE(client->GetStats(2));
    ASSERT_TRUE(*client->SessionStart(0));
    ASSERT_EQ(*client->NextDocumentId(), 1);
    ASSERT_TRUE(client->GetSourceFile());
    ASSERT_EQ(*client->DestFilesCount(), 1);
    ASSERT_EQ(*client->NextDestFile(), kept.u16string());
    std::ostringstream out;
    ASSERT_TRUE(client->FetchFile(kept.u16string(), out));
    ASSERT_TRUE(client->SessionStop());
    ASSERT_TRUE(client->RemovalStart(0));
    ASSERT_EQ(*client->RemovalNext(), kept.u16string() + u"x");
    ASSERT_TRUE(client->RemovalStop());
    EXPECT_TRUE(client->Disconnect());
    StopServer();
    EXPECT_TRUE(DatabaseClear(registerPath_));
    Catch(false);
    sqlite3_cancel_auto_extension(reinterpret_cast<void (*)()>(TraceConnection));

    RegisterConnection db;
    ASSERT_EQ(RegisterOpen(registerPath_, db), SQLITE_OK);
    std::set<std::string> queries;
    for (const std::string& sql : Caught().texts) {
        if (IsQuery(sql)) {
            queries.insert(sql);
        }
    }
    // The catch saw each part at work: the writer, the walks, the check.
    const auto caught = [&](std::string_view fragment) {
        for (const auto& sql : queries) {
            if (sql.find(fragment) != std::string::npos) {
                return true;
            }
        }
        return false;
    };
    EXPECT_TRUE(caught("INSERT INTO RecognizedFiles"));
    EXPECT_TRUE(caught("ORDER BY RF_ID LIMIT 1"));
    EXPECT_TRUE(caught("RF_FileName = ?1"));
    EXPECT_TRUE(caught("UPDATE RecognizedFiles SET RF_Deleted = 1"));
    EXPECT_TRUE(caught("DELETE FROM SourceFiles WHERE SF_ID = ?"));

    // The check counts and reads every live result by design; the writer
    // counts the documents once, when it opens the register.
    const std::set<std::string> wholeByDesign = {
        "SELECT COUNT (*) FROM RecognizedFiles WHERE RF_Deleted = 0;",
        "SELECT RF_ID, RF_FileName, SF_ID FROM RecognizedFiles WHERE RF_Deleted = 0;",
        "SELECT COUNT (*) FROM SourceFiles;"};
    for (const std::string& sql : queries) {
        if (wholeByDesign.count(sql) != 0) {
            continue;
        }
        for (const std::string& scan : WholeTableReads(db.get(), sql)) {
            ADD_FAILURE() << sql << "\n  reads a whole table: " << scan;
        }
    }
}

}  // namespace
}  // namespace accesstest
