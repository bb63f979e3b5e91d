// A block socket that can reach its peer through a SOCKS5 proxy (RFC 1928), with user name
// and password authentication (RFC 1929). CONNECT is the only command used.
//
// While ProxyHost is empty, as after creation, every connection is made directly. The owner
// sets ProxyHost, ProxyPort, ProxyTimeout, ProxyUser, ProxyPassword and ProxyResolves before
// connecting and reads the other fields afterwards. The proxy exchange runs in
// TTCPBlockSocket::ConnectTo; the steps below are its parts.
//
// Each proxy message is one WriteText. Each answer is read exactly as long as RFC 1928 and
// RFC 1929 lay it out, however it is split over arrivals, each wait limited by ProxyTimeout;
// bytes that arrive after an answer (the target's first words) stay in ReadAhead for the next
// read.
//
// A user name, password or unresolved host name must fit its one-byte length field: a longer
// one is never sent, and the step that would send it fails with 11003.
// ProxyPassword appears in no error text, status report or exception.
#pragma once

#include <cstdint>
#include <string>

#include "net/block_socket.h"

namespace ravenpost {

// The command field of a request that asks the proxy to connect to the target (RFC 1928).
inline constexpr std::uint8_t kCmdConnect = 0x01;

class TSocksBlockSocket : public TBlockSocket {
public:
    TSocksBlockSocket() = default;

    // Offers the methods (no authentication, and user name and password when ProxyUser is
    // set) and answers a request for credentials. Clears ViaProxy first and sets it on
    // success. False when the proxy refused, answered short or with another version, or did
    // not answer (10060) or closed (10054); a user name or password longer than 255 bytes
    // fails with 11003 before anything of it is sent. Raises only through the socket
    // operations it calls.
    bool ProxyHandshake();
    // Writes the request for the command to host:port. True when it was written without a
    // socket error; false with 11003 when the host name cannot be encoded (see
    // ProxyEncodeAddress), in which case nothing is written.
    bool ProxyRequest(std::uint8_t command, const std::string& host, const std::string& port);
    // Reads the reply to a request: VER, REP, RSV and ATYP, then for a reply field of 0
    // exactly the bound address of that type (4 bytes, 16 bytes, or a length byte and a name)
    // and the port; the bytes after it stay in ReadAhead. Clears ProxyBoundHost and
    // ProxyBoundPort first. True when the reply field is 0 and the whole reply came; then the
    // bound address is decoded. ProxyReplyCode takes the reply field of any reply that starts
    // with version 5. False with 10060 or 10054 when the reply did not come whole, and with
    // 11003 for an unknown address type.
    bool ProxyReadReply();
    // The address type, address and port of a request (its bytes from the fourth on). A
    // dotted quad goes as an IPv4 address, an IPv6 literal (with or without brackets) as an
    // IPv6 one; a name goes as a domain name while ProxyResolves, else resolved here
    // ("0.0.0.0" when it does not resolve): for IPv4 only, or with ReachesAnyFamily() the
    // first address ResolveHost gives for Family (IPv6 preferred, within ConnectTimeout).
    // Empty text when the name that would be sent is longer than 255 bytes.
    std::string ProxyEncodeAddress(const std::string& host, const std::string& port);
    // Sets ProxyBoundPort (and appends to ProxyBoundHost) from the reply's bound address and
    // returns the position (from 1) of the first byte after the bound port; 5 when the
    // address type is unknown or the reply too short for it, leaving ProxyBoundPort "0".
    // An IPv6 address is written as text in its short form ("2001:db8::1").
    std::int32_t ProxyDecodeAddress(const std::string& reply);

    std::string ProxyHost;             // empty: no proxy
    std::string ProxyPort = "1080";    // number or service name
    std::int32_t ProxyTimeout = 300000;  // ms, for each wait for an answer from the proxy
    std::string ProxyUser;             // not empty: user name and password are offered
    std::string ProxyPassword;
    bool ViaProxy = false;             // the proxy accepted the method (and credentials)
    bool ProxyResolves = true;         // a host name goes to the proxy unresolved
    std::int32_t ProxyReplyCode = 0;   // reply field of the last reply that passed its checks
    std::string ProxyBoundHost;        // bound address of the last reply, as text
    std::string ProxyBoundPort;        // bound port of the last reply, as decimal text
    std::string ProxyLocalHost;        // ProxyBoundHost at the end of the last proxy connection
    std::string ProxyLocalPort;        // ProxyBoundPort at the end of the last proxy connection
    std::string ProxyRemoteHost;       // target host as given to the last proxy connection
    std::string ProxyRemotePort;       // target port as given to the last proxy connection

private:
    // Writes one handshake message and returns the proxy's two-byte answer (shorter when it
    // did not come whole); bytes after it are left in ReadAhead.
    std::string ProxyExchange(const std::string& message);
    // Appends count bytes read under ProxyTimeout; false when fewer came.
    bool ProxyReadExact(std::string& into, std::size_t count);
};

}  // namespace ravenpost
