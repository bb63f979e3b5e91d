/*
 * Splits a host text into host and port, recognises IP literals, and joins host and port again.
 * SplitHostAndPort chooses between the bracketed, bare IPv6 and host:port forms by the first byte
 * and the colons, and TakePort then judges what follows the colon. IsIpv6Literal cuts off the
 * zone, splits at the double colon and has CountGroups count each side, which asks IsIpv4Literal
 * about a dotted ending. Failures travel back as THostPortError values, which HostPortErrorText
 * turns into phrases.
 */
#include "util/host_port.h"

#include <cstddef>

#include "util/text.h"

namespace ravenpost {

namespace {

constexpr int kIpv6Groups = 8;

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

bool IsHexDigit(char c) {
    return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool AllDigits(std::string_view text) {
    // Empty text is no number; IsIpv4Literal relies on this to refuse an empty part, as in
    // "1..2.3".
    if (text.empty()) return false;
    for (char c : text)
        if (!IsDigit(c)) return false;
    return true;
}

// Digits naming a port, 1 to 65535 (leading zeros allowed, as the service lookup takes them).
bool InPortRange(std::string_view digits) {
    // Leading zeros go first so that the length test counts significant digits only: "000025"
    // becomes "25". What passes has at most five digits, so value cannot overflow.
    std::size_t first = digits.find_first_not_of('0');
    if (first == std::string_view::npos) return false;  // zero
    digits.remove_prefix(first);
    if (digits.size() > 5) return false;
    unsigned value = 0;
    for (char c : digits) value = value * 10 + static_cast<unsigned>(c - '0');
    return value <= 65535;
}

// The port after a colon: none, digits in range, or a service name.
THostPortError TakePort(std::string_view port, THostAndPort& out) {
    out.Port = std::string(port);
    if (port.empty()) return THostPortError::NoPort;
    // Only text made wholly of digits is held to the range; "smtp", but also "25x", passes as a
    // service name.
    if (AllDigits(port) && !InPortRange(port)) return THostPortError::PortRange;
    return THostPortError::None;
}

// Groups of up to four hex digits between colons; a dotted IPv4 address may end them and
// counts as two. Returns the number of groups, or -1 when text is no such run.
int CountGroups(std::string_view text, bool mayEndInIpv4) {
    // An empty side of "::" is valid and adds no groups, while an empty group between colons is
    // refused in the loop.
    if (text.empty()) return 0;
    int groups = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = text.find(':', start);
        const std::string_view group =
            text.substr(start, colon == std::string_view::npos ? colon : colon - start);
        // Only the last group may be dotted: "1:2:" followed by an IPv4 address gives 2 + 2 = 4.
        // With mayEndInIpv4 false a dotted group falls through and fails on its length or its dot.
        if (colon == std::string_view::npos && mayEndInIpv4 &&
            group.find('.') != std::string_view::npos)
            return IsIpv4Literal(group) ? groups + 2 : -1;
        if (group.empty() || group.size() > 4) return -1;
        for (char c : group)
            if (!IsHexDigit(c)) return -1;
        ++groups;
        if (colon == std::string_view::npos) return groups;
        start = colon + 1;
    }
}

}  // namespace

bool IsIpv4Literal(std::string_view text) {
    int parts = 0;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view part =
            text.substr(start, dot == std::string_view::npos ? dot : dot - start);
        // A leading zero reads as octal to some parsers: refused rather than guessed.
        if (!AllDigits(part) || part.size() > 3 || (part.size() > 1 && part[0] == '0'))
            return false;
        // The part has at most three digits here, so value reaches 999 at the most and cannot
        // overflow.
        unsigned value = 0;
        for (char c : part) value = value * 10 + static_cast<unsigned>(c - '0');
        if (value > 255) return false;
        ++parts;
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    return parts == 4;
}

bool IsIpv6Literal(std::string_view text) {
    // The zone comes off before colons are looked at, since it may hold colons that are not part
    // of the address.
    if (const std::size_t percent = text.find('%'); percent != std::string_view::npos) {
        const std::string_view zone = text.substr(percent + 1);
        if (zone.empty()) return false;
        for (char c : zone)
            if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f || c == '%' || c == ']')
                return false;
        text = text.substr(0, percent);
    }
    const std::size_t gap = text.find("::");
    if (gap == std::string_view::npos) return CountGroups(text, true) == kIpv6Groups;
    // The search starts one byte on, not two, so the overlapping pair in ":::" is refused as well.
    if (text.find("::", gap + 1) != std::string_view::npos) return false;  // one gap at most
    const std::string_view before = text.substr(0, gap);
    const std::string_view after = text.substr(gap + 2);
    // For "1:2:3:4:5:6:7::" head is 7 and tail 0, which leaves one group for the gap; eight
    // written groups would leave none.
    const int head = CountGroups(before, false);
    const int tail = CountGroups(after, true);
    // The gap stands for one zero group at least.
    return head >= 0 && tail >= 0 && head + tail < kIpv6Groups;
}

THostPortError SplitHostAndPort(std::string_view text, THostAndPort& out) {
    // Clears the result of an earlier call, so text must not be a view into out's own strings.
    out = THostAndPort{};
    if (text.starts_with('[')) {
        const std::size_t close = text.find(']');
        if (close == std::string_view::npos) return THostPortError::UnclosedBracket;
        out.Host = std::string(text.substr(1, close - 1));
        const std::string_view rest = text.substr(close + 1);
        if (out.Host.empty()) return THostPortError::NoHost;
        if (!IsIpv6Literal(out.Host)) return THostPortError::NotIpv6;
        if (rest.empty()) return THostPortError::None;
        if (rest[0] != ':') return THostPortError::AfterBracket;
        return TakePort(rest.substr(1), out);
    }
    const std::size_t colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) != std::string_view::npos) {
        out.Host = std::string(text);
        return IsIpv6Literal(text) ? THostPortError::None : THostPortError::NotIpv6;
    }
    // Without a colon the count is npos, and substr takes the whole text as the host.
    out.Host = std::string(text.substr(0, colon));
    if (out.Host.empty()) return THostPortError::NoHost;
    if (colon == std::string_view::npos) return THostPortError::None;
    return TakePort(text.substr(colon + 1), out);
}

std::string HostPortErrorText(THostPortError error, std::string_view text) {
    const std::string quoted = Quoted(text);
    switch (error) {
    case THostPortError::None: return {};
    case THostPortError::NoHost: return quoted + " names no host";
    case THostPortError::NoPort: return quoted + " has no port after the colon";
    case THostPortError::UnclosedBracket: return quoted + " has no ] to end the address";
    case THostPortError::AfterBracket: return quoted + " has more than :PORT after the ]";
    case THostPortError::NotIpv6: return quoted + " is no IPv6 address";
    case THostPortError::PortRange:
        return quoted + " has a port out of range: give a number from 1 to 65535";
    }
    return {};
}

std::string JoinHostPort(const std::string& host, const std::string& port) {
    // The colon alone decides. Unbracketed, "::1" and "25" would join to "::1:25", which reads as
    // another IPv6 address. The host must come without brackets, or it gets a second pair.
    const bool bracket = host.find(':') != std::string::npos;
    return (bracket ? "[" + host + "]" : host) + ":" + port;
}

}  // namespace ravenpost
