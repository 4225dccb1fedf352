/*
 * Text form of the simulator protocol: space-separated words, where a Text is "-" when absent or
 * "=" followed by its UTF-8 bytes with every non-unreserved byte written as %XX. A job is a flag
 * word "0" or "1" followed by one word per item, its fields separated by commas: source, password,
 * then any results. Because encoding escapes spaces and commas, SplitWords and the comma split in
 * DecodeJob always recover the encoded fields. ParseAddress reads "host" or "host:port".
 */
#include "standin/sim_protocol.h"

#include "platform/text.h"

#include <charconv>

namespace simproto {

namespace {

// The URI unreserved set; space, comma, '%', '=' and '-' fall outside the letter and digit ranges
// only where escaping keeps separators and markers out of encoded words, e.g. ',' becomes "%2C".
bool Unreserved(unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '_' || c == '.' || c == '~';
}

int HexValue(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    return -1;
}

}  // namespace

// Examples: absent gives "-"; empty text gives "=", which keeps it apart from absent; "a b" gives
// "=a%20b".
std::string EncodeText(const Text& text) {
    if (!text) {
        return "-";
    }
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out = "=";
    for (const char byte : platform::Utf16ToUtf8(*text)) {
        const auto c = static_cast<unsigned char>(byte);
        if (Unreserved(c)) {
            out += byte;
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
        }
    }
    return out;
}

// Accepts lowercase hex and any unescaped byte other than '%'. Each '%' needs two more characters:
// "=%41" gives "A", while "=%4" fails because i + 2 reaches the size.
std::optional<Text> DecodeText(std::string_view word) {
    if (word == "-") {
        return Text{};
    }
    if (word.empty() || word[0] != '=') {
        return std::nullopt;
    }
    std::string bytes;
    for (std::size_t i = 1; i < word.size(); ++i) {
        if (word[i] == '%') {
            if (i + 2 >= word.size()) {
                return std::nullopt;
            }
            const int high = HexValue(word[i + 1]);
            const int low = HexValue(word[i + 2]);
            if (high < 0 || low < 0) {
                return std::nullopt;
            }
            bytes += static_cast<char>(high * 16 + low);
            i += 2;
        } else {
            bytes += word[i];
        }
    }
    return Text{platform::Utf8ToUtf16(bytes)};
}

// Runs of spaces, and leading or trailing ones, yield no empty words: "a  b " gives {"a", "b"} and
// "" gives none. The views point into line, which must outlive them.
std::vector<std::string_view> SplitWords(std::string_view line) {
    std::vector<std::string_view> words;
    std::size_t start = 0;
    while (start <= line.size()) {
        const std::size_t end = line.find(' ', start);
        const std::size_t stop = end == std::string_view::npos ? line.size() : end;
        if (stop > start) {
            words.push_back(line.substr(start, stop - start));
        }
        if (end == std::string_view::npos) {
            break;
        }
        start = end + 1;
    }
    return words;
}

// Example: flag set, one item with source "x", absent password and no results gives "1 =x,-".
std::string EncodeJob(const Job& job) {
    std::string out = job.flag ? "1" : "0";
    for (const JobItem& item : job.items) {
        out += ' ';
        out += EncodeText(item.source);
        out += ',';
        out += EncodeText(item.password);
        for (const Text& result : item.results) {
            out += ',';
            out += EncodeText(result);
        }
    }
    return out;
}

// first lets the caller skip leading words such as a command name. Any bad field fails the whole
// job, and an empty field, as in "=a,,-", is bad because it is neither "-" nor starts with '='.
std::optional<Job> DecodeJob(const std::vector<std::string_view>& words, std::size_t first) {
    if (first >= words.size() || (words[first] != "0" && words[first] != "1")) {
        return std::nullopt;
    }
    Job job;
    job.flag = words[first] == "1";
    for (std::size_t w = first + 1; w < words.size(); ++w) {
        std::vector<Text> fields;
        std::string_view rest = words[w];
        for (;;) {
            const std::size_t comma = rest.find(',');
            const auto field = DecodeText(rest.substr(0, comma));
            if (!field) {
                return std::nullopt;
            }
            fields.push_back(*field);
            if (comma == std::string_view::npos) {
                break;
            }
            rest = rest.substr(comma + 1);
        }
        // Fewer than two fields means source or password is missing; everything after them becomes
        // the results.
        if (fields.size() < 2) {
            return std::nullopt;
        }
        JobItem item{fields[0], fields[1], {fields.begin() + 2, fields.end()}};
        job.items.push_back(std::move(item));
    }
    return job;
}

// The last colon splits host from port, so "::1:80" gives host "::1" and port 80. A port must be
// all digits in 1..65535, so "host:" and "host:0" fail, as does an empty host.
std::optional<Address> ParseAddress(std::u16string_view text) {
    const std::string narrow = platform::Utf16ToUtf8(text);
    Address address;
    const std::size_t colon = narrow.rfind(':');
    if (colon == std::string::npos) {
        address.host = narrow;
    } else {
        address.host = narrow.substr(0, colon);
        unsigned port = 0;
        const char* begin = narrow.data() + colon + 1;
        const char* end = narrow.data() + narrow.size();
        const auto [ptr, ec] = std::from_chars(begin, end, port);
        if (ec != std::errc() || ptr != end || port == 0 || port > 65535) {
            return std::nullopt;
        }
        address.port = static_cast<std::uint16_t>(port);
    }
    if (address.host.empty()) {
        return std::nullopt;
    }
    return address;
}

}  // namespace simproto
