#include "app/outcome.h"

#include "app/trace.h"
#include "smtp/smtp_send.h"
#include "net/block_socket.h"
#include "net/endpoint.h"
#include "net/tls_session.h"

namespace ravenpost {

namespace {

bool Contains(const std::string& text, const std::string& part) {
    std::string upper = text;
    for (char& c : upper)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return upper.find(part) != std::string::npos;
}

int ExitForReply(std::int32_t code) {
    return code >= 400 && code < 500 ? kExitTryAgain : kExitRefused;
}

}  // namespace

bool IsTransient(std::int32_t socketError) {
    // TLS failures (numbered from 13001): a certificate or protocol the server will offer
    // again; only a record broken after the handshake may not happen next time.
    constexpr std::int32_t kFirstTlsError = kTlsHandshakeFailed, kLastTlsError = 13099;
    if (socketError >= kFirstTlsError && socketError <= kLastTlsError)
        return socketError == kTlsProtocolError;
    switch (socketError) {
    case WSAEADDRNOTAVAIL:   // a source address this machine does not have
    case WSAEAFNOSUPPORT:    // no address of the source address's family
    case WSAHOST_NOT_FOUND:  // the name does not exist: the same answer next time
    case WSANO_DATA:
    case WSANO_RECOVERY:
    case WSAENOBUFS:         // a reply past the caps: the same server sends it again
        return false;
    default:
        return true;
    }
}

TOutcome Describe(const TFailure& f, const TTarget& target) {
    TOutcome out;
    const std::string step = f.Step.empty() ? "message" : f.Step;
    const std::string reply = Printable(f.ReplyText.empty() && f.ReplyCode != 0
                                            ? std::to_string(f.ReplyCode)
                                            : f.ReplyText);

    if (f.StartTlsMissing) {
        out.ExitCode = kExitRefused;
        out.Line = f.LoggingIn
                       ? "tls failed: the server offers no STARTTLS, so the password was not "
                         "sent (--starttls is the default with --user; use --tls for port "
                         "465, or --allow-plain-auth to log in without TLS)"
                       : "tls failed: the server offers no STARTTLS, which --starttls requires "
                         "(use --tls for port 465, or leave --starttls out)";
        return out;
    }
    if (f.AuthMissing) {
        out.ExitCode = kExitRefused;
        out.Line = "login failed: the server offers no login (AUTH) here";
        return out;
    }
    if (step == "connect") {
        out.ExitCode = f.SocketError == 0 || f.ProxyTransient || IsTransient(f.SocketError)
                           ? kExitTryAgain
                           : kExitRefused;
        out.Line = "connect to " + Printable(target.Host);
        if (!target.Proxy.empty()) out.Line += " through the proxy " + Printable(target.Proxy);
        out.Line += " failed: ";
        std::string each;
        for (const std::string& attempt : f.Attempts) each += (each.empty() ? "" : "; ") + attempt;
        out.Line += !f.Reason.empty()      ? Printable(f.Reason)
                    : !each.empty()        ? Printable(each)
                    : f.SocketError != 0 ? TBlockSocket::GetErrorDesc(f.SocketError)
                                         : std::string("no connection");
        return out;
    }

    // Not sent for its size: the reason names both sizes.
    if (step == "size" && f.SocketError == 0 && f.ReplyCode == 0 && !f.Reason.empty()) {
        out.ExitCode = kExitRefused;
        out.Line = Printable(f.Reason);
        return out;
    }
    const std::string what =
        step == "recipient" && !f.Recipient.empty() ? "recipient " + Printable(f.Recipient)
        : step == "size"                            ? std::string("message size")
                                                    : step;
    if (f.SocketError != 0) {
        // A socket error explains a missing or cut reply better than the part that came.
        out.ExitCode = IsTransient(f.SocketError) ? kExitTryAgain : kExitRefused;
        out.Line = what + " failed: " +
                   (f.Reason.empty() ? TBlockSocket::GetErrorDesc(f.SocketError)
                                     : Printable(f.Reason));
        if (f.SocketError == kTlsCertUnknownAuthority)
            out.Line += "; trust its authority with --cafile FILE, or skip the check with -k";
        if (f.SocketError == kTlsClientCertRequired)
            out.Line += " (give --cert and --key)";
        return out;
    }
    // A refusal is best told in the server's own words; the session's reason covers what
    // no reply says (a login the server does not offer, a value never sent).
    if (f.ReplyCode >= 400 || (f.Reason.empty() && !reply.empty())) {
        out.ExitCode = ExitForReply(f.ReplyCode);
        out.Line = what + " refused: " + reply;
        if (f.WantsTls && f.ReplyCode == 530 && Contains(f.ReplyText, "STARTTLS"))
            out.Line += " (the server wants TLS first: add --starttls)";
        return out;
    }
    out.ExitCode = kExitRefused;
    out.Line = what + " failed: " +
               (f.Reason.empty() ? "no reply from the server" : Printable(f.Reason));
    return out;
}

TFailure FailureOf(const TSMTPSend& smtp) {
    TFailure f;
    f.Step = smtp.FailedStep;
    f.Recipient = smtp.FailedRecipient;
    f.SocketError = smtp.Sock.LastErrorCode;
    f.ReplyCode = smtp.ReplyCode;
    f.ReplyText = JoinedReply(smtp.ReplyLines);
    f.Reason = smtp.FailedReason;
    if (f.Step != "connect") return f;
    const TTCPBlockSocket& sock = smtp.Sock;
    // Each address with its own reason (one abandoned for a winner never shows): a name does
    // not say which address it gave, even when it gave one; a literal already says it.
    const std::string& raced = sock.ProxyHost.empty() ? smtp.TargetHost : sock.ProxyHost;
    if (sock.ConnectAttempts.size() >= 2 || !ParseIpLiteral(raced))
        for (const TConnectAttempt& attempt : sock.ConnectAttempts)
            if (attempt.Error != 0 && attempt.Error != WSAECONNABORTED)
                f.Attempts.push_back(attempt.Address + " " +
                                     TBlockSocket::GetErrorDesc(attempt.Error));
    const char* family = sock.Family == TIpFamily::V4   ? "IPv4"
                         : sock.Family == TIpFamily::V6 ? "IPv6"
                                                        : nullptr;
    const std::string host = sock.ViaProxy || sock.ProxyHost.empty() ? smtp.TargetHost
                                                                     : sock.ProxyHost;
    if (f.Reason.empty() && f.SocketError == WSAEADDRNOTAVAIL && !sock.SourceAddress.empty())
        f.Reason = "the source address " + sock.SourceAddress + " is not an address of this machine";
    else if (f.Reason.empty() && f.SocketError == WSAEAFNOSUPPORT && !sock.SourceAddress.empty())
        f.Reason = host + " has no address of the source address's family (" +
                   sock.SourceAddress + ")";
    else if (f.Reason.empty() && f.SocketError == WSANO_DATA && family != nullptr)
        f.Reason = host + " has no " + family + " address";
    return f;
}

}  // namespace ravenpost
