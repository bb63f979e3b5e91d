// TLS on a connected socket when the server's answer is the input: the handshake reads the
// bytes through the socket table as it does from the wire, then (should it ever succeed) a
// line is read through it. Checked: a failure carries a TLS number or a socket number, and
// its text says something; a failed session leaves no TLS behind.
#include <cstddef>
#include <cstdlib>
#include <cstdint>
#include <string>

#include "fuzz/support/fake_wire.h"
#include "net/tcp_block_socket.h"

using namespace ravenpost;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // A bundle file named here would be parsed whole on every run; the system's folder of
    // certificates is read only for what a chain needs.
    unsetenv("SSL_CERT_FILE");
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    fuzz::WireGuard guard(data, size);
    TTCPBlockSocket sock;
    sock.OpenSocket();
    sock.ConnectTo("127.0.0.1", "465");
    if (sock.LastErrorCode != 0) return 0;
    TTlsSettings settings;
    // Both paths: the checks of a certificate, and none (the handshake then goes furthest).
    settings.Verify = size > 0 && (data[0] & 1) != 0;
    settings.ServerName = "mail.example";
    const bool started = sock.StartTls("127.0.0.1", settings, 1000);
    if (!started) {
        const std::int32_t error = sock.LastErrorCode;
        fuzz::Check((error >= kTlsHandshakeFailed && error <= kTlsAlreadyStarted) ||
                        error == WSAECONNRESET || error == WSAETIMEDOUT,
                    "a failed handshake says why with a known number");
        fuzz::Check(!sock.LastErrorText().empty() &&
                        sock.LastErrorText().find("Not a Winsock error") == std::string::npos,
                    "a failed handshake has a text");
        fuzz::Check(sock.Tls() == nullptr, "no TLS after a failed handshake");
        return 0;
    }
    sock.LineLimit = 65536;
    sock.ReadLine(1000);
    return 0;
}
