#include "net/socks_block_socket.h"

#include <optional>

#include "net/host_resolver.h"
#include "util/socks_bytes.h"

namespace ravenpost {

namespace {

// RFC 1928 field values.
constexpr std::uint8_t kSocksVersion = 0x05;    // VER of every message but the credentials
constexpr std::uint8_t kMethodNoAuth = 0x00;    // METHOD: no authentication required
constexpr std::uint8_t kMethodUserPass = 0x02;  // METHOD: user name and password (RFC 1929)
constexpr std::uint8_t kReserved = 0x00;        // RSV of a request
constexpr std::uint8_t kAtypIPv4 = 0x01;        // ATYP: four address bytes follow
constexpr std::uint8_t kAtypDomain = 0x03;      // ATYP: a length byte and a name follow
constexpr std::uint8_t kAtypIPv6 = 0x04;        // ATYP: sixteen address bytes follow
constexpr std::uint8_t kReplySucceeded = 0x00;  // REP of a reply
// RFC 1929 field values.
constexpr std::uint8_t kAuthVersion = 0x01;  // VER of the credentials sub-negotiation
constexpr std::uint8_t kAuthSuccess = 0x00;  // STATUS that accepts the credentials
// A length byte cannot describe more.
constexpr std::size_t kMaxFieldLength = 255;

std::string Byte(std::uint8_t value) { return std::string(1, static_cast<char>(value)); }

// A field length in its one-byte form; callers have checked it against kMaxFieldLength.
std::string LengthByte(const std::string& field) {
    return Byte(static_cast<std::uint8_t>(field.size()));
}

// The byte at a position counted from 1, as the RFCs number the fields; 0 past the end.
std::uint8_t ByteAt(const std::string& message, std::size_t position) {
    return position >= 1 && position <= message.size()
               ? static_cast<std::uint8_t>(message[position - 1])
               : 0;
}

}  // namespace

bool TSocksBlockSocket::ProxyReadExact(std::string& into, std::size_t count) {
    const std::size_t had = into.size();
    into.resize(had + count);
    const std::int32_t got =
        ReadExact(into.data() + had, static_cast<std::int32_t>(count), ProxyTimeout);
    into.resize(had + static_cast<std::size_t>(got > 0 ? got : 0));
    return into.size() == had + count;
}

std::string TSocksBlockSocket::ProxyExchange(const std::string& message) {
    WriteText(message);
    // Answers to the method offer and to the credentials are two bytes long, however they
    // arrive; anything after them belongs to the next answer and stays in ReadAhead.
    std::string answer;
    if (LastErrorCode == 0) ProxyReadExact(answer, 2);
    return answer;
}

bool TSocksBlockSocket::ProxyHandshake() {
    ViaProxy = false;

    std::string offer = Byte(kSocksVersion);
    if (ProxyUser.empty()) {
        offer += Byte(1);  // NMETHODS
        offer += Byte(kMethodNoAuth);
    } else {
        offer += Byte(2);  // NMETHODS
        offer += Byte(kMethodUserPass);
        offer += Byte(kMethodNoAuth);
    }
    const std::string choice = ProxyExchange(offer);
    if (choice.size() < 2 || ByteAt(choice, 1) != kSocksVersion) return false;

    switch (ByteAt(choice, 2)) {  // METHOD
    case kMethodNoAuth:
        ViaProxy = true;
        return true;
    case kMethodUserPass: {
        // A longer value would need a length byte above 255 and corrupt the message.
        if (ProxyUser.size() > kMaxFieldLength || ProxyPassword.size() > kMaxFieldLength) {
            LastErrorCode = WSANO_RECOVERY;
            return false;
        }
        // Sent even with an empty user name: the proxy asked for this method.
        std::string credentials = Byte(kAuthVersion);
        credentials += LengthByte(ProxyUser);      // ULEN
        credentials += ProxyUser;                  // UNAME
        credentials += LengthByte(ProxyPassword);  // PLEN
        credentials += ProxyPassword;              // PASSWD
        const std::string status = ProxyExchange(credentials);
        // Only STATUS is examined: some proxies answer with version 5 instead of 1.
        if (status.size() < 2 || ByteAt(status, 2) != kAuthSuccess) return false;
        ViaProxy = true;
        return true;
    }
    default:  // 0xFF (no acceptable methods) or a method never offered
        return false;
    }
}

bool TSocksBlockSocket::ProxyRequest(std::uint8_t command, const std::string& host,
                                     const std::string& port) {
    const std::string address = ProxyEncodeAddress(host, port);
    if (address.empty()) {
        LastErrorCode = WSANO_RECOVERY;
        return false;
    }
    std::string request = Byte(kSocksVersion);
    request += Byte(command);  // CMD
    request += Byte(kReserved);
    request += address;  // ATYP, DST.ADDR, DST.PORT
    WriteText(request);
    return LastErrorCode == 0;
}

std::string TSocksBlockSocket::ProxyEncodeAddress(const std::string& host,
                                                  const std::string& port) {
    // Built by appending to one string: g++ 12 at -O3 raises a false -Wrestrict on
    // "byte + string" of two temporaries.
    std::string address;
    std::optional<TEndpoint> ip;  // the address to send, when it goes as one
    if (IsDottedQuad(host)) {
        address += static_cast<char>(kAtypIPv4);
        address += DottedQuadToBytes(host);
    } else if (ip = ParseIpLiteral(host); ip) {
        // An IPv6 literal (IPv4 ones are dotted quads); never a name for the proxy to look up.
    } else if (ProxyResolves) {
        if (host.size() > kMaxFieldLength) return {};
        address += static_cast<char>(kAtypDomain);
        address += LengthByte(host);
        address += host;
    } else if (ReachesAnyFamily()) {
        // Resolved here for the families the connection may use, IPv6 first.
        const TResolveResult found = ResolveHost(host, 0, Family, ConnectTimeout);
        ip = found.Endpoints.empty() ? ParseIpLiteral("0.0.0.0") : found.Endpoints.front();
    } else {
        // A name that does not resolve goes as 0.0.0.0; refusing it is the proxy's answer.
        address += static_cast<char>(kAtypIPv4);
        address += DottedQuadToBytes(ResolveFirst(host));
    }
    if (ip) {
        const bool v6 = ip->Family == TIpFamily::V6;
        address += static_cast<char>(v6 ? kAtypIPv6 : kAtypIPv4);
        address.append(reinterpret_cast<const char*>(ip->Address.data()), v6 ? 16 : 4);
    }
    address += Word16ToBytes((socketApi.ntohs)(ResolveService(port)));  // DST.PORT
    return address;
}

bool TSocksBlockSocket::ProxyReadReply() {
    ProxyBoundHost.clear();
    ProxyBoundPort.clear();
    // VER, REP, RSV and ATYP come first; ATYP says how long the address is, and the port
    // follows it. Exactly that much is read, so the target's first bytes stay in ReadAhead.
    std::string reply;
    if (!ProxyReadExact(reply, 4) || ByteAt(reply, 1) != kSocksVersion) return false;
    ProxyReplyCode = ByteAt(reply, 2);  // REP
    if (ProxyReplyCode != kReplySucceeded) return false;
    std::size_t addressLength = 0;
    switch (ByteAt(reply, 4)) {  // ATYP
    case kAtypIPv4: addressLength = 4; break;
    case kAtypIPv6: addressLength = 16; break;
    case kAtypDomain:
        if (!ProxyReadExact(reply, 1)) return false;
        addressLength = ByteAt(reply, 5);
        break;
    default:  // its length is unknown, so nothing after it could be told from the target's
        LastErrorCode = WSANO_RECOVERY;
        return false;
    }
    if (!ProxyReadExact(reply, addressLength + 2)) return false;  // BND.ADDR, BND.PORT
    ProxyDecodeAddress(reply);
    return true;
}

std::int32_t TSocksBlockSocket::ProxyDecodeAddress(const std::string& reply) {
    constexpr std::int32_t kAddressAt = 5;  // BND.ADDR starts after VER, REP, RSV, ATYP
    ProxyBoundPort.assign(1, '0');  // not = "0": g++ 12 at -O3 raises a false -Wrestrict
    std::int32_t position = kAddressAt;
    switch (ByteAt(reply, 4)) {  // ATYP
    case kAtypIPv4:
        if (reply.size() < 10) return kAddressAt;
        ProxyBoundHost = std::to_string(ByteAt(reply, 5)) + "." + std::to_string(ByteAt(reply, 6)) +
                         "." + std::to_string(ByteAt(reply, 7)) + "." +
                         std::to_string(ByteAt(reply, 8));
        position = 9;
        break;
    case kAtypDomain: {
        const std::int32_t length = ByteAt(reply, 5);
        if (reply.size() < static_cast<std::size_t>(length) + 7) return kAddressAt;
        // The name is at positions 6 to length + 5, index 5 on.
        ProxyBoundHost.append(reply, 5, static_cast<std::size_t>(length));
        position = length + 6;
        break;
    }
    case kAtypIPv6:
        if (reply.size() < 22) return kAddressAt;
        ProxyBoundHost = IPv6BytesToText(std::string_view(reply).substr(4, 16));
        position = 21;
        break;
    default:  // unknown: its length is not known, so nothing is decoded
        return kAddressAt;
    }
    ProxyBoundPort = std::to_string(BytesToWord16(reply, position));  // BND.PORT
    return position + 2;
}

}  // namespace ravenpost
