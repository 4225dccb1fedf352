/*
 * Routes all standard output, standard error and exit-status choices through one place. Out and
 * OutBytes share one flag, set by the first refused write. After that nothing more is written,
 * every call returns false, and OutputChecked turns a successful status into kLocalOutput.
 * Printable escapes control characters in names before they are shown.
 */
#include "tools/quorvane_client/output.h"

#include "platform/console.h"
#include "platform/text.h"

#include <cstdio>

namespace quorvaneclient {
namespace {

// Set by the first write that standard output refused; the client runs one
// command per process.
bool outputFailed = false;

// Treats C0 controls, DEL with the C1 range, and the Unicode line and paragraph separators as
// control characters.
bool IsControl(char16_t c) {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029;
}

}  // namespace

const char* const kExitStatusHelp =
    R"(Exit status: 0 done; 1 the agent could not be reached, refused the request
(it closes the connection instead of replying), the connection closed, or
what answered is not the agent; 2 the command line is wrong; 3 the output
could not be written: fetch's OUTPUT exists (without --force), is not a
regular file, or could not be written, or standard output took no more;
4 fetch: the agent sent 0 bytes, an empty file or one it could not open,
and nothing was kept (without --allow-empty); 5 check run or watch: the
agent marked none of the run's missing results, since more were missing
than its removal limit allows. status --check exits as a monitoring
plugin does: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.)";

// Once outputFailed is set the write is skipped, so no later output appears after missing text.
bool Out(const std::string& utf8) {
    if (!outputFailed && !platform::WriteStandardOutput(platform::Utf8ToUtf16(utf8))) {
        outputFailed = true;
    }
    return !outputFailed;
}

bool OutBytes(std::span<const std::byte> bytes) {
    if (!outputFailed && !platform::WriteStandardOutputBytes(bytes)) {
        outputFailed = true;
    }
    return !outputFailed;
}

bool OutJsonLine(const nlohmann::json& value) {
    return Out(JsonLine(value));
}

std::string JsonLine(const nlohmann::json& value) {
    // Names come as UTF-8 made from UTF-16, so nothing is replaced in practice.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

void Err(const std::string& utf8) {
    std::fprintf(stderr, "quorvane-client: %s\n", utf8.c_str());
}

int Usage(const std::string& why) {
    Err(why + "\nRun \"quorvane-client --help\" for the commands.");
    return kUsage;
}

int OutputChecked(int status) {
    // Only kDone or kLocalOutput is rewritten; a failure status such as kFailed already tells more
    // and is kept.
    if (!outputFailed || (status != kDone && status != kLocalOutput)) {
        return status;
    }
    Err("standard output took no more; what was to be printed is incomplete");
    return kLocalOutput;
}

std::string Utf8(std::u16string_view text) {
    return platform::Utf16ToUtf8(text);
}

std::string Printable(std::u16string_view text) {
    std::u16string shown;
    shown.reserve(text.size());
    for (const char16_t c : text) {
        if (!IsControl(c)) {
            shown.push_back(c);
            continue;
        }
        char escaped[16];
        std::snprintf(escaped, sizeof escaped, c < 0x100 ? "\\x%02X" : "\\u{%04X}", unsigned{c});
        shown += platform::Utf8ToUtf16(escaped);
    }
    return platform::Utf16ToUtf8(shown);
}

std::string Printable(std::string_view utf8) {
    return Printable(platform::Utf8ToUtf16(utf8));
}

}  // namespace quorvaneclient
