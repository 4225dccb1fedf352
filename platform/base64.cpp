/*
 * Converts between bytes and padded Base64 text. Encoding packs each three bytes into a 24-bit
 * number and emits four 6-bit letters from kAlphabet. Decoding reverses this through the kReverse
 * table and rejects text that is not canonical, so each valid text decodes from exactly one
 * spelling.
 */
#include "platform/base64.h"

#include <array>
#include <cstdint>

namespace platform {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Every byte maps to -1 except the 64 alphabet letters, which map to their index; '=' also stays
// -1, so it fails lookup wherever padding is not allowed.
constexpr std::array<std::int8_t, 256> MakeReverse() {
    std::array<std::int8_t, 256> table{};
    for (auto& v : table) {
        v = -1;
    }
    for (int i = 0; i < 64; ++i) {
        table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    }
    return table;
}

constexpr auto kReverse = MakeReverse();

}  // namespace

std::string Base64Encode(std::span<const std::byte> bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const auto n = (std::to_integer<std::uint32_t>(bytes[i]) << 16) |
                       (std::to_integer<std::uint32_t>(bytes[i + 1]) << 8) |
                       std::to_integer<std::uint32_t>(bytes[i + 2]);
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += kAlphabet[(n >> 6) & 63];
        out += kAlphabet[n & 63];
    }
    // A tail of one or two bytes gets padding. For the single byte 0x4D, n is 0x4D0000, the
    // letters are indexes 19 and 16, and the output is "TQ==".
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = std::to_integer<std::uint32_t>(bytes[i]) << 16;
        if (rest == 2) {
            n |= std::to_integer<std::uint32_t>(bytes[i + 1]) << 8;
        }
        out += kAlphabet[(n >> 18) & 63];
        out += kAlphabet[(n >> 12) & 63];
        out += rest == 2 ? kAlphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::optional<std::vector<std::byte>> Base64Decode(std::string_view text) {
    // Padded text always comes in whole groups of four letters, so any other length fails, and
    // empty text decodes to an empty vector.
    if (text.size() % 4 != 0) {
        return std::nullopt;
    }
    std::vector<std::byte> out;
    out.reserve(text.size() / 4 * 3);
    for (std::size_t i = 0; i < text.size(); i += 4) {
        const bool last = i + 4 == text.size();
        int padding = 0;
        std::uint32_t n = 0;
        for (std::size_t j = 0; j < 4; ++j) {
            const char c = text[i + j];
            // '=' is accepted only in the last group and only in its third or fourth place; a
            // letter after a '=' fails, so "TQ=A" and "T===" are both rejected.
            if (c == '=' && last && j >= 2) {
                ++padding;
                n <<= 6;
                continue;
            }
            const auto v = kReverse[static_cast<unsigned char>(c)];
            if (v < 0 || padding > 0) {
                return std::nullopt;
            }
            n = (n << 6) | static_cast<std::uint32_t>(v);
        }
        // Bits below the last whole byte must be zero in canonical text.
        if ((padding == 1 && (n & 0xFF) != 0) || (padding == 2 && (n & 0xFFFF) != 0)) {
            return std::nullopt;
        }
        // Padding shifts keep n aligned: "TQ==" yields 0x4D0000, so one byte, 0x4D, is pushed.
        out.push_back(static_cast<std::byte>(n >> 16));
        if (padding < 2) {
            out.push_back(static_cast<std::byte>((n >> 8) & 0xFF));
        }
        if (padding < 1) {
            out.push_back(static_cast<std::byte>(n & 0xFF));
        }
    }
    return out;
}

}  // namespace platform
