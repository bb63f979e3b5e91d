// What an account of the configuration file gives an SMTP session: the server, TLS, the login,
// the proxy and the time limits.
#pragma once

#include <string>

#include "app/config.h"
#include "app/options.h"
#include "smtp/smtp_send.h"

namespace ravenpost {

// The connect time limit when the account sets none, in ms.
inline constexpr std::int32_t kDefaultConnectTimeoutMs = 30000;

// How the socket reaches a server: every address of the name, both families raced (RFC 8305),
// or one family only, from a source address when one is given.
void ApplyReach(TIpChoice family, const std::string& sourceAddress, TSMTPSend& smtp);

// Sets smtp's target, TLS mode and settings, login, proxy, time limits and reach (ApplyReach)
// from the account.
// The port defaults to 25, or 465 with "tls = tls". Without a tls key, a session with a login
// requires STARTTLS and one without uses none. The password comes from password-command,
// password-file or password, else from RAVENPOST_PASSWORD; a token from oauth2-token-file,
// else RAVENPOST_OAUTH2_TOKEN; a proxy's password from RAVENPOST_PROXY_PASSWORD. False with
// error (a line for a person, naming the file and account) when the account has no host or a
// secret cannot be had.
bool ApplyAccount(const TAccount& account, TSMTPSend& smtp, std::string& error);

// The program's own form: the account's settings as the options they stand for, for a command
// line to override (ParseCommandLine's start). Host and port are left out: HOST names the
// server there. The password of password-command or password is not fetched here.
void AccountToOptions(const TAccount& account, TOptions& options);

// The account's dsn-notify, dsn-return and dsn-envid lines.
TDsnRequest DsnRequestOf(const TAccount& account);

// Splits "socks5://[USER@]HOST[:PORT]" (or socks5h://, which lets the proxy resolve names)
// into the socket's proxy settings. False with error when the text is no such URL.
bool ApplyProxyUrl(const std::string& url, TSMTPSend& smtp, std::string& error);

}  // namespace ravenpost
