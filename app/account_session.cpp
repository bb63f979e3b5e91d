/*
 * Turns one parsed account into a session ready to connect, or into option values that a command
 * line can override. ApplyAccount does the first: target, then time limits, then secrets, and only
 * then the TLS mode, since that depends on whether there is a login. ApplyProxyUrl and ApplyReach
 * fill in the socket's part. They write straight into the caller's object, so after a false return
 * smtp may be partly filled, and error holds the reason.
 */
#include "app/account_session.h"

#include <cstdlib>

#include "platform/files.h"
#include "util/host_port.h"
#include "util/text.h"

namespace ravenpost {

namespace {

constexpr std::int64_t kMaxTokenFileBytes = 1 << 16;

// Unset and set to nothing both come back empty, which ApplyAccount takes as no secret given.
std::string Environment(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

// Changes ASCII letters only and keeps the length, so offsets in the lowered copy fit the original
// text too.
std::string Lower(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return text;
}

}  // namespace

bool ApplyProxyUrl(const std::string& url, TSMTPSend& smtp, std::string& error) {
    const std::string lower = Lower(url);
    std::string rest;
    if (lower.starts_with("socks5h://")) {
        // Cut from url, not from the lowered copy, so that the user name keeps its case.
        rest = url.substr(10);
        smtp.Sock.ProxyResolves = true;
    } else if (lower.starts_with("socks5://")) {
        rest = url.substr(9);
        smtp.Sock.ProxyResolves = false;
    } else {
        error = "proxy must be socks5://[USER@]HOST[:PORT] or socks5h://...";
        return false;
    }
    if (!rest.empty() && rest.back() == '/') rest.pop_back();
    // The last '@' ends the user name, which may hold one itself: "me@corp@proxy:1080" gives user
    // "me@corp" and host part "proxy:1080".
    const std::size_t at = rest.rfind('@');
    if (at != std::string::npos) {
        smtp.Sock.ProxyUser = rest.substr(0, at);
        rest = rest.substr(at + 1);
        if (smtp.Sock.ProxyUser.find(':') != std::string::npos) {
            error = "a proxy password does not belong in the URL: set RAVENPOST_PROXY_PASSWORD";
            return false;
        }
        // Read only when the URL names a user; without an '@' the variable has no effect.
        smtp.Sock.ProxyPassword = Environment("RAVENPOST_PROXY_PASSWORD");
    }
    // One trailing slash was dropped above, so a slash still here means a path or an empty host.
    if (rest.find('/') != std::string::npos) {
        error = "proxy " + url + " names no host";
        return false;
    }
    // An IPv6 proxy is written in brackets, or bare without a port.
    THostAndPort hostPort;
    if (const THostPortError e = SplitHostAndPort(rest, hostPort); e != THostPortError::None) {
        error = e == THostPortError::NoHost ? "proxy " + url + " names no host"
                                            : "proxy " + HostPortErrorText(e, rest);
        return false;
    }
    smtp.Sock.ProxyHost = hostPort.Host;
    smtp.Sock.ProxyPort = hostPort.Port.empty() ? "1080" : hostPort.Port;
    return true;
}

void ApplyReach(TIpChoice family, const std::string& sourceAddress, TSMTPSend& smtp) {
    smtp.Sock.RaceAddresses = true;
    smtp.Sock.Family = family == TIpChoice::V4   ? TIpFamily::V4
                       : family == TIpChoice::V6 ? TIpFamily::V6
                                                 : TIpFamily::Any;
    smtp.Sock.SourceAddress = sourceAddress;
}

// Fields set with value_or are overwritten even when the account lacks the key; those behind an if
// (TLS, time limits, log file) keep what options already held.
void AccountToOptions(const TAccount& account, TOptions& options) {
    if (account.Tls)
        options.Tls = *account.Tls == TAccountTls::None       ? TTlsChoice::None
                      : *account.Tls == TAccountTls::StartTls ? TTlsChoice::StartTls
                                                              : TTlsChoice::Implicit;
    options.CAFile = account.CaFile.value_or("");
    options.CAPath = account.CaPath.value_or("");
    options.CertFile = account.Cert.value_or("");
    options.KeyFile = account.Key.value_or("");
    options.Insecure = account.Insecure.value_or(false);
    options.User = account.User.value_or("");
    options.PasswordFile = account.PasswordFile.value_or("");
    options.OAuth2TokenFile = account.OAuth2TokenFile.value_or("");
    options.AuthMechanism = account.Auth.value_or("");
    options.AllowPlainAuth = account.AllowPlainAuth.value_or(false);
    options.HeloName = account.Helo.value_or("");
    options.Proxy = account.Proxy.value_or("");
    if (account.TimeoutMs) options.TimeoutMs = *account.TimeoutMs;
    if (account.ConnectTimeoutMs) options.ConnectTimeoutMs = *account.ConnectTimeoutMs;
    options.IpChoice = account.IpVersion;
    options.SourceAddress = account.SourceAddress;
    options.Dkim = account.Dkim;
    options.Dsn = DsnRequestOf(account);
    options.Queue = account.Queue;
    if (account.LogFile) options.LogFile = *account.LogFile;
}

TDsnRequest DsnRequestOf(const TAccount& account) {
    return {account.DsnNotify.value_or(""), account.DsnReturn.value_or(""),
            account.DsnEnvelopeId.value_or("")};
}

bool ApplyAccount(const TAccount& account, TSMTPSend& smtp, std::string& error) {
    const std::string where =
        account.File + ":" + std::to_string(account.Line) + ": account [" + account.Name + "]";
    if (!account.Host) {
        error = where + " names no host";
        return false;
    }
    smtp.TargetHost = *account.Host;
    // An empty optional equals no value, so an account without a tls key gets port 25 here.
    const bool implicitTls = account.Tls == TAccountTls::Tls;
    smtp.TargetPort = account.Port.value_or(implicitTls ? "465" : "25");

    if (account.User) smtp.User = *account.User;
    if (account.TimeoutMs) smtp.Timeout = *account.TimeoutMs;
    smtp.ConnectTimeout = account.ConnectTimeoutMs.value_or(kDefaultConnectTimeoutMs);
    ApplyReach(account.IpVersion, account.SourceAddress, smtp);
    if (account.Helo) smtp.HeloName = *account.Helo;
    if (account.Auth) smtp.AuthMechanism = *account.Auth;
    smtp.AllowPlainAuth = account.AllowPlainAuth.value_or(false);
    if (account.CaFile) smtp.Tls.CAFile = *account.CaFile;
    if (account.CaPath) smtp.Tls.CAPath = *account.CaPath;
    if (account.Cert) smtp.Tls.CertFile = *account.Cert;
    if (account.Key) smtp.Tls.KeyFile = *account.Key;
    smtp.Tls.Verify = !account.Insecure.value_or(false);

    std::string password;
    // smtp.Timeout must be settled before this call, as it is also the deadline for a
    // password-command.
    if (!AccountPassword(account, smtp.Timeout, password, error)) return false;
    // AccountPassword fails on an empty command output or file, so an empty password here means
    // that the account names no source.
    if (password.empty() && account.User) password = Environment("RAVENPOST_PASSWORD");
    smtp.Password = password;

    // A token file wins over a password; the token variable is looked at only when no password was
    // found.
    if (account.OAuth2TokenFile) {
        const TFileRead read = ReadWholeFile(*account.OAuth2TokenFile, kMaxTokenFileBytes);
        if (!read.Read) {
            error = where + ": cannot read oauth2-token-file " + *account.OAuth2TokenFile + ": " +
                    read.Error;
            return false;
        }
        smtp.OAuth2Token = TrimBlanks(read.Content);
        if (smtp.OAuth2Token.empty()) {
            error = where + ": oauth2-token-file " + *account.OAuth2TokenFile + " is empty";
            return false;
        }
    } else if (smtp.Password.empty()) {
        smtp.OAuth2Token = Environment("RAVENPOST_OAUTH2_TOKEN");
    }
    // A bearer token is never mixed with a password login.
    if (!smtp.OAuth2Token.empty()) smtp.Password.clear();

    // Worked out after the secrets are final, because both the refusal below and the default TLS
    // mode rest on it.
    const bool login = !smtp.User.empty() || !smtp.Password.empty() || !smtp.OAuth2Token.empty();
    if (login && account.Tls == TAccountTls::None && !smtp.AllowPlainAuth) {
        error = where + ": tls = none would send the password in the clear: add "
                        "allow-plain-auth = true to allow that";
        return false;
    }
    // With user = bob and no tls key the mode is StartTlsRequired; with no login at all it is
    // None.
    if (!account.Tls)
        smtp.TlsMode = login ? TTlsMode::StartTlsRequired : TTlsMode::None;
    else if (*account.Tls == TAccountTls::None)
        smtp.TlsMode = TTlsMode::None;
    else if (*account.Tls == TAccountTls::StartTls)
        smtp.TlsMode = TTlsMode::StartTlsRequired;
    else
        smtp.TlsMode = TTlsMode::Implicit;

    if (account.Proxy && !ApplyProxyUrl(*account.Proxy, smtp, error)) {
        // ApplyProxyUrl knows nothing of the account, so the file, line and account name are put
        // in front of its reason.
        error = where + ": " + error;
        return false;
    }
    return true;
}

}  // namespace ravenpost
