/*
 * Connects a TCP socket with asio, then one io thread runs every read and write. Request posts its
 * line to that thread's write queue and blocks the caller on a condition variable until a line
 * arrives; incoming lines starting "JOB " go to the job callback on the io thread, every other
 * line is queued as an answer. lock_ guards closed_ and answers_, which both threads touch, while
 * input_ and output_ are used only on the io thread. The destructor closes the socket on the io
 * thread and joins it.
 */
#include "standin/sim_connection.h"

#include <asio.hpp>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <istream>
#include <mutex>
#include <thread>

namespace standin {

namespace {

using asio::ip::tcp;

// After this long without an answer, Request marks the connection closed.
constexpr auto kAnswerTimeout = std::chrono::seconds(10);

class Connection final : public SimConnection {
  public:
    explicit Connection(JobHandler onJob) : socket_(io_), onJob_(std::move(onJob)) {}

    // Resolving and connecting run synchronously on the caller's thread. The first read is queued
    // before the thread starts because io_.run returns as soon as it has no work; the read chain
    // is what keeps it running.
    bool Connect(const simproto::Address& address) {
        asio::error_code error;
        tcp::resolver resolver(io_);
        const auto endpoints = resolver.resolve(address.host, std::to_string(address.port), error);
        if (error) {
            return false;
        }
        asio::connect(socket_, endpoints, error);
        if (error) {
            return false;
        }
        Read();
        thread_ = std::thread([this] { io_.run(); });
        return true;
    }

    // Closing on the io thread ends the pending read with an error, which stops the read chain, so
    // io_.run returns and the join completes; after a failed Connect no thread exists and the
    // posted close is never run.
    ~Connection() override {
        asio::post(io_, [this] {
            asio::error_code ignored;
            socket_.close(ignored);
        });
        if (thread_.joinable()) {
            thread_.join();
        }
    }

    std::optional<std::string> Request(const std::string& line) override {
        std::unique_lock guard(lock_);
        if (closed_) {
            return std::nullopt;
        }
        asio::post(io_, [this, text = line + "\n"]() mutable {
            output_.push_back(std::move(text));
            // A write starts only when the queue was empty; otherwise the running write chain
            // reaches this line, so one async_write is in flight at a time and lines never
            // interleave.
            if (output_.size() == 1) {
                WriteNext();
            }
        });
        // One request at a time, from the object's one thread: the next
        // answer is this request's.
        if (!answered_.wait_for(guard, kAnswerTimeout,
                                [&] { return closed_ || !answers_.empty(); }) ||
            answers_.empty()) {
            // A simulator that does not answer is taken as gone, so that a
            // late answer is never read as the answer to a later request.
            closed_ = true;
            return std::nullopt;
        }
        std::string answer = std::move(answers_.front());
        answers_.pop_front();
        return answer;
    }

  private:
    void Read() {
        asio::async_read_until(socket_, input_, '\n',
                               [this](const asio::error_code& error, std::size_t) {
                                   if (error) {
                                       std::lock_guard guard(lock_);
                                       closed_ = true;
                                       answered_.notify_all();
                                       return;
                                   }
                                   // input_ may already hold bytes past the newline; getline takes
                                   // just the first line, without its '\n', and the next
                                   // async_read_until completes at once if another whole line is
                                   // buffered.
                                   std::istream in(&input_);
                                   std::string line;
                                   std::getline(in, line);
                                   Dispatch(line);
                                   Read();
                               });
    }

    // DecodeJob starts at word 1 to skip "JOB"; a job line that does not decode is dropped and
    // never taken as an answer. The callback runs on the io thread, so a slow handler delays every
    // answer behind it.
    void Dispatch(const std::string& line) {
        if (line.rfind("JOB ", 0) == 0) {
            const auto words = simproto::SplitWords(line);
            if (auto job = simproto::DecodeJob(words, 1)) {
                onJob_(std::move(*job));
            }
            return;
        }
        std::lock_guard guard(lock_);
        answers_.push_back(line);
        answered_.notify_all();
    }

    void WriteNext() {
        asio::async_write(socket_, asio::buffer(output_.front()),
                          [this](const asio::error_code& error, std::size_t) {
                              if (error) {
                                  return;
                              }
                              output_.pop_front();
                              if (!output_.empty()) {
                                  WriteNext();
                              }
                          });
    }

    asio::io_context io_;
    tcp::socket socket_;
    JobHandler onJob_;
    std::thread thread_;
    asio::streambuf input_;
    std::deque<std::string> output_;  // the io thread's

    std::mutex lock_;
    std::condition_variable answered_;
    bool closed_ = false;
    std::deque<std::string> answers_;
};

}  // namespace

// On failure the object is destroyed here, through the destructor's no-thread path.
std::unique_ptr<SimConnection> SimConnection::Open(const simproto::Address& address,
                                                   JobHandler onJob) {
    auto connection = std::make_unique<Connection>(std::move(onJob));
    if (!connection->Connect(address)) {
        return nullptr;
    }
    return connection;
}

}  // namespace standin
