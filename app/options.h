// The command line: GNU-style options in front of the five positional arguments, read into
// one plain struct. Every option is one row of kOptionTable; adding an option means adding a
// field here and a row there (the help text is made from the rows).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "app/dkim_setup.h"
#include "message/mail_message.h"

namespace ravenpost {

// When a message goes to the outbox: never (a failure is reported as it is), when it cannot
// be sent now for a reason that may pass, or always first (then it is sent from there).
enum class TQueueMode { Never, OnFailure, Always };

// A command about the outbox instead of a message to send.
enum class TOutboxCommand { None, Flush, List, Remove, Retry };

// Which address family a connection may use: any (both raced), or one only.
enum class TIpChoice { Any, V4, V6 };

// What the TLS options asked for; Default decides by whether credentials are given.
enum class TTlsChoice { Default, None, StartTls, Implicit };

struct TOptions {
    // The five positional arguments, as given.
    std::string From, To, Subject, Host, Text;

    bool Help = false;
    bool Version = false;
    bool Verbose = false;

    TTlsChoice Tls = TTlsChoice::Default;
    std::string CAFile;
    std::string CAPath;
    std::string CertFile;
    std::string KeyFile;
    bool Insecure = false;

    std::string User;
    std::string PasswordFile;
    std::string OAuth2TokenFile;
    std::string AuthMechanism;  // upper case
    bool AllowPlainAuth = false;
    std::string HeloName;

    std::string Proxy;                 // as given: socks5://[USER@]HOST[:PORT] or socks5h://
    std::int32_t TimeoutMs = -1;       // -1: the library's own (5 minutes)
    std::int32_t ConnectTimeoutMs = 30000;
    // -4, -6: one family only. IpChoiceGiven says the command line chose one (so that -4 and
    // -6 together are refused while either may override an account's ip-version).
    TIpChoice IpChoice = TIpChoice::Any;
    bool IpChoiceGiven = false;
    // --source-address: the local IPv4 or IPv6 literal to connect from; empty for any.
    std::string SourceAddress;

    std::vector<std::string> Cc;
    std::vector<std::string> Bcc;
    std::string BodyFile;
    std::vector<TMailAttachment> Attachments;  // --attach, in order
    std::vector<std::string> Headers;          // --header "Name: value", in order

    // The configuration file and the account in it that supply defaults for the options above.
    std::string ConfigFile;
    std::string Account;
    // The password the account's password-command or password key gave; used when no
    // --password-file or token is given. Never shown.
    std::string AccountPassword;

    bool NoPipelining = false;
    bool NoChunking = false;

    // --dkim-key, --dkim-selector, --dkim-domain, --dkim-expire. Keys or selectors given on
    // the command line take the place of all of an account's.
    TDkimRequest Dkim;
    bool DkimKeysGiven = false;
    bool DkimSelectorsGiven = false;

    // --dsn-notify, --dsn-return (as sent: "SUCCESS,DELAY", "FULL"), --dsn-envid.
    TDsnRequest Dsn;

    // --queue, --queue=always; unset: the account's queue key, else Never.
    std::optional<TQueueMode> Queue;
    // --flush, --outbox, --outbox-remove ID, --outbox-retry ID|all.
    TOutboxCommand Outbox = TOutboxCommand::None;
    std::string OutboxId;
    // --log FILE: one line for each message and outcome.
    std::string LogFile;
};

// One option. Value names a value (shown in the help as "--long VALUE"); nullptr for a flag;
// in brackets ("[=always]") a value that may follow "=" only.
// Apply stores the value (empty for a flag) and returns empty text, or says what is wrong
// with the value.
struct TOptionRow {
    char Short;  // '\0' for none
    const char* Long;
    const char* Value;
    const char* Help;
    std::string (*Apply)(TOptions& options, const std::string& value);
};

extern const std::vector<TOptionRow> kOptionTable;

// How a command line is to be handled.
enum class TParseOutcome {
    Run,          // all five positional arguments are there
    Help,         // --help: nothing else is needed
    Version,      // --version: nothing else is needed
    Outbox,       // --flush, --outbox, ...: a command about the outbox, no message
    TooFew,       // fewer than five positional arguments: the usage box
    UsageError,   // an unknown option, a missing or bad value; Error says which
};

struct TParseResult {
    TParseOutcome Outcome = TParseOutcome::Run;
    TOptions Options;
    std::string Error;  // one line for a person, without "ravenpost: "
};

// Reads argv[1..argc-1]. Options come first: "-v", bundled short flags ("-vk"), "-u NAME",
// "-uNAME", "--user NAME", "--user=NAME"; "--" or the first argument that is no option ends
// them (a lone "-" is an argument). Arguments after the fifth positional one are ignored.
// start holds the values an option not given keeps (an account's settings).
TParseResult ParseCommandLine(int argc, const char* const* argv, const TOptions& start = {});

// The --help text, lines of at most 79 columns.
std::string HelpText();

// Whether text is a local address to connect from: an IPv4 or an IPv6 literal (no name, no
// brackets). Empty when it is, else why not, as a phrase to follow the option's or key's name.
std::string CheckSourceAddress(const std::string& text);

// Empty when family and source fit together, else why not: an IPv6 source with IPv4 only,
// or the other way round.
std::string CheckSourceFamily(TIpChoice family, const std::string& source);

// A number of seconds as a time-out in ms: a positive decimal number, a fraction allowed
// ("2", "0.5"), at most a day. False when the text is not one.
bool ParseSeconds(const std::string& text, std::int32_t& ms);

}  // namespace ravenpost
