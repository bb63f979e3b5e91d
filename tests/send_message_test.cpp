// SendMessage against scripted servers: what MAIL FROM carries and how the text travels
// follow what the server offers; what cannot be sent is refused before MAIL.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "message/mail_message.h"
#include "smtp/smtp_send.h"
#include "tests/support/smtp_peer.h"

namespace ravenpost {
namespace {

using Lines = std::vector<std::string>;
using test::SmtpPeer;

// The three replies differ only in offering 8BITMIME and SMTPUTF8, so a change in what is sent
// comes from those two alone.
const std::string kPlainEhlo = "250-mx.test\r\n250 SIZE 100000\r\n";
const std::string k8BitEhlo = "250-mx.test\r\n250-8BITMIME\r\n250 SIZE 100000\r\n";
const std::string kUtf8Ehlo = "250-mx.test\r\n250-8BITMIME\r\n250-SMTPUTF8\r\n250 SIZE 100000\r\n";

// What one session left behind: sent is true only if the session started and every message went
// through, while step is that of the last message tried.
struct Outcome {
    bool sent = false;
    std::string step, error;
    Lines transcript, data;
};

// One session against a peer that answers EHLO with the given capabilities: the messages
// sent one after another, then QUIT.
Outcome SendAll(const std::string& ehlo, const std::vector<TMailMessage>& messages) {
    SmtpPeer peer({{"EHLO", ehlo}});
    TSMTPSend smtp;
    const std::string where = peer.HostAndPort();
    smtp.TargetHost = "127.0.0.1";
    // The port is what follows the last colon of the peer's host:port text.
    smtp.TargetPort = where.substr(where.rfind(':') + 1);
    smtp.HeloName = "client.test";
    smtp.Timeout = 5000;
    Outcome outcome;
    if (smtp.StartSession()) {
        outcome.sent = true;
        for (const TMailMessage& m : messages) {
            // SendMessage stands before the && so that later messages are still tried after one
            // has failed; the other way round they would be skipped.
            outcome.sent = SendMessage(smtp, m, &outcome.error) && outcome.sent;
            outcome.step = smtp.FailedStep;
        }
    }
    // The session ends before the transcript is read, so that QUIT can be found as its last line.
    smtp.EndSession();
    outcome.transcript = peer.Transcript();
    outcome.data = peer.DataLines();
    return outcome;
}

TMailMessage Message(const std::string& text, const std::string& from = "ann@example.org") {
    TMailMessage m;
    m.From = from;
    m.To = {"bob@example.net"};
    m.Subject = "Hello";
    m.Text = text;
    return m;
}

// The first MAIL command of the session, or an empty string if there was none, which the refusal
// tests take as proof that nothing was begun.
std::string MailLine(const Lines& transcript) {
    for (const std::string& line : transcript)
        if (line.starts_with("MAIL FROM:")) return line;
    return {};
}

bool Has(const Lines& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(SendMessage, EightBitOnlyWhenOfferedQuotedPrintableOtherwise) {
    struct Case {
        const char* what;
        std::string ehlo, text;
        bool bodyParameter;
        const char* encoding;  // nullptr: no MIME lines
    };
    // ASCII text needs no MIME lines even where 8BITMIME is offered. The line of 5000 characters
    // is plain ASCII but too long to travel as it is, so it becomes quoted-printable, and without
    // the BODY parameter, since the encoded text is ASCII.
    const std::vector<Case> cases = {
        {"ASCII, offered", k8BitEhlo, "plain\n", false, nullptr},
        {"UTF-8, offered", k8BitEhlo, "gr\xc3\xbc\xc3\x9f" "e\n", true, "8bit"},
        {"UTF-8, not offered", kPlainEhlo, "gr\xc3\xbc\xc3\x9f" "e\n", false, "quoted-printable"},
        {"long line, offered", k8BitEhlo, std::string(5000, 'x'), false, "quoted-printable"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Outcome o = SendAll(c.ehlo, {Message(c.text)});
        EXPECT_TRUE(o.sent) << o.error;
        EXPECT_EQ(MailLine(o.transcript).find("BODY=8BITMIME") != std::string::npos,
                  c.bodyParameter)
            << MailLine(o.transcript);
        EXPECT_EQ(Has(o.data, "mime-version: 1.0"), c.encoding != nullptr);
        if (c.encoding) {
            EXPECT_TRUE(Has(o.data, std::string("content-transfer-encoding: ") + c.encoding));
        }
        // SMTP allows 1000 bytes for a text line with its CRLF, which leaves 998 for the text.
        for (const std::string& line : o.data) EXPECT_LE(line.size(), 998u);
    }
}

TEST(SendMessage, Utf8AddressesGoWithSmtpUtf8OrAreRefusedBeforeMail) {
    // The literals are split after \xbc because the c of "cher" is a hex digit and would be read
    // as part of the escape.
    const TMailMessage m =
        Message("hi\n", "J\xc3\xb6rg <j\xc3\xb6rg@b\xc3\xbc" "cher.example>");
    const Outcome offered = SendAll(kUtf8Ehlo, {m});
    EXPECT_TRUE(offered.sent) << offered.error;
    const std::string mail = MailLine(offered.transcript);
    // The envelope takes the bare address without the display name; the from header further down
    // keeps both, in raw UTF-8.
    EXPECT_TRUE(mail.starts_with("MAIL FROM:<j\xc3\xb6rg@b\xc3\xbc" "cher.example> SIZE=")) << mail;
    EXPECT_TRUE(mail.ends_with(" BODY=8BITMIME SMTPUTF8")) << mail;
    EXPECT_TRUE(Has(offered.data, "from: J\xc3\xb6rg <j\xc3\xb6rg@b\xc3\xbc" "cher.example>"));

    // Here the sender is ASCII and only a Cc address is not. The refusal still carries the step
    // "sender", because SMTPUTF8 is asked for on MAIL FROM, before any recipient is named.
    TMailMessage toWide = Message("hi\n");
    toWide.Cc = {"z\xc3\xbc@example.net"};
    for (const TMailMessage& refused : {m, toWide}) {
        // This server offers 8BITMIME, which is not enough for a UTF-8 address.
        const Outcome o = SendAll(k8BitEhlo, {refused});
        EXPECT_FALSE(o.sent);
        EXPECT_EQ(o.step, "sender");
        EXPECT_NE(o.error.find("SMTPUTF8"), std::string::npos) << o.error;
        EXPECT_EQ(MailLine(o.transcript), "");
        EXPECT_EQ(o.transcript.back(), "QUIT");
    }
}

TEST(SendMessage, MessageIdDiffersBetweenTwoSends) {
    const Outcome o = SendAll(kPlainEhlo, {Message("one\n"), Message("two\n")});
    EXPECT_TRUE(o.sent) << o.error;
    Lines ids;
    // The transcript holds the message lines along with the commands, so the ids of both messages
    // are found in it.
    for (const std::string& line : o.transcript)
        if (line.starts_with("message-id: ")) ids.push_back(line);
    // An ASSERT, because the checks below index both ids.
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_NE(ids[0], ids[1]);
    EXPECT_TRUE(ids[0].ends_with("@example.org>")) << ids[0];
}

// The message's own fault is named first, even when an address would also need SMTPUTF8.
TEST(SendMessage, AMessageThatFailsItsChecksSendsNoMail) {
    for (const char* from : {"a@example.org", "j\xc3\xb6rg@b\xc3\xbc" "cher.example"}) {
        SCOPED_TRACE(from);
        TMailMessage m = Message("x\n", from);
        // The missing file is noticed while the message is composed, so the system's reason ends
        // up in the error and MAIL is never reached. The second sender would also need SMTPUTF8,
        // which this server lacks, yet the step stays "compose".
        m.Attachments = {{"/nonexistent/ravenpost/file.pdf", "", ""}};
        const Outcome o = SendAll(kPlainEhlo, {m});
        EXPECT_FALSE(o.sent);
        EXPECT_EQ(o.step, "compose");
        EXPECT_EQ(o.error, "attachment /nonexistent/ravenpost/file.pdf: No such file or directory");
        EXPECT_EQ(MailLine(o.transcript), "");
    }
}

TEST(SendMessage, TheEnvelopeGetsBareAddressesAndEveryRecipientOnce) {
    TMailMessage m = Message("x\n", "\"Ann Example\" <ann@example.org>");
    m.To = {"Bob <bob@example.net>", "carl@example.net"};
    // Bob is already in To with a display name; duplicates are found by bare address, so he gets
    // one RCPT, in the place of his first mention.
    m.Cc = {"bob@example.net"};
    m.Bcc = {"Hidden <hidden@example.net>"};
    const Outcome o = SendAll(kPlainEhlo, {m});
    EXPECT_TRUE(o.sent) << o.error;
    Lines rcpt;
    for (const std::string& line : o.transcript)
        if (line.starts_with("RCPT TO:")) rcpt.push_back(line);
    EXPECT_EQ(rcpt, (Lines{"RCPT TO:<bob@example.net>", "RCPT TO:<carl@example.net>",
                           "RCPT TO:<hidden@example.net>"}));
    EXPECT_TRUE(MailLine(o.transcript).starts_with("MAIL FROM:<ann@example.org>"));
    EXPECT_TRUE(Has(o.data, "from: \"Ann Example\" <ann@example.org>"));
    // A Bcc recipient appears in the envelope only; a trace of the address in the text would show
    // it to the others.
    for (const std::string& line : o.data) EXPECT_EQ(line.find("hidden"), std::string::npos);
}

}  // namespace
}  // namespace ravenpost
