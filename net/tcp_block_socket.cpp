#include "net/tcp_block_socket.h"

#include <algorithm>
#include <optional>

#include "platform/clock.h"
#include "util/text.h"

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
    // The race connects this socket for the first address of its family, so it is made of
    // the family the connection is going to need, as far as that is known now.
    openedFamily_ = TIpFamily::V4;
    bool either = false;
    if (ReachesAnyFamily()) {
        if (const std::optional<TEndpoint> source = ParseIpLiteral(SourceAddress))
            openedFamily_ = source->Family;
        else if (Family == TIpFamily::V6)
            openedFamily_ = TIpFamily::V6;
        else
            either = Family == TIpFamily::Any && SourceAddress.empty();
    }
    auto make = [this] {
        return socketApi.socket(openedFamily_ == TIpFamily::V6 ? AF_INET6 : AF_INET, SOCK_STREAM,
                                IPPROTO_TCP);
    };
    Handle = make();
    if (Handle == INVALID_SOCKET && either) {
        openedFamily_ = TIpFamily::V6;  // no IPv4 here: the race can still reach IPv6
        Handle = make();
    }
    Protocol = IPPROTO_TCP;
    TBlockSocket::OpenSocket();
}

void TTCPBlockSocket::DropSocket() {
    // Say goodbye on the sending side first, so the peer sees an orderly end of data.
    EndTls();
    if (Handle != INVALID_SOCKET) socketApi.shutdown(Handle, SD_SEND);
    TBlockSocket::DropSocket();
}

void TTCPBlockSocket::ConnectTo(const std::string& host, const std::string& port) {
    if (ProxyHost.empty()) {
        TBlockSocket::ConnectTo(host, port);
        return;
    }
    // A failed connection to the proxy is not tested here: the first exchange on the
    // unconnected socket fails and leaves its own code.
    const std::uint32_t start = TickCount();
    TBlockSocket::ConnectTo(ProxyHost, ProxyPort);
    // Under ConnectTimeout the whole exchange with the proxy shares one limit: each wait for
    // an answer gets at most what is left of it when its step begins.
    struct TRestore {
        std::int32_t& field;
        std::int32_t saved;
        ~TRestore() { field = saved; }
    } restore{ProxyTimeout, ProxyTimeout};
    auto bound = [&] {
        if (ConnectTimeout < 0) return;
        const auto used = static_cast<std::int32_t>(TickCount() - start);
        ProxyTimeout = std::min(restore.saved, std::max<std::int32_t>(ConnectTimeout - used, 0));
    };
    bound();
    bool connected = ProxyHandshake();
    bound();
    connected = connected && ProxyRequest(kCmdConnect, host, port);
    bound();
    connected = connected && ProxyReadReply();
    // A refusal by the proxy is no socket error of its own; it still must not read as success.
    if (!connected && LastErrorCode == 0) LastErrorCode = WSANO_RECOVERY;
    ProxyLocalHost = ProxyBoundHost;
    ProxyLocalPort = ProxyBoundPort;
    ProxyRemoteHost = host;
    ProxyRemotePort = port;
    RaiseIfFailed();
    NotifyStatus(StatusReason::ConnectDone, host + ":" + port);
}

bool TTCPBlockSocket::StartTls(const std::string& host, const TTlsSettings& settings,
                               std::int32_t timeout) {
    if (tls_) {
        LastErrorCode = kTlsAlreadyStarted;
    } else if (!ReadAhead.empty() || PendingBytes() > 0) {
        // The server speaks only after the client's first TLS message; what came before it was
        // put there by somebody else (RFC 3207, section 5).
        LastErrorCode = kTlsPlaintextInjected;
    } else if (BoundSends()) {  // the handshake's writes wait no longer than any other
        std::unique_ptr<TTlsSession> session = NewTlsSession(Handle, host, settings);
        if (session->Handshake(timeout)) {
            tls_ = std::move(session);
            LastErrorCode = 0;
        } else {
            LastErrorCode = session->Error();
            tlsFailure_ = LastErrorCode;
            tlsFailureText_ = session->ErrorText();
        }
    }
    RaiseIfFailed();
    return LastErrorCode == 0;
}

std::string TTCPBlockSocket::LocalIP() {
    return ViaProxy ? ProxyLocalHost : TBlockSocket::LocalIP();
}

std::string TTCPBlockSocket::RemoteIP() {
    return ViaProxy ? ProxyRemoteHost : TBlockSocket::RemoteIP();
}

std::int32_t TTCPBlockSocket::LocalPort() {
    return ViaProxy ? StrToIntDef(ProxyLocalPort, 0) : TBlockSocket::LocalPort();
}

std::int32_t TTCPBlockSocket::RemotePort() {
    return ViaProxy ? StrToIntDef(ProxyRemotePort, 0) : TBlockSocket::RemotePort();
}

}  // namespace ravenpost
