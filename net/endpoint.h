// An IP endpoint of either family (address and port), its text, and its socket record.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket_api.h"

namespace ravenpost {

// Which address families a connection may use.
enum class TIpFamily { Any, V4, V6 };

struct TEndpoint {
    TIpFamily Family = TIpFamily::V4;  // V4 or V6, never Any
    // The address, most significant byte first; an IPv4 one in the first four bytes, the
    // rest zero.
    std::array<std::uint8_t, 16> Address{};
    std::uint16_t Port = 0;     // host byte order
    std::uint32_t ScopeId = 0;  // the interface of an IPv6 link-local address; 0 for none

    // "192.0.2.1" or "2001:db8::1" (RFC 5952: lower case, no leading zeros, the longest run
    // of two or more zero groups as "::", an IPv4-mapped address as "::ffff:192.0.2.1"),
    // with "%n" after an IPv6 address that has a scope.
    std::string AddressText() const;
    // "192.0.2.1:25" or "[2001:db8::1]:25".
    std::string Text() const;

    bool operator==(const TEndpoint&) const = default;
};

// The endpoint that an IP address literal names, with the port given: a dotted quad of four
// decimal parts 0..255, or IPv6 text (RFC 4291: "::" once at most, a dotted quad in the last
// 32 bits allowed, "%digits" for a scope) with or without square brackets. Nothing for any
// other text, a host name included.
std::optional<TEndpoint> ParseIpLiteral(std::string_view text, std::uint16_t port = 0);

// Whether the endpoint may be used under the restriction.
bool FamilyAllows(TIpFamily allowed, const TEndpoint& endpoint);

// The system's address family number of an endpoint's family (AF_INET or AF_INET6).
int SocketFamily(const TEndpoint& endpoint);

// A socket record large enough for either family, as connect, bind, getsockname and
// getpeername take it.
struct TSocketAddress {
    sockaddr_in6 Storage{};  // an IPv4 record occupies its first 16 bytes
    int Length = 0;          // the record's length: 16 (IPv4), 28 (IPv6), 0 when empty

    sockaddr* Data() { return reinterpret_cast<sockaddr*>(&Storage); }
    const sockaddr* Data() const { return reinterpret_cast<const sockaddr*>(&Storage); }
};

// The record of an endpoint.
TSocketAddress ToSocketAddress(const TEndpoint& endpoint);
// The endpoint of a record of either family; nothing for another family or a short record.
std::optional<TEndpoint> FromSocketAddress(const sockaddr* address, int length);

}  // namespace ravenpost
