#include "platform/text.h"

#include <gtest/gtest.h>

namespace {

using platform::EqualsIgnoreAsciiCase;
using platform::Utf16ToUtf8;
using platform::Utf8ToUtf16;

TEST(Utf16Text, ConvertsBothWaysWithoutLoss) {
    const std::u16string cases[] = {
        u"",
        u"C:\\Scan\\report.pdf",
        u"Рабочий процесс №1",              // Cyrillic, as workflow names often are
        u"\u00e9\u00ff\u0100\u07ff\u0800",  // 1-, 2- and 3-byte boundaries
        u"\U0001F600 and \U0010FFFF",       // surrogate pairs
    };
    for (const auto& text : cases) {
        EXPECT_EQ(Utf8ToUtf16(Utf16ToUtf8(text)), text);
    }
    EXPECT_EQ(Utf16ToUtf8(u"Скан"), "\xD0\xA1\xD0\xBA\xD0\xB0\xD0\xBD");
    EXPECT_EQ(Utf16ToUtf8(u"\U0001F600"), "\xF0\x9F\x98\x80");
}

TEST(Utf16Text, IllFormedInputBecomesReplacementCharacters) {
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xD800)) + u"a"),
              "\xEF\xBF\xBD"
              "a");
    EXPECT_EQ(Utf16ToUtf8(std::u16string(1, char16_t(0xDC00))), "\xEF\xBF\xBD");
    EXPECT_EQ(Utf8ToUtf16("a\xFF"
                          "b"),
              u"a\uFFFDb");
    EXPECT_EQ(Utf8ToUtf16("\xC0\x80"), u"\uFFFD");      // overlong
    EXPECT_EQ(Utf8ToUtf16("\xED\xA0\x80"), u"\uFFFD");  // encoded surrogate
    EXPECT_EQ(Utf8ToUtf16("\xE2\x82"), u"\uFFFD");      // cut short
}

// File names must stay exactly what the file system holds: the strict forms
// refuse what the lenient ones would replace, and a log line shows it by its
// bytes or units.
TEST(Utf16Text, NamesThatAreNotTextAreRefusedAndShownEscaped) {
    struct Case {
        std::string bytes;
        bool text;
        std::string logged;
    };
    const Case cases[] = {
        {"report.pdf", true, "report.pdf"},
        {"\xD0\xA1\xD0\xBA\xD0\xB0\xD0\xBD.tif", true, "\xD0\xA1\xD0\xBA\xD0\xB0\xD0\xBD.tif"},
        {"bad-\xFF.pdf", false, "bad-\\xFF.pdf"},
        {"\xC3(.tif", false, "\\xC3(.tif"},
        {"\xED\xA0\x80", false, "\\xED\\xA0\\x80"},  // an encoded surrogate
        {"\xE2\x82", false, "\\xE2\\x82"},           // cut short
        {"two\nlines", true, "two\\x0Alines"},       // cannot forge a log line
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::Utf8ToUtf16Exact(c.bytes).has_value(), c.text) << c.logged;
        if (c.text) {
            EXPECT_EQ(*platform::Utf8ToUtf16Exact(c.bytes), Utf8ToUtf16(c.bytes));
        }
        EXPECT_EQ(platform::Utf8ForLog(c.bytes), c.logged);
    }
    const std::u16string lone = u"a" + std::u16string(1, char16_t(0xD800)) + u"b";
    EXPECT_FALSE(platform::IsWellFormedUtf16(lone));
    EXPECT_TRUE(platform::IsWellFormedUtf16(u"\U0001F600 \u0421"));
    EXPECT_EQ(platform::Utf16ForLog(lone), "a\\uD800b");
    EXPECT_EQ(platform::Utf16ForLog(u"\U0001F600\t"), "\xF0\x9F\x98\x80\\x09");
}

TEST(Utf16Text, CaseFoldingCoversOnlyAsciiLetters) {
    EXPECT_TRUE(EqualsIgnoreAsciiCase(u"-INSTALL", u"-install"));
    EXPECT_TRUE(EqualsIgnoreAsciiCase(u"-Demand", u"-demand"));
    EXPECT_FALSE(EqualsIgnoreAsciiCase(u"-install", u"-installx"));
    EXPECT_FALSE(EqualsIgnoreAsciiCase(u"\u00c9", u"\u00e9"));  // É, é
    EXPECT_FALSE(EqualsIgnoreAsciiCase(u"Я", u"я"));
    EXPECT_FALSE(EqualsIgnoreAsciiCase(u"[", u"{"));  // 0x5B and 0x7B differ by 32 too
}

}  // namespace
