#include "util/quoted_printable.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "tests/support/random_bytes.h"

namespace ravenpost {
namespace {

using namespace std::string_literals;

struct KnownAnswer {
    std::string data, text;
};

TEST(QuotedPrintable, EncodesKnownAnswers) {
    const std::vector<KnownAnswer> cases = {
        {"", ""},
        {"plain text", "plain text"},
        {"a=b", "a=3Db"},
        {"caf\xc3\xa9", "caf=C3=A9"},
        {"line\r\nnext\r\n", "line\r\nnext\r\n"},
        // Blanks at a line's end are encoded, inside a line they are not.
        {"end \r\ntab\t\r\nlast ", "end=20\r\ntab=09\r\nlast=20"},
        {"a b", "a b"},
        // A lone CR or LF is a byte, not a line break.
        {"a\rb\nc", "a=0Db=0Ac"},
        {"\x00\x7f"s, "=00=7F"},
        {".\r\n", ".\r\n"},
        // 76 characters fit a line; the 77th needs a soft break, which takes a column.
        {std::string(76, 'x'), std::string(76, 'x')},
        {std::string(77, 'x'), std::string(75, 'x') + "=\r\nxx"},
        // An =XX is never cut: it moves to the next line whole.
        {std::string(74, 'x') + "=", std::string(74, 'x') + "=\r\n=3D"},
        {std::string(73, 'x') + "==", std::string(73, 'x') + "=\r\n=3D=3D"},
    };
    for (const auto& [data, text] : cases) {
        EXPECT_EQ(QuotedPrintableEncode(data), text) << data;
        EXPECT_EQ(QuotedPrintableDecode(text), data) << text;
    }
}

TEST(QuotedPrintable, DecodesWhatOtherEncodersWrite) {
    const std::vector<KnownAnswer> cases = {
        {"caf\xc3\xa9", "caf=c3=a9"},           // lower-case hex
        {"ab", "a=\nb"},                        // soft break with a bare LF
        {"ab", "a= \t\r\nb"},                   // blanks after the soft break
        {"a\r\nb", "a  \r\nb"},                 // blanks a transport added
        {"a\r\nb", "a\nb"},                     // a bare LF as the line break
        {"=4", "=4"},                           // cut short: kept as it is
        {"=ZZ", "=ZZ"},                         // not hex: kept as it is
        {"", "="},
    };
    for (const auto& [data, text] : cases) EXPECT_EQ(QuotedPrintableDecode(text), data) << text;
}

TEST(QuotedPrintable, RoundTripsRandomBytesWithShortPrintableLines) {
    std::mt19937 rng(2045);
    for (std::size_t length = 0; length < 600; length += 7) {
        for (const bool textLike : {false, true}) {
            std::string data = test::RandomBytes(rng, length);
            if (textLike) {  // mostly printable, with blanks and line breaks
                for (char& c : data) c = " \t\r\nab=.\xc3"[static_cast<unsigned char>(c) % 10];
            }
            const std::string text = QuotedPrintableEncode(data);
            ASSERT_EQ(QuotedPrintableDecode(text), data) << length;
            std::size_t start = 0;
            while (start <= text.size()) {
                std::size_t end = text.find("\r\n", start);
                if (end == std::string::npos) end = text.size();
                const std::string line = text.substr(start, end - start);
                ASSERT_LE(line.size(), 76u) << line;
                ASSERT_EQ(line.find_first_not_of(
                              "\t !\"#$%&'()*+,-./0123456789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ"
                              "[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~"),
                          std::string::npos)
                    << line;
                if (!line.empty()) {
                    ASSERT_NE(line.back(), ' ');
                }
                start = end + 2;
            }
        }
    }
}

}  // namespace
}  // namespace ravenpost
