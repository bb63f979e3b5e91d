// Accounts in a configuration file: one INI section per account, "[default]" for when none is
// chosen. Looked for in $XDG_CONFIG_HOME/ravenpost/config (~/.config/ravenpost/config when
// that is unset), then /etc/ravenpost.conf; --config FILE names another. Every value is
// checked when the file is read, so a mistake is reported with its file and line before
// anything is sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/dkim_setup.h"
#include "app/options.h"
#include "message/address_list.h"

namespace ravenpost {

enum class TAccountTls { None, StartTls, Tls };


// One account; a key not given in the file is empty.
struct TAccount {
    std::string Name;
    std::string File;
    std::int32_t Line = 0;  // of the "[name]" line

    std::optional<std::string> Host;
    std::optional<std::string> Port;  // a number from 1 to 65535
    // The sender. Its address may be a pattern ("*@example.org") that an envelope sender
    // given with -f is matched against; FromIsPattern says whether it is one.
    std::optional<TMailbox> From;
    bool FromIsPattern = false;
    std::optional<TAccountTls> Tls;
    std::optional<std::string> CaFile;
    std::optional<std::string> CaPath;
    std::optional<std::string> Cert;
    std::optional<std::string> Key;
    std::optional<bool> Insecure;
    std::optional<std::string> User;
    std::optional<std::string> PasswordFile;
    std::optional<std::string> PasswordCommand;
    std::optional<std::string> Password;
    std::optional<std::string> OAuth2TokenFile;
    std::optional<std::string> Auth;  // upper case: PLAIN, LOGIN, CRAM-MD5, XOAUTH2, OAUTHBEARER
    std::optional<std::string> Helo;
    // The aliases file for local names (see message/aliases.h), and the domain that an address
    // without one gets in the envelope sender and in From:, To: and Cc: lines.
    std::optional<std::string> Aliases;
    std::optional<std::string> Domain;
    std::optional<std::string> Proxy;
    // ip-version (Any when not given) and source-address (empty when not given).
    TIpChoice IpVersion = TIpChoice::Any;
    std::string SourceAddress;
    std::optional<std::int32_t> TimeoutMs;
    std::optional<std::int32_t> ConnectTimeoutMs;
    std::optional<bool> AllowPlainAuth;
    // dkim-key and dkim-selector lines (each may be given more than once, paired in order),
    // dkim-domain, dkim-expire.
    TDkimRequest Dkim;
    // dsn-notify, dsn-return (as sent: "SUCCESS,FAILURE", "HDRS") and dsn-envid.
    std::optional<std::string> DsnNotify;
    std::optional<std::string> DsnReturn;
    std::optional<std::string> DsnEnvelopeId;
    // The outbox: where it is, when a message goes there, and how long it may wait.
    std::optional<std::string> Outbox;
    std::optional<TQueueMode> Queue;
    std::optional<std::int64_t> QueueLifetimeSeconds;
    // The log: a file of one line per message and outcome, and the system log.
    std::optional<std::string> LogFile;
    std::optional<bool> Syslog;
};

// The domain an address without one gets: the account's domain, else that of its from; empty
// when it has neither.
std::string AccountDomain(const TAccount& account);

struct TConfig {
    std::string File;  // empty when no file was found
    std::vector<TAccount> Accounts;

    // The account of that name, or nullptr.
    const TAccount* Find(std::string_view name) const;
};

// Reads the text of a configuration file. file names it in the errors ("FILE:LINE: reason").
// readableByOthers says whether anyone but its owner may read the file: then a password key
// is refused, since the file would give it away. home expands a leading "~/" in file names.
bool ParseConfig(std::string_view text, const std::string& file, bool readableByOthers,
                 const std::string& home, TConfig& config, std::string& error);

// The files looked for, in order, from the values of XDG_CONFIG_HOME and HOME (null or
// empty when unset).
std::vector<std::string> ConfigCandidates(const char* xdgConfigHome, const char* home);

// Where the configuration file is looked for, in words for a person: the XDG places, or on
// Windows the one under %APPDATA%.
std::string ConfigPlaces();

// Reads explicitFile, or else the first of ConfigCandidates(environment) that exists (on
// Windows: %APPDATA%\ravenpost\config). No file at all is no error (config has no accounts
// then); a file that exists but cannot be read, or an explicitFile that does not exist, is one.
bool LoadConfig(const std::string& explicitFile, TConfig& config, std::string& error);

// The account to use: the one named (an error when there is none of that name); else, with
// an envelope sender, the first whose From matches it (ASCII case ignored, '*' any run of
// bytes, '?' one byte); else [default]; else nullptr with no error.
const TAccount* ChooseAccount(const TConfig& config, const std::string& name,
                              const std::string& envelopeSender, std::string& error);

// Whether address matches the pattern, ASCII case ignored, '*' any run and '?' one byte.
bool MatchesAddressPattern(std::string_view pattern, std::string_view address);

// How long a password-command may run when nothing else bounds it: as long as the wait for
// one reply of the server.
inline constexpr std::int32_t kPasswordCommandDeadlineMs = 300000;

// The account's password: from password-command (the first line it writes; it must end with
// status 0 within deadlineMs), password-file (the first line), or the password key. False with
// error when it cannot be had; true with an empty password when the account names none.
bool AccountPassword(const TAccount& account, std::int32_t deadlineMs, std::string& password,
                     std::string& error);

}  // namespace ravenpost
