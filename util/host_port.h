// Host and port as a person writes them: "host", "host:port", "[v6]", "[v6]:port", or a bare
// IPv6 literal ("2001:db8::1", which can carry no port), and the shapes of IP literals.
#pragma once

#include <string>
#include <string_view>

namespace ravenpost {

struct THostAndPort {
    std::string Host;  // an IPv6 literal without its brackets: the socket takes it bare
    std::string Port;  // a number or a service name; empty when the text gives none
};

// What is wrong with a host text.
enum class THostPortError {
    None,
    NoHost,           // empty, ":25", "[]"
    NoPort,           // "host:" or "[::1]:": a colon with nothing after it
    UnclosedBracket,  // "[::1"
    AfterBracket,     // "[::1]x": only ":PORT" may follow the "]"
    NotIpv6,          // in brackets or with two colons or more, but no IPv6 address
    PortRange,        // a port of digits outside 1 to 65535
};

// Splits text. Two colons or more without brackets make a bare IPv6 literal (no port);
// otherwise one colon splits host from port. The host is checked only where it must be an
// IPv6 literal; a port of digits must be from 1 to 65535, any other is a service name for the
// caller to look up. On an error out holds what could be read (Port the port when PortRange).
THostPortError SplitHostAndPort(std::string_view text, THostAndPort& out);

// The error as a phrase for a person, about text ("\"[::1\" has no ] to end the address").
std::string HostPortErrorText(THostPortError error, std::string_view text);

// host and port in one text again, an IPv6 literal in brackets ("[::1]:25", "mx.test:25").
std::string JoinHostPort(const std::string& host, const std::string& port);

// A dotted IPv4 address: four decimal numbers up to 255, no leading zeros ("192.0.2.1").
bool IsIpv4Literal(std::string_view text);

// An IPv6 address as RFC 4291 writes it (eight groups of up to four hex digits, "::" for a
// run of zero groups, the last two may be a dotted IPv4 address), optionally followed by
// "%ZONE" (a link-local address's interface). Without brackets.
bool IsIpv6Literal(std::string_view text);

}  // namespace ravenpost
