// Where the program's secrets come from: files named on the command line, the environment, or
// a prompt without echo. Never from the command line itself, where every user of the machine
// could read them.
#pragma once

#include <functional>
#include <string>

#include "app/options.h"

namespace ravenpost {

inline constexpr char kPasswordVariable[] = "RAVENPOST_PASSWORD";
inline constexpr char kProxyPasswordVariable[] = "RAVENPOST_PROXY_PASSWORD";
inline constexpr char kTokenVariable[] = "RAVENPOST_OAUTH2_TOKEN";

struct TSecrets {
    std::string Password;
    std::string OAuth2Token;
    std::string ProxyPassword;
};

// Called with a warning for a person (a secret file that others may read).
using TWarn = std::function<void(const std::string& line)>;

// Fills secrets for a login as options.User (a token when --oauth2-token-file, or --auth names
// a token mechanism, or RAVENPOST_OAUTH2_TOKEN is set without RAVENPOST_PASSWORD; else a
// password from --password-file, RAVENPOST_PASSWORD or a prompt) and for the proxy user
// (RAVENPOST_PROXY_PASSWORD or a prompt). Nothing is asked for without a user. Returns empty
// text, or why the secrets could not be had, in words that name no secret.
std::string GatherSecrets(const TOptions& options, const std::string& proxyUser,
                          TSecrets& secrets, const TWarn& warn);

// The first line of a secret file's content: a file usually ends in a line break that is no
// part of the secret.
std::string FirstLine(const std::string& content);

}  // namespace ravenpost
