// Holds the write lock of a register for the end-to-end tests, as another
// program on the machine would: opens the file, begins an exclusive
// transaction, prints "locked" and keeps the lock until its standard input
// ends, then lets go without changing anything.
#include <sqlite3.h>

#include <cstdio>
#include <memory>

namespace {

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2) {
        std::fputs("usage: register_locker REGISTER\n", stderr);
        return 2;
    }
    sqlite3* opened = nullptr;
    const int rc = sqlite3_open16(argv[1], &opened);
    const std::unique_ptr<sqlite3, CloseDatabase> db(opened);
    if (rc != SQLITE_OK) {
        std::fprintf(stderr, "register_locker: cannot open the register (%d)\n", rc);
        return 1;
    }
    sqlite3_busy_timeout(db.get(), 30'000);
    if (sqlite3_exec(db.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "register_locker: %s\n", sqlite3_errmsg(db.get()));
        return 1;
    }
    std::puts("locked");
    std::fflush(stdout);
    char buffer[256];
    while (std::fread(buffer, 1, sizeof buffer, stdin) > 0) {
    }
    sqlite3_exec(db.get(), "ROLLBACK", nullptr, nullptr, nullptr);
    return 0;
}
