// A block socket that can reach its peer through a SOCKS5 proxy.
//
// While ProxyHost is empty, as after creation, every connection is made directly. The owner
// sets ProxyHost, ProxyPort, ProxyTimeout, ProxyUser, ProxyPassword and ProxyResolves before
// connecting and reads the other fields afterwards.
#pragma once

#include <cstdint>
#include <string>

#include "net/block_socket.h"

namespace ravenpost {

class TSocksBlockSocket : public TBlockSocket {
public:
    TSocksBlockSocket() = default;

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
};

}  // namespace ravenpost
