/*
 * Checks the text helpers for parsing decimal numbers, finding line breaks and shortening text for
 * messages. The number and quoting tests compare fixed tables of inputs with exact results. The
 * line-break test instead computes what it expects with a plain find_first_of, so the remembered
 * searches are held to the simplest possible one.
 */
#include "util/text.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravenpost {
namespace {

struct NumberCase {
    const char* text;
    std::int32_t value;
};

TEST(StrToIntDef, ReadsPlainDecimalsAndFallsBackForEverythingElse) {
    // No text here parses to -1, so that result can only be the fallback. The magnitude 2147483648
    // is accepted with a minus sign and refused without one.
    const NumberCase cases[] = {
        {"0", 0},           {"587", 587},           {"-300", -300},       {"+25", 25},
        {"2147483647", 2147483647},                 {"-2147483648", INT32_MIN},
        {"2147483648", -1},  // beyond the 32-bit range
        {"", -1},           {"+", -1},              {"-", -1},            {"+-5", -1},
        {"12a", -1},        {" 12", -1},            {"0x19", -1},         {"smtp", -1},
    };
    for (const NumberCase& c : cases)
        EXPECT_EQ(StrToIntDef(c.text, -1), c.value) << "text: \"" << c.text << "\"";
}

// Each search is kept until it is passed: a break found earlier, and a kind of break the text
// has none of, must still give the first break from each position on.
TEST(LineBreaks, GiveTheFirstCrOrLfFromEachPositionOn) {
    const std::vector<std::string> texts = {
        "", "abc", "a\nb\rc", "ab\r\n\r\nx", "\r\r\r", "\n\n", std::string(5000, 'x') + "\r",
        "one\rtwo\nthree\r\nfour",
    };
    for (const std::string& text : texts) {
        for (const std::size_t step : {1u, 2u, 3u}) {
            SCOPED_TRACE(testing::Message() << "text of " << text.size() << ", step " << step);
            // A fresh object for each step, because the positions asked for only move forward.
            TLineBreaks breaks(text);
            // Goes one past the end, where npos is expected. For "a\nb\rc" with step 2 the
            // positions 0, 2, 4, 6 give 1, 3, npos, npos.
            for (std::size_t from = 0; from <= text.size() + 1; from += step) {
                const std::size_t expected = text.find_first_of("\r\n", from);
                ASSERT_EQ(breaks.Next(from), expected) << from;
            }
        }
    }
}


// The limit is 200 bytes, and the count shown is of the whole text. In the last case 199 letters
// precede a two-byte character, so the cut would split it: it is dropped whole, leaving 199 of 205
// bytes.
TEST(Quoted, CutsOutsideTextToALinesWorthWithoutCuttingACharacter) {
    const std::string umlaut = "\xC3\xB6";
    const std::string most(200, 'k');
    const struct {
        const char* what;
        std::string text;
        std::string clipped;
        std::string quoted;
    } cases[] = {
        {"empty", "", "", "\"\""},
        {"short", "colour", "colour", "\"colour\""},
        {"exactly the most", most, most, "\"" + most + "\""},
        {"one byte more", most + "k", most + "... (201 bytes)", "\"" + most + "...\" (201 bytes)"},
        {"a million bytes", std::string(1000000, 'k'), most + "... (1,000,000 bytes)",
         "\"" + most + "...\" (1,000,000 bytes)"},
        {"a character across the cut", most.substr(1) + umlaut + "tail",
         most.substr(1) + "... (205 bytes)", "\"" + most.substr(1) + "...\" (205 bytes)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Clipped(c.text), c.clipped);
        EXPECT_EQ(Quoted(c.text), c.quoted);
    }
}

}  // namespace
}  // namespace ravenpost
