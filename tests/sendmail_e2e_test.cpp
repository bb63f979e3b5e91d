// The program as "sendmail" against the real SMTP servers of scripts/servers.sh, with the
// command lines and the messages of the programs that call sendmail: cron, mail(1)/mailx and
// git send-email. The stored message must be the input with Bcc removed and CR LF line ends.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include "tests/support/e2e.h"
#include "tests/support/mail_date_shape.h"
#include "tests/support/message_id_shape.h"
#include "tests/support/sendmail_run.h"
#include "tests/support/spool.h"

namespace ravenpost {
namespace {

using test::ChildResult;
using test::SpooledMessage;

std::string CrLf(const std::string& text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

class SendmailEndToEnd : public ::testing::Test {
protected:
    void SetUp() override {
        RAVENPOST_SKIP_WITHOUT_E2E();
        ASSERT_TRUE(run_.ready());
        port_ = test::Need("RAVENPOST_SMTP_PORT");
        spool_ = test::Need("RAVENPOST_SMTP_SPOOL");
        std::random_device seed;
        token_ = "t" + std::to_string(seed()) + std::to_string(seed());
        run_.Config("[default]\nhost = 127.0.0.1\nport = " + port_ +
                    "\nfrom = Robot <robot@example.org>\n"
                    "[git]\nhost = 127.0.0.1\nport = " + port_ + "\nfrom = *@dev.example.org\n");
    }

    // The one message stored with this test's token.
    SpooledMessage Stored() const {
        const std::vector<SpooledMessage> found = test::SpooledWith(spool_, token_, 5000);
        EXPECT_EQ(found.size(), 1u);
        return found.empty() ? SpooledMessage{} : found[0];
    }

    test::SendmailRun run_;
    std::string port_, spool_, token_;
};

TEST_F(SendmailEndToEnd, CronsCommandLineAndMessage) {
    // cron writes LF line ends, its own From: and To:, and the job's output as it came:
    // here UTF-8 text and a line that is a single ".", which -i keeps.
    const std::string message =
        "From: root (Cron Daemon)\n"
        "To: user\n"
        "Subject: Cron <user@host> /usr/local/bin/report " + token_ + "\n"
        "MIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=UTF-8\n"
        "Content-Transfer-Encoding: 8bit\n"
        "X-Cron-Env: <SHELL=/bin/sh>\n"
        "X-Cron-Env: <HOME=/home/user>\n"
        "\n"
        "Gr\xC3\xBC\xC3\x9F" "e aus dem K\xC3\xB6nigreich\n"
        ".\n"
        "..two dots\n"
        "done\n";
    // cron's recipient is a local name: the aliases file gives its address.
    const std::string aliases = run_.dir().Write("aliases", "user: user@example.org\n");
    run_.Config("[default]\nhost = 127.0.0.1\nport = " + port_ +
                "\nfrom = Robot <robot@example.org>\naliases = " + aliases + "\n");
    const ChildResult r = run_.Run({"-FCronDaemon", "-i", "-B8BITMIME", "-oem", "user"}, message);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");

    const SpooledMessage stored = Stored();
    EXPECT_EQ(stored.mailFrom, "robot@example.org");
    EXPECT_EQ(stored.rcptTos, std::vector<std::string>{"user@example.org"});
    EXPECT_NE(std::find(stored.mailOptions.begin(), stored.mailOptions.end(), "BODY=8BITMIME"),
              stored.mailOptions.end());
    // Its header block gains Date and Message-ID at its end, and the bare names of From: and
    // To: the account's domain; nothing else changes.
    std::string qualified = message;
    qualified.replace(0, std::string("From: root").size(), "From: root@example.org");
    const std::size_t to = qualified.find("To: user\n");
    ASSERT_NE(to, std::string::npos);
    qualified.replace(to, 8, "To: user@example.org");
    const std::string sent = CrLf(qualified);
    const std::size_t blank = sent.find("\r\n\r\n") + 2;
    ASSERT_TRUE(stored.content.starts_with(sent.substr(0, blank))) << stored.content;
    ASSERT_TRUE(stored.content.ends_with(sent.substr(blank))) << stored.content;
    const std::string middle = stored.content.substr(
        blank, stored.content.size() - sent.size());
    const std::size_t idAt = middle.find("\r\nMessage-ID: ");
    ASSERT_NE(idAt, std::string::npos) << middle;
    ASSERT_TRUE(middle.starts_with("Date: ") && middle.ends_with("\r\n")) << middle;
    EXPECT_TRUE(test::IsMailDate(middle.substr(6, idAt - 6))) << middle;
    EXPECT_TRUE(test::IsNewMessageId(
        middle.substr(idAt + 14, middle.size() - 2 - idAt - 14), "example.org"))
        << middle;
}

TEST_F(SendmailEndToEnd, MailxRecipientsOnTheCommandLine) {
    // mail(1) passes its recipients after "--", Bcc ones among them, and writes a Bcc: line.
    const std::string head =
        "Subject: weekly numbers " + token_ + "\n"
        "To: ann@example.org,\n"
        "    \"Bob, the Builder\" <bob@example.org>\n";
    const std::string bcc = "Bcc: boss@example.org\n";
    const std::string rest =
        "Date: Tue, 5 Mar 2024 09:07:03 +0100\n"
        "Message-ID: <20240305.1@host.example.org>\n"
        "From: ops@example.org\n"
        "\n"
        "numbers\n"
        ".\n"
        "end\n";
    const ChildResult r = run_.Run(
        {"-i", "--", "ann@example.org", "bob@example.org", "boss@example.org"}, head + bcc + rest);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const SpooledMessage stored = Stored();
    EXPECT_EQ(stored.mailFrom, "robot@example.org");
    EXPECT_EQ(stored.rcptTos, (std::vector<std::string>{"ann@example.org", "bob@example.org",
                                                        "boss@example.org"}));
    EXPECT_EQ(stored.content, CrLf(head + rest));
}

TEST_F(SendmailEndToEnd, MailxWithRecipientsFromTheHeaders) {
    // -t: To, Cc and Bcc (folded, with names, a group) give the recipients; without -i the
    // line holding a single "." ends the message.
    const std::string head =
        "From: Ops <ops@example.org>\n"
        "To: Ann <ann@example.org>, team: carl@example.org,\n"
        "\tdora@example.org;\n"
        "Cc: \"Eve (audit)\" <eve@example.org>\n"
        "Subject: " + token_ + "\n"
        "Date: Tue, 5 Mar 2024 09:07:03 +0100\n"
        "Message-ID: <20240305.2@host.example.org>\n";
    const std::string bcc = "Bcc: boss@example.org,\n secret@example.org\n";
    const ChildResult r = run_.Run({"-t"}, head + bcc + "\nbody\n.\nnever sent\n");
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const SpooledMessage stored = Stored();
    EXPECT_EQ(stored.rcptTos,
              (std::vector<std::string>{"ann@example.org", "carl@example.org", "dora@example.org",
                                        "eve@example.org", "boss@example.org",
                                        "secret@example.org"}));
    EXPECT_EQ(stored.content, CrLf(head + "\nbody\n"));
}

TEST_F(SendmailEndToEnd, GitSendEmail) {
    // git send-email: -i, the envelope sender with -f (which chooses the account whose from
    // pattern matches), the recipients, and a patch whose lines may begin with dots.
    const std::string message =
        "From: Dev Eloper <dev@dev.example.org>\n"
        "To: list@example.org\n"
        "Cc: reviewer@example.org\n"
        "Subject: [PATCH 1/1] fix the frobnicator " + token_ + "\n"
        "Date: Tue,  5 Mar 2024 09:07:03 +0100\n"
        "Message-ID: <20240305080703.1-1-dev@dev.example.org>\n"
        "X-Mailer: git-send-email 2.39.2\n"
        "MIME-Version: 1.0\n"
        "Content-Transfer-Encoding: 8bit\n"
        "\n"
        "Signed-off-by: Dev Eloper <dev@dev.example.org>\n"
        "---\n"
        " a.c | 2 +-\n"
        "\n"
        "diff --git a/a.c b/a.c\n"
        "@@ -1 +1 @@\n"
        "-.old\n"
        "+.new \xE2\x82\xAC\n"
        ".\n"
        "-- \n"
        "2.39.2\n";
    const ChildResult r = run_.Run({"-i", "-f", "dev@dev.example.org", "list@example.org",
                                    "reviewer@example.org"},
                                   message);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const SpooledMessage stored = Stored();
    EXPECT_EQ(stored.mailFrom, "dev@dev.example.org");
    EXPECT_EQ(stored.rcptTos,
              (std::vector<std::string>{"list@example.org", "reviewer@example.org"}));
    EXPECT_EQ(stored.content, CrLf(message));
}

TEST_F(SendmailEndToEnd, LogsInWithAPasswordFromACommand) {
    const std::string authPort = test::Need("RAVENPOST_SMTP_AUTH_PORT");
    const std::string authSpool = test::Need("RAVENPOST_SMTP_AUTH_SPOOL");
    const std::string user = test::Need("RAVENPOST_SMTP_AUTH_USER");
    const std::string secret =
        run_.dir().Write("secret", test::Need("RAVENPOST_SMTP_AUTH_PASSWORD") + "\n");
    run_.Config("[relay]\nhost = 127.0.0.1\nport = " + authPort +
                "\nfrom = robot@example.org\ntls = none\nallow-plain-auth = true\nuser = " + user +
                "\npassword-command = cat '" + secret + "'\n");
    const std::string message = "Subject: " + token_ + "\n\nwith a login\n";
    const ChildResult r = run_.Run({"-a", "relay", "ann@example.org"}, message);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const std::vector<SpooledMessage> found = test::SpooledWith(authSpool, token_, 5000);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].authLogin, user);
    EXPECT_TRUE(found[0].content.ends_with("\r\n\r\nwith a login\r\n")) << found[0].content;
}

TEST_F(SendmailEndToEnd, ARefusedRecipientSendsNothing) {
    const ChildResult r = run_.Run({"ann@example.org", "nobody@refuse.invalid"},
                                   "Subject: " + token_ + "\n\nx\n");
    EXPECT_EQ(r.exitCode, 67);
    EXPECT_EQ(r.err,
              "ravenpost: recipient nobody@refuse.invalid refused: 550 5.1.1 no such user\n");
    EXPECT_TRUE(test::SpooledWith(spool_, token_, 0).empty());
}

}  // namespace
}  // namespace ravenpost
