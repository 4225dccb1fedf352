// The recognition-server simulator: a small TCP server that owns named
// workflows and their listening state and, on command, completes a job on a
// workflow that is being listened to, sending it to every connected client.
// The stand-in client object talks to it; tests and the demo drive it.
#include "platform/text.h"
#include "standin/sim_protocol.h"

#include <asio.hpp>

#include <cstdio>
#include <deque>
#include <fstream>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Printed for --help, with exit status 0, and for any unknown option or option missing its value,
// with exit status 2.
constexpr char kUsage[] =
    "Usage:\n"
    "  rs_simulator [--port N] [--port-file PATH] [--workflow NAME]... [--complete-unheard]\n"
    "      Serves on 127.0.0.1, port N (default 7461; 0 picks a free one).\n"
    "      --port-file writes the port in use to PATH once it listens.\n"
    "      --workflow adds a workflow (repeatable); none by default. NAME is taken\n"
    "      as it is, or, when it begins with \"=\", as a <text> word (below): the\n"
    "      way to pass a name outside ASCII whatever the system's code page.\n"
    "      --complete-unheard completes the jobs of a workflow nobody listens to,\n"
    "      as a server does while no agent listens: OK 0 instead of ERR.\n"
    "  rs_simulator --send LINE [--port N]\n"
    "      Sends one request line to a running simulator and prints its answer;\n"
    "      exit code 0 when it begins with OK.\n"
    "\n"
    "Requests, one per line, answered \"OK ...\" or \"ERR <text>\". A <text> word is\n"
    "\"=\" and the text percent-encoded (UTF-8; every byte outside A-Z a-z 0-9 - _ . ~\n"
    "as %XX), or \"-\" for none.\n"
    "  WORKFLOWS                   the workflow names\n"
    "  LISTENING <workflow>        OK 1 when it is listened to, else OK 0\n"
    "  LISTEN <workflow> 1|0       start or stop listening\n"
    "  ADD <workflow>              add a workflow\n"
    "  STATUS <workflow>           as LISTENING\n"
    "  COMPLETE <workflow> <flag> <item>...\n"
    "                              complete a job: flag 0 (capture) or 1 (ignore);\n"
    "                              item = <source>,<password>,<result>,... ;\n"
    "                              sent as \"JOB <flag> <item>...\" to every client\n"
    "                              connection (one that has sent WORKFLOWS, LISTENING\n"
    "                              or LISTEN); OK <n> tells how many; ERR when the\n"
    "                              workflow is not listened to (OK 0 with\n"
    "                              --complete-unheard)\n"
    "  SHUTDOWN                    end the simulator\n"
    "Example: COMPLETE =Invoices 0 =C%3A%5Cin%5Ca.tif,-,=D%3A%5Cout%5Ca.txt\n";

using asio::ip::tcp;

// The listening flag is the only state a workflow has. Its name is the key in the server's map.
struct Workflow {
    bool listening = false;
};

class Server;

// A session is owned by the server's sessions_ set and by the shared_from_this captures of its
// pending handlers. After a failed read the server forgets it, and the pending handlers keep it
// alive until they finish.
class Session : public std::enable_shared_from_this<Session> {
  public:
    // Start must be called only once the session is held by a shared_ptr, because Read calls
    // shared_from_this.
    Session(tcp::socket socket, Server& server) : socket_(std::move(socket)), server_(server) {}
    void Start() { Read(); }
    void Send(std::string line);
    void Close() {
        // Close errors are ignored. The pending read then ends with an error, which makes the
        // server forget the session.
        asio::error_code ignored;
        socket_.close(ignored);
    }
    // A connection that has asked a client request receives the jobs; one
    // that only sends control requests does not.
    bool isClient = false;

  private:
    void Read();
    void WriteNext();

    tcp::socket socket_;
    Server& server_;
    asio::streambuf input_;
    // The front of the queue is the line being written. At most one async_write is in flight at a
    // time.
    std::deque<std::string> output_;
};

class Server {
  public:
    // Listens on loopback only, and sets reuse_address before binding. With port 0 the system
    // picks the port, and Port reports the one actually bound.
    Server(asio::io_context& io, std::uint16_t port, bool completeUnheard)
        : io_(io), acceptor_(io), completeUnheard_(completeUnheard) {
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
        acceptor_.open(endpoint.protocol());
        acceptor_.set_option(tcp::acceptor::reuse_address(true));
        acceptor_.bind(endpoint);
        acceptor_.listen();
    }
    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
    // emplace keeps an existing workflow, so a name given twice is added once and keeps its state.
    void AddWorkflow(const std::u16string& name) { workflows_.emplace(name, Workflow{}); }
    void Accept() {
        // An accept error ends the loop because no further Accept is queued; closing the acceptor
        // at SHUTDOWN produces such an error. Otherwise the next accept is armed after the new
        // session starts.
        acceptor_.async_accept([this](const asio::error_code& error, tcp::socket socket) {
            if (error) {
                return;
            }
            auto session = std::make_shared<Session>(std::move(socket), *this);
            sessions_.insert(session);
            session->Start();
            Accept();
        });
    }
    void Forget(const std::shared_ptr<Session>& session) { sessions_.erase(session); }
    std::string Handle(const std::string& line, Session& from);

  private:
    // On failure, `error` holds a complete ERR reply. A word that does not decode, or that decodes
    // to no text, is refused. The pointer returned stays valid because std::map nodes do not move
    // when other workflows are added.
    Workflow* Find(std::string_view word, std::string& error) {
        const auto name = simproto::DecodeText(word);
        if (!name || !*name) {
            error = "ERR " + simproto::EncodeText(u"bad workflow word");
            return nullptr;
        }
        const auto found = workflows_.find(**name);
        if (found == workflows_.end()) {
            error = "ERR " + simproto::EncodeText(u"no such workflow");
            return nullptr;
        }
        return &found->second;
    }

    asio::io_context& io_;
    tcp::acceptor acceptor_;
    // Jobs of a workflow nobody listens to still complete, reaching no one.
    const bool completeUnheard_;
    // std::map keeps the names sorted, which gives WORKFLOWS its name order.
    std::map<std::u16string, Workflow> workflows_;  // in name order
    std::set<std::shared_ptr<Session>> sessions_;
};

void Session::Read() {
    asio::async_read_until(socket_, input_, '\n',
                           [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                               if (error) {
                                   self->server_.Forget(self);
                                   return;
                               }
                               // async_read_until may read past the newline. getline takes only
                               // the first line and leaves the rest in input_, and the next
                               // async_read_until finds it there.
                               std::istream in(&self->input_);
                               std::string line;
                               std::getline(in, line);
                               // Lines ending in CRLF are accepted as well as LF.
                               if (!line.empty() && line.back() == '\r') {
                                   line.pop_back();
                               }
                               // Each request gets exactly one reply, queued before the next line
                               // is read. Replies and JOB events share the same queue, so they go
                               // out in the order Send was called.
                               self->Send(self->server_.Handle(line, *self));
                               self->Read();
                           });
}

void Session::Send(std::string line) {
    output_.push_back(std::move(line) + "\n");
    // A write chain is started only when the queue was empty. Otherwise the running chain picks
    // the line up.
    if (output_.size() == 1) {
        WriteNext();
    }
}

void Session::WriteNext() {
    // The buffer refers to the front string in place. push_back on a deque keeps references to
    // existing elements valid, so lines queued meanwhile do not disturb it.
    asio::async_write(socket_, asio::buffer(output_.front()),
                      [self = shared_from_this()](const asio::error_code& error, std::size_t) {
                          // On a write error the chain stops, and the line stays at the front of
                          // the queue.
                          if (error) {
                              return;
                          }
                          // A line is removed only after its write has completed.
                          self->output_.pop_front();
                          if (!self->output_.empty()) {
                              self->WriteNext();
                          }
                      });
}

std::string Server::Handle(const std::string& line, Session& from) {
    const auto words = simproto::SplitWords(line);
    if (words.empty()) {
        return "ERR " + simproto::EncodeText(u"empty request");
    }
    const std::string_view verb = words[0];
    std::string error;
    if (verb == "WORKFLOWS" || verb == "LISTENING" || verb == "LISTEN") {
        // The flag is set before any argument check, so even a malformed WORKFLOWS, LISTENING or
        // LISTEN request makes the connection a client. STATUS does not, which leaves it for
        // control connections.
        from.isClient = true;
    }
    // A known verb with the wrong number of words falls through to "unknown request".
    if (verb == "WORKFLOWS" && words.size() == 1) {
        std::string reply = "OK";
        for (const auto& [name, workflow] : workflows_) {
            reply += " " + simproto::EncodeText(name);
        }
        return reply;
    }
    if ((verb == "LISTENING" || verb == "STATUS") && words.size() == 2) {
        Workflow* workflow = Find(words[1], error);
        return workflow == nullptr ? error : (workflow->listening ? "OK 1" : "OK 0");
    }
    // The flag must be exactly "0" or "1". Anything else also falls through to "unknown request".
    if (verb == "LISTEN" && words.size() == 3 && (words[2] == "0" || words[2] == "1")) {
        Workflow* workflow = Find(words[1], error);
        if (workflow == nullptr) {
            return error;
        }
        workflow->listening = words[2] == "1";
        return "OK";
    }
    if (verb == "ADD" && words.size() == 2) {
        const auto name = simproto::DecodeText(words[1]);
        if (!name || !*name) {
            return "ERR " + simproto::EncodeText(u"bad workflow word");
        }
        // Adding a name that already exists returns OK and leaves its listening state as it was.
        workflows_.emplace(**name, Workflow{});
        return "OK";
    }
    // Checks run in this order: the workflow, then the job, then listening. A bad job on a
    // workflow nobody listens to therefore gets "bad job".
    if (verb == "COMPLETE" && words.size() >= 3) {
        Workflow* workflow = Find(words[1], error);
        if (workflow == nullptr) {
            return error;
        }
        const auto job = simproto::DecodeJob(words, 2);
        if (!job) {
            return "ERR " + simproto::EncodeText(u"bad job");
        }
        if (!workflow->listening) {
            return completeUnheard_
                       ? "OK 0"
                       : "ERR " + simproto::EncodeText(u"the workflow is not listened to");
        }
        const std::string event = "JOB " + simproto::EncodeJob(*job);
        std::size_t sent = 0;
        // Goes to every client connection, the sender included if it is one. The count in the
        // reply leaves out control-only connections.
        for (const auto& session : sessions_) {
            if (session->isClient) {
                session->Send(event);
                ++sent;
            }
        }
        return "OK " + std::to_string(sent);
    }
    if (verb == "SHUTDOWN" && words.size() == 1) {
        // Posted, so Handle returns and its OK is queued before the acceptor and sockets close and
        // the loop stops.
        asio::post(io_, [this] {
            acceptor_.close();
            for (const auto& session : sessions_) {
                session->Close();
            }
            io_.stop();
        });
        return "OK";
    }
    return "ERR " + simproto::EncodeText(u"unknown request");
}

// One blocking round trip that reads only the first reply line. Returns 0 for a reply beginning
// with OK, 1 for any other reply, and 2 when asio throws on connecting, writing or reading.
int SendOne(const std::string& line, std::uint16_t port) {
    try {
        asio::io_context io;
        tcp::socket socket(io);
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        asio::write(socket, asio::buffer(line + "\n"));
        asio::streambuf input;
        asio::read_until(socket, input, '\n');
        std::istream in(&input);
        std::string reply;
        std::getline(in, reply);
        std::cout << reply << std::endl;
        return reply.rfind("OK", 0) == 0 ? 0 : 1;
    } catch (const std::exception& e) {
        std::cerr << "rs_simulator: " << e.what() << std::endl;
        return 2;
    }
}

}  // namespace

int main(int argc, char** argv) {
    std::uint16_t port = simproto::kDefaultPort;
    std::string portFile;
    std::string send;
    std::vector<std::string> workflows;
    bool completeUnheard = false;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        // An option that needs a value but comes last fails this test and ends in the usage text
        // with status 2.
        const bool hasValue = i + 1 < argc;
        if (arg == "--port" && hasValue) {
            port = static_cast<std::uint16_t>(std::stoul(argv[++i]));
        } else if (arg == "--port-file" && hasValue) {
            portFile = argv[++i];
        } else if (arg == "--workflow" && hasValue) {
            workflows.push_back(argv[++i]);
        } else if (arg == "--complete-unheard") {
            completeUnheard = true;
        } else if (arg == "--send" && hasValue) {
            send = argv[++i];
        } else {
            std::fputs(kUsage, stdout);
            return arg == "--help" ? 0 : 2;
        }
    }
    // --send takes precedence: no server starts, and only --port matters.
    if (!send.empty()) {
        return SendOne(send, port);
    }
    try {
        asio::io_context io;
        Server server(io, port, completeUnheard);
        for (const auto& name : workflows) {
            const auto word = simproto::DecodeText(name);
            // A name beginning with "=" is decoded as a <text> word. If decoding fails or gives no
            // text, the whole argument, "=" included, is taken as a UTF-8 name.
            if (name.starts_with('=') && word && *word) {
                server.AddWorkflow(**word);
            } else {
                server.AddWorkflow(platform::Utf8ToUtf16(name));
            }
        }
        // The acceptor has listened since the constructor, and the first accept is queued before
        // the port file exists. A reader that sees the file can therefore connect at once.
        server.Accept();
        if (!portFile.empty()) {
            // Written whole under another name, then renamed: a reader never
            // sees half a number.
            const std::filesystem::path target(portFile);
            const std::filesystem::path temporary = target.string() + ".tmp";
            {
                std::ofstream out(temporary, std::ios::trunc);
                out << server.Port() << "\n";
            }
            std::filesystem::rename(temporary, target);
        }
        // Returns once SHUTDOWN's posted handler stops the loop, after which the server is
        // destroyed.
        io.run();
    } catch (const std::exception& e) {
        std::cerr << "rs_simulator: " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
