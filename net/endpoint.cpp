/*
 * Turns IP endpoints from text into a family, address bytes, port and scope, and from there into
 * the system's socket address records and back. Literals are parsed by hand, without a name
 * look-up, and whatever does not match completely yields nothing rather than a partial endpoint.
 * Address bytes keep network order throughout, an IPv4 address taking the first four of the array.
 * The port is in host order inside an endpoint and changes order only where a system record is
 * written or read. The functions share no mutable state.
 */
#include "net/endpoint.h"

#include <cstring>

#include "util/socks_bytes.h"

namespace ravenpost {

namespace {

constexpr std::uint8_t kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};

std::string DottedText(const std::uint8_t* b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

// Four decimal parts 0..255 without leading zeros beyond a lone "0" (which some readers
// take for octal), into four bytes.
bool ParseDotted(std::string_view text, std::uint8_t* out) {
    // Bytes go to out as each part is accepted, so a refused text such as "1.2.3" has already
    // changed the first three; callers must not use out after false.
    int part = 0;
    std::size_t i = 0;
    for (; part < 4; ++part) {
        const std::size_t start = i;
        unsigned value = 0;
        // Stopping after three digits keeps value at 999 or less. A fourth digit is left in place
        // and then fails the check for the dot or for the end of the text.
        while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
            value = value * 10 + static_cast<unsigned>(text[i] - '0');
            ++i;
        }
        const std::size_t digits = i - start;
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0')) return false;
        out[part] = static_cast<std::uint8_t>(value);
        if (part < 3) {
            if (i >= text.size() || text[i] != '.') return false;
            ++i;
        }
    }
    return i == text.size();
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// RFC 4291 section 2.2 text into sixteen bytes.
bool ParseIPv6(std::string_view text, std::uint8_t* out) {
    // Groups before "::" collect in head and those after it in tail, because the length of the gap
    // is known only once the whole text is read. out is written only after every check has passed.
    std::uint16_t head[8], tail[8];
    int headCount = 0, tailCount = 0;
    bool compressed = false;
    std::size_t i = 0;
    if (text.size() >= 2 && text[0] == ':' && text[1] == ':') {
        compressed = true;
        i = 2;
    } else if (!text.empty() && text[0] == ':') {
        return false;
    }
    std::uint8_t dotted[4];
    bool hasDotted = false;
    while (i < text.size()) {
        // A dotted quad may only stand at the very end, for the last 32 bits.
        const std::size_t end = text.find(':', i);
        const std::string_view field =
            text.substr(i, end == std::string_view::npos ? std::string_view::npos : end - i);
        if (end == std::string_view::npos && field.find('.') != std::string_view::npos) {
            if (!ParseDotted(field, dotted)) return false;
            hasDotted = true;
            i = text.size();
            break;
        }
        if (field.empty() || field.size() > 4) return false;
        unsigned value = 0;
        for (const char c : field) {
            const int d = HexDigit(c);
            if (d < 0) return false;
            value = value * 16 + static_cast<unsigned>(d);
        }
        std::uint16_t* groups = compressed ? tail : head;
        int& count = compressed ? tailCount : headCount;
        // Keeps a text with too many groups from writing past the eight entries of either array.
        if (count >= 8) return false;
        groups[count++] = static_cast<std::uint16_t>(value);
        if (end == std::string_view::npos) {
            i = text.size();
        } else if (end + 1 < text.size() && text[end + 1] == ':') {
            if (compressed) return false;  // a second "::"
            compressed = true;
            i = end + 2;
        } else {
            if (end + 1 == text.size()) return false;  // a lone ":" at the end
            i = end + 1;
        }
    }
    const int groupCount = headCount + tailCount + (hasDotted ? 2 : 0);
    // "::" must stand for at least one zero group, so seven written groups are the most beside it;
    // without it there must be exactly eight. A dotted quad counts as two.
    if (compressed ? groupCount > 7 : groupCount != 8) return false;
    std::uint16_t groups[8] = {};
    for (int k = 0; k < headCount; ++k) groups[k] = head[k];
    const int tailStart = 8 - tailCount - (hasDotted ? 2 : 0);
    for (int k = 0; k < tailCount; ++k) groups[tailStart + k] = tail[k];
    for (int k = 0; k < 8; ++k) {
        out[2 * k] = static_cast<std::uint8_t>(groups[k] >> 8);
        out[2 * k + 1] = static_cast<std::uint8_t>(groups[k] & 0xFF);
    }
    if (hasDotted) std::memcpy(out + 12, dotted, 4);
    return true;
}

void PutPort(std::uint16_t port, std::uint16_t& field) {
    const std::uint8_t bytes[2] = {static_cast<std::uint8_t>(port >> 8),
                                   static_cast<std::uint8_t>(port & 0xFF)};
    std::memcpy(&field, bytes, 2);  // network byte order whatever the machine's
}

// Rebuilds the port from its bytes in memory order, the reverse of PutPort: 0x1F and 0x90 give 31
// * 256 + 144 = 8080 on any machine.
std::uint16_t GetPort(const std::uint16_t& field) {
    std::uint8_t bytes[2];
    std::memcpy(bytes, &field, 2);
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

}  // namespace

std::string TEndpoint::AddressText() const {
    if (Family == TIpFamily::V4) return DottedText(Address.data());
    std::string text;
    if (std::memcmp(Address.data(), kMappedPrefix, sizeof kMappedPrefix) == 0)
        text = "::ffff:" + DottedText(Address.data() + 12);  // RFC 5952 section 5
    else
        text = IPv6BytesToText(
            std::string_view(reinterpret_cast<const char*>(Address.data()), Address.size()));
    // Reached by IPv6 addresses only; a scope of 0 means none and is not shown.
    if (ScopeId != 0) text += "%" + std::to_string(ScopeId);
    return text;
}

std::string TEndpoint::Text() const {
    const std::string address = AddressText();
    // The brackets keep the colons of an IPv6 address apart from the one before the port.
    return (Family == TIpFamily::V6 ? "[" + address + "]" : address) + ":" + std::to_string(Port);
}

std::optional<TEndpoint> ParseIpLiteral(std::string_view text, std::uint16_t port) {
    TEndpoint endpoint;
    endpoint.Port = port;
    if (ParseDotted(text, endpoint.Address.data())) return endpoint;
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    if (const std::size_t percent = text.find('%'); percent != std::string_view::npos) {
        const std::string_view scope = text.substr(percent + 1);
        // Nine digits are at most 999999999, which fits 32 bits, so the conversion below can
        // neither overflow nor throw. Interface names are refused; only numeric scopes pass.
        if (scope.empty() || scope.size() > 9 ||
            scope.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        endpoint.ScopeId = static_cast<std::uint32_t>(std::stoul(std::string(scope)));
        text = text.substr(0, percent);
    }
    if (!ParseIPv6(text, endpoint.Address.data())) return std::nullopt;
    endpoint.Family = TIpFamily::V6;
    return endpoint;
}

bool FamilyAllows(TIpFamily allowed, const TEndpoint& endpoint) {
    return allowed == TIpFamily::Any || allowed == endpoint.Family;
}

int SocketFamily(const TEndpoint& endpoint) {
    return endpoint.Family == TIpFamily::V6 ? AF_INET6 : AF_INET;
}

TSocketAddress ToSocketAddress(const TEndpoint& endpoint) {
    TSocketAddress record;
    if (endpoint.Family == TIpFamily::V6) {
        sockaddr_in6& a = record.Storage;
        a.sin6_family = AF_INET6;
        PutPort(endpoint.Port, a.sin6_port);
        std::memcpy(a.sin6_addr.s6_addr, endpoint.Address.data(), 16);
        a.sin6_scope_id = endpoint.ScopeId;
        record.Length = sizeof(sockaddr_in6);
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        PutPort(endpoint.Port, a.sin_port);
        std::memcpy(&a.sin_addr, endpoint.Address.data(), 4);
        // The record's storage is declared as the larger IPv6 structure, so the IPv4 one is built
        // separately and copied in as bytes. Length then tells the system how much of the storage
        // counts.
        std::memcpy(&record.Storage, &a, sizeof a);
        record.Length = sizeof(sockaddr_in);
    }
    return record;
}

std::optional<TEndpoint> FromSocketAddress(const sockaddr* address, int length) {
    // The family field must lie within length before it is read. Each branch below then asks for
    // the full record of its family, so a truncated record gives nothing, as does any other
    // family.
    if (address == nullptr || length < static_cast<int>(sizeof(std::uint16_t))) return std::nullopt;
    TEndpoint endpoint;
    if (address->sa_family == AF_INET && length >= static_cast<int>(sizeof(sockaddr_in))) {
        sockaddr_in a;
        std::memcpy(&a, address, sizeof a);
        endpoint.Family = TIpFamily::V4;
        std::memcpy(endpoint.Address.data(), &a.sin_addr, 4);
        endpoint.Port = GetPort(a.sin_port);
        return endpoint;
    }
    if (address->sa_family == AF_INET6 && length >= static_cast<int>(sizeof(sockaddr_in6))) {
        sockaddr_in6 a;
        std::memcpy(&a, address, sizeof a);
        endpoint.Family = TIpFamily::V6;
        std::memcpy(endpoint.Address.data(), a.sin6_addr.s6_addr, 16);
        endpoint.Port = GetPort(a.sin6_port);
        endpoint.ScopeId = a.sin6_scope_id;
        return endpoint;
    }
    return std::nullopt;
}

}  // namespace ravenpost
