// The configuration key as a text file an operator can edit:
//
//   [HKEY_LOCAL_MACHINE\Software\Velmora\Quorvane\Quorvane ABBYY RS\Params]
//   ABBYYRSServer = sz:"127.0.0.1"
//   NetworkPort = dword:5985
//   DatabaseClearLast = qword:133783488000000000
//
// Text is UTF-8 in double quotes with the escapes \\ \" \r \n \t and \0;
// numbers are decimal or 0x-prefixed hexadecimal. Lines starting with ';' or
// '#' are comments and are kept, as are lines the store does not understand.
// Writers take an exclusive lock on "<file>.lock" and replace the file
// atomically (temporary file, then rename), so readers need no lock and never
// see half a file. The file's path is QUORVANE_CONFIG_FILE when set; otherwise
// /etc/quorvane/abbyy-rs-agent.conf for root, and
// $XDG_CONFIG_HOME/quorvane/abbyy-rs-agent.conf (~/.config/...) for other users.
#include "common/config/config_store.h"

#include "common/config/config.h"
#include "platform/folders.h"
#include "platform/posix_io.h"
#include "platform/text.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// One parsed line: the name as written in UTF-8, its type code, and data in the registry's byte
// layout (UTF-16 with terminator, or a 4- or 8-byte number).
struct Value {
    std::string name;
    ConfigType type = ConfigType::String;
    std::vector<std::byte> data;
};

std::string StorePath() {
    // An empty QUORVANE_CONFIG_FILE counts as unset.
    if (const char* set = std::getenv("QUORVANE_CONFIG_FILE"); set != nullptr && *set != '\0') {
        return set;
    }
    // Root uses the system path whatever XDG_CONFIG_HOME and HOME say.
    if (geteuid() == 0) {
        return "/etc/quorvane/abbyy-rs-agent.conf";
    }
    std::string base;
    // A relative XDG_CONFIG_HOME is passed over for HOME/.config; with neither usable the empty
    // path makes OpenStore fail and ListConfigEntries report that no path is set.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && *xdg == '/') {
        base = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        base = std::string(home) + "/.config";
    } else {
        return {};
    }
    return base + "/quorvane/abbyy-rs-agent.conf";
}

bool SameName(std::string_view a, std::string_view b) {
    // Both names are converted to UTF-16 first so the comparison follows the same ASCII-case rule
    // CheckConfiguration uses.
    return platform::EqualsIgnoreAsciiCase(platform::Utf8ToUtf16(a), platform::Utf8ToUtf16(b));
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) {
        s.remove_prefix(1);
    }
    // A trailing CR is dropped so lines of a file saved with CRLF endings still parse; a leading
    // CR is not.
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
        s.remove_suffix(1);
    }
    return s;
}

std::optional<std::uint64_t> ParseNumber(std::string_view text, std::uint64_t max) {
    const std::string s(text);
    // strtoull would accept a leading minus and return the negated value, so both signs are
    // refused up front.
    if (s.empty() || s[0] == '-' || s[0] == '+') {
        return std::nullopt;
    }
    // errno is cleared because strtoull only sets it on overflow; end must reach the string's end
    // so "12abc" fails, and max lets a dword refuse 4294967296 while a qword takes up to
    // UINT64_MAX.
    errno = 0;
    char* end = nullptr;
    const unsigned long long n = std::strtoull(s.c_str(), &end, 0);
    if (errno != 0 || end == s.c_str() || *end != '\0' || n > max) {
        return std::nullopt;
    }
    return n;
}

std::optional<std::u16string> ParseQuoted(std::string_view text) {
    if (text.size() < 2 || text.front() != '"' || text.back() != '"') {
        return std::nullopt;
    }
    // Only the outer quotes are stripped; a quote inside must be escaped or the text is refused.
    text = text.substr(1, text.size() - 2);
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '"') {
            return std::nullopt;
        }
        if (c == '\\') {
            // Example: the data "a\"b" gives a"b, while "ab\" fails because its final backslash
            // has nothing left to escape.
            if (++i == text.size()) {
                return std::nullopt;
            }
            switch (text[i]) {
                case '\\':
                    c = '\\';
                    break;
                case '"':
                    c = '"';
                    break;
                case 'r':
                    c = '\r';
                    break;
                case 'n':
                    c = '\n';
                    break;
                case 't':
                    c = '\t';
                    break;
                case '0':
                    c = '\0';
                    break;
                default:
                    return std::nullopt;
            }
        }
        out.push_back(c);
    }
    // Escapes are resolved in UTF-8 bytes before conversion, so \0 can place a NUL inside the
    // UTF-16 text.
    return platform::Utf8ToUtf16(out);
}

template <typename T>
std::vector<std::byte> BytesOf(const T* data, std::size_t count) {
    const auto* first = reinterpret_cast<const std::byte*>(data);
    return std::vector<std::byte>(first, first + count * sizeof(T));
}

// Why data of a dword or qword value is not a number it can hold.
std::string NumberProblem(std::string_view data, const char* type) {
    // Text that parses as a 64-bit number is reported as too large rather than as not a number.
    if (ParseNumber(data, UINT64_MAX)) {
        return std::string(data) + " is too large for a " + type;
    }
    return "\"" + std::string(data) + "\" is not a number (decimal, or hexadecimal after 0x)";
}

// Parses "Name = type:data"; nullopt for any other line. For a line that is
// neither blank, a comment nor the key's header, `problem` (when given) says
// what keeps it from being read.
std::optional<Value> ParseLine(std::string_view line, std::string* problem = nullptr) {
    // Returns nullopt as well, so each refusal records its reason and ends the parse in one step.
    const auto refuse = [problem](std::string why) {
        if (problem != nullptr) {
            *problem = std::move(why);
        }
        return std::nullopt;
    };
    line = Trim(line);
    // These lines return nullopt with problem left empty; ListConfigEntries relies on that to skip
    // them instead of listing them as unreadable. Any line starting with '[' counts as the key's
    // header.
    if (line.empty() || line[0] == ';' || line[0] == '#' || line[0] == '[') {
        return std::nullopt;
    }
    // The first '=' ends the name and the first ':' after it ends the type, so quoted text may
    // itself contain '=' or ':'.
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) {
        // A ':' with no '=' suggests the name was written in the type:data form.
        return refuse(line.find(':') != std::string_view::npos
                          ? "\":\" where \"=\" belongs (Name = type:data)"
                          : "no \"=\" (Name = type:data)");
    }
    Value value;
    value.name = std::string(Trim(line.substr(0, eq)));
    const std::string_view rest = Trim(line.substr(eq + 1));
    const auto colon = rest.find(':');
    if (value.name.empty()) {
        return refuse("no value name before \"=\"");
    }
    if (colon == std::string_view::npos) {
        return refuse("no type before the data (sz:\"text\", dword:number or qword:number)");
    }
    const std::string_view type = Trim(rest.substr(0, colon));
    const std::string_view data = Trim(rest.substr(colon + 1));
    if (type == "sz") {
        auto text = ParseQuoted(data);
        if (!text) {
            return refuse(
                "the text is not in double quotes, or has an escape other than "
                "\\\\ \\\" \\r \\n \\t \\0");
        }
        // The terminator is part of the stored data, as in the registry: "ab" becomes 3 units, 6
        // bytes, and FormatLine drops one trailing NUL again when writing.
        text->push_back(u'\0');
        value.type = ConfigType::String;
        value.data = BytesOf(text->data(), text->size());
    } else if (type == "dword") {
        const auto n = ParseNumber(data, 0xFFFFFFFFu);
        if (!n) {
            return refuse(NumberProblem(data, "dword"));
        }
        // ParseNumber already capped the number at 0xFFFFFFFF, so the cast loses nothing and the
        // value is stored as 4 bytes.
        const auto v = static_cast<std::uint32_t>(*n);
        value.type = ConfigType::Dword;
        value.data = BytesOf(&v, 1);
    } else if (type == "qword") {
        const auto n = ParseNumber(data, UINT64_MAX);
        if (!n) {
            return refuse(NumberProblem(data, "qword"));
        }
        value.type = ConfigType::Qword;
        value.data = BytesOf(&*n, 1);
    } else {
        return refuse("unknown type \"" + std::string(type) + "\" (sz, dword or qword)");
    }
    return value;
}

// The value name an unreadable line seems to give: what stands before its
// "=", or before its first ":" or blank when it has none.
std::string GuessedName(std::string_view line) {
    // Example: "NetworkPort: dword:5" gives NetworkPort and "LogLevel dword" gives LogLevel; a
    // line with none of these separators is taken whole.
    line = Trim(line);
    const auto eq = line.find('=');
    return std::string(
        Trim(line.substr(0, eq != std::string_view::npos ? eq : line.find_first_of(": \t"))));
}

std::string FormatLine(std::string_view name, ConfigType type, std::span<const std::byte> data) {
    std::string line(name);
    line += " = ";
    // Any type code other than Dword and Qword is written as sz text.
    switch (type) {
        case ConfigType::Dword: {
            std::uint32_t v = 0;
            // Data shorter than the number fills only its leading bytes and the rest stay zero;
            // longer data is cut to 4 or 8 bytes.
            if (!data.empty()) {
                std::memcpy(&v, data.data(), std::min(data.size(), sizeof v));
            }
            return line + "dword:" + std::to_string(v);
        }
        case ConfigType::Qword: {
            std::uint64_t v = 0;
            if (!data.empty()) {
                std::memcpy(&v, data.data(), std::min(data.size(), sizeof v));
            }
            return line + "qword:" + std::to_string(v);
        }
        case ConfigType::String:
            break;
    }
    // An odd final byte is dropped and only one trailing NUL is removed, so ParseLine's added
    // terminator restores the same data; any other NUL is written as \0.
    std::u16string text(data.size() / 2, u'\0');
    if (!text.empty()) {
        std::memcpy(text.data(), data.data(), text.size() * 2);
    }
    if (!text.empty() && text.back() == u'\0') {
        text.pop_back();
    }
    line += "sz:\"";
    for (const char c : platform::Utf16ToUtf8(text)) {
        switch (c) {
            case '\\':
                line += "\\\\";
                break;
            case '"':
                line += "\\\"";
                break;
            case '\r':
                line += "\\r";
                break;
            case '\n':
                line += "\\n";
                break;
            case '\t':
                line += "\\t";
                break;
            case '\0':
                line += "\\0";
                break;
            default:
                line += c;
        }
    }
    return line + "\"";
}

std::string Header() {
    // ParseLine skips both lines, one as a comment and one as the key's header.
    return "; Quorvane ABBYY RS agent settings: one value per line, Name = sz:\"text\", "
           "dword:number or qword:number.\n[HKEY_LOCAL_MACHINE\\" +
           platform::Utf16ToUtf8(CONFIG_KEY_PATH) + "]\n";
}

std::optional<std::string> ReadWhole(const std::string& path) {
    // A failed open returns with errno set by open, which OpenStore tests for ENOENT.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return std::nullopt;
    }
    std::string text;
    char chunk[8192];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        // A read interrupted by a signal is retried rather than failing the whole file.
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            ::close(fd);
            return std::nullopt;
        }
        if (n == 0) {
            break;
        }
        text.append(chunk, static_cast<std::size_t>(n));
    }
    ::close(fd);
    return text;
}

// Holds the store's exclusive writer lock.
class WriterLock {
  public:
    explicit WriterLock(const std::string& storePath) {
        // The lock sits on a separate ".lock" file because the store itself is replaced by rename,
        // and a lock on the old file would not cover the new one; the lock file is left in place.
        fd_ = ::open((storePath + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ >= 0) {
            // Blocks until no other writer holds the lock; any failure other than EINTR leaves fd_
            // at -1, so held() reports false.
            while (::flock(fd_, LOCK_EX) != 0) {
                if (errno != EINTR) {
                    ::close(fd_);
                    fd_ = -1;
                    break;
                }
            }
        }
    }
    WriterLock(const WriterLock&) = delete;
    WriterLock& operator=(const WriterLock&) = delete;
    ~WriterLock() {
        if (fd_ >= 0) {
            ::close(fd_);  // releases the lock
        }
    }
    bool held() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

bool ReplaceFile(const std::string& path, const std::string& text) {
    mode_t mode = 0644;
    // The replacement keeps the existing file's permission bits; a new file gets 0644 less the
    // umask.
    if (struct stat st{}; ::stat(path.c_str(), &st) == 0) {
        mode = st.st_mode & 07777;
    }
    // Both callers hold the writer lock here, so two writers never share this fixed temporary name
    // at once.
    const std::string temp = path + ".tmp";
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) {
        return false;
    }
    // fsync before rename keeps the renamed file from appearing without its data; on any failure
    // the temporary file is removed and the store is left as it was.
    const bool written = platform::WriteAll(fd, text) && ::fsync(fd) == 0;
    ::close(fd);
    if (!written || ::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

std::string ParentFolder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    // A slash at position 0 means the root, which needs no creating, and a bare file name has no
    // folder: both give an empty string.
    return slash == std::string::npos || slash == 0 ? std::string() : path.substr(0, slash);
}

// The store's text; creates the file (and its folder) when it is missing, as
// opening a registry key creates it.
std::optional<std::string> OpenStore(const std::string& path) {
    if (path.empty()) {
        return std::nullopt;
    }
    if (auto text = ReadWhole(path)) {
        return text;
    }
    // Only a missing file is created; any other read failure, such as a permission error, fails
    // the open.
    if (errno != ENOENT) {
        return std::nullopt;
    }
    if (const std::string folder = ParentFolder(path);
        !folder.empty() && !platform::CreateFolderTree(platform::Utf8ToUtf16(folder))) {
        return std::nullopt;
    }
    const WriterLock lock(path);
    if (!lock.held()) {
        return std::nullopt;
    }
    // The read is repeated under the lock so a file another writer made in between is used rather
    // than overwritten with a bare header.
    if (auto text = ReadWhole(path)) {
        return text;  // another writer created it meanwhile
    }
    const std::string header = Header();
    if (!ReplaceFile(path, header)) {
        return std::nullopt;
    }
    return header;
}

std::vector<std::string_view> Lines(std::string_view text) {
    std::vector<std::string_view> lines;
    // A final newline ends the last line without adding an empty one: "a\nb" and "a\nb\n" both
    // give two lines, and empty text gives none.
    while (!text.empty()) {
        const auto nl = text.find('\n');
        lines.push_back(text.substr(0, nl));
        if (nl == std::string_view::npos) {
            break;
        }
        text.remove_prefix(nl + 1);
    }
    return lines;
}

}  // namespace

bool ReadConfigValue(std::u16string_view valueName, std::span<std::byte> data, std::size_t& size) {
    // No lock is taken: writers replace the file by rename, so the read sees one whole version.
    // Lines that do not parse are skipped, and of several that name the value the last is kept.
    const auto text = OpenStore(StorePath());
    if (!text) {
        return false;
    }
    const std::string name = platform::Utf16ToUtf8(valueName);
    std::optional<Value> found;
    for (const std::string_view line : Lines(*text)) {
        if (auto value = ParseLine(line); value && SameName(value->name, name)) {
            found = std::move(value);  // the last definition wins
        }
    }
    // Data too long for the buffer fails with size unchanged, which the typed readers treat as a
    // missing value.
    if (!found || found->data.size() > data.size()) {
        return false;
    }
    std::memcpy(data.data(), found->data.data(), found->data.size());
    size = found->data.size();
    return true;
}

namespace {

// Rewrites the store with the value's lines replaced by one line, or removed
// when there is none; the other lines stay as they are.
bool RewriteValue(const std::string& name, const std::optional<std::string>& replacement) {
    const std::string path = StorePath();
    // OpenStore takes and releases its own writer lock when it creates the file, so it must finish
    // before this lock is taken.
    if (!OpenStore(path)) {
        return false;
    }
    const WriterLock lock(path);
    if (!lock.held()) {
        return false;
    }
    // The file is read again under the lock so a change another writer made after OpenStore's read
    // is not lost.
    const auto text = ReadWhole(path);
    if (!text) {
        return false;
    }
    std::string out;
    bool replaced = false;
    for (const std::string_view line : Lines(*text)) {
        // The replacement takes the place of the first line of the name and later ones are
        // dropped; with no replacement every line of the name goes. Lines that do not parse,
        // comments and the header are copied unchanged, including any CR they end with.
        if (auto value = ParseLine(line); value && SameName(value->name, name)) {
            if (replaced || !replacement) {
                continue;  // drop older duplicates of the value
            }
            out += *replacement;
            replaced = true;
        } else {
            out += line;
        }
        out += '\n';
    }
    // A value not yet in the file is appended at its end.
    if (!replaced && replacement) {
        out += *replacement + '\n';
    }
    return ReplaceFile(path, out);
}

}  // namespace

bool WriteConfigValue(std::u16string_view valueName, ConfigType type,
                      std::span<const std::byte> data) {
    const std::string name = platform::Utf16ToUtf8(valueName);
    return RewriteValue(name, FormatLine(name, type, data));
}

bool DeleteConfigValue(std::u16string_view valueName) {
    return RewriteValue(platform::Utf16ToUtf8(valueName), std::nullopt);
}

ConfigListing ListConfigEntries() {
    ConfigListing listing;
    const std::string path = StorePath();
    listing.store = "Configuration file " + (path.empty() ? std::string("(none)") : path);
    const auto text = OpenStore(path);
    if (!text) {
        listing.problem = path.empty() ? "no path: neither QUORVANE_CONFIG_FILE nor HOME is set"
                                       : "cannot be read or created";
        return listing;
    }
    listing.opened = true;
    // Counts every line, blank and comment ones too, so each label matches the line's place in the
    // file.
    std::size_t number = 0;
    for (const std::string_view line : Lines(*text)) {
        ++number;
        ConfigEntry entry;
        entry.label = "line " + std::to_string(number);
        entry.text = std::string(Trim(line));
        if (const auto value = ParseLine(line, &entry.problem)) {
            entry.name = platform::Utf8ToUtf16(value->name);
            entry.readable = true;
            entry.type = value->type;
            entry.size = value->data.size();
        } else if (!entry.problem.empty()) {
            entry.name = platform::Utf8ToUtf16(GuessedName(line));
        } else {
            continue;  // blank, a comment or the key's header
        }
        listing.entries.push_back(std::move(entry));
    }
    return listing;
}
