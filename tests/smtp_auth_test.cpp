// The CRAM-MD5 and LOGIN exchanges and the choice between them while a session starts, each
// against a loopback peer that answers from a fixed list and records every line it got.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "smtp/smtp_send.h"
#include "tests/support/sequence_peer.h"
#include "util/base64.h"

namespace ravenpost {
namespace {

using namespace std::string_literals;
using Lines = std::vector<std::string>;
using test::SequencePeer;

constexpr char kHeloName[] = "client.test";

// RFC 2195's example exchange.
const std::string kRfcUser = "tim";
const std::string kRfcPassword = "tanstaaftanstaaf";
const std::string kRfcChallenge = "334 PDE4OTYuNjk3MTcwOTUyQHBvc3RvZmZpY2UucmVzdG9uLm1jaS5uZXQ+\r\n";
const std::string kRfcResponse = "dGltIGI5MTNhNjAyYzdlZGE3YTQ5NWI0ZTZlNzMzNGQzODkw";

// The LOGIN lines for the same account: "tim" and "tanstaaftanstaaf" in Base64.
const Lines kRfcLoginLines = {"AUTH LOGIN", "dGlt", "dGFuc3RhYWZ0YW5zdGFhZg=="};
// The PLAIN line for it: NUL, "tim", NUL, "tanstaaftanstaaf" in Base64 (RFC 4616).
const std::string kRfcPlainLine = "AUTH PLAIN AHRpbQB0YW5zdGFhZnRhbnN0YWFm";

const std::string kOk = "235 2.7.0 Authentication successful\r\n";
const std::string kBadCredentials = "535 5.7.8 Authentication credentials invalid\r\n";
const std::string kNoMechanism = "504 5.5.4 Unrecognized authentication type\r\n";
// Base64 of "Username:" and "Password:", as many servers prompt.
const std::string kUserPrompt = "334 VXNlcm5hbWU6\r\n";
const std::string kPasswordPrompt = "334 UGFzc3dvcmQ6\r\n";

// Connects a session to the peer, with a hello name fixed so transcripts are exact.
void Aim(TSMTPSend& smtp, const std::string& port) {
    smtp.TargetHost = "127.0.0.1";
    smtp.TargetPort = port;
    smtp.HeloName = kHeloName;
    smtp.Timeout = 5000;  // a fault ends the test, not the default five minutes
}

struct ExchangeCase {
    const char* name;
    std::string user, password;
    Lines replies;
    bool accepted;
    Lines sent;
};

// Runs one exchange on a connection that is already open: no greeting, no hello.
void RunExchange(const ExchangeCase& c, bool (TSMTPSend::*exchange)()) {
    SCOPED_TRACE(c.name);
    SequencePeer peer("", c.replies);
    TSMTPSend smtp;
    Aim(smtp, peer.Port());
    smtp.User = c.user;
    smtp.Password = c.password;
    ASSERT_TRUE(smtp.OpenConnection());
    EXPECT_EQ((smtp.*exchange)(), c.accepted);
    smtp.Sock.DropSocket();
    EXPECT_EQ(peer.Transcript(), c.sent);
}

// ---------------------------------------------------------------------------------------------
// CRAM-MD5

// The expected responses are built from RFC 2104 and RFC 2202 digests, so each row's digest is
// a published one; only the user name in front of it varies.
const std::string kJefeText = "what do ya want for nothing?";
const std::string kJefeDigest = "750c783e6ab0b503eaa86e310a5db738";
const std::string kLongKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";
const std::string kLongKeyDigest = "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd";
const std::string kEmptyDigest = "74e6f7298a9c2d168935f58c001bad88";  // empty key, empty text
const std::string kLongUser(300, 'u');

TEST(SmtpCramMd5, Exchanges) {
    const std::vector<ExchangeCase> cases = {
        {"RFC 2195 example", kRfcUser, kRfcPassword, {kRfcChallenge, kOk}, true,
         {"AUTH CRAM-MD5", kRfcResponse}},
        {"multi-line 334: challenge from the last line", kRfcUser, kRfcPassword,
         {"334-bm90IHRoZSBjaGFsbGVuZ2U=\r\n" + kRfcChallenge, kOk}, true,
         {"AUTH CRAM-MD5", kRfcResponse}},
        {"nothing after the code: empty challenge still answered", "tim", "", {"334\r\n", kOk},
         true, {"AUTH CRAM-MD5", Base64Encode("tim " + kEmptyDigest)}},
        {"only a blank after the code", "tim", "", {"334 \r\n", kOk}, true,
         {"AUTH CRAM-MD5", Base64Encode("tim " + kEmptyDigest)}},
        {"user name with spaces sent unchanged", " a  b ", "Jefe",
         {"334 " + Base64Encode(kJefeText) + "\r\n", kOk}, true,
         {"AUTH CRAM-MD5", Base64Encode(" a  b  " + kJefeDigest)}},
        {"password longer than a block; long user name on one line", kLongUser,
         std::string(80, '\xaa'), {"334 " + Base64Encode(kLongKeyText) + "\r\n", kOk}, true,
         {"AUTH CRAM-MD5", Base64Encode(kLongUser + " " + kLongKeyDigest)}},
        {"mechanism refused", kRfcUser, kRfcPassword, {kNoMechanism}, false, {"AUTH CRAM-MD5"}},
        {"credentials refused", kRfcUser, kRfcPassword, {kRfcChallenge, kBadCredentials}, false,
         {"AUTH CRAM-MD5", kRfcResponse}},
        {"only 235 is success", kRfcUser, kRfcPassword, {kRfcChallenge, "250 2.0.0 ok\r\n"},
         false, {"AUTH CRAM-MD5", kRfcResponse}},
        {"server closes instead of challenging", kRfcUser, kRfcPassword, {""}, false,
         {"AUTH CRAM-MD5"}},
    };
    for (const ExchangeCase& c : cases) RunExchange(c, &TSMTPSend::AuthenticateCramMd5);
}

// ---------------------------------------------------------------------------------------------
// LOGIN

TEST(SmtpLogin, Exchanges) {
    const std::vector<ExchangeCase> cases = {
        {"user name then password", kRfcUser, kRfcPassword, {kUserPrompt, kPasswordPrompt, kOk},
         true, kRfcLoginLines},
        {"empty user name is CR LF alone", "", kRfcPassword,
         {kUserPrompt, kPasswordPrompt, kOk}, true,
         {"AUTH LOGIN", "", "dGFuc3RhYWZ0YW5zdGFhZg=="}},
        {"empty password is CR LF alone", kRfcUser, "", {kUserPrompt, kPasswordPrompt, kOk},
         true, {"AUTH LOGIN", "dGlt", ""}},
        {"prompts are not read", kRfcUser, kRfcPassword,
         {kPasswordPrompt, "334\r\n", kOk}, true, kRfcLoginLines},
        // " Tim\xff " and "p\0ss word": no trimming, case change or cut at a NUL.
        {"bytes sent exactly as stored", " Tim\xff ", "p\0ss word"s,
         {kUserPrompt, kPasswordPrompt, kOk}, true, {"AUTH LOGIN", "IFRpbf8g", "cABzcyB3b3Jk"}},
        {"mechanism refused", kRfcUser, kRfcPassword, {kNoMechanism}, false, {"AUTH LOGIN"}},
        {"user name refused: the password is not sent", kRfcUser, kRfcPassword,
         {kUserPrompt, kBadCredentials}, false, {"AUTH LOGIN", "dGlt"}},
        {"password refused", kRfcUser, kRfcPassword,
         {kUserPrompt, kPasswordPrompt, kBadCredentials}, false, kRfcLoginLines},
        {"a third prompt is no success", kRfcUser, kRfcPassword,
         {kUserPrompt, kPasswordPrompt, "334 \r\n"}, false, kRfcLoginLines},
    };
    for (const ExchangeCase& c : cases) RunExchange(c, &TSMTPSend::AuthenticateLogin);
}

// ---------------------------------------------------------------------------------------------
// PLAIN

TEST(SmtpPlain, Exchanges) {
    const std::vector<ExchangeCase> cases = {
        {"initial response on the AUTH line", kRfcUser, kRfcPassword, {kOk}, true,
         {kRfcPlainLine}},
        {"bytes sent exactly as stored", " Tim\xff ", "p ss\x01", {kOk}, true,
         {"AUTH PLAIN " + Base64Encode("\0 Tim\xff \0p ss\x01"s)}},
        {"credentials refused", kRfcUser, kRfcPassword, {kBadCredentials}, false,
         {kRfcPlainLine}},
        {"a 334 is answered with a cancel, not left waiting", kRfcUser, kRfcPassword,
         {"334 \r\n", "501 5.7.0 cancelled\r\n"}, false, {kRfcPlainLine, "*"}},
        // PLAIN separates its fields with NUL: one inside a value would move them.
        {"NUL in the password: nothing sent", kRfcUser, "p\0ss"s, {}, false, {}},
        {"NUL in the user name: nothing sent", "t\0m"s, kRfcPassword, {}, false, {}},
    };
    for (const ExchangeCase& c : cases) RunExchange(c, &TSMTPSend::AuthenticatePlain);
}

// ---------------------------------------------------------------------------------------------
// Bearer tokens: XOAUTH2 and OAUTHBEARER

struct TokenCase {
    const char* name;
    std::string user, token;
    Lines replies;
    bool accepted;
    Lines sent;
};

void RunTokenExchange(const TokenCase& c, bool (TSMTPSend::*exchange)(), Lines* decoded) {
    SCOPED_TRACE(c.name);
    SequencePeer peer("", c.replies);
    TSMTPSend smtp;
    Aim(smtp, peer.Port());
    smtp.User = c.user;
    smtp.OAuth2Token = c.token;
    ASSERT_TRUE(smtp.OpenConnection());
    EXPECT_EQ((smtp.*exchange)(), c.accepted);
    smtp.Sock.DropSocket();
    const Lines& sent = peer.Transcript();
    if (decoded == nullptr) {
        EXPECT_EQ(sent, c.sent);
        return;
    }
    // Lines of the form "AUTH MECHANISM response" compared by their decoded response.
    decoded->clear();
    for (const std::string& line : sent) {
        const std::size_t blank = line.rfind(' ');
        decoded->push_back(line.rfind("AUTH ", 0) == 0
                               ? line.substr(0, blank + 1) + Base64Decode(line.substr(blank + 1))
                               : line);
    }
    // "PORT" in an expected line stands for the peer's port, known once it listens.
    Lines expected = c.sent;
    for (std::string& line : expected)
        if (const std::size_t at = line.find("=PORT"); at != std::string::npos)
            line.replace(at + 1, 4, peer.Port());
    EXPECT_EQ(*decoded, expected);
}

// Base64 of {"status":"401","schemes":"Bearer","scope":"https://mail.google.com/"}.
const std::string kTokenError =
    "334 eyJzdGF0dXMiOiI0MDEiLCJzY2hlbWVzIjoiQmVhcmVyIiwic2NvcGUiOiJodHRwczovL21haWwuZ29vZ2xlLmN"
    "vbS8ifQ==\r\n";

TEST(SmtpXOAuth2, Exchanges) {
    const std::string user = "someuser@example.com";
    const std::string token = "ya29.vF9dft4qmTc2Nvb3RlckBhdHRhdmlzdGEuY29tCg";
    // The provider's published example of the initial response for that user and token.
    const std::string published =
        "AUTH XOAUTH2 dXNlcj1zb21ldXNlckBleGFtcGxlLmNvbQFhdXRoPUJlYXJlciB5YTI5LnZGOWRmdDRxbVRjMk5"
        "2YjNSbGNrQmhkSFJoZG1semRHRXVZMjl0Q2cBAQ==";
    const std::vector<TokenCase> cases = {
        {"published example", user, token, {kOk}, true, {published}},
        {"the error in a 334 is answered with an empty line, then the final reply", user, token,
         {kTokenError, "535 5.7.8 Username and Password not accepted\r\n"}, false,
         {published, ""}},
        {"refused at once", user, token, {kBadCredentials}, false, {published}},
        {"a control character of the format in the token: nothing sent", user, "a\x01" "b", {},
         false, {}},
    };
    for (const TokenCase& c : cases) RunTokenExchange(c, &TSMTPSend::AuthenticateXOAuth2, nullptr);
}

// Bearer tokens of the big providers run past 2,000 characters; RFC 4954 allows AUTH lines of
// 12,288 octets, and the line must arrive whole.
TEST(SmtpXOAuth2, LongTokenGoesOnOneWholeLine) {
    const std::string token(9000, 't');
    const std::string response = "user=u\x01" "auth=Bearer " + token + "\x01\x01";
    Lines decoded;
    RunTokenExchange({"long", "u", token, {kOk}, true, {"AUTH XOAUTH2 " + response}},
                     &TSMTPSend::AuthenticateXOAuth2, &decoded);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_GT(Base64Encode(response).size() + 13, 12000u);
}

TEST(SmtpOAuthBearer, Exchanges) {
    std::vector<TokenCase> cases = {
        // RFC 7628, section 4.1, with our host and port.
        {"RFC 7628 example", "user@example.com", "vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==",
         {kOk}, true,
         {"AUTH OAUTHBEARER n,a=user@example.com,\x01host=127.0.0.1\x01port=PORT\x01"
          "auth=Bearer vF9dft4qmTc2Nvb3RlckBhbHRhdmlzdGEuY29tCg==\x01\x01"}},
        {"comma and equals sign escaped in the name", "a,b=c", "t", {kOk}, true,
         {"AUTH OAUTHBEARER n,a=a=2Cb=3Dc,\x01host=127.0.0.1\x01port=PORT\x01"
          "auth=Bearer t\x01\x01"}},
        {"the error in a 334 is answered with %x01", "u", "t",
         {kTokenError, "535 5.7.8 not accepted\r\n"}, false,
         {"AUTH OAUTHBEARER n,a=u,\x01host=127.0.0.1\x01port=PORT\x01" "auth=Bearer t\x01\x01",
          "AQ=="}},
    };
    Lines decoded;
    for (const TokenCase& c : cases)
        RunTokenExchange(c, &TSMTPSend::AuthenticateOAuthBearer, &decoded);
}

// ---------------------------------------------------------------------------------------------
// Logging in while the session starts

Lines Concat(std::initializer_list<Lines> parts) {
    Lines all;
    for (const Lines& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST(SmtpLogIn, ChoosesTheMechanismFromTheAuthCapability) {
    const Lines cram = {"AUTH CRAM-MD5", kRfcResponse};
    const Lines ehlo = {"EHLO client.test"};
    const std::string again = "250 mx.test\r\n";
    struct Case {
        const char* name;
        std::string user, password;
        std::string ehloReply;
        Lines replies;  // after the EHLO reply
        bool authenticated;
        Lines sent;  // after the first EHLO
    };
    const std::vector<Case> cases = {
        {"CRAM-MD5 first; LOGIN not needed", kRfcUser, kRfcPassword,
         "250-mx.test\r\n250 AUTH LOGIN CRAM-MD5\r\n", {kRfcChallenge, kOk, again}, true,
         Concat({cram, ehlo})},
        {"CRAM-MD5 refused: LOGIN follows", kRfcUser, kRfcPassword,
         "250-mx.test\r\n250 AUTH LOGIN CRAM-MD5\r\n",
         {kNoMechanism, kUserPrompt, kPasswordPrompt, kOk, again}, true,
         Concat({{"AUTH CRAM-MD5"}, kRfcLoginLines, ehlo})},
        {"CRAM-MD5 credentials refused: LOGIN follows", kRfcUser, kRfcPassword,
         "250-mx.test\r\n250 AUTH CRAM-MD5 LOGIN\r\n",
         {kRfcChallenge, kBadCredentials, kUserPrompt, kPasswordPrompt, kOk, again}, true,
         Concat({cram, kRfcLoginLines, ehlo})},
        {"both refused: no second EHLO", kRfcUser, kRfcPassword,
         "250-mx.test\r\n250 AUTH LOGIN CRAM-MD5\r\n",
         {kNoMechanism, kUserPrompt, kPasswordPrompt, kBadCredentials}, false,
         Concat({{"AUTH CRAM-MD5"}, kRfcLoginLines})},
        {"AUTH=LOGIN alone", kRfcUser, kRfcPassword, "250-mx.test\r\n250 AUTH=LOGIN\r\n",
         {kUserPrompt, kPasswordPrompt, kOk, again}, true, Concat({kRfcLoginLines, ehlo})},
        {"names in lower case", kRfcUser, kRfcPassword,
         "250-mx.test\r\n250-8BITMIME\r\n250 auth plain login\r\n",
         {kUserPrompt, kPasswordPrompt, kOk, again}, true, Concat({kRfcLoginLines, ehlo})},
        {"the 'AUTH ' line is used, not a later 'AUTH=' line", kRfcUser, kRfcPassword,
         "250-mx.test\r\n250-AUTH=LOGIN\r\n250 AUTH CRAM-MD5\r\n", {kNoMechanism}, false,
         {"AUTH CRAM-MD5"}},
        {"neither offered: PLAIN", kRfcUser, kRfcPassword,
         "250-mx.test\r\n250 AUTH PLAIN XOAUTH2\r\n", {kOk, again}, true,
         Concat({{kRfcPlainLine}, ehlo})},
        {"both refused: PLAIN follows", kRfcUser, kRfcPassword,
         "250-mx.test\r\n250 AUTH LOGIN CRAM-MD5 PLAIN\r\n",
         {kNoMechanism, kUserPrompt, kPasswordPrompt, kBadCredentials, kOk, again}, true,
         Concat({{"AUTH CRAM-MD5"}, kRfcLoginLines, {kRfcPlainLine}, ehlo})},
        {"a name inside another is not offered", kRfcUser, kRfcPassword,
         "250-mx.test\r\n250 AUTH XLOGIN PLAINER X-CRAM-MD5\r\n", {}, false, {}},
        {"no AUTH capability", kRfcUser, kRfcPassword, "250-mx.test\r\n250 SIZE 1000\r\n", {},
         false, {}},
        {"password alone logs in", "", kRfcPassword, "250-mx.test\r\n250 AUTH LOGIN\r\n",
         {kUserPrompt, kPasswordPrompt, kOk, again}, true,
         {"AUTH LOGIN", "", "dGFuc3RhYWZ0YW5zdGFhZg==", "EHLO client.test"}},
        {"user name alone logs in", kRfcUser, "", "250-mx.test\r\n250 AUTH LOGIN\r\n",
         {kUserPrompt, kPasswordPrompt, kOk, again}, true,
         {"AUTH LOGIN", "dGlt", "", "EHLO client.test"}},
        {"no credentials: no AUTH", "", "", "250-mx.test\r\n250 AUTH LOGIN CRAM-MD5\r\n", {},
         false, {}},
        {"only HELO accepted: no AUTH", kRfcUser, kRfcPassword, "502 5.5.1 no EHLO\r\n",
         {"250 mx.test\r\n"}, false, {"HELO client.test"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines replies = {c.ehloReply};
        replies.insert(replies.end(), c.replies.begin(), c.replies.end());
        SequencePeer peer("220 mx.test ESMTP\r\n", replies);
        TSMTPSend smtp;
        Aim(smtp, peer.Port());
        smtp.User = c.user;
        smtp.Password = c.password;
        EXPECT_TRUE(smtp.StartSession());  // a failed or skipped login does not fail the start
        EXPECT_EQ(smtp.Authenticated, c.authenticated);
        smtp.Sock.DropSocket();
        EXPECT_EQ(peer.Transcript(), Concat({ehlo, c.sent}));
    }
}

// Without HelloAfterLogin (the program's way) the login is the last step of the start: the
// next command is the transaction's, and the capabilities stay those of the first EHLO.
TEST(SmtpLogIn, NoEhloAfterTheLoginWhenNotAsked) {
    SequencePeer peer("220 mx.test ESMTP\r\n",
                      {"250-mx.test\r\n250-SIZE 1000\r\n250 AUTH LOGIN\r\n", kUserPrompt,
                       kPasswordPrompt, kOk, "250 2.1.0 ok\r\n"});
    TSMTPSend smtp;
    Aim(smtp, peer.Port());
    smtp.User = kRfcUser;
    smtp.Password = kRfcPassword;
    smtp.HelloAfterLogin = false;
    ASSERT_TRUE(smtp.StartSession());
    EXPECT_TRUE(smtp.Authenticated);
    EXPECT_EQ(smtp.MaxMessageSize, 1000);
    EXPECT_TRUE(smtp.SetSender("a@x.test", 10));
    smtp.Sock.DropSocket();
    EXPECT_EQ(peer.Transcript(),
              Concat({{"EHLO client.test"}, kRfcLoginLines, {"MAIL FROM:<a@x.test> SIZE=10"}}));
}

// With StopAtWrongCredentials (the program's way), a reply that says the credentials are wrong
// ends the login: a user locked out after a few failed logins is not locked out three times
// faster. Only a reply saying the mechanism itself cannot be used lets the next one be tried.
TEST(SmtpLogIn, StopsAtWrongCredentialsWhenAsked) {
    const Lines cram = {"AUTH CRAM-MD5", kRfcResponse};
    const std::string offer = "250-mx.test\r\n250 AUTH CRAM-MD5 LOGIN PLAIN\r\n";
    const std::string again = "250 mx.test\r\n";
    struct Case {
        const char* name;
        Lines replies;  // after the EHLO reply
        bool authenticated;
        Lines sent;  // after the first EHLO
    };
    const std::vector<Case> cases = {
        {"535 5.7.8 ends it", {kRfcChallenge, kBadCredentials}, false, cram},
        {"535 without a status ends it", {kRfcChallenge, "535 bad\r\n"}, false, cram},
        {"5.7.8 under another code ends it", {kRfcChallenge, "501 5.7.8 bad\r\n"}, false, cram},
        {"a temporary failure ends it", {kRfcChallenge, "454 4.7.0 try later\r\n"}, false, cram},
        {"504: LOGIN follows, its 535 ends it",
         {kNoMechanism, kUserPrompt, kPasswordPrompt, kBadCredentials}, false,
         Concat({{"AUTH CRAM-MD5"}, kRfcLoginLines})},
        {"534 too weak: LOGIN follows and succeeds",
         {"534 5.7.9 too weak\r\n", kUserPrompt, kPasswordPrompt, kOk, again}, true,
         Concat({{"AUTH CRAM-MD5"}, kRfcLoginLines, {"EHLO client.test"}})},
        {"538 needs encryption: LOGIN follows",
         {"538 5.7.11 encryption required\r\n", kUserPrompt, kPasswordPrompt, kBadCredentials},
         false, Concat({{"AUTH CRAM-MD5"}, kRfcLoginLines})},
        {"a broken exchange (501): LOGIN, then PLAIN after 504",
         {kRfcChallenge, "501 5.5.2 cannot decode\r\n", kNoMechanism, kOk, again}, true,
         Concat({cram, {"AUTH LOGIN"}, {kRfcPlainLine}, {"EHLO client.test"}})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines replies = {offer};
        replies.insert(replies.end(), c.replies.begin(), c.replies.end());
        SequencePeer peer("220 mx.test ESMTP\r\n", replies);
        TSMTPSend smtp;
        Aim(smtp, peer.Port());
        smtp.User = kRfcUser;
        smtp.Password = kRfcPassword;
        smtp.StopAtWrongCredentials = true;
        EXPECT_TRUE(smtp.StartSession());
        EXPECT_EQ(smtp.Authenticated, c.authenticated);
        smtp.Sock.DropSocket();
        EXPECT_EQ(peer.Transcript(), Concat({{"EHLO client.test"}, c.sent}));
    }
}

// A connection that breaks during one mechanism ends the login there: no other mechanism is
// tried on it, so the trace shows no command that never went, and the start fails at "login".
TEST(SmtpLogIn, ABrokenConnectionEndsTheLogin) {
    struct Case {
        const char* name;
        Lines replies;  // after the EHLO reply
        Lines traced;   // commands traced after EHLO
    };
    const std::vector<Case> cases = {
        {"closed instead of a challenge", {""}, {"AUTH CRAM-MD5"}},
        {"closed after the response", {kRfcChallenge, ""}, {"AUTH CRAM-MD5", "*** (credentials)"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Lines replies = {"250-mx.test\r\n250 AUTH CRAM-MD5 LOGIN PLAIN\r\n"};
        replies.insert(replies.end(), c.replies.begin(), c.replies.end());
        SequencePeer peer("220 mx.test ESMTP\r\n", replies);
        TSMTPSend smtp;
        Aim(smtp, peer.Port());
        smtp.User = kRfcUser;
        smtp.Password = kRfcPassword;
        Lines traced;
        smtp.Trace = [&traced](TTraceKind kind, const std::string& line) {
            if (kind == TTraceKind::Sent) traced.push_back(line);
        };
        EXPECT_FALSE(smtp.StartSession());
        EXPECT_EQ(smtp.FailedStep, "login");
        EXPECT_EQ(traced, Concat({{"EHLO client.test"}, c.traced}));
    }
}

// The EHLO after a login that went through can still break the connection: the start fails at
// "login" then, in every TLS mode, and no transaction can follow on the closed socket.
TEST(SmtpLogIn, ASecondEhloThatBreaksEndsTheStart) {
    for (const TTlsMode mode : {TTlsMode::None, TTlsMode::StartTlsIfOffered}) {
        SCOPED_TRACE(static_cast<int>(mode));
        SequencePeer peer("220 mx.test ESMTP\r\n",
                          {"250-mx.test\r\n250 AUTH PLAIN\r\n", kOk, ""});
        TSMTPSend smtp;
        Aim(smtp, peer.Port());
        smtp.TlsMode = mode;
        smtp.AllowPlainAuth = true;
        smtp.User = kRfcUser;
        smtp.Password = kRfcPassword;
        EXPECT_FALSE(smtp.StartSession());
        EXPECT_EQ(smtp.FailedStep, "login");
        EXPECT_EQ(smtp.Sock.Handle, INVALID_SOCKET);
        EXPECT_EQ(peer.Transcript(), (Lines{"EHLO client.test", kRfcPlainLine, "EHLO client.test"}));
    }
}

// After a login the session says EHLO once more and takes its reply as it comes: the
// capabilities (and SIZE with them) stay those of the first EHLO, the reply fields describe
// the second, and a refusal of it does not undo the login.
TEST(SmtpLogIn, SecondEhloIsNotExamined) {
    struct Case {
        const char* name;
        std::string secondEhlo;
        std::int32_t replyCode;
        std::string replyText;
    };
    const std::vector<Case> cases = {
        {"other extensions", "250-mx.test\r\n250-SIZE 1000\r\n250 AUTH PLAIN\r\n", 250,
         "250 AUTH PLAIN"},
        {"refused", "554 5.3.2 go away\r\n", 554, "554 5.3.2 go away"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SequencePeer peer("220 mx.test ESMTP\r\n",
                          {"250-mx.test\r\n250-8BITMIME\r\n250 AUTH=LOGIN\r\n", kUserPrompt,
                           kPasswordPrompt, kOk, c.secondEhlo});
        TSMTPSend smtp;
        Aim(smtp, peer.Port());
        smtp.User = kRfcUser;
        smtp.Password = kRfcPassword;
        ASSERT_TRUE(smtp.StartSession());
        EXPECT_TRUE(smtp.Authenticated);
        EXPECT_EQ(smtp.Capabilities, (Lines{"8BITMIME", "AUTH=LOGIN"}));
        EXPECT_FALSE(smtp.SizeAdvertised);
        EXPECT_EQ(smtp.ReplyCode, c.replyCode);
        EXPECT_EQ(smtp.ReplyText, c.replyText);
        smtp.Sock.DropSocket();
        EXPECT_EQ(peer.Transcript(),
                  Concat({{"EHLO client.test"}, kRfcLoginLines, {"EHLO client.test"}}));
    }
}

// ---------------------------------------------------------------------------------------------
// The one-call transaction with credentials

std::string LocalHello() {
    TTCPBlockSocket sock;
    return sock.LocalHostName();
}

TEST(SmtpSendMailRawLogIn, LogsInBeforeTheEnvelope) {
    const std::string ehlo = "EHLO " + LocalHello();
    const std::string offer = "250-mx.test\r\n250 AUTH CRAM-MD5\r\n";
    const std::string mustLogIn = "530 5.7.0 Authentication required\r\n";
    struct Case {
        const char* name;
        Lines replies;
        bool sent;
        std::string step;
        std::int32_t replyCode;
        Lines transcript;
    };
    const std::vector<Case> cases = {
        {"logged in and accepted",
         {offer, kRfcChallenge, kOk, "250 mx.test\r\n", "250 2.1.0 ok\r\n", "250 2.1.5 ok\r\n",
          "354 go ahead\r\n", SequencePeer::kSilent, "250 2.0.0 queued\r\n",
          "221 2.0.0 bye\r\n"},
         true, "", 250,
         {ehlo, "AUTH CRAM-MD5", kRfcResponse, ehlo, "MAIL FROM:<a@x>", "RCPT TO:<b@y>", "DATA",
          "hello", ".", "QUIT"}},
        {"login refused: the server refuses the sender",
         {offer, kRfcChallenge, kBadCredentials, mustLogIn, "221 2.0.0 bye\r\n"}, false, "sender",
         530, {ehlo, "AUTH CRAM-MD5", kRfcResponse, "MAIL FROM:<a@x>", "QUIT"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SequencePeer peer("220 mx.test ESMTP\r\n", c.replies);
        TSendReport report;
        EXPECT_EQ(SendMailRaw("a@x", "b@y", peer.HostAndPort(), {"hello"}, kRfcUser,
                              kRfcPassword, &report),
                  c.sent);
        EXPECT_EQ(report.Step, c.step);
        EXPECT_EQ(report.ReplyCode, c.replyCode);
        EXPECT_EQ(peer.Transcript(), c.transcript);
    }
}

}  // namespace
}  // namespace ravenpost
