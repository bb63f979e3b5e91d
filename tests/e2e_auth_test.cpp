// Logging in to the real SMTP server that scripts/servers.sh starts on loopback (aiosmtpd with
// one account, LOGIN, PLAIN and CRAM-MD5, refusing MAIL until the client has logged in).
// Skipped unless RAVENPOST_E2E is set; a variable it needs that is missing then fails.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "message/send_mail.h"
#include "smtp/smtp_send.h"
#include "tests/support/e2e.h"

namespace ravenpost {
namespace {

// Generous: a server that never answers ends the test instead of hanging it.
constexpr std::int32_t kWaitMs = 10000;

using test::Need;
using test::SpoolFilesWith;
using test::UniqueToken;

struct AuthServer {
    std::string port, spool, user, password;
};

class AgainstAuthServer : public ::testing::Test {
protected:
    void SetUp() override {
        RAVENPOST_SKIP_WITHOUT_E2E();
        server_ = {Need("RAVENPOST_SMTP_AUTH_PORT"), Need("RAVENPOST_SMTP_AUTH_SPOOL"),
                   Need("RAVENPOST_SMTP_AUTH_USER"), Need("RAVENPOST_SMTP_AUTH_PASSWORD")};
        ASSERT_FALSE(server_.port.empty() || server_.spool.empty() || server_.user.empty() ||
                     server_.password.empty());
    }

    // A session aimed at the server, with no credentials yet.
    void Aim(TSMTPSend& smtp) const {
        smtp.TargetHost = "127.0.0.1";
        smtp.TargetPort = server_.port;
        smtp.Timeout = kWaitMs;
    }

    std::string HostAndPort() const { return "127.0.0.1:" + server_.port; }

    // The spool files that hold the sender and the marker line, and record the login.
    std::vector<std::string> StoredFor(const std::string& sender, const std::string& marker) const {
        const std::vector<std::string> wanted = {"\"mail_from\": \"" + sender + "\"",
                                                 "\"auth_login\": \"" + server_.user + "\"",
                                                 marker};
        return SpoolFilesWith(server_.spool, wanted);
    }

    AuthServer server_;
};

constexpr char kRecipient[] = "someone@recipient.ravenpost.test";

// Each mechanism forced by running it on a session that started without credentials.
TEST_F(AgainstAuthServer, EachMechanismLogsInAndTheMessageIsStored) {
    const std::vector<std::pair<const char*, bool (TSMTPSend::*)()>> mechanisms = {
        {"cram-md5", &TSMTPSend::AuthenticateCramMd5},
        {"login", &TSMTPSend::AuthenticateLogin},
    };
    for (const auto& [name, exchange] : mechanisms) {
        SCOPED_TRACE(name);
        TSMTPSend smtp;
        Aim(smtp);
        ASSERT_TRUE(smtp.StartSession()) << smtp.FailedStep << " " << smtp.ReplyText;
        ASSERT_FALSE(smtp.Authenticated);
        const std::string auth = smtp.FindCapability("AUTH ");
        EXPECT_NE(auth.find("CRAM-MD5"), std::string::npos) << auth;
        EXPECT_NE(auth.find("LOGIN"), std::string::npos) << auth;

        smtp.User = server_.user;
        smtp.Password = server_.password;
        EXPECT_TRUE((smtp.*exchange)()) << smtp.ReplyText;
        EXPECT_EQ(smtp.ReplyCode, 235);

        const std::string token = UniqueToken(name);
        const std::string sender = token + "@sender.ravenpost.test";
        EXPECT_TRUE(smtp.SetSender(sender, 0)) << smtp.ReplyText;
        EXPECT_TRUE(smtp.AddRecipient(kRecipient)) << smtp.ReplyText;
        EXPECT_TRUE(smtp.TransmitData({"subject: " + token, "", "marker " + token}))
            << smtp.ReplyText;
        smtp.EndSession();
        // The server writes the file before it accepts the message, so it is there now.
        EXPECT_EQ(StoredFor(sender, "marker " + token).size(), 1u);
    }
}

// The one-call functions log in when given credentials (CRAM-MD5 here, which the server offers).
TEST_F(AgainstAuthServer, SendMailRawAndSendMailAuthDeliverWithGoodCredentials) {
    {
        const std::string token = UniqueToken("raw");
        const std::string sender = token + "@sender.ravenpost.test";
        TSendReport report;
        EXPECT_TRUE(SendMailRaw(sender, kRecipient, HostAndPort(), {"marker " + token},
                                server_.user, server_.password, &report))
            << report.Step << ": " << report.ReplyCode << " " << report.ReplyText;
        EXPECT_EQ(StoredFor(sender, "marker " + token).size(), 1u);
    }
    {
        const std::string token = UniqueToken("auth");
        const std::string sender = token + "@sender.ravenpost.test";
        TSendReport report;
        EXPECT_TRUE(SendMailAuth(sender, kRecipient, "subject " + token, HostAndPort(),
                                 {"marker " + token}, server_.user, server_.password, &report))
            << report.Step << ": " << report.ReplyCode << " " << report.ReplyText;
        EXPECT_EQ(StoredFor(sender, "marker " + token).size(), 1u);
    }
}

TEST_F(AgainstAuthServer, WrongPasswordLeavesTheSessionUnauthenticatedAndMailRefused) {
    const std::string wrong = server_.password + "-wrong";
    TSMTPSend smtp;
    Aim(smtp);
    smtp.User = server_.user;
    smtp.Password = wrong;
    ASSERT_TRUE(smtp.StartSession());  // a failed login does not fail the start
    EXPECT_FALSE(smtp.Authenticated);
    EXPECT_FALSE(smtp.SetSender("nobody@sender.ravenpost.test", 0));
    EXPECT_EQ(smtp.ReplyCode, 530) << smtp.ReplyText;
    smtp.EndSession();

    TSendReport report;
    EXPECT_FALSE(SendMailRaw("nobody@sender.ravenpost.test", kRecipient, HostAndPort(),
                             {"never stored"}, server_.user, wrong, &report));
    EXPECT_EQ(report.Step, "sender");
    EXPECT_EQ(report.ReplyCode, 530) << report.ReplyText;
}

}  // namespace
}  // namespace ravenpost
