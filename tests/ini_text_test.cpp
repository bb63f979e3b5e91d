/*
 * Feeds literal texts to ParseIniText and checks either the sections, keys, values and line
 * numbers it fills in, or the line and reason it reports on failure. Failing texts sit in tables
 * of BadCase and are compared with the exact reason, so a reworded message has to be changed here
 * as well. Lines count from 1, blank and comment lines included.
 */
#include "util/ini_text.h"

#include <gtest/gtest.h>

#include <string>

namespace ravenpost {
namespace {

TEST(IniText, ReadsSectionsKeysAndValuesAsWritten) {
    const std::string token(2500, 'T');  // a bearer token passes 2,000 characters
    const std::string text =
        "\xEF\xBB\xBF# accounts\r\n"
        "\n"
        "[default]\n"
        "host = mail.example.org\r\n"
        "   port=587   \n"
        "  # an indented comment\n"
        "[ work ]\n"
        "password-command = pass show mail/work | head -n 1 # kept: part of the value\n"
        "empty =\n"
        "token = " + token + "\n"
        "from = Ann = Example <ann@example.org>";  // no line end at the end
    TIniText ini;
    TIniError error;
    ASSERT_TRUE(ParseIniText(text, ini, error)) << error.Line << ": " << error.Reason;
    ASSERT_EQ(ini.Sections.size(), 2u);
    EXPECT_EQ(ini.Sections[0].Name, "default");
    EXPECT_EQ(ini.Sections[0].Line, 3);
    ASSERT_EQ(ini.Sections[0].Entries.size(), 2u);
    EXPECT_EQ(ini.Sections[0].Entries[0].Key, "host");
    EXPECT_EQ(ini.Sections[0].Entries[0].Value, "mail.example.org");
    EXPECT_EQ(ini.Sections[0].Entries[1].Key, "port");
    EXPECT_EQ(ini.Sections[0].Entries[1].Value, "587");
    EXPECT_EQ(ini.Sections[0].Entries[1].Line, 5);

    const TIniSection& work = ini.Sections[1];
    EXPECT_EQ(work.Name, "work");
    ASSERT_EQ(work.Entries.size(), 4u);
    // A '#' starts a comment only at the beginning of a line, so here it stays in the value.
    EXPECT_EQ(work.Entries[0].Value, "pass show mail/work | head -n 1 # kept: part of the value");
    EXPECT_EQ(work.Entries[1].Value, "");
    EXPECT_EQ(work.Entries[2].Value, token);
    // The first '=' ends the key; later ones belong to the value.
    EXPECT_EQ(work.Entries[3].Value, "Ann = Example <ann@example.org>");
    EXPECT_EQ(work.Entries[3].Line, 11);
}

TEST(IniText, EmptyAndCommentOnlyTextsHaveNoSections) {
    for (const char* text : {"", "\n\n", "# nothing here\r\n   \t\n"}) {
        TIniText ini;
        TIniError error;
        EXPECT_TRUE(ParseIniText(text, ini, error)) << text;
        EXPECT_TRUE(ini.Sections.empty());
    }
}

// text is a std::string because one case holds a NUL byte, where a C string would end.
struct BadCase {
    std::string text;
    std::int32_t line;
    const char* reason;
};

TEST(IniText, NamesTheLineAndTheReasonOfTheFirstError) {
    // The two forms of [work] clash, so names are compared without the blanks inside the brackets.
    // In the NUL case the length 13 is 4 for the section line, 8 for "user = x" and 1 for the NUL;
    // without it the text would stop before that byte.
    const BadCase cases[] = {
        {"host = a\n", 1, "key \"host\" comes before any [section]"},
        {"[a]\nhost a.example\n", 2, "expected \"[name]\", \"key = value\" or a # comment"},
        {"[a]\n\n[b\n", 3, "a section name must end with ']'"},
        {"[ ]\n", 1, "the section name is empty"},
        {"[a[b]\n", 1, "a section name cannot hold '[' or ']'"},
        {"[a]\n[b]\n[a]\n", 3, "section [a] already began on line 1"},
        {"[ work ]\n[work]\n", 2, "section [work] already began on line 1"},
        {"[a]\n= value\n", 2, "no key before '='"},
        {"[a]\nmy key = 1\n", 2,
         "\"my key\" is not a key: letters, digits, '-', '_' and '.' only"},
        {"[a]\nport = 25\r\nport = 26\r\n", 3, "key \"port\" was already set on line 2"},
        // Each section has keys of its own: the line named is the one in the same section.
        {"[a]\nhost = 1\n[b]\nhost = 2\nport = 1\nhost = 3\n", 6,
         "key \"host\" was already set on line 4"},
        {std::string("[a]\nuser = x\0y\n", 13), 2, "the line holds a NUL byte"},
        {"[a]\nhost = ok\n" + std::string(100000, 'x') + "\n", 3,
         "expected \"[name]\", \"key = value\" or a # comment"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 60));
        TIniText ini;
        TIniError error;
        EXPECT_FALSE(ParseIniText(c.text, ini, error));
        EXPECT_EQ(error.Line, c.line);
        EXPECT_EQ(error.Reason, c.reason);
    }
}

// Names are looked up among all those before them, however many there are.
TEST(IniText, FindsANameGivenAgainAmongThousands) {
    std::string sections, keys = "[a]\n";
    for (int i = 1; i <= 5000; ++i) {
        sections += "[s" + std::to_string(i) + "]\nhost = h\n";  // a key shared by all
        keys += "k" + std::to_string(i) + " = v\n";
    }
    TIniText ini;
    TIniError error;
    ASSERT_TRUE(ParseIniText(sections + "[S1]\n", ini, error)) << error.Reason;  // case counts
    EXPECT_EQ(ini.Sections.size(), 5001u);
    EXPECT_EQ(ini.Sections.back().Line, 10001);

    const BadCase cases[] = {
        {sections + "[s2500]\n", 10001, "section [s2500] already began on line 4999"},
        {sections + "host = again\n", 10001, "key \"host\" was already set on line 10000"},
        {keys + "k1 = again\n", 5002, "key \"k1\" was already set on line 2"},
        {keys + "[b]\nk1 = v\nk5000 = v\nk1 = again\n", 5005,
         "key \"k1\" was already set on line 5003"},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.reason);
        EXPECT_FALSE(ParseIniText(c.text, ini, error));
        EXPECT_EQ(error.Line, c.line);
        EXPECT_EQ(error.Reason, c.reason);
    }
}

TEST(IniText, RepeatableKeysKeepEveryLineInOrderAndOthersStillMayNotRepeat) {
    const std::string text = "[a]\nlist = one\nhost = h\nlist = two\n[b]\nlist = three\n";
    TIniText ini;
    TIniError error;
    ASSERT_TRUE(ParseIniText(text, ini, error, {"list"})) << error.Reason;
    ASSERT_EQ(ini.Sections[0].Entries.size(), 3u);
    EXPECT_EQ(ini.Sections[0].Entries[0].Value, "one");
    EXPECT_EQ(ini.Sections[0].Entries[2].Value, "two");
    EXPECT_EQ(ini.Sections[0].Entries[2].Line, 4);
    EXPECT_EQ(ini.Sections[1].Entries[0].Value, "three");

    // Without the list of repeatable keys the same text fails at its second "list".
    EXPECT_FALSE(ParseIniText(text, ini, error));
    EXPECT_EQ(error.Reason, "key \"list\" was already set on line 2");
    // Naming "list" as repeatable leaves "host" as strict as before.
    EXPECT_FALSE(ParseIniText("[a]\nhost = h\nhost = i\n", ini, error, {"list"}));
    EXPECT_EQ(error.Line, 3);
}

}  // namespace
}  // namespace ravenpost
