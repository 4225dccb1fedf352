// UTF-16 text (char16_t), the form in which the system keeps every path, name
// and setting, and its conversions to and from UTF-8.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The line break of text files written for people, as the system's own tools
// write them (the log ends its lines with CR LF on every system).
#ifdef _WIN32
inline constexpr std::string_view kTextLineBreak = "\r\n";
#else
inline constexpr std::string_view kTextLineBreak = "\n";
#endif

// `text` with each LF made kTextLineBreak.
std::string WithTextLineBreaks(std::string_view text);

// Ill-formed input (a lone surrogate) becomes U+FFFD; nothing is dropped silently.
std::string Utf16ToUtf8(std::u16string_view text);
std::u16string Utf8ToUtf16(std::string_view text);

// The strict forms, for names that must stay exactly what the file system
// holds: nullopt for UTF-8 that is not well formed, false for a lone surrogate.
std::optional<std::u16string> Utf8ToUtf16Exact(std::string_view text);
bool IsWellFormedUtf16(std::u16string_view text);

// Text for a log line that shows what it cannot spell: bytes that are not
// UTF-8 as \xNN, a lone surrogate as \uDxxx, and control characters (a line
// break could forge a line) as \xNN.
std::string Utf8ForLog(std::string_view bytes);
std::string Utf16ForLog(std::u16string_view text);

// Length of a zero-terminated UTF-16 string held in a fixed buffer.
std::size_t TerminatedLength(const char16_t* text, std::size_t capacity);

// ASCII-only case folding: the comparison rules of the command line and of
// file names fold A to Z and nothing else.
bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b);

}  // namespace platform
