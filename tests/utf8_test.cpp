/*
 * Checks UTF-8 validation, the ASCII test and the length of the character at a position. A table
 * covers each kind of malformed sequence beside the highest valid ones. Long texts then move one
 * odd character through the positions, and a walk over mixed bytes shows that the lengths add up
 * to the end of the text.
 */
#include "util/utf8.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravenpost {
namespace {

using namespace std::string_literals;

TEST(Utf8, TellsWellFormedFromMalformed) {
    struct Case {
        std::string text;
        bool valid;
        const char* why;
    };
    const std::vector<Case> cases = {
        {"", true, "empty"},
        {"plain\x01\x7f", true, "ASCII, controls included"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "two, three and four bytes"},
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", true, "U+FFFF and U+10FFFF"},
        {"\xc3", false, "cut short at the end"},
        {"\xe2\x82", false, "three-byte form cut short"},
        {"\xc3(", false, "continuation missing"},
        {"\x80", false, "lone continuation byte"},
        {"\xc0\xaf", false, "overlong two-byte form"},
        {"\xe0\x80\xaf", false, "overlong three-byte form"},
        {"\xf0\x80\x80\xaf", false, "overlong four-byte form"},
        {"\xed\xa0\x80", false, "surrogate"},
        {"\xf4\x90\x80\x80", false, "past U+10FFFF"},
        {"\xff", false, "never a UTF-8 byte"},
        {"latin-1 caf\xe9", false, "Latin-1 text"},
    };
    for (const Case& c : cases) EXPECT_EQ(IsValidUtf8(c.text), c.valid) << c.why;
}

// Both look at several bytes at a time: a byte outside ASCII must count wherever it falls.
TEST(Utf8, EveryPositionInALongTextIsLookedAt) {
    // 70 is no multiple of 8, 16, 32 or 64, so bytes left over after whole blocks of such sizes
    // are tried as well.
    const std::string ascii(70, 'a');
    EXPECT_TRUE(IsAscii(ascii));
    for (std::size_t at = 0; at < ascii.size(); ++at) {
        SCOPED_TRACE(at);
        std::string bad = ascii, good = ascii;
        bad[at] = '\xff';
        // Inserting keeps the text valid but not ASCII, while the overwritten byte above makes it
        // neither.
        good.insert(at, "\xc3\xa9");
        EXPECT_FALSE(IsAscii(bad));
        EXPECT_FALSE(IsValidUtf8(bad));
        EXPECT_FALSE(IsAscii(good));
        EXPECT_TRUE(IsValidUtf8(good));
    }
}

TEST(Utf8, CharLengthWalksAnyBytesForward) {
    const std::string text = "a\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\xff\xc3";
    // The stray \xff and the cut-off \xc3 count as 1 each, so a walk moves on over malformed bytes
    // too. The starts are 0, 1, 3, 6, 10 and 11.
    const std::vector<std::size_t> lengths = {1, 2, 3, 4, 1, 1};
    std::size_t at = 0;
    for (const std::size_t expected : lengths) {
        ASSERT_EQ(Utf8CharLength(text, at), expected) << at;
        at += expected;
    }
    // At the end, offset 12, the length is 0, which can stop a loop.
    EXPECT_EQ(Utf8CharLength(text, at), 0u);
    EXPECT_TRUE(IsAscii("abc\x7f"));
    EXPECT_FALSE(IsAscii("ab\x80"));
}

}  // namespace
}  // namespace ravenpost
