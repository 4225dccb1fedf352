// The time from the start to listening on each register, with and without
// its look-up indexes (goal: at most 2 s; the start never waits for them, the
// writer builds them afterwards, and the stop right after interrupts that).
// Then a crawl as the search core makes it, at 1,000, 1,000,000 and
// 10,000,000 documents, taking turns (a slice of the walk each) with the same
// number of round trips to an Asio echo server: statistics, session start, then per document its
// next id, source file, result count, result names and the contents of each (small) result file;
// with the process's resident memory during the crawl above the idle agent's. At 10,000,000:
// GETSTATS at the newest mark over 1 and 64 connections beside the echo server, the status request
// on the idle agent, and the register's bytes per document.
//
// Each register is built once with bound statements in one transaction and
// kept in the build's bench-cache folder (its name carries the layout's tag),
// without the look-up indexes, and beside it a copy indexed as the writer
// indexes it; both are reused while they have the right shape.
//
// With "status": the operator's status request while 64 clients crawl the
// 1,000,000-document register, each from a mark of its own, beside GETSTATS
// at the newest mark and an echo server's round trip in the same run (p50,
// p99 and max of each); with a port,
// against an agent already running there over that register.
//
// With "status-pooled": the same with every GETSTATS answered on the work
// pool, as before those near the newest id were answered at once.
//
// With "check": the register check's scan over the 10,000,000-document
// register, its time and resident memory above the idle agent's.
//
//   crawl_bench [documents crawled] [GETSTATS round trips per connection]
//               [largest register] (default 1000, 20000, 10000000; a
//               smaller largest register skips the sizes above it, and its
//               run takes the largest one's measurements)
//   crawl_bench status [samples of each] [port]   (default 200)
//   crawl_bench status-pooled [samples of each]
//   crawl_bench check
#include "access/client_connections.h"
#include "access/request_protocol.h"
#include "bench/bench_folder.h"
#include "bench/echo_server.h"
#include "bench/process_memory.h"
#include "common/log/log.h"
#include "common/config/config.h"
#include "netlib/nimbrel.h"
#include "register/after_open_steps.h"
#include "register/agent_status_board.h"
#include "register/database_clear.h"
#include "register/register_writer.h"
#include "register/pending_records.h"
#include "register/register_db.h"
#include "tools/access_client/access_client.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::Clock;
using bench::Die;
using bench::Seconds;

// Bumped whenever the cached registers' layout or contents change.
constexpr const char* kRegisterTag = "register-v1";
constexpr int kResultsPerDocument = 3;
constexpr std::size_t kResultFileBytes = 1024;

std::u16string Utf16(const std::string& text) {
    return {text.begin(), text.end()};
}

fs::path CacheFolder() {
    return fs::path(BENCH_CACHE_DIR);
}

std::u16string ResultFile(int j) {
    return (CacheFolder() / ("result" + std::to_string(j) + ".bin")).u16string();
}

void MakeResultFiles() {
    for (int j = 0; j < kResultsPerDocument; ++j) {
        const fs::path file = ResultFile(j);
        if (fs::exists(file) && fs::file_size(file) == kResultFileBytes) {
            continue;
        }
        std::ofstream(file, std::ios::binary) << std::string(kResultFileBytes, char('a' + j));
    }
}

void Check(int rc, const char* what) {
    if (rc != SQLITE_OK && rc != SQLITE_DONE) {
        Die(std::string("building the register: ") + what + ": " + sqlite3_errstr(rc));
    }
}

// A number the register answers, or -1.
sqlite3_int64 QueryNumber(sqlite3* db, const char* sql) {
    RegisterStatement statement = Prepare(db, sql);
    if (!statement || sqlite3_step(statement.get()) != SQLITE_ROW) {
        return -1;
    }
    return sqlite3_column_int64(statement.get(), 0);
}

constexpr const char* kLookUpIndexes[] = {"RF_Deleted_SF_ID_Index", "SF_FileName_Index",
                                          "RF_FileName_Index"};

// Whether a kept register holds `documents` documents of kResultsPerDocument
// results each (a run stopped while building one leaves it short or absent).
bool HasShape(sqlite3* db, int documents) {
    return QueryNumber(db, "SELECT MAX(SF_ID) FROM SourceFiles;") == documents &&
           QueryNumber(db, "SELECT MAX(RF_ID) FROM RecognizedFiles;") ==
               static_cast<sqlite3_int64>(documents) * kResultsPerDocument;
}

fs::path CachedName(int documents, const char* suffix) {
    return CacheFolder() /
           (std::string(kRegisterTag) + "-" + std::to_string(documents) + suffix + ".fdb");
}

void RemoveRegister(const fs::path& file) {
    fs::remove(file);
    fs::remove(file.string() + "-wal");
    fs::remove(file.string() + "-shm");
}

// The kept register of `documents` documents as an earlier version left it
// (without the look-up indexes), built now when missing or of another shape.
// A start on it that was stopped during the writer's indexing left none
// behind; should one have been committed, it goes again.
fs::path CachedRegister(int documents) {
    const fs::path file = CachedName(documents, "");
    if (fs::exists(file)) {
        RegisterConnection db;
        if (RegisterOpen(file.u16string(), db) == SQLITE_OK && HasShape(db.get(), documents)) {
            for (const char* name : kLookUpIndexes) {
                Exec(db.get(), (std::string("DROP INDEX IF EXISTS ") + name + ";").c_str());
            }
            return file;
        }
    }
    const auto start = Clock::now();
    const fs::path partial = file.string() + ".partial";
    RemoveRegister(partial);
    {
        RegisterConnection db;
        Check(RegisterOpen(partial.u16string(), db), "open");
        RegisterCreateSchema(db.get());
        for (const char* name : kLookUpIndexes) {
            Check(Exec(db.get(), (std::string("DROP INDEX ") + name + ";").c_str()), "drop");
        }
        Exec(db.get(), "PRAGMA synchronous=OFF;");
        RegisterStatement source =
            Prepare(db.get(), "INSERT INTO SourceFiles VALUES( NULL, ?, ?, ? );");
        RegisterStatement result =
            Prepare(db.get(), "INSERT INTO RecognizedFiles VALUES( NULL, ?, ?, ?, 0, 0 );");
        if (!source || !result) {
            Die("building the register: prepare");
        }
        const std::u16string results[] = {ResultFile(0), ResultFile(1), ResultFile(2)};
        Check(Exec(db.get(), "BEGIN;"), "begin");
        for (int d = 1; d <= documents; ++d) {
            const std::u16string name =
                u"C:\\in\\2026-12\\document-" + Utf16(std::to_string(d)) + u".tif";
            const sqlite3_int64 date = 133'500'000'000'000'000LL + d;
            BindText(source.get(), 1, name);
            sqlite3_bind_int64(source.get(), 2, date);
            BindText(source.get(), 3, u"");
            Check(StepAndReset(source.get()), "insert source");
            const sqlite3_int64 id = sqlite3_last_insert_rowid(db.get());
            for (const auto& path : results) {
                sqlite3_bind_int64(result.get(), 1, id);
                BindText(result.get(), 2, path);
                sqlite3_bind_int64(result.get(), 3, date);
                Check(StepAndReset(result.get()), "insert result");
            }
        }
        Check(Exec(db.get(), "COMMIT;"), "commit");
        Exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE);");
    }
    RemoveRegister(file);
    fs::rename(partial, file);
    RemoveRegister(partial);
    std::printf("built %s in %.1f s\n", file.filename().string().c_str(), Seconds(start));
    return file;
}

// The kept register of `documents` documents with its look-up indexes, as
// the writer leaves it once it has built them: made once from a copy of the
// one without them.
fs::path CachedIndexedRegister(int documents) {
    const fs::path file = CachedName(documents, "-indexed");
    if (fs::exists(file)) {
        RegisterConnection db;
        if (RegisterOpen(file.u16string(), db) == SQLITE_OK && HasShape(db.get(), documents) &&
            PendingAfterOpenSteps(db.get()).empty()) {
            return file;
        }
    }
    const fs::path partial = file.string() + ".partial";
    RemoveRegister(partial);
    fs::copy_file(CachedRegister(documents), partial);
    const auto start = Clock::now();
    {
        RegisterConnection db;
        Check(RegisterOpen(partial.u16string(), db), "open");
        if (!RunAfterOpenStepsNow(db.get()) || !PendingAfterOpenSteps(db.get()).empty()) {
            Die("cannot index the register");
        }
        Exec(db.get(), "PRAGMA wal_checkpoint(TRUNCATE);");
    }
    RemoveRegister(file);
    fs::rename(partial, file);
    RemoveRegister(partial);
    std::printf("indexed %s in %.1f s\n", file.filename().string().c_str(), Seconds(start));
    return file;
}

// Opens the kept indexed register as the service's writer does, for the
// access server to serve; nothing is written to it but what the writer
// writes on every open.
void OpenRegister(const fs::path& indexed) {
    if (!WriteRegString(indexed.u16string(), CONFIG_DATABASE_FILE_PATH) ||
        !DBOpen(indexed.u16string())) {
        Die("cannot open the register");
    }
}

// The service's start up to listening (the writer opening the register,
// then the access server), then its stop at once: on the register as an
// earlier version left it (the stop interrupts the writer's indexing, which
// the start does not wait for) and on the one with its look-up indexes.
void StartToListening(int documents, const fs::path& plain, const fs::path& indexed) {
    for (const auto& [which, file] : {std::pair{"without", plain}, std::pair{"with", indexed}}) {
        if (!WriteRegString(file.u16string(), CONFIG_DATABASE_FILE_PATH)) {
            Die("cannot set the register path");
        }
        const auto start = Clock::now();
        RecognizedFilesInit();
        if (!InitFilesQueueThread() || StartNetworkServer(0) != 1) {
            Die("cannot start");
        }
        const double listening = Seconds(start);
        StopNetworkServer();
        FreeFilesQueueThread();
        RecognizedFilesFree();
        std::printf("start to listening, %d documents, %s the look-up indexes: %.3f s\n", documents,
                    which, listening);
    }
}

struct CrawlFigures {
    double documentsPerSecond;      // the walk, from the session's start
    double echoDocumentsPerSecond;  // the same round trips to the echo server
    double statsSeconds;            // the statistics from the mark before it
};

// Documents walked between two turns of the echo server: the two take turns
// so that both meet the same load of a shared machine.
constexpr int kCrawlSlice = 200;

// Crawls `count` documents from the mark as the search core does, every reply
// checked; after each slice of the walk, as many round trips to the echo
// server on a connection of its own, timed apart.
CrawlFigures Crawl(std::uint16_t port, std::uint16_t echoPort, std::int64_t mark, int count) {
    bench::AccessClient client;
    bench::AccessClient echo;
    if (!client.Connect("127.0.0.1", port) || !echo.Connect("127.0.0.1", echoPort)) {
        Die("cannot connect");
    }
    const auto echoRequest = accessclient::EncodeRequest(CLIENT_CODE_GETSTATS, 0);
    double crawlSeconds = 0;
    double echoSeconds = 0;
    const auto echoTrips = [&](long long trips) {
        const auto start = Clock::now();
        for (long long i = 0; i < trips; ++i) {
            if (!echo.Send(echoRequest) || !echo.Receive(32)) {
                Die("echo: no reply");
            }
        }
        echoSeconds += Seconds(start);
    };
    // The statistics count every document past the mark: their time grows
    // with how far behind the crawler is, and is shown on its own.
    const auto asked = Clock::now();
    if (!client.GetStats(mark)) {
        Die("crawl: statistics");
    }
    const double statsSeconds = Seconds(asked);
    auto start = Clock::now();
    if (!client.SessionStart(mark) || !*client.SessionStart(mark)) {
        Die("crawl: session start");
    }
    long long trips = 2;
    for (int d = 0; d < count; ++d) {
        const auto id = client.NextDocumentId();
        if (!id || *id != mark + d + 1) {
            Die("crawl: next document");
        }
        if (!client.GetSourceFile()) {
            Die("crawl: source file");
        }
        const auto results = client.DestFilesCount();
        if (!results || *results != kResultsPerDocument) {
            Die("crawl: result count");
        }
        trips += 3;
        for (int j = 0; j < kResultsPerDocument; ++j) {
            const auto name = client.NextDestFile();
            if (!name) {
                Die("crawl: result name");
            }
            std::ostringstream out;
            const auto size = client.FetchFile(*name, out);
            if (!size || *size != static_cast<std::int64_t>(kResultFileBytes)) {
                Die("crawl: result file");
            }
            trips += 2;
        }
        if ((d + 1) % kCrawlSlice == 0 || d + 1 == count) {
            crawlSeconds += Seconds(start);
            echoTrips(trips);
            trips = 0;
            start = Clock::now();
        }
    }
    client.SessionStop();
    client.Disconnect();
    return {count / crawlSeconds, count / echoSeconds, statsSeconds};
}

// Crawls as the search core does until `stop`, from `mark` on: statistics
// from its mark, a walk of `length` documents with their sources, results
// and the results' contents, then the next crawl from where this one ended.
void CrawlUntil(std::uint16_t port, std::int64_t mark, int length, const std::atomic<bool>& stop,
                std::atomic<int>& connected, std::atomic<long long>& walked) {
    bench::AccessClient client;
    if (!client.Connect("127.0.0.1", port)) {
        Die("walker: cannot connect");
    }
    ++connected;
    while (!stop) {
        if (!client.GetStats(mark) || !client.SessionStart(mark)) {
            Die("walker: session start");
        }
        for (int d = 0; d < length && !stop; ++d) {
            const auto id = client.NextDocumentId();
            if (!id || !client.GetSourceFile()) {
                Die("walker: next document");
            }
            const auto results = client.DestFilesCount();
            if (!results) {
                Die("walker: result count");
            }
            for (std::int64_t j = 0; j < *results; ++j) {
                const auto name = client.NextDestFile();
                std::ostringstream out;
                if (!name || !client.FetchFile(*name, out)) {
                    Die("walker: result file");
                }
            }
            mark = *id;
            ++walked;
        }
        client.SessionStop();
    }
}

struct Latencies {
    std::vector<double> ms;
    double At(double fraction) const {
        return ms[std::min(ms.size() - 1, static_cast<std::size_t>(fraction * ms.size()))];
    }
};

void PrintLatencies(const char* what, Latencies& latencies) {
    std::sort(latencies.ms.begin(), latencies.ms.end());
    std::printf("%-40s p50 %8.1f ms   p99 %8.1f ms   max %8.1f ms   (%zu)\n", what,
                latencies.At(0.5), latencies.At(0.99), latencies.ms.back(), latencies.ms.size());
}

// The operator's status request while `walkers` clients crawl the register,
// each from a mark of its own, beside GETSTATS at the newest mark (a poll
// for news, the cheapest statistics) asked the same way in the same run:
// each on a connection of its own, as the client asks, one after the other;
// and, as the measure of what the loaded machine alone costs, a round trip
// on a new connection to the echo server, whose threads share the cores.
void StatusUnderWalks(std::uint16_t port, int documents, int walkers, int samples) {
    const bench::EchoServer echo;
    std::atomic<bool> stop{false};
    std::atomic<int> connected{0};
    std::atomic<long long> walked{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < walkers; ++i) {
        const std::int64_t mark = static_cast<std::int64_t>(documents) * i / walkers;
        threads.emplace_back([&, mark] { CrawlUntil(port, mark, 200, stop, connected, walked); });
    }
    while (connected < walkers) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    enum class Asked { Status, Stats, Echo };
    Latencies status;
    Latencies stats;
    Latencies echoed;
    const auto echoRequest = accessclient::EncodeRequest(CLIENT_CODE_GETSTATS, 0);
    const auto start = Clock::now();
    for (int i = 0; i < samples; ++i) {
        for (const Asked asked : {Asked::Status, Asked::Stats, Asked::Echo}) {
            const auto sent = Clock::now();
            bench::AccessClient client;
            if (!client.Connect("127.0.0.1", asked == Asked::Echo ? echo.Port() : port)) {
                Die("status: cannot connect");
            }
            switch (asked) {
                case Asked::Status:
                    if (!client.AgentStatus()) {
                        Die("status: no reply");
                    }
                    status.ms.push_back(Seconds(sent) * 1000);
                    client.Disconnect();
                    break;
                case Asked::Stats:
                    if (!client.GetStats(documents)) {
                        Die("GETSTATS: no reply");
                    }
                    stats.ms.push_back(Seconds(sent) * 1000);
                    client.Disconnect();
                    break;
                case Asked::Echo:
                    if (!client.Send(echoRequest) || !client.Receive(32)) {
                        Die("echo: no reply");
                    }
                    echoed.ms.push_back(Seconds(sent) * 1000);
                    break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
    const double seconds = Seconds(start);
    const long long walkedMeanwhile = walked;
    stop = true;
    for (auto& t : threads) {
        t.join();
    }
    std::printf("%d clients crawling %d documents: %.0f docs/s walked meanwhile\n", walkers,
                documents, static_cast<double>(walkedMeanwhile) / seconds);
    PrintLatencies("status, new connection", status);
    PrintLatencies("GETSTATS newest mark, new connection", stats);
    PrintLatencies("echo round trip, new connection", echoed);
}

// The operator's status request on an idle agent, each on a connection of
// its own, as the client asks.
void StatusIdle(std::uint16_t port, int documents, int samples) {
    Latencies status;
    for (int i = 0; i < samples; ++i) {
        const auto asked = Clock::now();
        bench::AccessClient client;
        if (!client.Connect("127.0.0.1", port) || !client.AgentStatus().ok()) {
            Die("status: no reply");
        }
        status.ms.push_back(Seconds(asked) * 1000);
        client.Disconnect();
    }
    const std::string what = "status, " + std::to_string(documents) + " documents, idle";
    PrintLatencies(what.c_str(), status);
}

constexpr int kWalkers = 64;
constexpr int kStatusRegisterDocuments = 1'000'000;
constexpr int kLargestRegisterDocuments = 10'000'000;

int StatusUnderWalksOnly(const fs::path& folder, const AccessServerOptions& options, int samples) {
    OpenRegister(CachedIndexedRegister(kStatusRegisterDocuments));
    if (StartNetworkServer(0, options) != 1) {
        Die("cannot start the access server");
    }
    StatusUnderWalks(Nimbrel_LocalPort(), kStatusRegisterDocuments, kWalkers, samples);
    StopNetworkServer();
    DBClose();
    fs::remove_all(folder);
    return 0;
}

// The register check over the largest register: the time of its scan up to
// the commit and the process's resident memory then above the idle agent's.
// The process ends there, before the compaction, which would rewrite the
// whole kept file (what the scan committed is whole on the disk by then).
int CheckOnly() {
    const fs::path indexed = CachedIndexedRegister(kLargestRegisterDocuments);
    OpenRegister(indexed);
    if (StartNetworkServer(0) != 1) {
        Die("cannot start the access server");
    }
    const long idleKb = bench::ReadStatusKb("VmRSS");
    const auto start = Clock::now();
    DatabaseClearOptions options;
    options.stageObserver = [&](DatabaseClearStage stage) {
        if (stage != DatabaseClearStage::Compacting) {
            return;
        }
        const long peakKb = bench::ReadStatusKb("VmHWM");
        const DbCheckStateValues state = DbCheckState();
        std::printf(
            "check, %d documents: scanned in %.1f s, %lld results checked (%.0f/s), "
            "%lld missing\n",
            kLargestRegisterDocuments, Seconds(start), static_cast<long long>(state.iCurrentRecord),
            static_cast<double>(state.iCurrentRecord) / Seconds(start),
            static_cast<long long>(state.iRemovedRecordsCount));
        std::printf("  resident: idle agent %ld KiB; peak up to the scan's commit +%ld KiB\n",
                    idleKb, peakKb - idleKb);
        std::fflush(stdout);
        std::_Exit(0);
    };
    bench::ResetPeak();
    DatabaseClear(indexed.u16string(), options);
    Die("the check ended before its compaction");
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path folder = bench::FreshBenchFolder("crawl-bench");
    // The agent's log is written as the service writes it, not held in memory.
    InitLogThread();
    fs::create_directories(CacheFolder());
    MakeResultFiles();
    if (argc > 1 && std::string(argv[1]) == "status-pooled") {
        // As before statistics near the newest id were answered at once.
        return StatusUnderWalksOnly(folder, {.statsInlineRange = 0},
                                    argc > 2 ? std::atoi(argv[2]) : 200);
    }
    if (argc > 1 && std::string(argv[1]) == "status") {
        const int samples = argc > 2 ? std::atoi(argv[2]) : 200;
        if (argc > 3) {
            // An agent already running on that port, over the same register.
            StatusUnderWalks(static_cast<std::uint16_t>(std::atoi(argv[3])),
                             kStatusRegisterDocuments, kWalkers, samples);
            return 0;
        }
        return StatusUnderWalksOnly(folder, {}, samples);
    }
    if (argc > 1 && std::string(argv[1]) == "check") {
        return CheckOnly();
    }
    const int crawled = argc > 1 ? std::atoi(argv[1]) : 1000;
    const int each = argc > 2 ? std::atoi(argv[2]) : 20000;
    const int largest = argc > 3 ? std::atoi(argv[3]) : kLargestRegisterDocuments;
    bench::EchoServer echo;
    std::printf("%u processors; %d documents crawled per register\n",
                std::thread::hardware_concurrency(), crawled);

    double smallRate = 0;
    for (const int documents : {1000, 1'000'000, kLargestRegisterDocuments}) {
        if (documents > largest) {
            break;
        }
        const fs::path plain = CachedRegister(documents);
        const fs::path indexed = CachedIndexedRegister(documents);
        StartToListening(documents, plain, indexed);
        std::printf(
            "%d documents: %.0f bytes per document without the look-up indexes, "
            "%.0f with them\n",
            documents, static_cast<double>(fs::file_size(plain)) / documents,
            static_cast<double>(fs::file_size(indexed)) / documents);
        std::fflush(stdout);
        OpenRegister(indexed);
        if (StartNetworkServer(0) != 1) {
            Die("cannot start the access server");
        }
        const std::uint16_t port = Nimbrel_LocalPort();
        const long idleKb = bench::ReadStatusKb("VmRSS");
        bench::ResetPeak();
        const int count = std::min(crawled, documents);
        // From the middle of the register, where a crawl's look-ups cost the most.
        const std::int64_t mark = (documents - count) / 2;
        const CrawlFigures crawl = Crawl(port, echo.Port(), mark, count);
        const long crawlPeakKb = bench::ReadStatusKb("VmHWM");
        const std::string what = "crawl, " + std::to_string(documents) + " documents";
        bench::Print(what.c_str(), "docs/s", crawl.documentsPerSecond, crawl.echoDocumentsPerSecond,
                     "echo, taking turns");
        std::printf("%-40s %.3f s for the %lld documents past the mark\n",
                    "  statistics from the crawl's mark:", crawl.statsSeconds,
                    static_cast<long long>(documents - mark));
        std::printf("%-40s idle agent %ld KiB, peak during the crawl +%ld KiB\n",
                    "  resident:", idleKb, crawlPeakKb - idleKb);
        if (documents == 1000) {
            smallRate = crawl.documentsPerSecond;
        } else {
            std::printf("%-40s %.2f\n", ("  docs/s over the rate at 1,000"),
                        crawl.documentsPerSecond / smallRate);
        }
        if (documents == std::min(largest, kLargestRegisterDocuments)) {
            for (const int connections : {1, 64}) {
                const int perConnection = connections == 1 ? each : std::max(1, each / 8);
                const double agent = bench::RoundTrips(port, connections, perConnection, documents);
                const double baseline =
                    bench::RoundTrips(echo.Port(), connections, perConnection, documents);
                const std::string stats = "GETSTATS newest mark, " + std::to_string(documents) +
                                          " documents, " + std::to_string(connections) +
                                          " connection(s)";
                bench::Print(stats.c_str(), "/s", agent, baseline, "echo");
            }
            StatusIdle(port, documents, 200);
        }
        StopNetworkServer();
        DBClose();
    }
    fs::remove_all(folder);
    return 0;
}
