// TLS against the real server that scripts/servers.sh starts on loopback: aiosmtpd with
// STARTTLS and implicit TLS, a login required (offered only over TLS), and certificates made
// at start by a throwaway authority: trusted, of an unknown authority, for another host,
// expired. Skipped unless RAVENPOST_E2E is set; a variable it needs that is missing then fails.
#include <gtest/gtest.h>

#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "smtp/smtp_send.h"
#include "net/tls_session.h"
#include "platform/socket_api.h"
#include "tests/support/e2e.h"
#include "tests/support/socket_seam.h"

namespace ravenpost {
namespace {

// Generous: a server that never answers ends the test instead of hanging it.
constexpr std::int32_t kWaitMs = 10000;
constexpr char kHelo[] = "client.ravenpost.test";
constexpr char kRecipient[] = "someone@recipient.ravenpost.test";

using test::Need;
using test::SpoolFilesWith;
using test::UniqueToken;

std::string FromHex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// What the trace hook heard, by kind.
struct Heard {
    std::vector<std::string> sent, received, notes;
    void Attach(TSMTPSend& smtp) {
        smtp.Trace = [this](TTraceKind kind, const std::string& line) {
            (kind == TTraceKind::Sent ? sent : kind == TTraceKind::Received ? received : notes)
                .push_back(line);
        };
    }
    std::string AllSent() const {
        std::string all;
        for (const std::string& s : sent) all += s + "\n";
        return all;
    }
};

class AgainstTlsServer : public test::TlsServerTest {
protected:

    // A session aimed at the port of the variable, trusting the test authority, with the
    // account's credentials.
    void Aim(TSMTPSend& smtp, const char* portVariable, TTlsMode mode) const {
        smtp.TargetHost = "127.0.0.1";
        smtp.TargetPort = Need(portVariable);
        smtp.Timeout = kWaitMs;
        smtp.HeloName = kHelo;
        smtp.TlsMode = mode;
        smtp.Tls.CAFile = ca_;
        smtp.User = user_;
        smtp.Password = password_;
    }

    // Sends one message on a started session and returns the bytes the server stored for it.
    std::string SendAndFetch(TSMTPSend& smtp, const std::string& token, const TStrings& lines) {
        const std::string sender = token + "@sender.ravenpost.test";
        EXPECT_TRUE(smtp.SetSender(sender, 0)) << smtp.ReplyText;
        EXPECT_TRUE(smtp.AddRecipient(kRecipient)) << smtp.ReplyText;
        EXPECT_TRUE(smtp.TransmitData(lines)) << smtp.ReplyText;
        smtp.EndSession();
        // The server writes the file before it accepts the message, so it is there now.
        const std::vector<std::string> files =
            SpoolFilesWith(spool_, {"\"mail_from\": \"" + sender + "\"",
                                    "\"auth_login\": \"" + user_ + "\""});
        if (files.size() != 1) {
            ADD_FAILURE() << files.size() << " stored messages from " << sender;
            return {};
        }
        std::ifstream in(spool_ + "/" + files[0]);
        std::stringstream json;
        json << in.rdbuf();
        const std::string marker = "\"content_hex\": \"";
        const std::size_t at = json.str().find(marker) + marker.size();
        return FromHex(json.str().substr(at, json.str().find('"', at) - at));
    }
};

// Lines that a careless transport would change: dots, 8-bit bytes, a long line, blanks.
TStrings AwkwardLines(const std::string& token) {
    return {"Subject: " + token, "", ".a leading dot", "..", "caf\xc3\xa9 \xff\x01",
            std::string(990, 'x'), "  ", "end " + token};
}

std::string WireBytes(const TStrings& lines) {
    std::string bytes;
    for (const std::string& line : lines) bytes += line + "\r\n";
    return bytes;
}

TEST_F(AgainstTlsServer, TrustedCertificateCarriesTheMessageByteForByte) {
    struct Case {
        const char* name;
        const char* port;
        TTlsMode mode;
        const char* host;  // checked as an IP address or as a name (sent as SNI)
    };
    const std::vector<Case> cases = {
        {"STARTTLS, address", "RAVENPOST_SMTP_STARTTLS_PORT", TTlsMode::StartTlsRequired,
         "127.0.0.1"},
        {"STARTTLS if offered, name", "RAVENPOST_SMTP_STARTTLS_PORT",
         TTlsMode::StartTlsIfOffered, "localhost"},
        {"implicit, name", "RAVENPOST_SMTPS_PORT", TTlsMode::Implicit, "localhost"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSMTPSend smtp;
        Aim(smtp, c.port, c.mode);
        smtp.TargetHost = c.host;
        Heard heard;
        heard.Attach(smtp);
        ASSERT_TRUE(smtp.StartSession())
            << smtp.FailedStep << ": " << smtp.FailedReason << " " << smtp.ReplyText;
        ASSERT_NE(smtp.Sock.Tls(), nullptr);
        EXPECT_TRUE(smtp.Authenticated);
        // Learnt afresh over TLS: the login that is offered only there, and no STARTTLS.
        EXPECT_FALSE(smtp.FindCapability("AUTH ").empty());
        EXPECT_TRUE(smtp.FindCapability("STARTTLS").empty());
        ASSERT_FALSE(heard.notes.empty());
        // TLS 1.3, or 1.2 where the system's TLS stops there (wine's SChannel); the Linux
        // program's own test holds it to 1.3.
        const std::string& started = heard.notes[0];
        EXPECT_TRUE(started.starts_with("TLS started: TLSv1.3, cipher ") ||
                    started.starts_with("TLS started: TLSv1.2, cipher "))
            << started;
        EXPECT_NE(heard.notes[0].find("certificate CN=trusted"), std::string::npos);
        EXPECT_EQ(heard.AllSent().find(password_), std::string::npos) << "the trace masks it";

        const std::string token = UniqueToken("tls");
        const TStrings lines = AwkwardLines(token);
        EXPECT_EQ(SendAndFetch(smtp, token, lines), WireBytes(lines));
    }
}

TEST_F(AgainstTlsServer, FailedChecksEndTheSessionWithTheirReasonBeforeAnyLogin) {
    struct Case {
        const char* name;
        const char* port;
        std::int32_t error;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"unknown authority", "RAVENPOST_SMTP_TLS_UNKNOWN_PORT", kTlsCertUnknownAuthority,
         "certificate is signed by an unknown authority (itself)"},
        {"another host", "RAVENPOST_SMTP_TLS_WRONG_NAME_PORT", kTlsCertWrongName,
         "certificate is for mail.example.org, not 127.0.0.1"},
        {"expired", "RAVENPOST_SMTP_TLS_EXPIRED_PORT", kTlsCertExpired, "certificate has expired"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TSMTPSend smtp;
        Aim(smtp, c.port, TTlsMode::StartTlsRequired);
        Heard heard;
        heard.Attach(smtp);
        EXPECT_FALSE(smtp.StartSession());
        EXPECT_EQ(smtp.FailedStep, "tls");
        EXPECT_EQ(smtp.Sock.LastErrorCode, c.error);
        EXPECT_EQ(smtp.FailedReason, c.reason);
        EXPECT_EQ(smtp.Sock.LastErrorText(), c.reason);
        EXPECT_EQ(smtp.Sock.Tls(), nullptr);
        EXPECT_EQ(heard.sent, (std::vector<std::string>{std::string("EHLO ") + kHelo, "STARTTLS"}));
    }
}

// A relay that admits clients by certificate: with the client's certificate and key the
// message goes; without, the session ends saying why, at the handshake or, with TLS 1.3, when
// the greeting should come, and nothing is sent.
TEST_F(AgainstTlsServer, ClientCertificateOpensARelayThatAsksForOne) {
    if (!TlsClientCertificatesSupported())
        GTEST_SKIP() << "this platform's TLS presents no client certificate";
    const std::string dir = Need("RAVENPOST_TLS_CERT_DIR");
    {
        TSMTPSend smtp;
        Aim(smtp, "RAVENPOST_SMTPS_CLIENT_CERT_PORT", TTlsMode::Implicit);
        smtp.Tls.CertFile = dir + "/client.pem";
        smtp.Tls.KeyFile = dir + "/client.key";
        ASSERT_TRUE(smtp.StartSession()) << smtp.FailedStep << ": " << smtp.FailedReason;
        const std::string token = UniqueToken("client-cert");
        EXPECT_EQ(SendAndFetch(smtp, token, {"marker " + token}), "marker " + token + "\r\n");
    }
    {
        TSMTPSend smtp;
        Aim(smtp, "RAVENPOST_SMTPS_CLIENT_CERT_PORT", TTlsMode::Implicit);
        Heard heard;
        heard.Attach(smtp);
        EXPECT_FALSE(smtp.StartSession());
        EXPECT_TRUE(smtp.FailedStep == "tls" || smtp.FailedStep == "greeting") << smtp.FailedStep;
        EXPECT_EQ(smtp.Sock.LastErrorCode, kTlsClientCertRequired);
        EXPECT_EQ(smtp.Sock.LastErrorText(),
                  "the server asked for a client certificate and ended the connection without one");
        EXPECT_TRUE(heard.sent.empty()) << heard.AllSent();
    }
    {
        // A key that does not belong to the certificate is refused before the handshake.
        TSMTPSend smtp;
        Aim(smtp, "RAVENPOST_SMTPS_CLIENT_CERT_PORT", TTlsMode::Implicit);
        smtp.Tls.CertFile = dir + "/client.pem";
        smtp.Tls.KeyFile = dir + "/trusted.key";
        EXPECT_FALSE(smtp.StartSession());
        EXPECT_EQ(smtp.FailedStep, "tls");
        EXPECT_EQ(smtp.Sock.LastErrorCode, kTlsClientCertUnusable);
    }
}

// A server that speaks nothing newer than TLS 1.1 answers with an alert, which says so.
TEST_F(AgainstTlsServer, AServerOfOnlyOldTlsVersionsIsRefusedForThem) {
    if (!TlsClientCertificatesSupported())  // SChannel
        GTEST_SKIP() << "wine's SChannel reports this alert only as an internal error";
    TSMTPSend smtp;
    Aim(smtp, "RAVENPOST_OLD_TLS_PORT", TTlsMode::Implicit);
    EXPECT_FALSE(smtp.StartSession());
    EXPECT_EQ(smtp.FailedStep, "tls");
    EXPECT_EQ(smtp.Sock.LastErrorCode, kTlsNoCommonVersion);
    EXPECT_EQ(smtp.FailedReason, "server offered no TLS version this client accepts");
}

TEST_F(AgainstTlsServer, WithVerificationOffEveryCertificateIsTakenAndTheTraceSaysSo) {
    for (const char* port : {"RAVENPOST_SMTP_TLS_UNKNOWN_PORT", "RAVENPOST_SMTP_TLS_WRONG_NAME_PORT",
                             "RAVENPOST_SMTP_TLS_EXPIRED_PORT"}) {
        SCOPED_TRACE(port);
        TSMTPSend smtp;
        Aim(smtp, port, TTlsMode::StartTlsRequired);
        smtp.Tls.CAFile.clear();
        smtp.Tls.Verify = false;
        Heard heard;
        heard.Attach(smtp);
        ASSERT_TRUE(smtp.StartSession()) << smtp.FailedStep << ": " << smtp.FailedReason;
        EXPECT_TRUE(smtp.Authenticated);
        EXPECT_EQ(heard.notes.back(), "the server's certificate is not checked (verification is off)");
        const std::string token = UniqueToken("unverified");
        EXPECT_EQ(SendAndFetch(smtp, token, {"marker " + token}), "marker " + token + "\r\n");
    }
}

// Servers without TLS: nothing after EHLO, and no password anywhere, when STARTTLS is
// required, and when it is only wanted but a login would go in the clear.
TEST_F(AgainstTlsServer, WithoutTlsTheSessionEndsAfterEhlo) {
    struct Case {
        const char* port;
        TTlsMode mode;
        const char* step;
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"RAVENPOST_SMTP_PORT", TTlsMode::StartTlsRequired, "tls",
         "the server does not offer STARTTLS"},
        {"RAVENPOST_SMTP_AUTH_PORT", TTlsMode::StartTlsIfOffered, "login",
         "the connection is not encrypted, so no password or token is sent over it"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.port);
        TSMTPSend smtp;
        Aim(smtp, c.port, c.mode);
        Heard heard;
        heard.Attach(smtp);
        EXPECT_FALSE(smtp.StartSession());
        EXPECT_EQ(smtp.FailedStep, c.step);
        EXPECT_EQ(smtp.FailedReason, c.reason);
        EXPECT_EQ(heard.sent, (std::vector<std::string>{std::string("EHLO ") + kHelo}));
    }
}

// The setting that allows it sends the password in the clear.
TEST_F(AgainstTlsServer, LoginInTheClearWhenAllowed) {
    TSMTPSend smtp;
    Aim(smtp, "RAVENPOST_SMTP_AUTH_PORT", TTlsMode::StartTlsIfOffered);
    smtp.AllowPlainAuth = true;
    ASSERT_TRUE(smtp.StartSession()) << smtp.FailedStep << ": " << smtp.FailedReason;
    EXPECT_TRUE(smtp.Authenticated);
    EXPECT_EQ(smtp.Sock.Tls(), nullptr);
    smtp.EndSession();
}

TEST_F(AgainstTlsServer, EachPasswordMechanismLogsInOverStartTls) {
    for (const char* mechanism : {"LOGIN", "PLAIN", "CRAM-MD5"}) {
        SCOPED_TRACE(mechanism);
        TSMTPSend smtp;
        Aim(smtp, "RAVENPOST_SMTP_STARTTLS_PORT", TTlsMode::StartTlsRequired);
        smtp.AuthMechanism = mechanism;
        Heard heard;
        heard.Attach(smtp);
        ASSERT_TRUE(smtp.StartSession()) << smtp.FailedStep << ": " << smtp.FailedReason;
        EXPECT_TRUE(smtp.Authenticated);
        EXPECT_EQ(heard.sent.at(3).rfind(std::string("AUTH ") + mechanism, 0), 0u);
        const std::string token = UniqueToken(mechanism);
        EXPECT_EQ(SendAndFetch(smtp, token, {"marker " + token}), "marker " + token + "\r\n");
    }
}

TEST_F(AgainstTlsServer, RefusedLoginFailsTheStartAtLogin) {
    TSMTPSend smtp;
    Aim(smtp, "RAVENPOST_SMTP_STARTTLS_PORT", TTlsMode::StartTlsRequired);
    smtp.Password += "-wrong";
    EXPECT_FALSE(smtp.StartSession());
    EXPECT_EQ(smtp.FailedStep, "login");
    EXPECT_EQ(smtp.FailedReason, "the server refused the login");
    EXPECT_EQ(smtp.ReplyCode, 535) << smtp.ReplyText;
    EXPECT_FALSE(smtp.Authenticated);
}

TEST_F(AgainstTlsServer, ImplicitTlsRunsThroughTheSocksProxy) {
    TSMTPSend smtp;
    Aim(smtp, "RAVENPOST_SMTPS_PORT", TTlsMode::Implicit);
    smtp.TargetHost = "localhost";
    smtp.Sock.ProxyHost = "127.0.0.1";
    smtp.Sock.ProxyPort = Need("RAVENPOST_SOCKS_PORT");
    smtp.Sock.ProxyTimeout = kWaitMs;
    ASSERT_TRUE(smtp.StartSession()) << smtp.FailedStep << ": " << smtp.FailedReason;
    EXPECT_TRUE(smtp.Sock.ViaProxy);
    EXPECT_NE(smtp.Sock.Tls(), nullptr);
    const std::string token = UniqueToken("proxied");
    const TStrings lines = AwkwardLines(token);
    EXPECT_EQ(SendAndFetch(smtp, token, lines), WireBytes(lines));
}

// The system's own failure, on every platform: no socket has that handle. (A bad length is
// refused on Linux, but another system may read it as a large one.)
int FailingRecv(SOCKET, char* buf, int length, int flags) {
    return DefaultSocketApi().recv(INVALID_SOCKET, buf, length, flags);
}
int FailingSend(SOCKET, const char* buf, int length, int flags) {
    return DefaultSocketApi().send(INVALID_SOCKET, buf, length, flags);
}

// The TLS layer reaches the system through the table, so a failure put there shows under TLS.
TEST_F(AgainstTlsServer, FaultsInjectedThroughTheSocketTableShowUnderTls) {
    {
        TSMTPSend smtp;
        Aim(smtp, "RAVENPOST_SMTP_STARTTLS_PORT", TTlsMode::StartTlsRequired);
        ASSERT_TRUE(smtp.StartSession()) << smtp.FailedStep << ": " << smtp.FailedReason;
        test::ApiSwap guard(socketApi.recv, FailingRecv);
        EXPECT_FALSE(smtp.SetSender("nobody@sender.ravenpost.test", 0));
        EXPECT_EQ(smtp.Sock.LastErrorCode, WSAENOTSOCK);
        EXPECT_EQ(smtp.ReplyCode, 0);
    }
    {
        TSMTPSend smtp;
        Aim(smtp, "RAVENPOST_SMTP_STARTTLS_PORT", TTlsMode::StartTlsRequired);
        ASSERT_TRUE(smtp.StartSession()) << smtp.FailedStep << ": " << smtp.FailedReason;
        test::ApiSwap guard(socketApi.send, FailingSend);
        EXPECT_EQ(smtp.Sock.WriteText("NOOP\r\n"), SOCKET_ERROR);
        EXPECT_EQ(smtp.Sock.LastErrorCode, WSAENOTSOCK);
    }
    {
        // During the handshake: it fails with the system's error, not a TLS one.
        TSMTPSend smtp;
        Aim(smtp, "RAVENPOST_SMTPS_PORT", TTlsMode::Implicit);
        test::ApiSwap guard(socketApi.recv, FailingRecv);
        EXPECT_FALSE(smtp.StartSession());
        EXPECT_EQ(smtp.FailedStep, "tls");
        EXPECT_EQ(smtp.Sock.LastErrorCode, WSAENOTSOCK);
    }
}

// The socket under TLS, on the implicit-TLS port: the greeting arrives in one record.
class TlsSocket : public AgainstTlsServer {
protected:
    // A socket connected to the implicit-TLS port, TLS not yet started.
    void Connect(TTCPBlockSocket& sock) {
        sock.OpenSocket();
        sock.ConnectTo("127.0.0.1", Need("RAVENPOST_SMTPS_PORT"));
        ASSERT_EQ(sock.LastErrorCode, 0);
    }
    // The same, with TLS started and the test authority trusted.
    void ConnectWithTls(TTCPBlockSocket& sock) {
        Connect(sock);
        TTlsSettings settings;
        settings.CAFile = ca_;
        ASSERT_TRUE(sock.StartTls("127.0.0.1", settings, kWaitMs)) << sock.LastErrorText();
    }
};

TEST_F(TlsSocket, DecryptedBytesCountAsWaitingAndNeedNoWait) {
    TTCPBlockSocket sock;
    ASSERT_NO_FATAL_FAILURE(ConnectWithTls(sock));
    ASSERT_TRUE(sock.WaitReadable(kWaitMs));
    std::vector<test::StatusEvent> events;
    sock.StatusHook = [&events](TBlockSocket&, StatusReason r, const std::string& v) {
        events.push_back({r, v});
    };
    char code[4];
    ASSERT_EQ(sock.ReadBuffer(code, 4), 4);
    EXPECT_EQ(std::string(code, 4), "220 ");
    // The rest of the greeting is held decrypted: it waits, and no wait on the wire is needed.
    EXPECT_GT(sock.PendingBytes(), 0);
    test::calls.select = 0;
    {
        test::ApiSwap guard(socketApi.select, test::CountingSelect);
        EXPECT_TRUE(sock.WaitReadable(0));
        const std::string rest = sock.ReadLine(kWaitMs);
        EXPECT_EQ(rest.rfind("ravenpost-e2e.test", 0), 0u) << rest;
    }
    EXPECT_EQ(test::calls.select, 0);
    // The status hook counts the bytes the caller reads and writes, not those on the wire.
    EXPECT_EQ(events.front(), (test::StatusEvent{StatusReason::BytesReceived, "4"}));
    events.clear();
    EXPECT_EQ(sock.WriteText("QUIT\r\n"), 6);
    EXPECT_EQ(events, (std::vector<test::StatusEvent>{{StatusReason::BytesSent, "6"}}));
    EXPECT_EQ(sock.ReadLine(kWaitMs).substr(0, 4), "221 ");
    // The server's close reads as a close, as without TLS.
    EXPECT_EQ(sock.ReadLine(kWaitMs), "");
    EXPECT_EQ(sock.LastErrorCode, WSAECONNRESET);
    sock.StatusHook = nullptr;
}

// A server that says nothing more: every reader's wait ends in a time-out, as without TLS,
// and the bytes of a partial read are kept.
TEST_F(TlsSocket, SilenceEndsEachReadInATimeOut) {
    TTCPBlockSocket sock;
    ASSERT_NO_FATAL_FAILURE(ConnectWithTls(sock));
    ASSERT_EQ(sock.ReadLine(kWaitMs).substr(0, 4), "220 ");
    constexpr std::int32_t kShortMs = 200;
    EXPECT_EQ(sock.ReadLine(kShortMs), "");
    EXPECT_EQ(sock.LastErrorCode, WSAETIMEDOUT);
    EXPECT_EQ(sock.ReadUntil(kShortMs, "."), "");
    EXPECT_EQ(sock.LastErrorCode, WSAETIMEDOUT);
    EXPECT_EQ(sock.ReadAvailable(kShortMs), "");
    EXPECT_EQ(sock.LastErrorCode, WSAETIMEDOUT);
    // NOOP's reply is 250 and a line; asking for more than that keeps what came.
    ASSERT_EQ(sock.WriteText("NOOP\r\n"), 6);
    char reply[64];
    const std::int32_t got = sock.ReadExact(reply, sizeof reply, kShortMs * 5);
    EXPECT_EQ(sock.LastErrorCode, WSAETIMEDOUT);
    ASSERT_GT(got, 4);
    EXPECT_EQ(std::string(reply, 4), "250 ");
}

TEST_F(TlsSocket, FailedCheckRaisesWithItsReasonWhenAsked) {
    TTCPBlockSocket sock;
    Connect(sock);
    sock.RaiseOnError = true;
    // The system's store alone does not know the test authority.
    const std::optional<EQuorvelError> raised =
        test::Raised([&] { sock.StartTls("localhost", TTlsSettings{}, kWaitMs); });
    ASSERT_TRUE(raised.has_value());
    EXPECT_EQ(raised->SocketErrorCode, kTlsCertUnknownAuthority);
    EXPECT_EQ(raised->SocketErrorText, "certificate is signed by an unknown authority");
    EXPECT_EQ(sock.Tls(), nullptr);
}

TEST_F(TlsSocket, StartsOnlyOnce) {
    TTCPBlockSocket sock;
    Connect(sock);
    TTlsSettings settings;
    settings.CAFile = ca_;
    ASSERT_TRUE(sock.StartTls("localhost", settings, kWaitMs)) << sock.LastErrorText();
    EXPECT_FALSE(sock.StartTls("localhost", settings, kWaitMs));
    EXPECT_EQ(sock.LastErrorCode, kTlsAlreadyStarted);
    EXPECT_NE(sock.Tls(), nullptr);
}

}  // namespace
}  // namespace ravenpost
