// The TCP stream socket the rest of the system uses.
#pragma once

#include <cstdint>
#include <string>

#include "net/socks_block_socket.h"
#include "net/tls_settings.h"

namespace ravenpost {

class TTCPBlockSocket : public TSocksBlockSocket {
public:
    // Shuts down the sending side first, as DropSocket does.
    ~TTCPBlockSocket() override;

    // Creates a TCP socket (Protocol 6), then opens as TBlockSocket does. An IPv4 socket,
    // unless ReachesAnyFamily() tells the family a connection will need: that of
    // SourceAddress, else IPv6 under Family V6; under Family Any an IPv6 one when the system
    // makes no IPv4 socket (a machine without IPv4).
    void OpenSocket() override;
    // Ends TLS (see TBlockSocket::DropSocket), shuts down the sending side, then drops as
    // TBlockSocket does.
    void DropSocket() override;
    // Starts TLS on the connection, directly or through the proxy: the handshake, each wait
    // for the server bounded by timeout ms (-1: no limit) and each of its writes by
    // SendTimeout, then the certificate checked against settings for host (a name or an IP
    // address; settings.ServerName overrides it). From then on the stream operations go
    // through TLS. True on success. Otherwise false with LastErrorCode a TLS number (13001 and
    // on), 10060 when the server did not answer or read in time, 10054 when it closed, or a
    // socket error, and LastErrorText saying why; the connection is then of no further use.
    // Bytes already received and not read (in ReadAhead or on the wire) came before TLS could
    // protect them: they fail it with 13010 before anything is sent. Raises EQuorvelError
    // instead when RaiseOnError is set.
    bool StartTls(const std::string& host, const TTlsSettings& settings, std::int32_t timeout);
    // While ProxyHost is empty: connects directly, exactly as TBlockSocket does, and changes no
    // proxy field. Otherwise connects to ProxyHost:ProxyPort, runs ProxyHandshake, ProxyRequest
    // (CONNECT host:port) and ProxyReadReply, stopping at the first that fails; under
    // ConnectTimeout (0 or more) the connect to the proxy and all waits for its answers share
    // that one limit, ProxyTimeout still bounding each wait. LastErrorCode
    // is 0 when the proxy has connected to the target; otherwise the error the failing step
    // left (10060 no answer in time, 10054 the proxy closed, a socket error) or 11003. Then,
    // whatever the outcome, ProxyLocalHost/Port take ProxyBoundHost/Port and
    // ProxyRemoteHost/Port take host and port as given. Reports ConnectDone "host:port",
    // after the ConnectDone of the connection to the proxy, also after a failure. With
    // RaiseOnError set a failure raises EQuorvelError instead: a socket error where it
    // happens, 11003 at the end, and this ConnectDone is not reported.
    // With ReachesAnyFamily(), the connection to the proxy is the one looked up and raced
    // (see TBlockSocket::ConnectTo): ConnectAttempts and ConnectedAddress are the proxy's.
    void ConnectTo(const std::string& host, const std::string& port) override;
    // While ViaProxy: the proxy's bound address (ProxyLocalHost/Port) and the target as given
    // (ProxyRemoteHost/Port); a port text that is not a decimal number, such as a service
    // name, gives 0. ViaProxy stays true through later direct connections, which therefore
    // still report these fields. Otherwise as TBlockSocket.
    std::string LocalIP() override;
    std::string RemoteIP() override;
    std::int32_t LocalPort() override;
    std::int32_t RemotePort() override;
};

}  // namespace ravenpost
