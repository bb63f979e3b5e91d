// The mailbox checks and header forms of a composed message (the parsing itself is tested
// with the address-list parser).
#include "mail/mail_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace ravenpost {
namespace {

using namespace std::string_literals;

TEST(MailAddress, RefusesWhatWouldBreakTheHeaderOrTheEnvelope) {
    struct Case {
        std::string text, why;
    };
    const std::vector<Case> cases = {
        {"ann@example.org", ""},
        {"J\xc3\xbcrgen <j\xc3\xbcrgen@b\xc3\xbc" "cher.example>", ""},
        {"root", ""},  // a local user, as cron writes it
        {"a@x.org\r\nRCPT TO:<b@y>", "holds a line break"},
        {"a@x.org\nBcc: b@y", "holds a line break"},
        {"a\0b@x.org"s, "holds a line break"},
        {"caf\xe9@x.org", "is not valid UTF-8"},
        {"Ann <a@x.org", "expected '>' before the end"},
        {"a@x.org, b@y.org", "expected one address; more follows at \",\""},
    };
    for (const Case& c : cases) {
        TMailbox mailbox;
        EXPECT_EQ(CheckMailbox(c.text, mailbox), c.why) << c.text;
    }
}

TEST(MailAddress, HeaderFormIsAsWrittenUnlessItMustChange) {
    struct Case {
        std::string text;
        bool utf8;
        std::string field;
    };
    const std::vector<Case> cases = {
        {"ann@example.org", false, "from: ann@example.org"},
        {"  Ann Example <ann@example.org> ", false, "from: Ann Example <ann@example.org>"},
        {"\"Example, Ann\" <a@b.test>", false, "from: \"Example, Ann\" <a@b.test>"},
        {"J\xc3\xbcrgen <j@b.test>", false, "from: =?utf-8?B?SsO8cmdlbg==?= <j@b.test>"},
        {"\"J\xc3\xbcrgen, M.\" <j@b.test>", false,
         "from: =?utf-8?B?SsO8cmdlbiwgTS4=?= <j@b.test>"},
        {"j@b.test (J\xc3\xbcrgen)", false, "from: =?utf-8?B?SsO8cmdlbg==?= <j@b.test>"},
        {"J\xc3\xbcrgen <j@b.test>", true, "from: J\xc3\xbcrgen <j@b.test>"},
    };
    for (const Case& c : cases) {
        TMailbox mailbox;
        ASSERT_EQ(CheckMailbox(c.text, mailbox), "") << c.text;
        THeaderLine line("from");
        AppendMailbox(line, mailbox, c.text, c.utf8);
        EXPECT_EQ(line.Text(), c.field);
    }
}

TEST(MailAddress, Utf8AddressesNeedSmtpUtf8) {
    TMailbox ascii, wide;
    ASSERT_EQ(CheckMailbox("J\xc3\xbcrgen <j@b.test>", ascii), "");
    ASSERT_EQ(CheckMailbox("j\xc3\xbcrgen@b.test", wide), "");
    EXPECT_FALSE(NeedsSmtpUtf8(ascii));
    EXPECT_TRUE(NeedsSmtpUtf8(wide));
    EXPECT_EQ(AddressDomain("a@b.test"), "b.test");
    EXPECT_EQ(AddressDomain("nodomain"), "");
}

}  // namespace
}  // namespace ravenpost
