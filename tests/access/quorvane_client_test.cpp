// The command line client as a separate process, against a real server or
// against a scripted peer that answers what the real one never would.
#include "agent_version.h"
#include "platform/folders.h"
#include "platform/text.h"
#include "register/agent_status_board.h"
#include "register/client_walks.h"
#include "register/database_clear.h"
#include "tests/access/access_fixture.h"
#include "tools/quorvane_client/progress_bar.h"
#include "tools/quorvane_client/time_text.h"

#include "platform/local_time.h"

#include <asio.hpp>
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>

#ifndef _WIN32
#include <fcntl.h>
#include <sys/stat.h>
#include <stdlib.h>
#include <unistd.h>
#endif

namespace accesstest {
namespace {

using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ProcessResult;

constexpr std::uint64_t kDate = 133'500'000'000'000'000;

fs::path ClientExecutable() {
#ifdef _WIN32
    return fs::path(platform::ExecutableFolder() + u"quorvane-client.exe");
#else
    return fs::path(platform::ExecutableFolder() + u"quorvane-client");
#endif
}

std::u16string U16(const std::string& text) {
    return platform::Utf8ToUtf16(text);
}

std::u16string PortText(std::uint16_t port) {
    return U16(std::to_string(port));
}

// A loopback peer that takes one connection and hands it to `serve` on a
// thread of its own. A client that never came is stood in for at the end, so
// that the accept ends.
class OneConnectionPeer {
  public:
    explicit OneConnectionPeer(std::function<void(asio::ip::tcp::socket&)> serve) {
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        thread_ = std::thread([this, serve = std::move(serve)] {
            asio::error_code ec;
            asio::ip::tcp::socket socket(io_);
            acceptor_.accept(socket, ec);
            if (!ec) {
                serve(socket);
            }
        });
    }
    ~OneConnectionPeer() {
        asio::error_code ignored;
        asio::ip::tcp::socket knock(io_);
        knock.connect({asio::ip::address_v4::loopback(), port_}, ignored);
        knock.close(ignored);
        thread_.join();
    }
    OneConnectionPeer(const OneConnectionPeer&) = delete;
    OneConnectionPeer& operator=(const OneConnectionPeer&) = delete;

    std::uint16_t port() const { return port_; }

  private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    std::thread thread_;
};

// A peer on a loopback port that takes one connection, reads requests as the
// agent frames them and answers each with the next reply of its script,
// whatever was asked. Once the script is spent it closes the connection: at
// once after the last reply, or at the first request of an empty script (a
// refusal, as the agent makes it).
class ScriptedAgent {
  public:
    explicit ScriptedAgent(std::vector<std::vector<std::byte>> replies)
        : replies_(std::move(replies)) {}

    std::uint16_t port() const { return peer_.port(); }

  private:
    void Serve(asio::ip::tcp::socket& socket) {
        asio::error_code ec;
        std::vector<std::byte> pending;
        std::size_t next = 0;
        while (!ec) {
            std::array<std::byte, 4096> buffer{};
            const std::size_t n = socket.read_some(asio::buffer(buffer), ec);
            pending.insert(pending.end(), buffer.begin(), buffer.begin() + static_cast<long>(n));
            while (const auto length =
                       RequestLength(pending.data(), static_cast<std::uint32_t>(pending.size()))) {
                pending.erase(pending.begin(), pending.begin() + *length);
                if (next < replies_.size()) {
                    asio::write(socket, asio::buffer(replies_[next++]), ec);
                }
                if (next == replies_.size()) {
                    socket.shutdown(asio::socket_base::shutdown_send, ec);
                    return;
                }
            }
        }
    }

    std::vector<std::vector<std::byte>> replies_;
    OneConnectionPeer peer_{[this](asio::ip::tcp::socket& socket) { Serve(socket); }};
};

// A loopback port whose listen queue is full: the system drops further
// connection requests, as a host behind a silent firewall does.
class SilentPort {
  public:
    SilentPort() {
        acceptor_.open(asio::ip::tcp::v4());
        acceptor_.bind({asio::ip::address_v4::loopback(), 0});
        acceptor_.listen(1);
        port_ = acceptor_.local_endpoint().port();
        // Connections complete in the system alone until the queue is full.
        accessclient::Options options;
        options.connectTimeout = std::chrono::seconds(2);
        for (int i = 0; i < 16; ++i) {
            auto filler = std::make_unique<AccessClient>(options);
            if (!filler->Connect("127.0.0.1", port_)) {
                full_ = true;
                break;
            }
            fillers_.push_back(std::move(filler));
        }
    }
    std::uint16_t port() const { return port_; }
    bool full() const { return full_; }

  private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    std::uint16_t port_ = 0;
    bool full_ = false;
    std::vector<std::unique_ptr<AccessClient>> fillers_;
};

// A peer that is not the agent: it takes one connection, says `answer` (if
// anything) to the first bytes it gets, and then only listens until the
// client goes.
class NotTheAgent {
  public:
    explicit NotTheAgent(std::string answer) : answer_(std::move(answer)) {}

    std::uint16_t port() const { return peer_.port(); }

  private:
    void Serve(asio::ip::tcp::socket& socket) {
        asio::error_code ec;
        bool answered = answer_.empty();
        while (!ec) {
            std::array<std::byte, 4096> buffer{};
            socket.read_some(asio::buffer(buffer), ec);
            if (!ec && !answered) {
                answered = true;
                asio::write(socket, asio::buffer(answer_), ec);
            }
        }
    }

    std::string answer_;
    OneConnectionPeer peer_{[this](asio::ip::tcp::socket& socket) { Serve(socket); }};
};

// A short, comparable account of a file's content.
std::string Describe(const std::string& content) {
    return content.size() <= 64 ? content
                                : std::to_string(content.size()) + " bytes, hash " +
                                      std::to_string(std::hash<std::string>{}(content));
}

// The files of a folder and their contents.
std::map<std::string, std::string> Snapshot(const fs::path& folder) {
    std::map<std::string, std::string> files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files[entry.path().filename().string()] =
            Describe(testsupport::ReadFileBytes(entry.path()));
    }
    return files;
}

class QuorvaneClientTest : public AccessServerTest {
  protected:
    // The client against the test's server, its standard error kept.
    ProcessResult Client(std::vector<std::u16string> args) { return ClientAt(port_, args); }

    ProcessResult ClientAt(std::uint16_t port, std::vector<std::u16string> args) {
        args.insert(args.begin(), {u"--port", PortText(port)});
        return Run(args);
    }

    // The client with exactly these arguments.
    ProcessResult Run(const std::vector<std::u16string>& args) {
        return testsupport::RunProcess(ClientExecutable(), args, dir_.path() / "errors.txt");
    }

#ifndef _WIN32
    // A shell line that runs the client against the test's server with these
    // arguments, for a test to add a redirection or an environment.
    std::u16string ClientLine(const std::vector<std::u16string>& args) const {
        std::u16string line =
            u"exec '" + ClientExecutable().u16string() + u"' --port " + PortText(port_);
        for (const auto& arg : args) {
            line += u" '" + arg + u"'";
        }
        return line;
    }

    ProcessResult Shell(const std::u16string& line) {
        return testsupport::RunProcess("/bin/sh", {u"-c", line}, dir_.path() / "errors.txt");
    }
#endif
};

TEST_F(QuorvaneClientTest, ReadsTheRegister) {
    const fs::path result = MakeFile("report.pdf", 70'000);
    const fs::path gone = dir_.path() / "files" / "gone.pdf";
    AddDocument(u"C:\\in\\scan.tif", u"s3cret", kDate, {result.u16string(), gone.u16string()});
    AddDocument(u"C:\\in\\other.tif", u"", kDate, {});
    Execute("UPDATE RecognizedFiles SET RF_Deleted = 1, RF_DeletedDateTime = " +
            std::to_string(kDate + 10) + " WHERE RF_FileName LIKE '%gone.pdf';");
    StartServer();

    const auto stats = Client({u"stats"});
    EXPECT_EQ(stats.exitCode, 0);
    EXPECT_THAT(stats.output, HasSubstr("last document:       2\n"));
    EXPECT_THAT(stats.output, HasSubstr("documents:           2\n"));
    EXPECT_THAT(stats.output, HasSubstr("result files:        1\n"));
    EXPECT_THAT(stats.output, HasSubstr("(" + std::to_string(kDate + 10) + ")"));
    EXPECT_THAT(Client({u"stats", u"2"}).output, HasSubstr("documents:           0\n"));

    const auto documents = Client({u"documents"});
    EXPECT_EQ(documents.exitCode, 0);
    EXPECT_THAT(documents.output,
                HasSubstr("document 1\n  source:   C:\\in\\scan.tif\n  date:     "));
    EXPECT_THAT(documents.output, HasSubstr("  password: s3cret\n  results:  1\n    " +
                                            platform::Utf16ToUtf8(result.u16string()) + "\n"));
    EXPECT_THAT(documents.output, HasSubstr("document 2\n"));
    EXPECT_THAT(documents.output, HasSubstr("  password: (none)\n  results:  0\n"));
    EXPECT_THAT(documents.output, HasSubstr("2 document(s)\n"));
    EXPECT_THAT(Client({u"documents", u"1"}).output, HasSubstr("1 document(s)\n"));

    const fs::path copy = dir_.path() / "copy.pdf";
    const auto fetch = Client({u"--no-progress", u"fetch", result.u16string(), copy.u16string()});
    EXPECT_EQ(fetch.exitCode, 0) << fetch.errors;
    EXPECT_THAT(fetch.output, HasSubstr("fetched 70000 bytes to "));
    EXPECT_TRUE(testsupport::ReadFileBytes(copy) == Content(70'000));

    const auto removals = Client({u"removals", u"0"});
    EXPECT_EQ(removals.exitCode, 0);
    EXPECT_THAT(removals.output,
                HasSubstr(platform::Utf16ToUtf8(gone.u16string()) + "\n1 removed"));
    EXPECT_THAT(Client({u"removals", U16(std::to_string(kDate + 11))}).output,
                HasSubstr("0 removed result file(s)"));
    EXPECT_THAT(Client({u"removals", u"2500-01-01"}).output, HasSubstr("0 removed"));

    // (The figures are those of the process's last run, if any.)
    const auto status = Client({u"check", u"status"});
    EXPECT_EQ(status.exitCode, 0);
    EXPECT_THAT(status.output, HasSubstr("check not running: results listed "));
}

// A fetch that fails in any way leaves the folder as it was, the user's own
// file of the output's name included, --force or not; without --force an
// existing file is not even asked for.
TEST_F(QuorvaneClientTest, FetchNeverHarmsTheUsersFiles) {
    const fs::path listed = MakeFile("report.pdf", 70'000);
    AddDocument(u"a.tif", u"", kDate, {listed.u16string()});
    StartServer();
    const fs::path folder = dir_.path() / "out";
    fs::create_directories(folder);
    const fs::path mine = folder / "mine.pdf";
    std::ofstream(mine, std::ios::binary) << "the user's own file";
    const auto before = Snapshot(folder);

    struct Case {
        const char* name;
        std::function<ProcessResult()> run;
        int exitCode;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"an existing file without --force",
         [&] {
             return Client({u"fetch", listed.u16string(), mine.u16string()});
         },
         3, "exists already; nothing was fetched (--force replaces it)"},
        {"a path the register does not list",
         [&] {
             return Client({u"fetch", u"--force", u"C:\\not\\listed.pdf", mine.u16string()});
         },
         1, "closed the connection instead of replying"},
        {"a connection that closes part-way through the file",
         [&] {
             ScriptedAgent agent({Join({Words({1000}), Bytes("ten bytes.")})});
             return ClientAt(agent.port(),
                             {u"fetch", u"--force", listed.u16string(), mine.u16string()});
         },
         1, "10 of 1000 bytes received"},
#ifndef _WIN32
        {"a disk that takes no more",
         [&] {
             // The shell lets the client write 512 bytes, with the signal of
             // a file too large ignored, so that the write fails instead.
             const std::u16string line = u"trap '' XFSZ; ulimit -f 1; exec '" +
                                         ClientExecutable().u16string() + u"' --port " +
                                         PortText(port_) + u" fetch --force '" +
                                         listed.u16string() + u"' '" + mine.u16string() + u"'";
             return testsupport::RunProcess("/bin/sh", {u"-c", line}, dir_.path() / "errors.txt");
         },
         3, "nothing was kept"},
#endif
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto result = c.run();
        EXPECT_EQ(result.exitCode, c.exitCode) << result.errors;
        EXPECT_THAT(result.errors, HasSubstr(c.says));
        EXPECT_EQ(Snapshot(folder), before);
    }

    // --force replaces the file, whole; a free name needs no --force.
    const auto forced = Client({u"fetch", u"-f", listed.u16string(), mine.u16string()});
    EXPECT_EQ(forced.exitCode, 0) << forced.errors;
    const fs::path other = folder / "other.pdf";
    const auto fresh = Client({u"fetch", listed.u16string(), other.u16string()});
    EXPECT_EQ(fresh.exitCode, 0) << fresh.errors;
    EXPECT_EQ(Snapshot(folder),
              (std::map<std::string, std::string>{{"mine.pdf", Describe(Content(70'000))},
                                                  {"other.pdf", Describe(Content(70'000))}}));
}

#ifndef _WIN32
// --force replaces a regular file and nothing else: a pipe, a socket or a
// link gets an error and stays as it was, and so does what a link leads to.
// Nothing is asked of the agent.
TEST_F(QuorvaneClientTest, FetchReplacesOnlyARegularFile) {
    const fs::path listed = MakeFile("report.pdf", 100);
    AddDocument(u"a.tif", u"", kDate, {listed.u16string()});
    StartServer();
    const fs::path folder = dir_.path() / "special";
    fs::create_directories(folder);
    const fs::path theirs = folder / "theirs.txt";
    std::ofstream(theirs, std::ios::binary) << "the user's own file";
    ASSERT_EQ(mkfifo((folder / "pipe").c_str(), 0600), 0);
    fs::create_symlink(theirs, folder / "link");
    fs::create_symlink("/dev/null", folder / "null");
    asio::io_context io;
    asio::local::stream_protocol::acceptor socket(io, (folder / "socket").string());

    const std::pair<const char*, const char*> cases[] = {
        {"pipe", "is a named pipe"},
        {"link", "is a symbolic link"},
        {"null", "is a symbolic link"},
        {"socket", "is a socket"},
    };
    const std::size_t requests = log_.Count("CLIENT_CODE_GETDOCUMENT_FILE_DATA");
    for (const auto& [name, says] : cases) {
        SCOPED_TRACE(name);
        const fs::path target = folder / name;
        const auto type = fs::symlink_status(target).type();
        const auto result = Client({u"fetch", u"--force", listed.u16string(), target.u16string()});
        EXPECT_EQ(result.exitCode, 3) << result.errors;
        EXPECT_THAT(result.errors,
                    AllOf(HasSubstr(says), HasSubstr("--force replaces a regular file only")));
        EXPECT_EQ(fs::symlink_status(target).type(), type);
    }
    EXPECT_EQ(testsupport::ReadFileBytes(theirs), "the user's own file");
    EXPECT_EQ(fs::read_symlink(folder / "null"), "/dev/null");
    EXPECT_EQ(log_.Count("CLIENT_CODE_GETDOCUMENT_FILE_DATA"), requests);
}
#endif

// "-" is standard output, a folder takes the file under its own name, and a
// reply of 0 bytes (an empty file, or one the agent could not open) leaves
// nothing behind unless --allow-empty asks for it.
TEST_F(QuorvaneClientTest, FetchesToStandardOutputIntoAFolderAndNotEmptyReplies) {
    const fs::path listed = MakeFile("report.pdf", 70'000);
    const fs::path empty = MakeFile("empty.pdf", 0);
    const fs::path gone = dir_.path() / "files" / "gone.pdf";
    AddDocument(u"a.tif", u"", kDate, {listed.u16string(), empty.u16string(), gone.u16string()});
    StartServer();

    const auto piped = Client({u"fetch", listed.u16string(), u"-"});
    EXPECT_EQ(piped.exitCode, 0) << piped.errors;
    EXPECT_TRUE(piped.output == Content(70'000)) << Describe(piped.output);
    EXPECT_EQ(piped.errors, "");
    EXPECT_FALSE(fs::exists("-"));

    const fs::path folder = dir_.path() / "into";
    fs::create_directories(folder);
    for (const auto& force : {std::u16string(u"--no-progress"), std::u16string(u"--force")}) {
        const auto into = Client({u"fetch", force, listed.u16string(), folder.u16string()});
        EXPECT_EQ(into.exitCode, 0) << into.errors;
        EXPECT_EQ(Snapshot(folder),
                  (std::map<std::string, std::string>{{"report.pdf", Describe(Content(70'000))}}));
    }
    EXPECT_EQ(Client({u"fetch", listed.u16string(), folder.u16string()}).exitCode, 3);

    const fs::path out = dir_.path() / "empty-out";
    fs::create_directories(out);
    for (const fs::path& path : {empty, gone}) {
        SCOPED_TRACE(path.string());
        const auto result = Client({u"fetch", path.u16string(), (out / "x.pdf").u16string()});
        EXPECT_EQ(result.exitCode, 4) << result.errors;
        EXPECT_THAT(result.errors,
                    AllOf(HasSubstr("the agent sent 0 bytes for " + path.string()),
                          HasSubstr("the agent could not open it"), HasSubstr("--allow-empty")));
        EXPECT_TRUE(fs::is_empty(out));
        const auto toOutput = Client({u"fetch", path.u16string(), u"-"});
        EXPECT_EQ(toOutput.exitCode, 4);
        EXPECT_EQ(toOutput.output, "");
    }
    const auto allowed =
        Client({u"fetch", u"--allow-empty", gone.u16string(), (out / "x.pdf").u16string()});
    EXPECT_EQ(allowed.exitCode, 0) << allowed.errors;
    EXPECT_EQ(Snapshot(out), (std::map<std::string, std::string>{{"x.pdf", ""}}));
}

#ifndef _WIN32
// Output the system does not take (a full disk) fails the command, whatever
// the command.
TEST_F(QuorvaneClientTest, FailsWhenStandardOutputTakesNothing) {
    const fs::path small = MakeFile("small.txt", 11);
    AddDocument(u"a.tif", u"", kDate, {small.u16string()});
    PublishAgentStarting();
    StartServer();
    const std::vector<std::vector<std::u16string>> commands = {
        {u"stats"},  {u"documents"},         {u"removals"},
        {u"status"}, {u"status", u"--json"}, {u"check", u"status"},
        {u"help"},   {u"--version"},         {u"fetch", small.u16string(), u"-"},
    };
    for (const auto& args : commands) {
        const std::u16string line = ClientLine(args) + u" >/dev/full";
        SCOPED_TRACE(platform::Utf16ToUtf8(line));
        const auto result = Shell(line);
        EXPECT_EQ(result.exitCode, 3) << result.errors;
        EXPECT_THAT(result.errors, HasSubstr("standard output took no more"));
    }
}
#endif

// The check's flag and counters come in four requests. Readings that mix
// moments (here the count of a run not yet counted with the end figures of
// the same run) are read again until two agree; counters that move through
// every reading are shown as a running check.
TEST_F(QuorvaneClientTest, ShowsTheCheckAsItStoodAtOneMoment) {
    struct Case {
        const char* name;
        std::vector<std::int64_t> replies;  // flag, listed, missing, checked; again and again
        const char* says;
    };
    const Case cases[] = {
        {"a reading of two moments, then two that agree",
         {0, 0, 1, 2, 0, 2, 1, 2, 0, 2, 1, 2},
         "check not running: results listed 2, checked 2, found missing 1\n"},
        {"counters that never stand still",
         {0, 9, 0, 1, 0, 9, 0, 2, 0, 9, 0, 3, 0, 9, 0, 4,  //
          0, 9, 0, 5, 0, 9, 0, 6, 0, 9, 0, 7, 0, 9, 1, 8},
         "check running: results listed 9, checked 8, found missing 1\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::vector<std::byte>> replies;
        for (const std::int64_t value : c.replies) {
            replies.push_back(Words({value}));
        }
        ScriptedAgent agent(replies);
        const auto status = ClientAt(agent.port(), {u"check", u"status"});
        EXPECT_EQ(status.exitCode, 0) << status.errors;
        EXPECT_EQ(status.output, c.says);
    }
}

// The end of a watched run says what the agent made of it, from its own
// account: none marked past the removal limit (a status of its own), all
// marked whatever their count when the limit lets them through, and no guess
// from an agent that cannot tell.
TEST_F(QuorvaneClientTest, TellsTheRunsOutcomeAsTheAgentDoes) {
    const auto statusReply = [](const std::string& lastCheck) {
        const std::string document = R"({"version": "1", "last_check": )" + lastCheck + "}";
        return Join({Words({static_cast<std::int64_t>(document.size())}), Bytes(document)});
    };
    const auto ended = [](std::int64_t listed, std::int64_t missing) {
        std::vector<std::vector<std::byte>> replies;
        for (int reading = 0; reading < 2; ++reading) {
            for (const std::int64_t value : {std::int64_t{0}, listed, missing, listed}) {
                replies.push_back(Words({value}));
            }
        }
        return replies;
    };
    const auto with = [](std::vector<std::vector<std::byte>> replies,
                         std::vector<std::byte> status) {
        replies.push_back(std::move(status));
        return replies;
    };
    struct Case {
        const char* name;
        std::vector<std::vector<std::byte>> replies;
        int exitCode;
        const char* says;
        const char* neverSays;
    };
    const std::vector<Case> cases = {
        {"withheld",
         with(ended(1000, 400),
              statusReply(R"({"listed": 1000, "missing": 400, "withheld": true})")),
         5, "the agent marked none of them removed", "only its log says"},
        {"every result missing, the limit set to 100%",
         with(ended(350, 350),
              statusReply(R"({"listed": 350, "missing": 350, "withheld": false})")),
         0, "found missing 350\n", "none"},
        {"an agent that does not tell", ended(350, 150), 0, "only its log says", "marked none"},
        {"a last check that is another run",
         with(ended(350, 150), statusReply(R"({"listed": 350, "missing": 149, "withheld": true})")),
         0, "only its log says", "marked none"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAgent agent(c.replies);
        const auto watch = ClientAt(agent.port(), {u"--no-progress", u"check", u"watch"});
        EXPECT_EQ(watch.exitCode, c.exitCode) << watch.errors;
        EXPECT_THAT(watch.output, AllOf(HasSubstr(c.says), Not(HasSubstr(c.neverSays))));
    }
}

// A run held at its start until the client has looked at it running: the
// watch follows it to its end and reports its final figures.
TEST_F(QuorvaneClientTest, RunsAndWatchesTheRegisterCheck) {
    const fs::path kept = MakeFile("kept.pdf", 1);
    AddDocument(u"a.tif", u"", kDate, {kept.u16string(), (dir_.path() / "lost.pdf").u16string()});
    std::mutex lock;
    std::condition_variable changed;
    bool begun = false;
    bool released = false;
    const CheckThreadGuard checkThread;
    DatabaseClearOptions options = RequestedRunsOnly();
    options.stageObserver = [&](DatabaseClearStage stage) {
        if (stage != DatabaseClearStage::Begun) {
            return;
        }
        std::unique_lock guard(lock);
        begun = true;
        changed.notify_all();
        changed.wait(guard, [&] { return released; });
    };
    ASSERT_TRUE(InitDatabaseClearThread(options));
    StartServer();

    ProcessResult run;
    std::thread client([&] { run = Client({u"--no-progress", u"check", u"run"}); });
    {
        std::unique_lock guard(lock);
        EXPECT_TRUE(changed.wait_for(guard, std::chrono::seconds(60), [&] { return begun; }));
    }
    // A look at the flag that began after the run did sees it running.
    const std::string look = "CLIENT_CODE_CHECKING_GET_STARTED_FLAG";
    const std::size_t looks = log_.Count(look);
    EXPECT_TRUE(WaitUntil([&] { return log_.Count(look) > looks; }));
    {
        std::lock_guard guard(lock);
        released = true;
    }
    changed.notify_all();
    client.join();

    EXPECT_EQ(run.exitCode, 0) << run.errors;
    EXPECT_EQ(run.output, "check not running: results listed 2, checked 2, found missing 1\n");
    EXPECT_EQ(Client({u"check", u"stop"}).exitCode, 0);
    StopServer();
}

// A run that finds too many results missing marks none, and the client
// says where to look and how to let one run through; --force does.
TEST_F(QuorvaneClientTest, CheckRunForceLetsOneRunPastTheRemovalLimit) {
    AddMissingResults(101);
    const CheckThreadGuard checkThread;
    ASSERT_TRUE(InitDatabaseClearThread(RequestedRunsOnly()));
    StartServer();
    const std::string figures =
        "check not running: results listed 101, checked 101, found missing 101\n";
    const std::string hint =
        "the agent marked none of them removed: more were missing than its removal limit\n"
        "(DatabaseClearMaxRemovedPercent) allows, and its log names the folders; if they are\n"
        "gone for good, \"check run --force\" lets one run mark them\n";

    const auto withheld = Client({u"--no-progress", u"check", u"run"});
    EXPECT_EQ(withheld.exitCode, 5) << withheld.errors;
    EXPECT_EQ(withheld.output, figures + hint);
    EXPECT_EQ(Client({u"removals"}).output.find("101 removed"), std::string::npos);

    // One more, so that the watch tells the forced run from the last one by its figures.
    AddMissingResults(1);
    const auto forced = Client({u"--no-progress", u"check", u"run", u"--force"});
    EXPECT_EQ(forced.exitCode, 0) << forced.errors;
    EXPECT_EQ(forced.output,
              "check not running: results listed 102, checked 102, found missing 102\n");
    EXPECT_THAT(Client({u"removals"}).output, HasSubstr("\n102 removed result file(s)"));

    const auto start = Client({u"check", u"start", u"-f"});
    EXPECT_EQ(start.output, "asked the agent to check its register, past its removal limit once\n");
}

// A refusal names what can lead to it for the request that met it: a path
// the register does not list (a fetch), an address outside AllowedClients
// (the connection's first request), a request the agent does not know.
TEST_F(QuorvaneClientTest, RefusalsNameTheirLikelyCauses) {
    StartServer();
    const std::string refused = "closed the connection instead of replying";
    const std::string log = "The agent's log names the reason.";
    const std::string path = "its register does not list this path";
    const std::string address = "this computer's address is not in its AllowedClients";
    const std::string unknown = "it does not know this request";

    const auto fetch = Client({u"fetch", u"C:\\not\\listed.pdf", (dir_.path() / "x").u16string()});
    EXPECT_EQ(fetch.exitCode, 1);
    EXPECT_THAT(fetch.errors,
                AllOf(HasSubstr("fetch C:\\not\\listed.pdf: the agent " + refused), HasSubstr(path),
                      HasSubstr(address), HasSubstr(unknown), HasSubstr(log)));

    {
        // Refused at the third request of a walk: neither a path nor the
        // address can be the cause.
        ScriptedAgent agent({Words({1}), Words({4})});
        const auto walk = ClientAt(agent.port(), {u"documents"});
        EXPECT_EQ(walk.exitCode, 1);
        EXPECT_THAT(walk.errors, AllOf(HasSubstr("source file of document 4: the agent " + refused),
                                       HasSubstr(unknown), HasSubstr(log), Not(HasSubstr(path)),
                                       Not(HasSubstr(address))));
    }

    ASSERT_TRUE(WriteRegString(u"10.0.0.0/8", CONFIG_ALLOWED_CLIENTS));
    const auto stats = Client({u"stats"});
    EXPECT_EQ(stats.exitCode, 1);
    EXPECT_THAT(stats.errors, AllOf(HasSubstr("statistics: the agent " + refused),
                                    HasSubstr(address), Not(HasSubstr(path))));
}

// Replies that the agent can never send are reported as coming from
// something else, and nothing of them is printed as a result.
TEST_F(QuorvaneClientTest, ReportsWhatCannotBeTheAgent) {
    const std::u16string longest(CLIENT_PATH_MAX, u'n');
    const auto walkTo = [](std::vector<std::byte> source) {
        return std::vector<std::vector<std::byte>>{Words({1}), Words({7}), std::move(source)};
    };
    const fs::path output = dir_.path() / "huge.bin";
    struct Case {
        const char* name;
        std::vector<std::vector<std::byte>> replies;
        std::vector<std::u16string> args;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"a negative document count", {Words({3, -1, 0, 0})}, {u"stats"}, "a negative count"},
        {"a file no volume holds",
         {Words({std::int64_t{1} << 60})},
         {u"fetch", u"C:\\a.pdf", output.u16string()},
         "which no volume can hold"},
        {"a name without its end",
         walkTo(Join({Words({0}), Wire(u""), Bytes(std::string(2 * (CLIENT_PATH_MAX + 1), 'n'))})),
         {u"documents"},
         "without its end within 2047 characters"},
        {"a negative result count",
         {Words({1}), Words({7}), Join({Words({0}), Wire(u""), Wire(u"a.tif")}), Words({-3})},
         {u"documents"},
         "a negative result file count (-3)"},
        {"a started flag of 7", {Words({7})}, {u"check", u"status"}, "where it replies 1 or 0"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAgent agent(c.replies);
        const auto result = ClientAt(agent.port(), c.args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_THAT(result.errors,
                    AllOf(HasSubstr("what answers at 127.0.0.1:" + std::to_string(agent.port()) +
                                    " is not the agent: "),
                          HasSubstr(c.says)));
        EXPECT_THAT(result.output, AllOf(Not(HasSubstr("documents:")), Not(HasSubstr("results:")),
                                         Not(HasSubstr("check "))));
    }
    EXPECT_FALSE(fs::exists(output));
    EXPECT_FALSE(fs::exists(dir_.path() / "huge.bin.part"));

    // The longest name the agent sends is a name.
    ScriptedAgent agent({Words({1}), Words({7}), Join({Words({0}), Wire(u""), Wire(longest)}),
                         Words({0}), Words({0}), Words({1})});
    const auto walk = ClientAt(agent.port(), {u"documents"});
    EXPECT_EQ(walk.exitCode, 0) << walk.errors;
    EXPECT_THAT(walk.output, HasSubstr("  source:   " + platform::Utf16ToUtf8(longest) + "\n"));
}

TEST_F(QuorvaneClientTest, SaysOnceWhatAnswersOrWhyNothingDoes) {
    SilentPort silent;
    ASSERT_TRUE(silent.full());
    StartServer();
    const std::uint16_t stopped = port_;
    StopServer();
    NotTheAgent mute("");
    NotTheAgent web("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    const auto at = [](std::uint16_t port) { return "127.0.0.1:" + std::to_string(port); };
    struct Case {
        const char* name;
        std::vector<std::u16string> args;
        std::string says;
        const char* notSaid;
    };
    const std::vector<Case> cases = {
        {"a host that drops the connection request",
         {u"--port", PortText(silent.port()), u"--connect-timeout", u"1", u"stats"},
         "connect: cannot connect to " + at(silent.port()) + ": no answer within 1 s",
         "cannot connect: cannot"},
        {"nothing listening",
         {u"--port", PortText(stopped), u"stats"},
         "connect: cannot connect to " + at(stopped) + ": ",
         "cannot connect: cannot"},
        {"a name that does not resolve",
         {u"--host", u"no-such-host.invalid", u"stats"},
         "connect: cannot resolve no-such-host.invalid",
         "paused"},
        {"a peer that takes the connection and says nothing",
         {u"--port", PortText(mute.port()), u"stats"},
         "statistics: what answers at " + at(mute.port()) +
             " is not the agent: it took the connection but sent no reply within 15 s",
         "timed out"},
        {"a web server",
         {u"--port", PortText(web.port()), u"status"},
         "status: what answers at " + at(web.port()) + " is not the agent: it answers in HTTP",
         "timed out"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto started = std::chrono::steady_clock::now();
        const auto result = Run(c.args);
        // Well short of the 60 s a reply may take from the agent.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(45));
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_THAT(result.errors, AllOf(HasSubstr(c.says), Not(HasSubstr(c.notSaid))));
        EXPECT_EQ(result.output, "");
    }
}

TEST_F(QuorvaneClientTest, TakesShortAndLongOptionsAndCheckedNumbers) {
    StartServer();
    const std::u16string port = PortText(port_);
    for (const auto& args : std::vector<std::vector<std::u16string>>{
             {u"-p", port, u"stats"},
             {u"stats", u"--port", port},
             {u"-H", u"127.0.0.1", u"-p", port, u"-t", u"5", u"-c", u"5", u"stats", u"0"},
         }) {
        const auto result = Run(args);
        EXPECT_EQ(result.exitCode, 0) << result.errors;
        EXPECT_THAT(result.output, HasSubstr("documents:           0\n"));
    }

    struct Wrong {
        std::vector<std::u16string> args;
        const char* says;
    };
    const Wrong wrongs[] = {
        {{}, "no command given"},
        {{u"frobnicate"}, "unknown command \"frobnicate\""},
        // Each word reaches the client as it was given, quotes and a
        // trailing backslash included.
        {{u"C:\\dir\\"}, "unknown command \"C:\\dir\\\""},
        {{u"say \"hi\""}, "unknown command \"say \"hi\"\""},
        {{u"stats", u"x"}, "\"x\" is not a number from 0 to 9223372036854775807"},
        {{u"stats", u"9999999999999999999"}, "is not a number"},
        {{u"documents", u"-1"}, ""},
        {{u"stats", u"1", u"2"}, "not expected: 2"},
        {{u"removals", u"2026-13-01"}, "\"2026-13-01\" is not a time"},
        {{u"fetch"}, "PATH is required"},
        {{u"check"}, "check takes start, status, watch, run, stop"},
        {{u"check", u"later"}, "unknown command \"later\""},
        {{u"--port", u"70000", u"stats"}, "\"70000\" is not a number from 1 to 65535"},
        {{u"--timeout", u"0", u"stats"}, "is not a number from 1"},
        {{u"--host", u"", u"stats"}, "--host: must not be empty"},
        {{u"stats", u"-p"}, "-p"},
    };
    for (const Wrong& wrong : wrongs) {
        std::string line;
        for (const auto& arg : wrong.args) {
            line += " " + platform::Utf16ToUtf8(arg);
        }
        SCOPED_TRACE(line);
        const auto result = Run(wrong.args);
        EXPECT_EQ(result.exitCode, 2);
        EXPECT_THAT(result.errors, AllOf(HasSubstr(wrong.says), HasSubstr("--help")));
        EXPECT_EQ(result.output, "");
    }

    const auto version = Run({u"--version"});
    EXPECT_EQ(version.exitCode, 0);
    EXPECT_EQ(version.output, std::string("quorvane-client ") + AGENT_VERSION_TEXT + "\n");

    for (const auto& args : std::vector<std::vector<std::u16string>>{{u"help"}, {u"--help"}}) {
        const auto help = Run(args);
        EXPECT_EQ(help.exitCode, 0);
        EXPECT_THAT(
            help.output,
            AllOf(HasSubstr("-H,--host HOST"), HasSubstr("-p,--port PORT"),
                  HasSubstr("--connect-timeout"), HasSubstr("stats"), HasSubstr("documents"),
                  HasSubstr("fetch"), HasSubstr("removals"), HasSubstr("check"),
                  HasSubstr("Exit status: 0 done; 1 the agent"),
                  HasSubstr("2 the command line is wrong; 3 the output\ncould not be written"),
                  HasSubstr("4 fetch: the agent sent 0 bytes")));
    }
    const auto fetchHelp = Run({u"fetch", u"--help"});
    EXPECT_EQ(fetchHelp.exitCode, 0);
    EXPECT_THAT(fetchHelp.output, AllOf(HasSubstr("Usage: quorvane-client fetch [OPTIONS] PATH "
                                                  "[OUTPUT]"),
                                        HasSubstr("-f,--force")));
}

// A time is a real date and time, read whole; a zone turns it to the local
// time the agent keeps.
TEST(ClientTimeTest, ReadsTimesWholeAndWithTheirZone) {
    using quorvaneclient::ParseTime;
    for (const char* wrong :
         {"2026-02-31", "2026-02-29", "2026-02-01T11:00:00xyz", "2026-02-01 11:00:00 ", "11:00:00",
          "2026-2-01", "2026-02-01 24:00:00", "2026-02-01T10:00:00+24:00", "2026-02-01T10:00:00+3",
          "2026-02-01Z", "1600-12-31", "-5", ""}) {
        EXPECT_FALSE(ParseTime(wrong).has_value()) << wrong;
    }
    platform::LocalDateTime local;
    local.year = 2026, local.month = 2, local.day = 1, local.hour = 10;
    const auto ticks = static_cast<std::int64_t>(platform::LocalDateTimeToTicks(local));
    EXPECT_EQ(ParseTime("2026-02-01 10:00:00"), ticks);
    EXPECT_EQ(ParseTime("2026-02-01T10:00:00"), ticks);
    EXPECT_EQ(ParseTime("2026-02-01"), ticks - 10 * 3600 * std::int64_t{10'000'000});
    EXPECT_EQ(ParseTime("2024-02-29").has_value(), true);
    EXPECT_EQ(ParseTime("133500000000000000"), 133'500'000'000'000'000);
    // One moment in three zones.
    const auto utc = ParseTime("2026-02-01T10:00:00Z");
    ASSERT_TRUE(utc.has_value());
    EXPECT_EQ(ParseTime("2026-02-01T13:00:00+03:00"), utc);
    EXPECT_EQ(ParseTime("2026-02-01 04:30:00-0530"), utc);

#ifndef _WIN32
    // Three hours ahead of UTC, the local clock reads 13:00, and says so.
    const char* zone = std::getenv("TZ");
    const std::string saved = zone ? zone : "";
    setenv("TZ", "UTC-3", 1);
    tzset();
    const auto there = ParseTime("2026-02-01T10:00:00Z");
    local.hour = 13;
    EXPECT_EQ(there, static_cast<std::int64_t>(platform::LocalDateTimeToTicks(local)));
    EXPECT_EQ(quorvaneclient::FormatTime(*there),
              "2026-02-01 13:00:00 +03:00 (" + std::to_string(*there) + ")");
    EXPECT_EQ(quorvaneclient::TimeJson(*there), "2026-02-01T13:00:00+03:00");
    if (zone) {
        setenv("TZ", saved.c_str(), 1);
    } else {
        unsetenv("TZ");
    }
    tzset();
#endif
}

// A name is printed on its own line whatever it holds: control characters
// come escaped, so that none can forge a line of output; --json gives a
// script every name exactly, one object a line.
TEST_F(QuorvaneClientTest, PrintsNamesSafelyAndJsonForScripts) {
    const fs::path result = MakeFile("report.pdf", 10);
    const std::u16string forged = u"C:\\in\\a.tif\ndocument 99\n  source:   \x1b[2Jevil.tif";
    const std::u16string gone = u"C:\\out\\gone\r\nremoved.pdf";
    AddDocument(forged, u"pa\tss", kDate, {result.u16string(), gone});
    Execute("UPDATE RecognizedFiles SET RF_Deleted = 1, RF_DeletedDateTime = " +
            std::to_string(kDate + 10) + " WHERE RF_FileName LIKE '%removed.pdf';");
    StartServer();

    const auto text = Client({u"documents"});
    EXPECT_EQ(text.exitCode, 0) << text.errors;
    EXPECT_THAT(text.output,
                AllOf(HasSubstr("  source:   C:\\in\\a.tif\\x0Adocument 99\\x0A  source:   "
                                "\\x1B[2Jevil.tif\n"),
                      HasSubstr("  password: pa\\x09ss\n"), Not(HasSubstr("\ndocument 99")),
                      Not(HasSubstr("\x1b"))));
    EXPECT_THAT(Client({u"removals"}).output,
                HasSubstr("C:\\out\\gone\\x0D\\x0Aremoved.pdf\n1 removed result file(s)"));

    const auto json = Client({u"documents", u"--json"});
    EXPECT_EQ(json.exitCode, 0) << json.errors;
    ASSERT_EQ(std::count(json.output.begin(), json.output.end(), '\n'), 1) << json.output;
    const auto document = nlohmann::json::parse(json.output);
    EXPECT_EQ(document["id"], 1);
    EXPECT_EQ(document["source"], platform::Utf16ToUtf8(forged));
    EXPECT_EQ(document["password"], "pa\tss");
    EXPECT_EQ(document["date_ticks"], kDate);
    EXPECT_EQ(document["date"], quorvaneclient::LocalTimeText(kDate, 'T'));
    EXPECT_EQ(document["results"],
              nlohmann::json::array({platform::Utf16ToUtf8(result.u16string())}));

    const auto removals = Client({u"removals", u"--json"});
    EXPECT_EQ(removals.exitCode, 0) << removals.errors;
    std::vector<nlohmann::json> lines;
    std::istringstream stream(removals.output);
    for (std::string line; std::getline(stream, line);) {
        lines.push_back(nlohmann::json::parse(line));
    }
    ASSERT_EQ(lines.size(), 2u) << removals.output;
    EXPECT_EQ(lines[0], nlohmann::json({{"file", platform::Utf16ToUtf8(gone)}}));
    EXPECT_EQ(lines[1]["removed"], 1);
    EXPECT_EQ(lines[1]["latest_removal_ticks"], kDate + 10);

    const auto stats = Client({u"stats", u"--json"});
    EXPECT_EQ(stats.exitCode, 0) << stats.errors;
    const auto figures = nlohmann::json::parse(stats.output);
    EXPECT_EQ(figures["last_document"], 1);
    EXPECT_EQ(figures["documents"], 1);
    EXPECT_EQ(figures["result_files"], 1);
    EXPECT_EQ(figures["latest_removal"], quorvaneclient::LocalTimeText(kDate + 10, 'T'));
    EXPECT_EQ(Client({u"removals", u"2026-02-31"}).exitCode, 2);
}

TEST(ProgressBarTest, SizesReadInTheirUnit) {
    const std::pair<std::int64_t, const char*> cases[] = {
        {0, "0 bytes"},
        {1, "1 byte"},
        {11, "11 bytes"},
        {1023, "1023 bytes"},
        {1024, "1.0 KB"},
        {70'000, "68.4 KB"},
        {1024 * 1024 - 1, "1.0 MB"},
        {3 * 1024 * 1024 / 2, "1.5 MB"},
        {std::int64_t{5} << 30, "5.0 GB"},
        {std::int64_t{3} << 40, "3072.0 GB"},
    };
    for (const auto& [bytes, text] : cases) {
        EXPECT_EQ(FormatBytes(bytes), text) << bytes;
    }
}

// The bar is for a person at a terminal: a file or a pipe gets none.
TEST_F(QuorvaneClientTest, DrawsTheProgressBarOnlyOnATerminal) {
    const fs::path small = MakeFile("small.txt", 11);
    AddDocument(u"a.tif", u"", kDate, {small.u16string()});
    StartServer();
    const auto toFile = Client({u"fetch", small.u16string(), (dir_.path() / "a").u16string()});
    EXPECT_EQ(toFile.exitCode, 0);
    EXPECT_EQ(toFile.errors, "");

#ifndef _WIN32
    const int terminal = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    ASSERT_EQ(grantpt(terminal), 0);
    ASSERT_EQ(unlockpt(terminal), 0);
    const std::string device = ptsname(terminal);
    // Held open here too, so that what the client wrote stays readable.
    const int held = open(device.c_str(), O_RDWR | O_NOCTTY);
    fcntl(terminal, F_SETFL, O_NONBLOCK);
    const auto onTerminal = testsupport::RunProcess(
        ClientExecutable(),
        {u"--port", PortText(port_), u"fetch", small.u16string(), (dir_.path() / "b").u16string()},
        device);
    EXPECT_EQ(onTerminal.exitCode, 0);
    std::string drawn;
    EXPECT_TRUE(WaitUntil([&] {
        char buffer[512];
        for (ssize_t n = 0; (n = read(terminal, buffer, sizeof buffer)) > 0;) {
            drawn.append(buffer, static_cast<std::size_t>(n));
        }
        return drawn.find('\n') != std::string::npos;
    }));
    EXPECT_THAT(drawn, HasSubstr("] 100%  11 bytes of 11 bytes"));
    close(held);
    close(terminal);
#endif
}

}  // namespace
}  // namespace accesstest

namespace accesstest {
namespace {

// The status command prints the document one field a line and, with --json,
// byte for byte as it came.
TEST_F(QuorvaneClientTest, PrintsTheAgentStatus) {
    const std::string document = R"({
  "version": "1.1.0",
  "started": "2026-12-17T05:00:00.000Z",
  "state": "running",
  "listening_workflows": ["Invoices", "Letters"],
  "listening_workflows_left_out": 0,
  "last_captured_job": "2026-12-17T05:10:00.000Z",
  "queued_records": 3,
  "writer_failure": {"error": "Can't open database.", "since": "2026-12-17T05:11:00.000Z"},
  "kept_records_set_aside": ["/data/r.fdb.pending.damaged-1"],
  "last_check": {"ended": "2026-12-17T05:12:00.000Z", "listed": 1000, "missing": 400,
                 "withheld": true, "forced": false},
  "capture_gaps": [
    {"start": "2026-12-16T23:00:00.000Z", "end": "2026-12-18T01:30:00.000Z", "cause": "stopped"},
    {"start": "2026-12-17T04:00:00.000Z", "end": "2026-12-17T05:02:05.500Z", "cause": "crashed"},
    {"start": "2026-12-17T05:20:00.000Z", "end": null, "cause": "paused"}],
  "capture_gaps_left_out": 4
})";
    const auto reply = Join({Words({static_cast<std::int64_t>(document.size())}), Bytes(document)});
    {
        ScriptedAgent agent({reply, Words({1})});
        const auto status = ClientAt(agent.port(), {u"status"});
        EXPECT_EQ(status.exitCode, 0) << status.errors;
        EXPECT_THAT(
            status.output,
            HasSubstr("agent version:        1.1.0\n"
                      "started (UTC):        2026-12-17T05:00:00.000Z\n"
                      "state:                running\n"
                      "listening workflows:  Invoices, Letters\n"
                      "last captured job:    2026-12-17T05:10:00.000Z\n"
                      "queued records:       3\n"
                      "register writer:      failing since 2026-12-17T05:11:00.000Z: Can't open "
                      "database.\n"
                      "kept records set aside: /data/r.fdb.pending.damaged-1 (unreadable; see "
                      "the log)\n"
                      "last check:           ended 2026-12-17T05:12:00.000Z: 1000 results listed, "
                      "400 missing; none marked removed: more were missing than the removal limit "
                      "allows\n"
                      "capture gaps:         7 not reconciled\n"
                      "  2026-12-16T23:00:00.000Z to 2026-12-18T01:30:00.000Z (1 d 2 h): stopped\n"
                      "  2026-12-17T04:00:00.000Z to 2026-12-17T05:02:05.500Z (1 h 2 min): "
                      "crashed\n"
                      "  2026-12-17T05:20:00.000Z, still open (for "));
        EXPECT_THAT(status.output, HasSubstr("): paused\n  and 4 older one(s) not shown\n"));
        // An agent that sends no counts of its register gets no line of them.
        EXPECT_THAT(status.output, Not(HasSubstr("clients walking:")));
    }
    {
        ScriptedAgent agent({reply, Words({1})});
        const auto json = ClientAt(agent.port(), {u"status", u"--json"});
        EXPECT_EQ(json.exitCode, 0) << json.errors;
        EXPECT_EQ(json.output, document + "\n");
    }

    // A quiet agent's document, from the real server (its last check is the
    // process's last, if any).
    PublishAgentStarting();
    ClearClientWalks();
    StartServer();
    const auto quiet = Client({u"status"});
    EXPECT_EQ(quiet.exitCode, 0) << quiet.errors;
    EXPECT_THAT(quiet.output,
                AllOf(HasSubstr(std::string("agent version:        ") + AGENT_VERSION_TEXT + "\n"),
                      HasSubstr("last captured job:    none since the start\n"),
                      HasSubstr("register writer:      writing\n"),
                      HasSubstr("registered since the start; newest id "),
                      HasSubstr("clients walking:      none in the last 30 days\n"),
                      HasSubstr("capture gaps:         none to reconcile\n")));
    const auto json = Client({u"status", u"--json"});
    EXPECT_EQ(json.exitCode, 0) << json.errors;
    EXPECT_THAT(json.output, AllOf(HasSubstr("\"version\": \"" AGENT_VERSION_TEXT "\""),
                                   HasSubstr("\"capture_gaps\": []")));
}

// What keeps the status from being read is said for what it is: an agent
// older than the request, a peer that is not the agent, no agent at all.
TEST_F(QuorvaneClientTest, SaysWhyThereIsNoStatus) {
    const std::string notJson = "not json";
    struct Case {
        const char* name;
        std::vector<std::vector<std::byte>> replies;
        std::vector<std::u16string> args;
        const char* says;
    };
    const std::vector<Case> cases = {
        {"an agent that does not know the request",
         {},
         {u"status"},
         "it is older than the status command"},
        {"an empty document", {Words({0})}, {u"status"}, "is not the agent: "},
        {"a document longer than the agent sends",
         {Words({std::int64_t{AGENT_STATUS_MAX_BYTES} + 1})},
         {u"status", u"--json"},
         "is not the agent: "},
        {"a document that is not JSON",
         {Join({Words({static_cast<std::int64_t>(notJson.size())}), Bytes(notJson)})},
         {u"status"},
         "is not the agent: its status is not a JSON object"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedAgent agent(c.replies);
        const auto result = ClientAt(agent.port(), c.args);
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_THAT(result.errors, HasSubstr(c.says));
        EXPECT_EQ(result.output, "");
    }

    // No agent listening: it may be stopped, or paused.
    StartServer();
    const std::uint16_t port = port_;
    StopServer();
    const auto none = ClientAt(port, {u"status"});
    EXPECT_EQ(none.exitCode, 1);
    EXPECT_THAT(none.errors, AllOf(HasSubstr("connect: cannot connect to "),
                                   HasSubstr("The agent may be stopped, or paused")));
}

}  // namespace
}  // namespace accesstest
