// The two SMTP AUTH exchanges (RFC 4954) and the choice between them.
//
// User and Password go out exactly as stored: each travels Base64-encoded (LOGIN) or inside a
// Base64-encoded response (CRAM-MD5), so no byte of theirs can end a command line early.
#include <string>

#include "mail/smtp_send.h"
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

}  // namespace

bool TSMTPSend::AuthenticateLogin() {
    // The prompts are not read: the first 334 is always answered with the user name, the
    // second with the password, whatever they say.
    SendCommand("AUTH LOGIN");
    if (ReadReply() != kAuthContinue) return false;
    SendCommand(Base64Encode(User), kMasked);
    if (ReadReply() != kAuthContinue) return false;
    SendCommand(Base64Encode(Password), kMasked);
    return ReadReply() == kAuthSucceeded;
}

bool TSMTPSend::AuthenticateCramMd5() {
    SendCommand("AUTH CRAM-MD5");
    if (ReadReply() != kAuthContinue) return false;
    // The challenge follows "334" and one separator; for a multi-line 334 it is on the last line.
    const std::string challengeText = ReplyText.size() > 4 ? ReplyText.substr(4) : std::string();
    // A malformed challenge is not refused: the server judges the digest made from it.
    const std::string challenge = Base64Decode(challengeText);
    // RFC 2195: the user name, one space, the keyed digest in lower-case hex.
    const std::string response = User + " " + HexLower(HmacMd5(challenge, Password));
    SendCommand(Base64Encode(response), kMasked);
    return ReadReply() == kAuthSucceeded;
}

bool TSMTPSend::LogIn() {
    std::string auth = FindCapability("AUTH ");
    if (auth.empty()) auth = FindCapability("AUTH=");
    if (auth.empty()) return false;

    const std::string mechanisms = UpperAscii(auth);
    bool loggedIn = false;
    // CRAM-MD5 keeps the password off the wire, so it goes first.
    if (mechanisms.find("CRAM-MD5") != std::string::npos) loggedIn = AuthenticateCramMd5();
    if (!loggedIn && mechanisms.find("LOGIN") != std::string::npos) loggedIn = AuthenticateLogin();

    // A server may list other extensions to a client that has logged in; the reply is taken as
    // it comes, and the capabilities stay those of the first EHLO.
    if (loggedIn) SayEhlo();
    return loggedIn;
}

}  // namespace ravenpost
