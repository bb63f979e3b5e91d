// Whole SMTP sessions through the real SOCKS5 proxies that scripts/servers.sh starts on
// loopback (microsocks without and with a login, dante-server), to the real SMTP server.
// Skipped unless RAVENPOST_E2E is set; a variable it needs that is missing then fails.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "smtp/smtp_send.h"
#include "net/tcp_block_socket.h"
#include "tests/support/e2e.h"

namespace ravenpost {
namespace {

// Generous limits: a proxy that never answers ends the test instead of hanging it.
constexpr std::int32_t kWaitMs = 10000;

using test::Need;
using test::SpoolFilesWith;
using test::UniqueToken;

struct ProxyCase {
    const char* name;
    const char* portVariable;
    bool login;  // the proxy wants RAVENPOST_SOCKS_USER and RAVENPOST_SOCKS_PASSWORD
};

void PrintTo(const ProxyCase& c, std::ostream* os) { *os << c.name; }

class ThroughProxy : public ::testing::TestWithParam<ProxyCase> {};

TEST_P(ThroughProxy, DeliversAWholeSmtpSession) {
    RAVENPOST_SKIP_WITHOUT_E2E();
    const ProxyCase& c = GetParam();
    const std::string proxyPort = Need(c.portVariable);
    const std::string smtpPort = Need("RAVENPOST_SMTP_PORT");
    const std::string spool = Need("RAVENPOST_SMTP_SPOOL");
    ASSERT_FALSE(proxyPort.empty() || smtpPort.empty() || spool.empty());

    TSMTPSend smtp;
    smtp.Timeout = kWaitMs;
    smtp.Sock.ProxyHost = "127.0.0.1";
    smtp.Sock.ProxyPort = proxyPort;
    smtp.Sock.ProxyTimeout = kWaitMs;
    if (c.login) {
        smtp.Sock.ProxyUser = Need("RAVENPOST_SOCKS_USER");
        smtp.Sock.ProxyPassword = Need("RAVENPOST_SOCKS_PASSWORD");
    }
    smtp.TargetHost = "127.0.0.1";
    smtp.TargetPort = smtpPort;

    const std::string token = UniqueToken(c.name);
    const std::string sender = token + "@sender.ravenpost.test";
    const std::string recipient = "someone@recipient.ravenpost.test";
    const TStringList lines{"subject: through " + std::string(c.name), "", "marker " + token,
                            ".a line that needs dot-stuffing"};

    ASSERT_TRUE(smtp.StartSession()) << "failed at " << smtp.FailedStep << ", socket error "
                                     << smtp.Sock.LastErrorCode << ", proxy reply "
                                     << smtp.Sock.ProxyReplyCode;
    EXPECT_TRUE(smtp.Sock.ViaProxy);
    EXPECT_EQ(smtp.Sock.RemoteIP(), "127.0.0.1");
    EXPECT_EQ(smtp.Sock.RemotePort(), std::stoi(smtpPort));
    EXPECT_TRUE(smtp.SetSender(sender, 0)) << smtp.ReplyText;
    EXPECT_TRUE(smtp.AddRecipient(recipient)) << smtp.ReplyText;
    EXPECT_TRUE(smtp.TransmitData(lines)) << smtp.ReplyText;
    smtp.EndSession();

    // The server writes the file before it accepts the message, so it is there now.
    const auto files = SpoolFilesWith(
        spool, {"\"mail_from\": \"" + sender + "\"", "\"" + recipient + "\"",
                "marker " + token + "\\r\\n.a line that needs dot-stuffing"});
    EXPECT_EQ(files.size(), 1u) << "message " << token << " not found once in " << spool;
}

INSTANTIATE_TEST_SUITE_P(E2E, ThroughProxy,
                         ::testing::Values(ProxyCase{"microsocks", "RAVENPOST_SOCKS_PORT", false},
                                           ProxyCase{"microsocksLogin", "RAVENPOST_SOCKS_AUTH_PORT",
                                                     true},
                                           ProxyCase{"dante", "RAVENPOST_DANTE_PORT", false}),
                         [](const auto& info) { return std::string(info.param.name); });

struct RefusalCase {
    const char* name;
    const char* portVariable;
    bool login;          // offer RAVENPOST_SOCKS_USER with a wrong password
    std::string target;  // host to ask for; the SMTP server's port
    bool viaProxy;
    std::int32_t replyCode;  // ProxyReplyCode afterwards; it starts at 0
};

void PrintTo(const RefusalCase& c, std::ostream* os) { *os << c.name; }

class ProxyRefuses : public ::testing::TestWithParam<RefusalCase> {};

TEST_P(ProxyRefuses, WithACleanNonRecoverableError) {
    RAVENPOST_SKIP_WITHOUT_E2E();
    const RefusalCase& c = GetParam();
    const std::string proxyPort = Need(c.portVariable);
    const std::string smtpPort = Need("RAVENPOST_SMTP_PORT");
    ASSERT_FALSE(proxyPort.empty() || smtpPort.empty());

    std::vector<std::string> heard;  // outlives the socket, whose destruction reports too
    TTCPBlockSocket sock;
    sock.OpenSocket();
    sock.ProxyHost = "127.0.0.1";
    sock.ProxyPort = proxyPort;
    sock.ProxyTimeout = kWaitMs;
    const std::string wrongPassword = "not-" + UniqueToken("the-password");
    if (c.login) {
        sock.ProxyUser = Need("RAVENPOST_SOCKS_USER");
        sock.ProxyPassword = wrongPassword;
    }
    sock.StatusHook = [&heard](TBlockSocket&, StatusReason, const std::string& v) {
        heard.push_back(v);
    };
    sock.ConnectTo(c.target, smtpPort);
    EXPECT_EQ(sock.LastErrorCode, 11003);
    EXPECT_EQ(sock.ViaProxy, c.viaProxy);
    EXPECT_EQ(sock.ProxyReplyCode, c.replyCode);
    for (const std::string& v : heard) EXPECT_EQ(v.find(wrongPassword), std::string::npos);

    sock.RaiseOnError = true;
    sock.DropSocket();
    sock.OpenSocket();
    try {
        sock.ConnectTo(c.target, smtpPort);
        ADD_FAILURE() << "no exception";
    } catch (const EQuorvelError& e) {
        EXPECT_STREQ(e.what(), "TCP/IP Socket error 11003: Non recoverable error");
    }
}

INSTANTIATE_TEST_SUITE_P(
    E2E, ProxyRefuses,
    ::testing::Values(
        RefusalCase{"WrongPassword", "RAVENPOST_SOCKS_AUTH_PORT", true, "127.0.0.1", false, 0},
        // Offered no login, the proxy that wants one accepts none of the methods.
        RefusalCase{"NoLoginOffered", "RAVENPOST_SOCKS_AUTH_PORT", false, "127.0.0.1", false, 0},
        // dante's rules allow loopback targets only; it refuses others without trying them.
        RefusalCase{"TargetOutsideDanteRules", "RAVENPOST_DANTE_PORT", false, "10.1.2.3", true,
                    2}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ravenpost
