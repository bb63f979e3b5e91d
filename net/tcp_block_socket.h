// The TCP stream socket the rest of the system uses.
#pragma once

#include <string>

#include "net/socks_block_socket.h"

namespace ravenpost {

class TTCPBlockSocket : public TSocksBlockSocket {
public:
    // Shuts down the sending side first, as DropSocket does.
    ~TTCPBlockSocket() override;

    // Creates a TCP socket (Protocol 6), then opens as TBlockSocket does.
    void OpenSocket() override;
    // Shuts down the sending side, then drops as TBlockSocket does.
    void DropSocket() override;
    // Connects directly while ProxyHost is empty.
    void ConnectTo(const std::string& host, const std::string& port) override;
};

}  // namespace ravenpost
