/*
 * Converts between UTF-16 and UTF-8 by hand, replacing lone surrogates and bad UTF-8 with U+FFFD
 * or rejecting them, and renders text for logs with control characters and bad bytes escaped;
 * small helpers cover bounded lengths, ASCII case and line breaks.
 */
#include "platform/text.h"

#include <algorithm>
#include <cstdio>
#include <optional>

namespace platform {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// Callers pass only code points up to 0x10FFFF; U+00E9, for example, becomes C3 A9, from
// 0xC0|(0xE9>>6) and 0x80|(0xE9&0x3F).
void AppendUtf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

bool IsSurrogate(char32_t c) {
    return c >= 0xD800 && c <= 0xDFFF;
}

// A lead surrogate at `i` followed by a trail one.
bool PairAt(std::u16string_view text, std::size_t i) {
    return text[i] >= 0xD800 && text[i] <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
           text[i + 1] <= 0xDFFF;
}

// U+1F600 becomes D83D DE00: subtracting 0x10000 leaves 0xF600, whose high bits are 0x3D and whose
// low ten bits are 0x200.
void AppendUtf16(std::u16string& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<char16_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<char16_t>(0xD800 | (c >> 10)));
        out.push_back(static_cast<char16_t>(0xDC00 | (c & 0x3FF)));
    }
}

}  // namespace

std::string Utf16ToUtf8(std::u16string_view text) {
    std::string out;
    // One byte per unit covers pure ASCII; longer output simply grows the string.
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (PairAt(text, i)) {
            c = 0x10000 + ((c - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (IsSurrogate(c)) {
            c = kReplacement;
        }
        AppendUtf8(out, c);
    }
    return out;
}

namespace {

// One UTF-8 sequence at `i`: its code point, or nullopt when the bytes there
// are not one (the sequence's bytes, at least one, are `taken` then too).
std::optional<char32_t> DecodeUtf8(std::string_view text, std::size_t i, std::size_t& taken) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t extra = 0;
    char32_t c = 0;
    char32_t minimum = 0;
    // taken is at least 1, so the caller always moves forward.
    taken = 1;
    if (lead < 0x80) {
        return lead;
    } else if ((lead & 0xE0) == 0xC0) {
        extra = 1, c = lead & 0x1F, minimum = 0x80;
    } else if ((lead & 0xF0) == 0xE0) {
        extra = 2, c = lead & 0x0F, minimum = 0x800;
    } else if ((lead & 0xF8) == 0xF0) {
        extra = 3, c = lead & 0x07, minimum = 0x10000;
    } else {
        return std::nullopt;
    }
    for (; taken <= extra; ++taken) {
        // On a missing or non-continuation byte, taken stops before that byte, so it is read again
        // as a lead: C3 41 gives one rejected byte, then 'A'.
        if (i + taken >= text.size() ||
            (static_cast<unsigned char>(text[i + taken]) & 0xC0) != 0x80) {
            return std::nullopt;
        }
        c = (c << 6) | (static_cast<unsigned char>(text[i + taken]) & 0x3F);
    }
    // Rejects overlong forms (C0 80 decodes to 0, below the minimum of 0x80), values past U+10FFFF
    // and encoded surrogates; taken then covers the whole sequence.
    if (c < minimum || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
        return std::nullopt;
    }
    return c;
}

void AppendEscaped(std::string& out, const char* format, unsigned value) {
    char escaped[8];
    std::snprintf(escaped, sizeof escaped, format, value);
    out += escaped;
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0, taken = 0; i < text.size(); i += taken) {
        // Each rejected run of bytes becomes one U+FFFD.
        AppendUtf16(out, DecodeUtf8(text, i, taken).value_or(kReplacement));
    }
    return out;
}

std::optional<std::u16string> Utf8ToUtf16Exact(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t i = 0, taken = 0; i < text.size(); i += taken) {
        const auto c = DecodeUtf8(text, i, taken);
        if (!c) {
            return std::nullopt;
        }
        AppendUtf16(out, *c);
    }
    return out;
}

bool IsWellFormedUtf16(std::u16string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (PairAt(text, i)) {
            ++i;
        } else if (IsSurrogate(text[i])) {
            // Empty text is well formed; only a surrogate outside a lead-trail pair fails the
            // check.
            return false;
        }
    }
    return true;
}

std::string Utf8ForLog(std::string_view bytes) {
    std::string out;
    out.reserve(bytes.size());
    for (std::size_t i = 0, taken = 0; i < bytes.size(); i += taken) {
        const auto c = DecodeUtf8(bytes, i, taken);
        // Bytes below 0x20 and DEL are escaped in hex just like invalid bytes, so a newline
        // becomes \x0A; valid multi-byte sequences are copied unchanged.
        if (!c || *c < 0x20 || *c == 0x7F) {
            for (std::size_t k = 0; k < taken; ++k) {
                AppendEscaped(out, "\\x%02X", static_cast<unsigned char>(bytes[i + k]));
            }
        } else {
            out.append(bytes.substr(i, taken));
        }
    }
    return out;
}

std::string Utf16ForLog(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (PairAt(text, i)) {
            out += Utf8ForLog(Utf16ToUtf8(text.substr(i, 2)));
            ++i;
        } else if (IsSurrogate(text[i])) {
            AppendEscaped(out, "\\u%04X", text[i]);
        } else {
            out += Utf8ForLog(Utf16ToUtf8(text.substr(i, 1)));
        }
    }
    return out;
}

std::size_t TerminatedLength(const char16_t* text, std::size_t capacity) {
    std::size_t n = 0;
    // Never reads past capacity; when there is no terminator, the result is capacity.
    while (n < capacity && text[n] != u'\0') {
        ++n;
    }
    return n;
}

bool EqualsIgnoreAsciiCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    // Only A to Z are folded; every other character must match exactly, and lengths are compared
    // in UTF-16 units.
    auto fold = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; };
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (fold(a[i]) != fold(b[i])) {
            return false;
        }
    }
    return true;
}

std::string WithTextLineBreaks(std::string_view text) {
    std::string result;
    result.reserve(text.size());
    for (const char c : text) {
        // Every LF is replaced by kTextLineBreak, and a CR already before it is kept.
        if (c == '\n') {
            result += kTextLineBreak;
        } else {
            result += c;
        }
    }
    return result;
}

}  // namespace platform
