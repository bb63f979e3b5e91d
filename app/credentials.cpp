/*
 * Fills TSecrets for the login and, separately, for the proxy user. GatherSecrets tries the
 * login's sources in a fixed order (token file, password file, the account's password, then
 * environment or prompt), and the first that applies decides alone. Failures come back as text and
 * success as an empty string, so the result must be tested before the secrets are used. The proxy
 * user's turn comes only once the login part has raised no error.
 */
#include "app/credentials.h"

#include <cstdlib>

#include "platform/files.h"
#include "platform/terminal.h"

namespace ravenpost {

namespace {

bool IsTokenMechanism(const std::string& mechanism) {
    return mechanism == "XOAUTH2" || mechanism == "OAUTHBEARER";
}

const char* Environment(const char* name) {
    const char* value = std::getenv(name);
    // A variable set to nothing counts as unset, so callers need only test for null.
    return value != nullptr && *value != '\0' ? value : nullptr;
}

// A secret file holds one line; anything much longer is no secret file.
constexpr std::int64_t kSecretFileLimit = 64 * 1024;

// Reads a secret from the file named by option; empty text or why not.
std::string ReadSecretFile(const char* option, const std::string& path, std::string& secret,
                           const TWarn& warn) {
    TFileRead file = ReadWholeFile(path, kSecretFileLimit);
    if (!file.Read) return std::string("cannot read ") + option + " " + path + ": " + file.Error;
    // Loose permissions only warn; the secret is still read and used.
    if (file.ReadableByOthers)
        warn(std::string("warning: ") + option + " " + path +
             " may be read by other users (chmod 600 it)");
    // Only the first line counts, so a file that starts with a blank line is refused even if text
    // follows.
    secret = FirstLine(file.Content);
    if (secret.empty()) return std::string(option) + " " + path + " holds no secret";
    return {};
}

}  // namespace

std::string FirstLine(const std::string& content) {
    // Without a line break find_first_of gives npos and substr keeps the whole text; "abc\r\n"
    // gives "abc".
    std::string line = content.substr(0, content.find_first_of("\r\n"));
    return line;
}

std::string GatherSecrets(const TOptions& options, const std::string& proxyUser,
                          TSecrets& secrets, const TWarn& warn) {
    // Without a user, a secret file is an error, while the environment variables are simply not
    // looked at.
    if (options.User.empty()) {
        if (!options.PasswordFile.empty()) return "--password-file needs --user";
        if (!options.OAuth2TokenFile.empty()) return "--oauth2-token-file needs --user";
    } else if (!options.OAuth2TokenFile.empty()) {
        if (!options.PasswordFile.empty())
            return "give --password-file or --oauth2-token-file, not both";
        if (std::string e = ReadSecretFile("--oauth2-token-file", options.OAuth2TokenFile,
                                           secrets.OAuth2Token, warn);
            !e.empty())
            return e;
    } else if (!options.PasswordFile.empty()) {
        if (std::string e = ReadSecretFile("--password-file", options.PasswordFile,
                                           secrets.Password, warn);
            !e.empty())
            return e;
    } else if (!options.AccountPassword.empty() && !IsTokenMechanism(options.AuthMechanism)) {
        // The account's password comes before the environment, but a token mechanism passes this
        // branch by, as it needs a token.
        secrets.Password = options.AccountPassword;
    } else {
        const char* token = Environment(kTokenVariable);
        const char* password = Environment(kPasswordVariable);
        // With no mechanism named, the password variable wins: both variables set means a password
        // login, the token variable alone a token login.
        const bool wantToken = IsTokenMechanism(options.AuthMechanism) ||
                               (options.AuthMechanism.empty() && password == nullptr);
        if (wantToken && token != nullptr) {
            secrets.OAuth2Token = token;
        } else if (IsTokenMechanism(options.AuthMechanism)) {
            // Only a named token mechanism stops here; with none named, a missing token leads on
            // to the password or the prompt.
            return "--auth " + options.AuthMechanism + " needs a token: give "
                   "--oauth2-token-file or set " + kTokenVariable;
        } else if (password != nullptr) {
            secrets.Password = password;
        } else if (!ReadHiddenLine("Password for " + options.User + ": ", secrets.Password)) {
            return "no password for --user: give --password-file, set " +
                   std::string(kPasswordVariable) + ", or run on a terminal to be asked";
        } else if (secrets.Password.empty()) {
            return "no password given";
        }
    }

    if (!proxyUser.empty()) {
        // This does not depend on options.User: a proxy user alone is enough to be asked for a
        // password.
        if (const char* password = Environment(kProxyPasswordVariable)) {
            secrets.ProxyPassword = password;
        } else if (!ReadHiddenLine("Proxy password for " + proxyUser + ": ",
                                   secrets.ProxyPassword)) {
            return "no password for the proxy user: set " + std::string(kProxyPasswordVariable) +
                   ", or run on a terminal to be asked";
        }
    }
    return {};
}

}  // namespace ravenpost
