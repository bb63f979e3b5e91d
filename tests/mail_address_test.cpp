// The mailbox checks and header forms of a composed message (the parsing itself is tested
// with the address-list parser).
#include "message/mail_address.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/encoded_word.h"

namespace ravenpost {
namespace {

using namespace std::string_literals;

// CheckMailbox returns an empty string for a good address, else the reason, which is compared word
// for word.
TEST(MailAddress, RefusesWhatWouldBreakTheHeaderOrTheEnvelope) {
    struct Case {
        std::string text, why;
    };
    // 64 + 1 + 187 + 2 octets make 254, the longest address accepted; one more d gives 255 and is
    // refused. One literal is split after \xbc because the c that follows would be read as a
    // further hex digit, and the s suffix keeps the text from the NUL on.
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
        {std::string(64, 'a') + "@" + std::string(187, 'd') + ".x", ""},  // 254 octets
        {std::string(64, 'a') + "@" + std::string(188, 'd') + ".x",
         "the address is longer than the 254 octets SMTP allows"},
    };
    for (const Case& c : cases) {
        TMailbox mailbox;
        EXPECT_EQ(CheckMailbox(c.text, mailbox), c.why) << c.text;
    }
}

// A list (To, Cc, Bcc) holds each of its addresses to the same limit.
TEST(MailAddress, EveryAddressOfAListKeepsToTheLengthSmtpAllows) {
    const std::string longest = std::string(64, 'a') + "@" + std::string(187, 'd') + ".x";
    const std::string tooLong = std::string(64, 'a') + "@" + std::string(188, 'd') + ".x";
    struct Case {
        std::string text, why;
    };
    // The members of a group such as Team are measured too, and an address with UTF-8 in its local
    // part gets the same reason.
    const std::vector<Case> cases = {
        {"b@y.org, " + longest, ""},
        {"b@y.org, " + tooLong, "the address is longer than the 254 octets SMTP allows"},
        {"Team: " + tooLong + ";", "the address is longer than the 254 octets SMTP allows"},
        {"b\xc3\xb6" "b@exam" + std::string(1100, 'x'),
         "the address is longer than the 254 octets SMTP allows"},
    };
    for (const Case& c : cases) {
        std::vector<TMailbox> mailboxes;
        EXPECT_EQ(CheckAddressList(c.text, mailboxes), c.why) << c.text.substr(0, 40);
    }
}

TEST(MailAddress, HeaderFormIsAsWrittenUnlessItMustChange) {
    struct Case {
        std::string text;
        bool utf8;
        std::string field;
    };
    // An ASCII name keeps its quotes; only the blanks around the whole text go. A name with other
    // characters becomes a Base64 encoded word without its quotes, and a name given as a trailing
    // comment moves before the address. The first such name has 7 octets, so its 12 Base64
    // characters end in "==".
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

// A display name too long for one line goes as encoded words, which fold, so no line of the
// field passes 998 octets, and the name still reads back.
TEST(MailAddress, ADisplayNameTooLongForALineIsEncoded) {
    for (const std::string& name : {std::string(1200, 'n'), "\"" + std::string(990, 'n') + "\""}) {
        for (const bool utf8 : {false, true}) {
            const std::string written = name + " <ann@example.org>";
            TMailbox mailbox;
            ASSERT_EQ(CheckMailbox(written, mailbox), "");
            THeaderLine line("to");
            AppendMailbox(line, mailbox, written, utf8);
            const std::string& text = line.Text();
            // Each pass measures one line without its CR LF. On the last line find gives npos;
            // start then wraps round but is not used, as the loop ends.
            for (std::size_t start = 0, end = 0; end != std::string::npos; start = end + 2) {
                end = text.find("\r\n", start);
                EXPECT_LE((end == std::string::npos ? text.size() : end) - start,
                          THeaderLine::kMaxLine);
            }
            EXPECT_TRUE(text.ends_with(" <ann@example.org>")) << text.substr(text.size() - 40);
            EXPECT_TRUE(text.starts_with("to: =?utf-8?B?")) << text.substr(0, 40);
            // Cuts off "to: " in front and the 18 octets of the address at the back.
            std::string unfolded = text.substr(4, text.size() - 4 - 18);
            // Only the CR LF goes; the white space that opens a folded line stays between the
            // encoded words, and the decoder has to drop it.
            for (std::size_t at; (at = unfolded.find("\r\n")) != std::string::npos;)
                unfolded.erase(at, 2);
            EXPECT_EQ(DecodeEncodedWords(unfolded), mailbox.DisplayName);
        }
    }
}

TEST(MailAddress, Utf8AddressesNeedSmtpUtf8) {
    // Only the address decides: a UTF-8 display name can still go as an encoded word, a UTF-8
    // local part cannot.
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
