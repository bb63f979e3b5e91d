// SendMail and SendMailAuth: the composed message and the refusal of header values that
// would add lines.
#include "message/send_mail.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <time.h>

#include <optional>
#include <string>
#include <vector>

#include "tests/support/mail_date_shape.h"
#include "tests/support/peer.h"
#include "tests/support/smtp_peer.h"

namespace ravenpost {
namespace {

using Lines = std::vector<std::string>;
using namespace std::string_literals;

// Runs the test under a zone of its own; puts the previous TZ back.
class InZone {
public:
    explicit InZone(const char* tz) {
        if (const char* old = ::getenv("TZ")) saved_ = old;
        ::setenv("TZ", tz, 1);
        ::tzset();
    }
    ~InZone() {
        if (saved_)
            ::setenv("TZ", saved_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

private:
    std::optional<std::string> saved_;
};

TEST(ComposeMessage, HeaderBlockEmptyLineThenTheBodyUnchanged) {
    InZone zone("<+0545>-5:45");
    const Lines body = {".first", "", "  spaced  ", "last."};
    Lines message = ComposeMessage("a@b.test", "  c@d.test ", "", body,
                                   TDateTime{2024, 3, 5, 9, 7, 3, 250});
    ASSERT_GT(message.size(), 5u);
    const std::string id = message[5];
    EXPECT_TRUE(id.starts_with("message-id: <") && id.ends_with("@b.test>")) << id;
    message.erase(message.begin() + 5);
    const Lines expected = {
        "from: a@b.test",
        "to:   c@d.test ",  // values as given: no brackets, nothing trimmed
        "date: Tue, 5 Mar 2024 09:07:03 +0545",
        "subject: ",  // an empty subject still has its line
        "x-mailer: Ravenpost " RAVENPOST_VERSION,
        "",
        ".first",  // dot-stuffing is the session's business, not the composer's
        "",
        "  spaced  ",
        "last.",
    };
    EXPECT_EQ(message, expected);
}

// Unique per message; the domain is the sender's, else the hello name, else "localhost".
TEST(ComposeMessage, MessageIdIsNewEachTimeWithTheSendersDomain) {
    const TDateTime date{2024, 3, 5, 9, 7, 3, 0};
    const Lines first = ComposeMessage("Ann <a@b.test>", "c@d.test", "s", {}, date);
    const Lines second = ComposeMessage("Ann <a@b.test>", "c@d.test", "s", {}, date);
    ASSERT_EQ(first.size(), 7u);
    ASSERT_EQ(second.size(), 7u);
    EXPECT_NE(first[5], second[5]);
    EXPECT_TRUE(first[5].ends_with("@b.test>")) << first[5];
    EXPECT_TRUE(ComposeMessage("root", "c", "s", {}, date, "host.test")[5].ends_with("@host.test>"));
    EXPECT_TRUE(ComposeMessage("root", "c", "s", {}, date)[5].ends_with("@localhost>"));
}

TEST(SendMail, ComposesWithTheLocalTimeNowAndSendsIt) {
    InZone zone("<-0330>3:30");
    test::SmtpPeer peer;
    const Lines body = {"one", ".two"};
    TSendReport report;
    ASSERT_TRUE(SendMail("a@b.test", "c@d.test", "Greetings", peer.HostAndPort(), body, &report));
    EXPECT_EQ(report.Step, "");

    const Lines data = peer.DataLines();
    ASSERT_EQ(data.size(), 9u);
    EXPECT_EQ(data[0], "from: a@b.test");
    EXPECT_EQ(data[1], "to: c@d.test");
    EXPECT_TRUE(data[2].starts_with("date: ") && data[2].ends_with(" -0330") &&
                test::IsMailDate(data[2].substr(6)))
        << data[2];
    EXPECT_EQ(data[3], "subject: Greetings");
    EXPECT_EQ(data[4], "x-mailer: Ravenpost " RAVENPOST_VERSION);
    EXPECT_TRUE(data[5].starts_with("message-id: <") && data[5].ends_with("@b.test>")) << data[5];
    EXPECT_EQ(data[6], "");
    EXPECT_EQ(data[7], "one");
    EXPECT_EQ(data[8], "..two");
    EXPECT_EQ(body, (Lines{"one", ".two"}));
}

// A CR, LF or NUL in a header value: false, the step names the value, nothing is sent and no
// connection is made, with or without credentials.
TEST(SendMailAuth, RefusesHeaderValuesThatWouldAddLines) {
    struct Case {
        std::string from, to, subject;
        const char* step;
    };
    const std::vector<Case> cases = {
        {"b@y>\r\nRCPT TO:<x", "c@d.test", "s", "sender"},
        {"a\rb", "c@d.test", "s", "sender"},
        {"a\nb", "c@d.test", "s", "sender"},
        {"a\0b"s, "c@d.test", "s", "sender"},
        {"a@b.test", "c@d.test>\r\nDATA", "s", "recipient"},
        {"a@b.test", "c\rd", "s", "recipient"},
        {"a@b.test", "c\0d"s, "s", "recipient"},
        {"a@b.test", "c@d.test", "hi\r\nbcc: e@f.test", "subject"},
        {"a@b.test", "c@d.test", "hi\n", "subject"},
        {"a@b.test", "c@d.test", "\0"s, "subject"},
        // The first bad value is named.
        {"a\nb", "c\nd", "e\nf", "sender"},
    };
    test::LoopbackListener listener;
    const std::string host = "127.0.0.1:" + listener.portText();
    for (const Case& c : cases) {
        for (const char* user : {"", "user"}) {
            SCOPED_TRACE(std::string(c.step) + " / user '" + user + "'");
            TSendReport report;
            report.ReplyCode = 999;  // stale values must not survive
            EXPECT_FALSE(
                SendMailAuth(c.from, c.to, c.subject, host, {"text"}, user, user, &report));
            EXPECT_EQ(report.Step, c.step);
            EXPECT_EQ(report.SocketError, 0);
            EXPECT_EQ(report.ReplyCode, 0);
            EXPECT_EQ(report.ReplyText, "");
            EXPECT_FALSE(listener.Accept(0).valid());
        }
    }
    EXPECT_FALSE(SendMail("a\nb", "c@d.test", "s", host, {"text"}));  // no report is fine
}

TEST(SendMail, ReportsTheServersRefusal) {
    test::SmtpPeer peer(test::SmtpPeer::Replies{{"RCPT", "550 5.1.1 no such user\r\n"}});
    TSendReport report;
    EXPECT_FALSE(SendMail("a@b.test", "c@d.test", "s", peer.HostAndPort(), {"x"}, &report));
    EXPECT_EQ(report.Step, "recipient");
    EXPECT_EQ(report.ReplyCode, 550);
    EXPECT_EQ(report.ReplyText, "550 5.1.1 no such user");
    EXPECT_EQ(peer.Transcript().back(), "QUIT");
}

}  // namespace
}  // namespace ravenpost
