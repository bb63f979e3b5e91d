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

// The search looks at the text in windows; a break on either side of a window's edge, and a
// CR far before the first LF, must still be the first one found.
TEST(FindLineBreak, FindsTheFirstCrOrLfFromThePositionOn) {
    const std::string far(5000, 'x');
    struct Case {
        std::string text;
        std::size_t from;
        std::size_t found;
    };
    const std::vector<Case> cases = {
        {"", 0, std::string::npos},
        {"abc", 0, std::string::npos},
        {"a\nb\rc", 0, 1},
        {"a\nb\rc", 2, 3},
        {"a\nb\rc", 4, std::string::npos},
        {"ab\r\n", 0, 2},
        {"abc", 7, std::string::npos},
        {far + "\n", 0, 5000},
        {far + "\r" + far + "\n", 0, 5000},
        {far.substr(0, 4095) + "\n", 0, 4095},
        {far.substr(0, 4096) + "\r", 0, 4096},
        {far + "\n" + far, 4000, 5000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "text of " << c.text.size() << ", from " << c.from);
        EXPECT_EQ(FindLineBreak(c.text, c.from), c.found);
    }
}

}  // namespace
}  // namespace ravenpost
