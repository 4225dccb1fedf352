// The line protocol between the recognition-server stand-in (and any test or
// demo driving it) and the recognition-server simulator. One request or event
// per line, UTF-8, ended by a line feed; words separated by single spaces.
// A text word is "=" followed by the text percent-encoded (every byte outside
// A-Z a-z 0-9 - _ . ~ as %XX), or "-" for no text at all.
//
// Client requests, each answered by one line "OK ..." or "ERR <text>":
//   WORKFLOWS                      OK <name>...
//   LISTENING <workflow>           OK 1 | OK 0
//   LISTEN <workflow> 1|0          OK
// Control requests (tests and the demo):
//   ADD <workflow>                 OK            a new workflow, not listened to
//   STATUS <workflow>              OK 1 | OK 0   whether it is listened to
//   COMPLETE <workflow> <job>      OK <n>        the job went to n clients;
//                                                ERR when nobody listens to it
//   SHUTDOWN                       OK            the simulator ends
// Event, sent when a job completes to every client connection (one that has
// sent a client request):
//   JOB <job>
// A job is "<flag> <item>..." with flag 0 (capture) or 1 (ignore); an item is
// "<source>,<password>,<result>,..." of text words (a comma in a text is
// encoded like any other reserved byte).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace simproto {

// The simulator's port when the address names none.
inline constexpr std::uint16_t kDefaultPort = 7461;

using Text = std::optional<std::u16string>;

struct JobItem {
    Text source;
    Text password;
    std::vector<Text> results;
};

struct Job {
    bool flag = false;
    std::vector<JobItem> items;
};

std::string EncodeText(const Text& text);
// nullopt: the word is not a text word.
std::optional<Text> DecodeText(std::string_view word);

std::vector<std::string_view> SplitWords(std::string_view line);

// Words of a job, as they follow COMPLETE <workflow> or JOB.
std::string EncodeJob(const Job& job);
std::optional<Job> DecodeJob(const std::vector<std::string_view>& words, std::size_t first);

// "host" or "host:port"; nullopt when the port is not a number from 1 to 65535.
struct Address {
    std::string host;
    std::uint16_t port = kDefaultPort;
};
std::optional<Address> ParseAddress(std::u16string_view text);

}  // namespace simproto
