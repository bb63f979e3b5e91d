// A TLS client session over a connected socket, behind one small interface: the socket talks
// to this, and one backend file per TLS library implements it (OpenSSL here).
//
// The session reaches the system only through the socketApi table, on the socket it was made
// for, so a test that swaps an entry sees it under TLS too. Every call runs on the caller's
// thread. A call that fails leaves its error number in Error(): a number of the system's
// numbering (a receive error, 10060 for a wait that ran out, 10054 for a close) or one of the
// TLS numbers below, with a fuller reason in ErrorText().
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "net/tls_settings.h"
#include "platform/socket_api.h"

namespace ravenpost {

// The TLS failures, beside the system's numbers (TBlockSocket::GetErrorDesc gives their texts).
inline constexpr int kTlsHandshakeFailed = 13001;      // no reason more exact is known
inline constexpr int kTlsNoCommonVersion = 13002;      // no protocol version both accept
inline constexpr int kTlsCertExpired = 13003;
inline constexpr int kTlsCertNotYetValid = 13004;
inline constexpr int kTlsCertUnknownAuthority = 13005; // no trusted authority signed it
inline constexpr int kTlsCertWrongName = 13006;        // it names other hosts
inline constexpr int kTlsCertInvalid = 13007;          // any other failed check
inline constexpr int kTlsNotTls = 13008;               // the peer answered in something else
inline constexpr int kTlsProtocolError = 13009;        // a broken record after the handshake
inline constexpr int kTlsPlaintextInjected = 13010;    // bytes before the handshake began
inline constexpr int kTlsTrustUnusable = 13011;        // CAFile or CAPath cannot be loaded
inline constexpr int kTlsClientCertUnusable = 13012;   // CertFile or KeyFile cannot be used
inline constexpr int kTlsAlreadyStarted = 13013;
inline constexpr int kTlsClientCertRequired = 13014;   // turned away for want of a certificate

class TTlsSession {
public:
    virtual ~TTlsSession() = default;

    // The client handshake, each wait for the server bounded by timeout ms (-1: no limit).
    // True when done and, unless verification is off, the certificate checked.
    virtual bool Handshake(std::int32_t timeout) = 0;
    // Encrypts and sends all the bytes; the length, or -1.
    virtual std::int32_t Send(const char* bytes, std::int32_t length) = 0;
    // Decrypted bytes, at most length: what is held first, else waits for the wire as a plain
    // receive does. 0 when the server has closed (or length is 0); -1 on a failure.
    virtual std::int32_t Receive(char* bytes, std::int32_t length) = 0;
    // Copies decrypted bytes that can be had without waiting, without consuming them.
    virtual std::int32_t Peek(char* bytes, std::int32_t length) = 0;
    // Decrypted bytes that can be had without waiting; first takes in, without waiting, what
    // has arrived on the wire.
    virtual std::int32_t Pending() = 0;
    // Whether a Receive would return without waiting for the wire: decrypted bytes are held,
    // the server has closed, or a failure is waiting to be reported. Does not wait.
    virtual bool Ready() = 0;
    // Sends the close notice when the socket takes it at once; never waits for the server.
    virtual void Close() = 0;

    virtual std::int32_t Error() const = 0;
    // The reason of the last failure in plain words (naming the certificate's hosts when it
    // is for others); empty when the error's own text says it all.
    virtual std::string ErrorText() const = 0;

    // After the handshake: "TLSv1.3", the cipher suite's name, the certificate's subject.
    virtual std::string Version() const = 0;
    virtual std::string Cipher() const = 0;
    virtual std::string PeerSubject() const = 0;
};

// A session of the platform's TLS library for the connected socket. host is the name (or IP
// address) the certificate must be for unless settings.ServerName says another; a name is
// also sent as SNI. Nothing is sent before Handshake.
std::unique_ptr<TTlsSession> NewTlsSession(SOCKET handle, const std::string& host,
                                           const TTlsSettings& settings);

// Whether this platform's TLS can present a client certificate (TTlsSettings::CertFile).
bool TlsClientCertificatesSupported();

}  // namespace ravenpost
