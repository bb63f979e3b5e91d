// The SMTP AUTH exchanges (RFC 4954) and the choice between them.
//
// User, Password and OAuth2Token go out exactly as stored: each travels Base64-encoded (LOGIN)
// or inside a Base64-encoded response, so no byte of theirs can end a command line early.
// Every line that carries them is traced masked.
#include <string>
#include <string_view>

#include "smtp/smtp_send.h"
#include "util/base64.h"
#include "util/hex.h"
#include "util/md5.h"
#include "util/text.h"

namespace ravenpost {

namespace {

// RFC 4954: 334 asks for the next line of the exchange, 235 says it succeeded.
constexpr std::int32_t kAuthContinue = 334;
constexpr std::int32_t kAuthSucceeded = 235;
// What the trace shows for a line of an exchange that carries credentials.
constexpr std::string_view kMasked = "*** (credentials)";

// RFC 7628, section 3.1: the separator of the key/value pairs of a bearer token response.
constexpr char kSoh = '\x01';

// RFC 5801 saslname: "," and "=" would end or escape the authorization identity.
std::string SaslName(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (c == ',')
            out += "=2C";
        else if (c == '=')
            out += "=3D";
        else
            out += c;
    }
    return out;
}

bool Holds(std::string_view value, char c) { return value.find(c) != std::string_view::npos; }

// Whether a failed exchange says that its mechanism cannot be used here, so that another one
// may be tried: 504 (not supported), 534 (too weak), 538 (needs encryption), or an exchange
// the server could not follow (500 to 502). RFC 4954: 535, like status 5.7.8, says the
// credentials themselves are wrong.
bool MechanismUnusable(std::int32_t code, std::int32_t statusClass, std::int32_t subject,
                       std::int32_t detail) {
    if (code == 535 || (statusClass == 5 && subject == 7 && detail == 8)) return false;
    return code == 504 || code == 534 || code == 538 || (code >= 500 && code <= 502);
}

}  // namespace

bool TSMTPSend::AuthenticateLogin() {
    // The prompts are not read: the first 334 is always answered with the user name, the
    // second with the password, whatever they say.
    SendCommand("AUTH LOGIN");
    if (ReadWholeReply() != kAuthContinue) return false;
    SendCommand(Base64Encode(User), kMasked);
    if (ReadWholeReply() != kAuthContinue) return false;
    SendCommand(Base64Encode(Password), kMasked);
    return ReadWholeReply() == kAuthSucceeded;
}

bool TSMTPSend::AuthenticateCramMd5() {
    SendCommand("AUTH CRAM-MD5");
    if (ReadWholeReply() != kAuthContinue) return false;
    // The challenge follows "334" and one separator; for a multi-line 334 it is on the last line.
    const std::string challengeText = ReplyText.size() > 4 ? ReplyText.substr(4) : std::string();
    // A malformed challenge is not refused: the server judges the digest made from it.
    const std::string challenge = Base64Decode(challengeText);
    // RFC 2195: the user name, one space, the keyed digest in lower-case hex.
    const std::string response = User + " " + HexLower(HmacMd5(challenge, Password));
    SendCommand(Base64Encode(response), kMasked);
    return ReadWholeReply() == kAuthSucceeded;
}

bool TSMTPSend::AuthenticatePlain() {
    // RFC 4616: authorization identity (empty: the same), NUL, user, NUL, password.
    if (Holds(User, '\0') || Holds(Password, '\0')) {
        FailedReason = "the user name or password holds a NUL byte, which PLAIN cannot carry";
        return false;
    }
    std::string message;
    message.append(1, '\0').append(User).append(1, '\0').append(Password);
    SendCommand("AUTH PLAIN " + Base64Encode(message), "AUTH PLAIN " + std::string(kMasked));
    const std::int32_t code = ReadWholeReply();
    if (code == kAuthContinue) {
        // A server that wanted the response on a line of its own: end the exchange cleanly.
        SendCommand("*");
        ReadReply();
        return false;
    }
    return code == kAuthSucceeded;
}

bool TSMTPSend::AuthenticateXOAuth2() {
    if (Holds(User, kSoh) || Holds(OAuth2Token, kSoh)) {
        FailedReason = "the user name or token holds a control character that XOAUTH2 cannot carry";
        return false;
    }
    const std::string response =
        "user=" + User + kSoh + "auth=Bearer " + OAuth2Token + kSoh + kSoh;
    SendCommand("AUTH XOAUTH2 " + Base64Encode(response), "AUTH XOAUTH2 " + std::string(kMasked));
    const std::int32_t code = ReadWholeReply();
    if (code == kAuthContinue) {
        // The 334 carries the error in JSON; an empty line asks for the final reply.
        SendCommand("");
        ReadReply();
        return false;
    }
    return code == kAuthSucceeded;
}

bool TSMTPSend::AuthenticateOAuthBearer() {
    if (Holds(User, kSoh) || Holds(OAuth2Token, kSoh)) {
        FailedReason =
            "the user name or token holds a control character that OAUTHBEARER cannot carry";
        return false;
    }
    // RFC 7628, section 3.1: the GS2 header, then host, port and token as key/value pairs.
    const std::string header = User.empty() ? "n,," : "n,a=" + SaslName(User) + ",";
    const std::string response = header + kSoh + "host=" + TargetHost + kSoh +
                                 "port=" + std::to_string(Sock.RemotePort()) + kSoh +
                                 "auth=Bearer " + OAuth2Token + kSoh + kSoh;
    SendCommand("AUTH OAUTHBEARER " + Base64Encode(response),
                "AUTH OAUTHBEARER " + std::string(kMasked));
    const std::int32_t code = ReadWholeReply();
    if (code == kAuthContinue) {
        // RFC 7628, section 3.2.3: the error is answered with a single %x01.
        SendCommand(Base64Encode(std::string(1, kSoh)));
        ReadReply();
        return false;
    }
    return code == kAuthSucceeded;
}

bool TSMTPSend::LogInProtected() {
    FailedStep = "login";
    if (Sock.Tls() == nullptr && !AllowPlainAuth) {
        FailedReason = "the connection is not encrypted, so no password or token is sent over it";
        return false;
    }
    if (!Extended) {
        FailedReason = "the server offers no login";
        return false;
    }
    Authenticated = LogIn();
    if (!Authenticated) {
        // A broken connection is named by the socket's error; only a refusal by words.
        if (Sock.LastErrorCode != 0)
            NoteBrokenCap("the login");
        else if (FailedReason.empty())
            FailedReason = "the server refused the login";
        return false;
    }
    FailedStep.clear();
    return true;
}

bool TSMTPSend::LogIn() {
    std::string auth = FindCapability("AUTH ");
    if (auth.empty()) auth = FindCapability("AUTH=");
    if (auth.empty()) {
        FailedReason = "the server offers no login";
        return false;
    }

    // The mechanisms as words, so that one name never matches inside another.
    const std::string mechanisms = " " + UpperAscii(std::string_view(auth).substr(5)) + " ";
    auto offered = [&mechanisms](std::string_view name) {
        return mechanisms.find(" " + std::string(name) + " ") != std::string::npos;
    };
    bool loggedIn = false;
    if (!AuthMechanism.empty()) {
        const std::string wanted = UpperAscii(AuthMechanism);
        if (wanted == "PLAIN")
            loggedIn = AuthenticatePlain();
        else if (wanted == "LOGIN")
            loggedIn = AuthenticateLogin();
        else if (wanted == "CRAM-MD5")
            loggedIn = AuthenticateCramMd5();
        else if (wanted == "XOAUTH2")
            loggedIn = AuthenticateXOAuth2();
        else if (wanted == "OAUTHBEARER")
            loggedIn = AuthenticateOAuthBearer();
        else
            FailedReason = "the login mechanism is not one this client knows";
    } else if (!OAuth2Token.empty()) {
        // A token never falls back to a password exchange.
        loggedIn = offered("OAUTHBEARER") ? AuthenticateOAuthBearer() : AuthenticateXOAuth2();
    } else {
        // CRAM-MD5 keeps the password off the wire, so it goes first. The next one is tried
        // only while the connection is open: after a broken one nobody would answer, and the
        // trace would show commands that never went.
        bool tried = false;
        auto mayTry = [&](std::string_view name) {
            if (loggedIn || !offered(name) || Sock.Handle == INVALID_SOCKET) return false;
            // Wrong credentials stay wrong in every mechanism; each more try counts against
            // the user where the server locks out after a few failed logins.
            if (tried && StopAtWrongCredentials && !MechanismUnusable(ReplyCode, StatusClass,
                                                                      StatusSubject, StatusDetail))
                return false;
            tried = true;
            return true;
        };
        if (mayTry("CRAM-MD5")) loggedIn = AuthenticateCramMd5();
        if (mayTry("LOGIN")) loggedIn = AuthenticateLogin();
        if (mayTry("PLAIN")) loggedIn = AuthenticatePlain();
    }

    // A server may list other extensions to a client that has logged in; the reply is taken as
    // it comes, and the capabilities stay those of the first EHLO.
    if (loggedIn && HelloAfterLogin) SayEhlo();
    return loggedIn;
}

}  // namespace ravenpost
