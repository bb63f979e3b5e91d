/*
 * Checks that message sources deliver their text with CR LF line ends and announce the exact
 * number of bytes beforehand. ReadAll drains a source through repeated Read calls, and ExpectGives
 * compares the result with Size for three read sizes. TLinesSource ends each list item with a line
 * break of its own, while TTextSource adds one only when the last line is open.
 */
#include "smtp/message_sources.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravenpost {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;

// Everything the source gives, read in pieces of at most max bytes; checks each piece's bound.
std::string ReadAll(TMessageSource& source, std::size_t max) {
    std::string out = "prefix";  // Read appends
    // Read reports the end by returning 0, and the number it returns must match the growth of the
    // string.
    for (;;) {
        const std::size_t before = out.size();
        const std::size_t got = source.Read(out, max);
        EXPECT_EQ(out.size() - before, got);
        EXPECT_LE(got, max);
        if (got == 0) break;
    }
    // Ending with 0 is not enough: the error text has to be empty too.
    EXPECT_EQ(source.Error(), "");
    return out.substr(6);
}

// Size and bytes agree, whatever the size of the reads.
void ExpectGives(TMessageSource& fresh1, TMessageSource& fresh2, TMessageSource& fresh3,
                 const std::string& expected) {
    // Reading uses a source up, so each read size needs its own. Reads of one byte split every CR
    // LF pair between two calls.
    EXPECT_EQ(fresh1.Size(), static_cast<std::int64_t>(expected.size()));
    EXPECT_EQ(ReadAll(fresh1, 1), expected);
    EXPECT_EQ(ReadAll(fresh2, 3), expected);
    EXPECT_EQ(ReadAll(fresh3, 1 << 20), expected);
}

TEST(LinesSource, BreaksListLinesAtEveryLineEnd) {
    struct Case {
        const char* name;
        Lines lines;
        std::string bytes;
    };
    // A break inside an item counts in addition to the one that ends it, so "a\r" gives two. Items
    // are never joined: a CR ending one and an LF starting the next are separate breaks.
    const std::vector<Case> cases = {
        {"no lines", {}, ""},
        {"one empty line", {""}, "\r\n"},
        {"plain lines, no dot-stuffing", {"abc", ".x", ""}, "abc\r\n.x\r\n\r\n"},
        {"bare CR, bare LF, CR LF", {"a\rb", "c\nd", "e\r\nf"},
         "a\r\nb\r\nc\r\nd\r\ne\r\nf\r\n"},
        {"line ends at the edges", {"g\n", "\r", "\n.x"}, "g\r\n\r\n\r\n\r\n\r\n.x\r\n"},
        {"LF CR is two breaks", {"a\n\rb"}, "a\r\n\r\nb\r\n"},
        {"CR at the very end", {"a\r"}, "a\r\n\r\n"},
        {"NUL passes", {"a\0b"s}, "a\0b\r\n"s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TLinesSource a(c.lines), b(c.lines), d(c.lines);
        ExpectGives(a, b, d, c.bytes);
    }
}

TEST(TextSource, EndsEveryLineInCrLf) {
    struct Case {
        const char* name;
        std::string text;
        std::string bytes;
    };
    // CR LF counts as one line end and LF CR as two, so "\n\r\n\r" is read as LF, CR LF, CR and
    // gives three.
    const std::vector<Case> cases = {
        {"empty text", "", ""},
        {"one line without an end", "abc", "abc\r\n"},
        {"LF ends", "a\nb\n", "a\r\nb\r\n"},
        {"CR ends", "a\rb\r", "a\r\nb\r\n"},
        {"CR LF ends stay", "a\r\nb\r\n", "a\r\nb\r\n"},
        {"mixed, last line open", "a\r\nb\nc\rd", "a\r\nb\r\nc\r\nd\r\n"},
        {"empty lines", "\n\r\n\r", "\r\n\r\n\r\n"},
        {"LF CR is two line ends", "a\n\rb", "a\r\n\r\nb\r\n"},
        {"a lone line end", "\n", "\r\n"},
        {"full stops stay single", ".\n..\n", ".\r\n..\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTextSource a(c.text), b(c.text), d(c.text);
        ExpectGives(a, b, d, c.bytes);
    }
}

// A long text of each kind: the same lines whatever the line ends were.
TEST(TextSource, LargeTextsOfEachLineEnd) {
    std::string expected;
    for (int i = 0; i < 20000; ++i) expected += std::to_string(i) + std::string(70, 'x') + "\r\n";
    for (const char* end : {"\n", "\r", "\r\n"}) {
        std::string text;
        for (int i = 0; i < 20000; ++i) text += std::to_string(i) + std::string(70, 'x') + end;
        TTextSource source(text);
        EXPECT_EQ(source.Size(), static_cast<std::int64_t>(expected.size()));
        // Compares inside EXPECT_TRUE so that a failure does not print about 1.5 MB twice. Adding
        // 0 prints the character as a number, 10 for LF.
        EXPECT_TRUE(ReadAll(source, 65536) == expected) << "line end " << end[0] + 0;
    }
}

}  // namespace
}  // namespace ravenpost
