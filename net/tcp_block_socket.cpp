#include "net/tcp_block_socket.h"

namespace ravenpost {

TTCPBlockSocket::~TTCPBlockSocket() {
    // The base destructor cannot reach this class's DropSocket, so drop here.
    try {
        DropSocket();
    } catch (...) {
        // A status hook that throws must not stop the clean-up.
    }
    droppedOnDestroy_ = true;
}

void TTCPBlockSocket::OpenSocket() {
    Handle = socketApi.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    Protocol = IPPROTO_TCP;
    TBlockSocket::OpenSocket();
}

void TTCPBlockSocket::DropSocket() {
    // Say goodbye on the sending side first, so the peer sees an orderly end of data.
    if (Handle != INVALID_SOCKET) socketApi.shutdown(Handle, SD_SEND);
    TBlockSocket::DropSocket();
}

void TTCPBlockSocket::ConnectTo(const std::string& host, const std::string& port) {
    TBlockSocket::ConnectTo(host, port);
}

}  // namespace ravenpost
