// What the program shows of a server's text: every byte a terminal would obey becomes '?',
// other UTF-8 stays as it is.
#include <gtest/gtest.h>

#include <string>

#include "app/trace.h"

namespace ravenpost {
namespace {

TEST(Printable, ControlsBecomeQuestionMarksAndUtf8Stays) {
    struct Case {
        const char* name;
        std::string in, out;
    };
    const Case cases[] = {
        {"plain", "250 ok", "250 ok"},
        {"C0 and DEL", "a\rb\nc\x1b[2J\x7f\t", "a?b?c?[2J??"},
        {"NUL", std::string("a\0b", 3), "a?b"},
        {"C1 as raw bytes", "\x9b" "31m\x80\x9f", "?31m??"},
        {"C1 in UTF-8", "\xc2\x80\xc2\x9b" "31m\xc2\x9f", "??31m?"},
        {"Latin-1 range in UTF-8", "\xc2\xa0\xc3\xa9", "\xc2\xa0\xc3\xa9"},
        {"three and four bytes", "\xe2\x82\xac \xf0\x9f\x98\x80", "\xe2\x82\xac \xf0\x9f\x98\x80"},
        // A continuation byte in the C1 range belongs to its character and stays.
        {"continuation in C1 range", "\xc4\x80\xe2\x80\x9c", "\xc4\x80\xe2\x80\x9c"},
        {"cut sequence", "\xe2\x82", "\xe2?"},
        {"overlong C1", "\xe0\x82\x9b", "\xe0??"},
        {"Latin-1 text", "caf\xe9", "caf\xe9"},
    };
    for (const Case& c : cases) EXPECT_EQ(Printable(c.in), c.out) << c.name;
}

}  // namespace
}  // namespace ravenpost
