/*
 * Checks how the text of an address header field becomes mailboxes, each a display name and an
 * address. Tables of accepted and refused texts go through ParseAddressList, the refused ones with
 * the exact message expected. ParseMailbox is held to the stricter rule of exactly one address,
 * and UnfoldHeaderValue to removing line breaks without touching the blanks after them.
 */
#include "message/address_list.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravenpost {

// GoogleTest finds this by argument-dependent lookup, which does not search the unnamed namespace
// below, so it has to stand outside it. Without it a failed comparison would not show the two
// strings readably.
void PrintTo(const TMailbox& m, std::ostream* os) {
    *os << "{\"" << m.DisplayName << "\", \"" << m.Address << "\"}";
}

namespace {

struct ListCase {
    const char* text;
    // In the order of the text. An empty vector means a valid list that holds no address, not a
    // failure.
    std::vector<TMailbox> mailboxes;
};

TEST(AddressList, ReadsTheFormsHeaderFieldsUse) {
    // A comment gives the display name only where no name stands before the angle brackets: root
    // (Cron Daemon) is named Cron Daemon, but Ann (work) stays Ann. Quotes come off a display name
    // and stay on a local part. Encoded words are kept undecoded, and empty list elements are
    // skipped.
    const ListCase cases[] = {
        {"ann@example.org", {{"", "ann@example.org"}}},
        {" ann@example.org , bob@example.net ", {{"", "ann@example.org"}, {"", "bob@example.net"}}},
        {"Ann Example <ann@example.org>", {{"Ann Example", "ann@example.org"}}},
        {"\"Example, Ann\" <ann@example.org>, Bob <bob@x.test>",
         {{"Example, Ann", "ann@example.org"}, {"Bob", "bob@x.test"}}},
        {"\"A \\\"quoted\\\" \\\\ name\" <a@x.test>", {{"A \"quoted\" \\ name", "a@x.test"}}},
        {"John Q. Public <john.q.public@example.com>",
         {{"John Q. Public", "john.q.public@example.com"}}},
        {"<bare@x.test>", {{"", "bare@x.test"}}},
        {"root (Cron Daemon)", {{"Cron Daemon", "root"}}},
        {"ann@example.org (Ann (the first) Example)", {{"Ann (the first) Example", "ann@example.org"}}},
        {"Ann (work) <ann@x.test> (ignored)", {{"Ann", "ann@x.test"}}},
        {"\"john doe\"@example.org", {{"", "\"john doe\"@example.org"}}},
        {"postmaster@[192.0.2.1]", {{"", "postmaster@[192.0.2.1]"}}},
        {"team: a@x.test, Bea <b@x.test>;, c@x.test",
         {{"", "a@x.test"}, {"Bea", "b@x.test"}, {"", "c@x.test"}}},
        {"undisclosed-recipients:;", {}},
        {"Some Group: a@x.test", {{"", "a@x.test"}}},  // the ';' forgiven at the end
        {"a@x.test,, ,b@x.test,", {{"", "a@x.test"}, {"", "b@x.test"}}},
        {"<@relay.test:a@x.test>", {{"", "a@x.test"}}},
        {"=?utf-8?q?J=C3=B6rg?= <joerg@x.test>", {{"=?utf-8?q?J=C3=B6rg?=", "joerg@x.test"}}},
        {"J\xC3\xB6rg <j\xC3\xB6rg@x.test>", {{"J\xC3\xB6rg", "j\xC3\xB6rg@x.test"}}},
        {"a@x.test\t,\tb@x.test", {{"", "a@x.test"}, {"", "b@x.test"}}},
        {"", {}},
    };
    for (const ListCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<TMailbox> got;
        std::string error;
        EXPECT_TRUE(ParseAddressList(c.text, got, error)) << error;
        EXPECT_EQ(got, c.mailboxes);
    }
}

struct BadCase {
    const char* text;
    const char* error;
};

TEST(AddressList, RefusesWhatIsNoAddressListAndSaysWhere) {
    // A message points at the text where reading stopped. In the first row that is Doe, because
    // John alone already counts as an address, as root does above. A semicolon is expected only
    // inside a group, hence the different wording of the last row.
    const BadCase cases[] = {
        {"John Doe john@x.test", "expected ',' before \"Doe\""},
        {"Ann <ann@x.test", "expected '>' before the end"},
        {"Ann <>", "an empty address at \">\""},
        {"\"Ann <ann@x.test>", "a quoted string without its closing '\"'"},
        {"ann@x.test (Ann", "a comment without its closing ')'"},
        {"ann@", "expected a domain after '@' at the end"},
        {"@x.test", "expected an address at \"@\""},
        {"a@x.test; b@x.test", "expected ',' before \";\""},
        {"a@[1.2.3.4", "a domain literal without its closing ']'"},
        {"a\\b@x.test", "unexpected character '\\'"},
        {"a\x01@x.test", "a control character in an address"},
        {"g: a@x.test b@x.test;", "expected ',' or ';' before \"b\""},
    };
    for (const BadCase& c : cases) {
        SCOPED_TRACE(c.text);
        std::vector<TMailbox> got;
        std::string error;
        EXPECT_FALSE(ParseAddressList(c.text, got, error));
        EXPECT_EQ(error, c.error);
    }
}

TEST(AddressList, OneMailboxMustBeExactlyOne) {
    // The calls below share box and error, so each failure must replace the earlier message, not
    // add to it.
    TMailbox box;
    std::string error;
    ASSERT_TRUE(ParseMailbox("Ann <*@example.org>", box, error)) << error;
    EXPECT_EQ(box.DisplayName, "Ann");
    EXPECT_EQ(box.Address, "*@example.org");
    EXPECT_FALSE(ParseMailbox("a@x.test, b@x.test", box, error));
    EXPECT_EQ(error, "expected one address; more follows at \",\"");
    // Blank text is a failure here, though ParseAddressList accepts an empty list.
    EXPECT_FALSE(ParseMailbox("  ", box, error));
    EXPECT_EQ(error, "no address");
}

TEST(AddressList, UnfoldingRemovesOnlyLineBreaksBeforeBlanks) {
    // Both CR LF and a bare LF go when a space or tab follows, and that blank stays. In the second
    // call a letter follows, so the break is kept.
    EXPECT_EQ(UnfoldHeaderValue(" a@x.test,\r\n b@x.test,\n\tc@x.test"),
              " a@x.test, b@x.test,\tc@x.test");
    EXPECT_EQ(UnfoldHeaderValue("a\r\nb"), "a\r\nb");
}

}  // namespace
}  // namespace ravenpost
