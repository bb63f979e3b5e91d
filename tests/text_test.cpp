#include "util/text.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace ravenpost
