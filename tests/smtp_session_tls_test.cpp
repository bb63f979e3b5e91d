// The session's TLS modes and login choices where the exact exchange matters, each against a
// loopback peer that answers from a fixed list and records every line it got: STARTTLS not
// offered or refused, plaintext slipped in after the 220, no password over a connection
// without TLS, and which mechanism a token or a named mechanism uses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/smtp_send.h"
#include "tests/support/sequence_peer.h"

namespace ravenpost {
namespace {

using Lines = std::vector<std::string>;
using test::SequencePeer;

constexpr char kGreeting[] = "220 mx.test ESMTP\r\n";
const std::string kEhlo = "EHLO client.test";
const std::string kOfferTls = "250-mx.test\r\n250-STARTTLS\r\n250 AUTH PLAIN LOGIN\r\n";
const std::string kNoTls = "250-mx.test\r\n250 AUTH PLAIN LOGIN\r\n";
const std::string kPlainOnly = "250-mx.test\r\n250 AUTH PLAIN\r\n";
const std::string kOk = "235 2.7.0 Authentication successful\r\n";

void Aim(TSMTPSend& smtp, const SequencePeer& peer, TTlsMode mode) {
    smtp.TargetHost = "127.0.0.1";
    smtp.TargetPort = peer.Port();
    smtp.HeloName = "client.test";
    smtp.Timeout = 5000;  // a fault ends the test, not the default five minutes
    smtp.TlsMode = mode;
}

TEST(SmtpStartTls, WhenItCannotStartTheSessionEndsOrGoesOnAsTheModeSays) {
    struct Case {
        const char* name;
        TTlsMode mode;
        Lines replies;
        bool started;
        std::string failedStep, reason;
        std::int32_t socketError;
        Lines sent;
    };
    const std::vector<Case> cases = {
        {"required, not offered: nothing after EHLO", TTlsMode::StartTlsRequired, {kNoTls},
         false, "tls", "the server does not offer STARTTLS", 0, {kEhlo}},
        {"required, refused with 454: nothing after it", TTlsMode::StartTlsRequired,
         {kOfferTls, "454 4.7.0 TLS not available due to temporary reason\r\n"}, false, "tls",
         "the server refused STARTTLS", 0, {kEhlo, "STARTTLS"}},
        {"required, only HELO accepted", TTlsMode::StartTlsRequired,
         {"502 5.5.1 no\r\n", "250 mx.test\r\n"}, false, "tls",
         "the server does not offer STARTTLS", 0, {kEhlo, "HELO client.test"}},
        {"if offered, refused: goes on in the clear", TTlsMode::StartTlsIfOffered,
         {kOfferTls, "454 4.7.0 TLS not available\r\n"}, true, "", "", 0, {kEhlo, "STARTTLS"}},
        {"if offered, not offered: goes on in the clear", TTlsMode::StartTlsIfOffered, {kNoTls},
         true, "", "", 0, {kEhlo}},
        // RFC 3207, section 5: what follows the 220 before the handshake came from somebody
        // else; it must not be read as the answer to the next command.
        {"plaintext after the 220", TTlsMode::StartTlsIfOffered,
         {kOfferTls, "220 2.0.0 go ahead\r\n250-mx.test\r\n250 AUTH PLAIN\r\n"}, false, "tls",
         "server sent unencrypted data where TLS should begin", kTlsPlaintextInjected,
         {kEhlo, "STARTTLS"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SequencePeer peer(kGreeting, c.replies);
        TSMTPSend smtp;
        Aim(smtp, peer, c.mode);
        EXPECT_EQ(smtp.StartSession(), c.started);
        EXPECT_EQ(smtp.FailedStep, c.failedStep);
        EXPECT_EQ(smtp.FailedReason, c.reason);
        EXPECT_EQ(smtp.Sock.LastErrorCode, c.socketError);
        EXPECT_EQ(smtp.Sock.Tls(), nullptr);
        smtp.Sock.DropSocket();
        EXPECT_EQ(peer.Transcript(), c.sent);
    }
}

// A server that never answers the client's hello: the handshake gives up after ConnectTimeout
// (not the session's five minutes), and no command follows.
TEST(SmtpStartTls, HandshakeWaitsNoLongerThanTheConnectTimeout) {
    SequencePeer peer(kGreeting, {kOfferTls, "220 2.0.0 go ahead\r\n"});
    TSMTPSend smtp;
    Aim(smtp, peer, TTlsMode::StartTlsRequired);
    smtp.Timeout = 60000;
    smtp.ConnectTimeout = 200;
    EXPECT_FALSE(smtp.StartSession());
    EXPECT_EQ(smtp.FailedStep, "tls");
    EXPECT_EQ(smtp.Sock.LastErrorCode, WSAETIMEDOUT);
    EXPECT_EQ(smtp.FailedReason, "Connection timed out");
    smtp.Sock.DropSocket();
    const Lines& sent = peer.Transcript();
    ASSERT_GE(sent.size(), 2u);
    EXPECT_EQ(sent[1], "STARTTLS");
    for (std::size_t i = 2; i < sent.size(); ++i)
        EXPECT_EQ(sent[i].find("EHLO"), std::string::npos) << "only the TLS hello follows";
}

// Without TLS, in a mode that asks for it, no credential leaves, whatever the server offers.
TEST(SmtpLogInWithoutTls, NothingSecretIsSentUnlessAllowed) {
    struct Case {
        const char* name;
        std::string user, password, token;
        TTlsMode mode;
        bool allowPlain;
        Lines replies;
        bool started;
        Lines sent;
    };
    const std::vector<Case> cases = {
        {"password", "tim", "secret", "", TTlsMode::StartTlsIfOffered, false, {kNoTls}, false,
         {kEhlo}},
        {"user name alone", "tim", "", "", TTlsMode::StartTlsIfOffered, false, {kNoTls}, false,
         {kEhlo}},
        {"token", "tim", "", "tok", TTlsMode::StartTlsIfOffered, false,
         {"250-mx.test\r\n250 AUTH XOAUTH2 OAUTHBEARER\r\n"}, false, {kEhlo}},
        {"STARTTLS refused", "tim", "secret", "", TTlsMode::StartTlsIfOffered, false,
         {kOfferTls, "454 4.7.0 not now\r\n"}, false, {kEhlo, "STARTTLS"}},
        {"allowed: PLAIN in the clear", "tim", "tanstaaftanstaaf", "",
         TTlsMode::StartTlsIfOffered, true, {kPlainOnly, kOk, "250 mx.test\r\n"}, true,
         {kEhlo, "AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm", kEhlo}},
        {"no TLS mode: as always, the login goes", "tim", "tanstaaftanstaaf", "",
         TTlsMode::None, false, {kPlainOnly, kOk, "250 mx.test\r\n"}, true,
         {kEhlo, "AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm", kEhlo}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SequencePeer peer(kGreeting, c.replies);
        TSMTPSend smtp;
        Aim(smtp, peer, c.mode);
        smtp.User = c.user;
        smtp.Password = c.password;
        smtp.OAuth2Token = c.token;
        smtp.AllowPlainAuth = c.allowPlain;
        EXPECT_EQ(smtp.StartSession(), c.started);
        EXPECT_EQ(smtp.Authenticated, c.started);
        if (!c.started) {
            EXPECT_EQ(smtp.FailedStep, "login");
            EXPECT_EQ(smtp.FailedReason,
                      "the connection is not encrypted, so no password or token is sent over it");
        }
        smtp.Sock.DropSocket();
        EXPECT_EQ(peer.Transcript(), c.sent);
    }
}

// In a TLS mode a login that does not happen fails the start at "login"; in mode None it
// is left for MAIL to show, as it always was. (AllowPlainAuth lets the test run without TLS.)
TEST(SmtpLogInFailure, FailsTheStartOnlyInATlsMode) {
    struct Case {
        const char* name;
        std::string ehlo;
        Lines replies;
        std::string reason;
        Lines sent;
    };
    const std::vector<Case> cases = {
        {"refused", kNoTls, {"535 5.7.8 no\r\n", "535 5.7.8 no\r\n"},
         "the server refused the login",
         {kEhlo, "AUTH LOGIN", "AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm"}},
        {"no AUTH offered", "250-mx.test\r\n250 SIZE 100\r\n", {}, "the server offers no login",
         {kEhlo}},
    };
    for (const TTlsMode mode : {TTlsMode::None, TTlsMode::StartTlsIfOffered}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            SequencePeer peer(kGreeting, [&] {
                Lines all = {c.ehlo};
                all.insert(all.end(), c.replies.begin(), c.replies.end());
                return all;
            }());
            TSMTPSend smtp;
            Aim(smtp, peer, mode);
            smtp.AllowPlainAuth = true;
            smtp.User = "tim";
            smtp.Password = "tanstaaftanstaaf";
            const bool none = mode == TTlsMode::None;
            EXPECT_EQ(smtp.StartSession(), none);
            EXPECT_FALSE(smtp.Authenticated);
            EXPECT_EQ(smtp.FailedStep, none ? "" : "login");
            EXPECT_EQ(smtp.FailedReason, none ? "" : c.reason);
            smtp.Sock.DropSocket();
            EXPECT_EQ(peer.Transcript(), c.sent);
        }
    }
}

TEST(SmtpLogInChoice, TokenAndNamedMechanism) {
    struct Case {
        const char* name;
        std::string offered, mechanism, token;
        Lines replies;  // after the EHLO reply
        bool authenticated;
        std::string firstAuth;  // the verb and mechanism of the first AUTH line
        std::size_t authLines;
    };
    const std::vector<Case> cases = {
        {"token: OAUTHBEARER where offered", "LOGIN PLAIN XOAUTH2 OAUTHBEARER", "", "tok",
         {kOk, "250 mx.test\r\n"}, true, "AUTH OAUTHBEARER ", 1},
        {"token: else XOAUTH2", "LOGIN PLAIN XOAUTH2", "", "tok", {kOk, "250 mx.test\r\n"},
         true, "AUTH XOAUTH2 ", 1},
        {"token refused: no password mechanism follows", "CRAM-MD5 LOGIN PLAIN", "", "tok",
         {"504 5.5.4 unknown\r\n"}, false, "AUTH XOAUTH2 ", 1},
        {"named mechanism only", "CRAM-MD5 LOGIN PLAIN", "plain", "",
         {"535 5.7.8 no\r\n"}, false, "AUTH PLAIN ", 1},
        {"named mechanism with a token", "PLAIN XOAUTH2 OAUTHBEARER", "XOAUTH2", "tok",
         {kOk, "250 mx.test\r\n"}, true, "AUTH XOAUTH2 ", 1},
        {"unknown named mechanism: nothing sent", "PLAIN", "GSSAPI", "", {}, false, "", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines replies = {"250-mx.test\r\n250 AUTH " + c.offered + "\r\n"};
        replies.insert(replies.end(), c.replies.begin(), c.replies.end());
        SequencePeer peer(kGreeting, replies);
        TSMTPSend smtp;
        Aim(smtp, peer, TTlsMode::None);
        smtp.User = "tim";
        smtp.Password = c.token.empty() ? "secret" : "";
        smtp.OAuth2Token = c.token;
        smtp.AuthMechanism = c.mechanism;
        Lines traced;
        smtp.Trace = [&traced](TTraceKind kind, const std::string& line) {
            if (kind == TTraceKind::Sent) traced.push_back(line);
        };
        EXPECT_TRUE(smtp.StartSession());
        EXPECT_EQ(smtp.Authenticated, c.authenticated);
        smtp.Sock.DropSocket();
        const Lines& sent = peer.Transcript();
        std::size_t auths = 0;
        for (const std::string& line : sent) auths += line.rfind("AUTH ", 0) == 0;
        EXPECT_EQ(auths, c.authLines);
        if (c.authLines > 0) {
            ASSERT_GT(sent.size(), 1u);
            EXPECT_EQ(sent[1].rfind(c.firstAuth, 0), 0u) << sent[1];
            // The trace shows the mechanism, never the credentials.
            EXPECT_EQ(traced.at(1), c.firstAuth + "*** (credentials)");
        }
    }
}

}  // namespace
}  // namespace ravenpost
