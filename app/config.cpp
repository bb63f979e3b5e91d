/*
 * Reads accounts from an INI file, picks the one to use and fetches its password. LoadConfig finds
 * the file and hands its text to ParseConfig, which looks up each entry in the table from Keys()
 * and lets that key's setter check the value and store it in a TAccount. A setter only gives a
 * reason; ParseConfig adds the file and line and stops at the first mistake. ChooseAccount then
 * works on the finished TConfig and returns a pointer into it. AccountPassword is separate, so
 * that a command runs or a secret file is read only when the password is needed.
 */
#include "app/config.h"

#include <functional>
#include <map>

#include "app/options.h"
#include "platform/files.h"
#include "platform/process.h"
#include "smtp/dsn.h"
#include "util/header_line.h"
#include "util/host_port.h"
#include "util/ini_text.h"
#include "util/text.h"

namespace ravenpost {

namespace {

// A configuration file is a few lines; anything near this size is no configuration file.
constexpr std::int64_t kMaxConfigBytes = 1 << 20;
constexpr std::int64_t kMaxSecretFileBytes = 1 << 16;
// The limit given to RunShellCommand for a password-command's output: 65536 bytes, of which only
// the first line is used.
constexpr std::size_t kMaxCommandOutput = 1 << 16;

std::string Lower(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

// The cast matters where char is signed: without it the bytes of UTF-8 text would be negative and
// count as control characters.
bool HasBlankOrControl(std::string_view text) {
    for (const char c : text)
        if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return true;
    return false;
}

// An empty result means the word is no switch at all, which lets the queue key try "always" and
// still report other words.
std::optional<bool> ParseSwitch(std::string_view value) {
    const std::string v = Lower(value);
    if (v == "true" || v == "yes" || v == "on") return true;
    if (v == "false" || v == "no" || v == "off") return false;
    return std::nullopt;
}

// Cutting one character keeps the slash: "~/key" with home "/home/ann" becomes "/home/ann/key". A
// bare "~", "~bob/key" and any path with an empty home stay as they are.
std::string ExpandHome(const std::string& path, const std::string& home) {
    if (path.starts_with("~/") && !home.empty()) return home + path.substr(1);
    return path;
}

// Drops the line end, LF or CRLF, but keeps blanks, since they may belong to a password. Text
// without a line end is taken whole.
std::string FirstLine(std::string_view text) {
    std::string_view line = text.substr(0, text.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    return std::string(line);
}

// What one key does with its value: false with a reason when the value does not fit.
using TKeySetter =
    std::function<bool(TAccount&, const std::string& value, const std::string& home,
                       std::string& reason)>;

// The shared check for text values. The field is written only when the value passes, so a refused
// value leaves it as it was. oneWord is for values that must not hold blanks, such as a host name.
bool SetText(std::optional<std::string>& field, const std::string& value, bool oneWord,
             std::string& reason) {
    if (value.empty()) {
        reason = "needs a value";
        return false;
    }
    if (oneWord && HasBlankOrControl(value)) {
        reason = "cannot hold blanks or control characters";
        return false;
    }
    field = value;
    return true;
}

// Makes a setter for one field. The member pointer is captured by value, so the setter can outlive
// this call and serve any account passed to it later.
TKeySetter Text(std::optional<std::string> TAccount::*field, bool oneWord) {
    return [=](TAccount& a, const std::string& v, const std::string&, std::string& reason) {
        return SetText(a.*field, v, oneWord, reason);
    };
}

// Expands the home folder before the check. Blanks are allowed, as file names may hold them.
TKeySetter Path(std::optional<std::string> TAccount::*field) {
    return [=](TAccount& a, const std::string& v, const std::string& home, std::string& reason) {
        return SetText(a.*field, ExpandHome(v, home), false, reason);
    };
}

// A word that ParseSwitch does not know empties the field, and the empty field is what makes the
// setter return false.
TKeySetter Switch(std::optional<bool> TAccount::*field) {
    return [=](TAccount& a, const std::string& v, const std::string&, std::string& reason) {
        a.*field = ParseSwitch(v);
        if (!(a.*field)) reason = "must be true or false (yes/no, on/off)";
        return (a.*field).has_value();
    };
}

// The file gives seconds but the field holds milliseconds, so ParseSeconds delivers ms.
TKeySetter Seconds(std::optional<std::int32_t> TAccount::*field) {
    return [=](TAccount& a, const std::string& v, const std::string&, std::string& reason) {
        std::int32_t ms = 0;
        if (!ParseSeconds(v, ms)) {
            reason = "must be a number of seconds above 0, at most 86400";
            return false;
        }
        a.*field = ms;
        return true;
    };
}

// Built once, on the first call, and shared from then on. A new key needs an entry here;
// ParseConfig refuses names it does not find.
const std::map<std::string, TKeySetter>& Keys() {
    static const std::map<std::string, TKeySetter> keys = {
        {"host",
         [](TAccount& a, const std::string& v, const std::string&, std::string& reason) {
             // An IPv6 address may come in brackets as in HOST; the socket takes it bare.
             if (!v.starts_with('[')) return SetText(a.Host, v, true, reason);
             // "[::1]" is stored as "::1", while "[::1]:25" is refused because the port has its
             // own key.
             THostAndPort split;
             const THostPortError e = SplitHostAndPort(v, split);
             if (e == THostPortError::None && split.Port.empty()) {
                 a.Host = split.Host;
                 return true;
             }
             reason = e == THostPortError::None ? "takes no port: give it with the port key"
                                                : "is no host: " + HostPortErrorText(e, v);
             return false;
         }},
        {"port",
         [](TAccount& a, const std::string& v, const std::string&, std::string& reason) {
             // Text that is no number becomes 0 and fails the range test. That test comes first,
             // so v.front() is not reached for an empty value.
             const std::int32_t port = StrToIntDef(v, 0);
             if (port < 1 || port > 65535 || v.front() == '+' || v.front() == '0') {
                 reason = "must be a number from 1 to 65535";
                 return false;
             }
             // Kept as text, which is why "+25" and "025" are refused above: the stored form is
             // the plain number.
             a.Port = v;
             return true;
         }},
        {"from",
         [](TAccount& a, const std::string& v, const std::string&, std::string& reason) {
             // A lone CR is no line end here, but it would be one in the From: line.
             if (!FitsOneHeaderLine(v)) {
                 reason = "cannot hold a line break";
                 return false;
             }
             TMailbox box;
             std::string why;
             if (!ParseMailbox(v, box, why)) {
                 reason = "is not an address (" + why + ")";
                 return false;
             }
             // AccountDomain and the matching of envelope senders both work on a full address, so
             // a bare local name is refused.
             if (box.Address.find('@') == std::string::npos) {
                 reason = "needs an address with a domain (user@example.org)";
                 return false;
             }
             a.FromIsPattern = box.Address.find_first_of("*?") != std::string::npos;
             a.From = box;
             return true;
         }},
        {"tls",
         [](TAccount& a, const std::string& v, const std::string&, std::string& reason) {
             const std::string mode = Lower(v);
             if (mode == "none") a.Tls = TAccountTls::None;
             else if (mode == "starttls") a.Tls = TAccountTls::StartTls;
             else if (mode == "tls") a.Tls = TAccountTls::Tls;
             else reason = "must be none, starttls or tls";
             return a.Tls.has_value();
         }},
        {"cafile", Path(&TAccount::CaFile)},
        {"capath", Path(&TAccount::CaPath)},
        {"cert", Path(&TAccount::Cert)},
        {"key", Path(&TAccount::Key)},
        {"insecure", Switch(&TAccount::Insecure)},
        {"user", Text(&TAccount::User, false)},
        {"password-file", Path(&TAccount::PasswordFile)},
        {"password-command", Text(&TAccount::PasswordCommand, false)},
        {"password", Text(&TAccount::Password, false)},
        {"oauth2-token-file", Path(&TAccount::OAuth2TokenFile)},
        {"auth",
         [](TAccount& a, const std::string& v, const std::string&, std::string& reason) {
             // Stored in upper case, so "cram-md5" in the file reaches the session as "CRAM-MD5".
             const std::string mechanism = UpperAscii(v);
             for (const char* known : {"PLAIN", "LOGIN", "CRAM-MD5", "XOAUTH2", "OAUTHBEARER"})
                 if (mechanism == known) {
                     a.Auth = mechanism;
                     return true;
                 }
             reason = "must be PLAIN, LOGIN, CRAM-MD5, XOAUTH2 or OAUTHBEARER";
             return false;
         }},
        {"helo", Text(&TAccount::Helo, true)},
        {"aliases", Path(&TAccount::Aliases)},
        {"domain",
         [](TAccount& a, const std::string& v, const std::string&, std::string& reason) {
             // These characters belong to address syntax; "@example.org" or "<example.org>" would
             // spoil an address built from the domain.
             if (v.find_first_of("@<>()[]:;,\"\\") != std::string::npos) {
                 reason = "must be a domain name such as example.org";
                 return false;
             }
             return SetText(a.Domain, v, true, reason);
         }},
        {"proxy",
         [](TAccount& a, const std::string& v, const std::string&, std::string& reason) {
             if (!Lower(v).starts_with("socks5://") && !Lower(v).starts_with("socks5h://")) {
                 reason = "must be socks5://[USER@]HOST[:PORT] or socks5h://...";
                 return false;
             }
             // The host and port are checked now, so that a mistake is told with its line.
             std::string rest = v.substr(v.find("://") + 3);
             // Follows the steps of ApplyProxyUrl: one trailing slash goes, then everything up to
             // the last '@'. A change to the accepted form has to be made in both places.
             if (rest.ends_with('/')) rest.pop_back();
             rest = rest.substr(rest.rfind('@') + 1);  // npos + 1: all of it
             THostAndPort split;
             if (const THostPortError e = SplitHostAndPort(rest, split);
                 e != THostPortError::None) {
                 reason = "has no HOST[:PORT] that can be used: " + HostPortErrorText(e, rest);
                 return false;
             }
             // The whole URL is stored, not the parts split above; ApplyProxyUrl takes it apart
             // again when the session is set up.
             return SetText(a.Proxy, v, true, reason);
         }},
        {"ip-version",
         [](TAccount& a, const std::string& v, const std::string&, std::string& reason) {
             if (v == "4") a.IpVersion = TIpChoice::V4;
             else if (v == "6") a.IpVersion = TIpChoice::V6;
             else reason = "must be 4 or 6";
             // Relies on reason being empty on entry, which ParseConfig ensures by passing a new
             // string for each entry.
             return reason.empty();
         }},
        {"source-address",
         [](TAccount& a, const std::string& v, const std::string&, std::string& reason) {
             // The same text the command line takes: an address, never a name.
             reason = CheckSourceAddress(v);
             if (!reason.empty()) return false;
             a.SourceAddress = v;
             return true;
         }},
        {"timeout", Seconds(&TAccount::TimeoutMs)},
        {"connect-timeout", Seconds(&TAccount::ConnectTimeoutMs)},
        {"allow-plain-auth", Switch(&TAccount::AllowPlainAuth)},
        {"dkim-key",
         [](TAccount& a, const std::string& v, const std::string& home, std::string& reason) {
             // The list holds plain strings, so a local optional takes the checked value first; an
             // empty or refused one is not added.
             std::optional<std::string> path;
             if (!SetText(path, ExpandHome(v, home), false, reason)) return false;
             a.Dkim.Keys.push_back(*path);
             return true;
         }},
        {"dkim-selector",
         [](TAccount& a, const std::string& v, const std::string&, std::string& reason) {
             std::optional<std::string> selector;
             if (!SetText(selector, v, true, reason)) return false;
             // Added in file order, because the position in this list decides which dkim-key it
             // goes with.
             a.Dkim.Selectors.push_back(*selector);
             return true;
         }},
        {"dkim-domain",
         [](TAccount& a, const std::string& v, const std::string&, std::string& reason) {
             std::optional<std::string> domain;
             if (!SetText(domain, v, true, reason)) return false;
             a.Dkim.Domain = *domain;
             return true;
         }},
        {"dkim-expire",
         [](TAccount& a, const std::string& v, const std::string&, std::string& reason) {
             std::int64_t seconds = 0;
             if (!ParseDkimExpiry(v, seconds)) {
                 reason = "must be a time such as 3600, 12h or 7d";
                 return false;
             }
             a.Dkim.ExpireSeconds = seconds;
             return true;
         }},
        {"dsn-notify",
         [](TAccount& a, const std::string& v, const std::string&, std::string& reason) {
             // Stores the form that DsnNotifyValue returns rather than the text of the file; an
             // empty result marks a value it does not accept.
             a.DsnNotify = DsnNotifyValue(v);
             if (a.DsnNotify->empty()) reason = std::string("must be ") + kDsnNotifyForms;
             return reason.empty();
         }},
        {"dsn-return",
         [](TAccount& a, const std::string& v, const std::string&, std::string& reason) {
             a.DsnReturn = DsnReturnValue(v);
             if (a.DsnReturn->empty()) reason = std::string("must be ") + kDsnReturnForms;
             return reason.empty();
         }},
        {"dsn-envid",
         [](TAccount& a, const std::string& v, const std::string&, std::string& reason) {
             if (!IsDsnEnvelopeId(v)) reason = std::string("must be ") + kDsnEnvelopeIdForms;
             a.DsnEnvelopeId = v;
             return reason.empty();
         }},
        {"outbox", Path(&TAccount::Outbox)},
        {"queue",
         [](TAccount& a, const std::string& v, const std::string&, std::string& reason) {
             // Three outcomes from one key: "always" gives Always, "yes" gives OnFailure and "off"
             // gives Never. "always" is tested first because ParseSwitch does not know it.
             if (Lower(v) == "always") a.Queue = TQueueMode::Always;
             else if (const std::optional<bool> on = ParseSwitch(v))
                 a.Queue = *on ? TQueueMode::OnFailure : TQueueMode::Never;
             else reason = "must be true, false or always";
             return a.Queue.has_value();
         }},
        {"queue-lifetime",
         [](TAccount& a, const std::string& v, const std::string&, std::string& reason) {
             std::int64_t seconds = 0;
             // Shares the time format of dkim-expire, so a change to ParseDkimExpiry changes this
             // key too.
             if (!ParseDkimExpiry(v, seconds)) {
                 reason = "must be a time such as 3600, 12h or 5d";
                 return false;
             }
             a.QueueLifetimeSeconds = seconds;
             return true;
         }},
        {"logfile", Path(&TAccount::LogFile)},
        {"syslog", Switch(&TAccount::Syslog)},
    };
    return keys;
}

std::string At(const std::string& file, std::int32_t line) {
    return file + ":" + std::to_string(line) + ": ";
}

}  // namespace

std::string AccountDomain(const TAccount& account) {
    if (account.Domain) return *account.Domain;
    if (!account.From) return {};
    const std::size_t at = account.From->Address.rfind('@');
    const std::string domain =
        at == std::string::npos ? std::string() : account.From->Address.substr(at + 1);
    // A pattern's domain ("*@*.example.org") is no domain to give an address.
    return domain.find_first_of("*?") == std::string::npos ? domain : std::string();
}

// Compares names exactly, case included. The pointer leads into Accounts, so it is good only while
// config lives and the vector is not changed.
const TAccount* TConfig::Find(std::string_view name) const {
    for (const TAccount& a : Accounts)
        if (a.Name == name) return &a;
    return nullptr;
}

bool ParseConfig(std::string_view text, const std::string& file, bool readableByOthers,
                 const std::string& home, TConfig& config, std::string& error) {
    // Starts from nothing, so accounts of an earlier read cannot linger. After a false return
    // config may hold the sections before the mistake and should not be used.
    config = TConfig{};
    config.File = file;
    TIniText ini;
    TIniError iniError;
    // dkim-key and dkim-selector lines pair up, in order, for more than one signature.
    if (!ParseIniText(text, ini, iniError, {"dkim-key", "dkim-selector"})) {
        error = At(file, iniError.Line) + iniError.Reason;
        return false;
    }
    config.Accounts.reserve(ini.Sections.size());
    for (const TIniSection& section : ini.Sections) {
        TAccount account;
        account.Name = section.Name;
        account.File = file;
        account.Line = section.Line;
        for (const TIniEntry& entry : section.Entries) {
            // Key names are compared as the INI reader delivers them; no change of case happens
            // here.
            const auto key = Keys().find(entry.Key);
            if (key == Keys().end()) {
                error = At(file, entry.Line) + "unknown key " + Quoted(entry.Key);
                return false;
            }
            // Must be new for each entry, as several setters take an empty reason to mean success.
            std::string reason;
            if (!key->second(account, entry.Value, home, reason)) {
                // Key and reason make one sentence: "FILE:12: port must be a number from 1 to
                // 65535".
                error = At(file, entry.Line) + entry.Key + " " + reason;
                return false;
            }
            // Only the password key itself is refused in a file others can read; password-file and
            // password-command merely say where the secret is.
            if (entry.Key == "password" && readableByOthers) {
                error = At(file, entry.Line) +
                        "a password may only be kept in a file nobody else can read; "
                        "run chmod 600 " + file + ", or use password-command or password-file";
                return false;
            }
        }
        // Each has_value() counts as 0 or 1. AccountPassword would quietly take the first source
        // it tests, so two in one account are refused here.
        const int sources = account.Password.has_value() + account.PasswordFile.has_value() +
                            account.PasswordCommand.has_value();
        if (sources > 1) {
            error = At(file, section.Line) + "account [" + section.Name +
                    "] names more than one of password, password-file and password-command";
            return false;
        }
        // Waits for the end of the section because ip-version and source-address may come in
        // either order.
        if (const std::string why = CheckSourceFamily(account.IpVersion, account.SourceAddress);
            !why.empty()) {
            error = At(file, section.Line) + "account [" + section.Name + "]: " + why;
            return false;
        }
        config.Accounts.push_back(std::move(account));
    }
    return true;
}

// Gives one or two files, the user's own first. With XDG_CONFIG_HOME "/cfg" that is
// "/cfg/ravenpost/config"; with "cfg", which is relative, HOME is used instead. With neither, only
// the file under /etc is left.
std::vector<std::string> ConfigCandidates(const char* xdgConfigHome, const char* home) {
    std::vector<std::string> files;
    // The XDG rules ignore a relative XDG_CONFIG_HOME.
    if (xdgConfigHome != nullptr && xdgConfigHome[0] == '/')
        files.push_back(std::string(xdgConfigHome) + "/ravenpost/config");
    else if (home != nullptr && home[0] != '\0')
        files.push_back(std::string(home) + "/.config/ravenpost/config");
    files.push_back("/etc/ravenpost.conf");
    return files;
}

// Tells the two systems apart as LoadConfig does, by whether ApplicationDataFolder() is empty, so
// that the help text and the search agree.
std::string ConfigPlaces() {
    const std::string appData = ApplicationDataFolder();
    return appData.empty() ? "~/.config/ravenpost/config or /etc/ravenpost.conf"
                           : appData + "\\ravenpost\\config";
}

bool LoadConfig(const std::string& explicitFile, TConfig& config, std::string& error) {
    config = TConfig{};
    const char* homeValue = std::getenv("HOME");
    // Without HOME this is empty and ParseConfig leaves "~/" paths unexpanded. The raw pointer is
    // kept because ConfigCandidates accepts null.
    const std::string home = homeValue != nullptr ? homeValue : "";
    // Windows keeps it under %APPDATA%; other systems follow the XDG rules.
    const std::string appData = ApplicationDataFolder();
    const std::vector<std::string> files =
        !explicitFile.empty() ? std::vector<std::string>{explicitFile}
        : !appData.empty()    ? std::vector<std::string>{appData + "\\ravenpost\\config"}
                              : ConfigCandidates(std::getenv("XDG_CONFIG_HOME"), homeValue);
    for (const std::string& file : files) {
        const TFileRead read = ReadWholeFile(file, kMaxConfigBytes);
        // A missing file is passed over only during the search; one named by the caller falls
        // through to the error below.
        if (!read.Found && explicitFile.empty()) continue;
        // A file that exists but cannot be read ends the search, so settings from a later place
        // are not used in its stead unnoticed.
        if (!read.Read) {
            error = "cannot read the configuration file " + file + ": " + read.Error;
            return false;
        }
        // The first file found decides alone, even if it has no accounts or a mistake; files are
        // not merged.
        return ParseConfig(read.Content, file, read.ReadableByOthers, home, config, error);
    }
    // config.File is still empty here, which ChooseAccount uses to say that no configuration file
    // was found.
    return true;
}

bool MatchesAddressPattern(std::string_view pattern, std::string_view address) {
    // Iterative wildcard match with one backtrack point: linear enough for addresses.
    std::size_t p = 0, a = 0, star = std::string_view::npos, mark = 0;
    auto same = [](char x, char y) { return Lower(std::string(1, x)) == Lower(std::string(1, y)); };
    while (a < address.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || same(pattern[p], address[a]))) {
            ++p;
            ++a;
        } else if (p < pattern.size() && pattern[p] == '*') {
            // Remembers the star and where its run begins. The run starts out empty and grows only
            // when a later byte does not fit.
            star = p++;
            mark = a;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            a = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    // The address is used up by now; what is left of the pattern may only be stars, which match
    // nothing as well.
    return p == pattern.size();
}

const TAccount* ChooseAccount(const TConfig& config, const std::string& name,
                              const std::string& envelopeSender, std::string& error) {
    if (!name.empty()) {
        // A name that is not found gives an error and no fallback to [default], so a mistyped name
        // cannot send mail through another account.
        if (const TAccount* a = config.Find(name)) return a;
        error = config.File.empty()
                    ? "no account [" + name + "]: no configuration file was found"
                    : "no account [" + name + "] in " + config.File;
        return nullptr;
    }
    if (!envelopeSender.empty())
        for (const TAccount& a : config.Accounts)
            if (a.From && MatchesAddressPattern(a.From->Address, envelopeSender)) return &a;
    // May return nullptr with error untouched, so a caller tells "no account" from a failure by
    // what error held before the call.
    return config.Find("default");
}

bool AccountPassword(const TAccount& account, std::int32_t deadlineMs, std::string& password,
                     std::string& error) {
    // Cleared first, so that a failed return does not leave an old password with the caller.
    password.clear();
    const std::string where = At(account.File, account.Line) + "account [" + account.Name + "]: ";
    if (account.PasswordCommand) {
        // The command is tried before the file and the key. The tests after it go from not
        // started, to not ended in time, to a bad exit status, each with its own message.
        const TCommandResult run =
            RunShellCommand(*account.PasswordCommand, kMaxCommandOutput, deadlineMs);
        if (!run.Started) {
            error = where + "password-command could not start: " + run.Error;
            return false;
        }
        if (!run.Finished) {
            // Whole seconds for the message: 300000 ms reads as "300 s".
            error = where + "password-command did not end within " +
                    std::to_string(deadlineMs / 1000) + " s";
            return false;
        }
        if (run.ExitStatus != 0) {
            // A positive status is shown as a number, a negative one is reported as the end by a
            // signal.
            error = where + "password-command failed" +
                    (run.ExitStatus > 0 ? " with exit status " + std::to_string(run.ExitStatus)
                                        : std::string(" (ended by a signal)"));
            return false;
        }
        password = FirstLine(run.Output);
        // An empty first line is an error even with status 0; otherwise ApplyAccount would take it
        // for an account without a password and turn to the environment.
        if (password.empty()) {
            error = where + "password-command wrote no password";
            return false;
        }
        return true;
    }
    if (account.PasswordFile) {
        const TFileRead read = ReadWholeFile(*account.PasswordFile, kMaxSecretFileBytes);
        if (!read.Read) {
            error = where + "cannot read password-file " + *account.PasswordFile + ": " +
                    read.Error;
            return false;
        }
        password = FirstLine(read.Content);
        // The same rule as for the command: a file whose first line is blank counts as empty, even
        // if text follows.
        if (password.empty()) {
            error = where + "password-file " + *account.PasswordFile + " is empty";
            return false;
        }
        return true;
    }
    // The key's value is used whole, without FirstLine. With no source at all password stays empty
    // and the call still succeeds, leaving the choice of a fallback to the caller.
    if (account.Password) password = *account.Password;
    return true;
}

}  // namespace ravenpost
