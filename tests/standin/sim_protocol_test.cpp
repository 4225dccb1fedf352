/*
 * Round-trip checks for the simulator's wire protocol. Encoded texts must stay free of separators
 * so they can sit as words in a line, jobs must decode back with their flag and item order, and
 * addresses must parse to a host and a port. Each test also feeds malformed input and expects an
 * empty optional rather than a partial result.
 */
#include "standin/sim_protocol.h"

#include <gtest/gtest.h>

namespace {

using simproto::Text;

TEST(SimProtocol, TextsSurviveTheWireWhateverTheyHold) {
    // The set covers an absent text, an empty text, Windows path characters, non-ASCII letters,
    // and the lone characters "-" and "=". Since each must decode back to itself, the encoding has
    // to keep all of them distinct.
    const Text texts[] = {std::nullopt, u"", u"D:\\Out\\a b,c%d=e.txt", u"Договоры", u"-", u"="};
    for (const Text& text : texts) {
        const std::string word = simproto::EncodeText(text);
        // Words, items and lines are split on space, comma and newline, so an encoded text may
        // contain none of them.
        EXPECT_EQ(word.find_first_of(" ,\n"), std::string::npos) << word;
        const auto decoded = simproto::DecodeText(word);
        ASSERT_TRUE(decoded.has_value()) << word;
        EXPECT_EQ(*decoded, text) << word;
    }
    // Each of these must be rejected: an empty word, a word without the leading form the encoder
    // produces, and percent escapes that are cut short or are not hex.
    for (const char* bad : {"", "abc", "=%4", "=%zz", "=%"}) {
        EXPECT_FALSE(simproto::DecodeText(bad).has_value()) << bad;
    }
}

TEST(SimProtocol, AJobKeepsItsFlagItemsAndTheirOrder) {
    const simproto::Job job{
        true,
        {{u"a.tif", std::nullopt, {u"D:\\a.txt", std::nullopt, u""}}, {std::nullopt, u"pw", {}}}};
    const std::string line = "JOB " + simproto::EncodeJob(job);
    // Index 1 skips the "JOB" keyword, so decoding starts at the flag word.
    const auto decoded = simproto::DecodeJob(simproto::SplitWords(line), 1);
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(decoded->flag, true);
    ASSERT_EQ(decoded->items.size(), 2u);
    EXPECT_EQ(decoded->items[0].source, job.items[0].source);
    EXPECT_EQ(decoded->items[0].password, std::nullopt);
    EXPECT_EQ(decoded->items[0].results, job.items[0].results);
    EXPECT_EQ(decoded->items[1].password, Text(u"pw"));
    EXPECT_TRUE(decoded->items[1].results.empty());

    // Rejected: a missing flag, a flag word that is not accepted, an item with a single field, and
    // an item whose third field does not decode.
    for (const char* bad : {"JOB", "JOB 2", "JOB 0 =a", "JOB 0 =a,=b,zz"}) {
        EXPECT_FALSE(simproto::DecodeJob(simproto::SplitWords(bad), 1).has_value()) << bad;
    }
}

TEST(SimProtocol, AnAddressIsAHostWithAnOptionalPort) {
    // Without a colon the whole text is the host and the port falls back to kDefaultPort. 65535,
    // the largest 16-bit value, must still be accepted.
    const auto plain = simproto::ParseAddress(u"rs-host");
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->host, "rs-host");
    EXPECT_EQ(plain->port, simproto::kDefaultPort);
    const auto withPort = simproto::ParseAddress(u"127.0.0.1:65535");
    ASSERT_TRUE(withPort.has_value());
    EXPECT_EQ(withPort->host, "127.0.0.1");
    EXPECT_EQ(withPort->port, 65535);
    // An empty host, an empty port, port 0, 65536 and a port with trailing non-digits all fail.
    for (const char16_t* bad : {u"", u":80", u"h:", u"h:0", u"h:65536", u"h:8x"}) {
        EXPECT_FALSE(simproto::ParseAddress(bad).has_value());
    }
}

}  // namespace
