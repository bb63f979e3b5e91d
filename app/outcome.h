// How a run ended, for a script (the exit code) and for a person (one line).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace ravenpost {

class TSMTPSend;

// Exit codes as sendmail-compatible tools give them (sysexits.h for 75).
inline constexpr int kExitSent = 0;
inline constexpr int kExitRefused = 1;     // for good: trying again will not help
inline constexpr int kExitUsage = 2;
inline constexpr int kExitTryAgain = 75;   // EX_TEMPFAIL: a later try may succeed

// Where a session stopped, as the session left it.
struct TFailure {
    // "connect", "greeting", "hello", "tls", "login", "sender", "recipient", "data", "message"
    std::string Step;
    std::string Recipient;         // the refused recipient
    std::int32_t SocketError = 0;  // the socket's error number; 0 when the server answered
    std::int32_t ReplyCode = 0;    // the server's last reply
    std::string ReplyText;         // all of it, as JoinedReply gives it
    std::string Reason;            // the session's own words, when it has them (TLS, login)
    bool StartTlsMissing = false;  // STARTTLS was required and the server offers none
    bool LoggingIn = false;        // a login was asked for (and kept back when TLS failed)
    bool AuthMissing = false;      // a login was asked for: the server offers none
    bool WantsTls = false;         // TLS was not asked for (a hint to --starttls may help)
    bool ProxyTransient = false;   // the proxy could not reach the server just now
    // Each address tried when the connect failed: "[2001:db8::25]:587 Network is
    // unreachable"; empty when HOST (or the proxy) was one address given as such.
    std::vector<std::string> Attempts;
};

// What the person asked for, as far as the line mentions it.
struct TTarget {
    std::string Host;   // HOST[:PORT] as given
    std::string Proxy;  // proxy host:port, empty without one
};

struct TOutcome {
    int ExitCode = kExitSent;
    std::string Line;  // without "ravenpost: " and the line break; empty after success
};

TOutcome Describe(const TFailure& failure, const TTarget& target);

// Where the session stopped, as it left its fields: step, refused recipient, socket error,
// last reply and its own words.
TFailure FailureOf(const TSMTPSend& smtp);

// Whether a socket error number says that trying again later may succeed.
bool IsTransient(std::int32_t socketError);

}  // namespace ravenpost
