// A blocking IPv4 socket with buffered, time-limited reading and one error model.
//
// Every operation runs to its end on the caller's thread and records its outcome in
// LastErrorCode: 0 for success, otherwise a number of the GetErrorDesc table. Besides the
// system's own numbers the class records 10054 (the peer has closed), 10060 (a timed wait
// ended without data, or a write without progress) and 10055 (a line longer than LineLimit).
// With RaiseOnError set, a failure also raises EQuorvelError carrying the same code (never
// for 10035 and 10036).
//
// Reading: bytes received from the system and not yet handed out wait in ReadAhead, and every
// buffered reader (ReadLine, ReadUntil, ReadExact, ReadAvailable) serves them first. A line
// ends at CR LF only; a lone CR or LF is part of the line. A timeout bounds each single wait
// for more bytes, not the whole call; -1 waits without limit.
//
// Writing is not buffered: each write operation is one send as far as the system takes the
// bytes (a short send is followed by another for the rest). A send waits while the system has
// no room for the bytes: as long as it takes by default, or at most SendTimeout ms once that
// is 0 or more. SendTimeout bounds each send's wait, not the whole write: a write goes on as
// long as the peer takes bytes, and fails with 10060 once a send has waited that long (a peer
// that has stopped reading). Where the stream was cut is then unknown, so every later write
// on the connection fails at once with 10060, until the socket is opened again. The bound
// covers the writes of a SOCKS exchange and, under TLS, of the handshake and of every record,
// which go out through the same socket.
//
// Once TLS has started on the connection (TTCPBlockSocket::StartTls), every send and receive
// of the stream operations, PendingBytes and WaitReadable go through it with the same meaning:
// counts, waiting bytes and status reports are those of the plain text, and bytes that TLS
// already holds decrypted count as waiting. TLS failures have numbers of their own (13001 and
// on, see net/tls_session.h); LastErrorText gives their reason in full.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "net/connect_race.h"
#include "net/endpoint.h"
#include "net/quorvel_error.h"
#include "net/read_ahead.h"
#include "net/tls_session.h"
#include "platform/socket_api.h"
#include "platform/string_list.h"

namespace ravenpost {

// What a status report is about. The numbers are fixed; 4, 7, 8 and 9 are never reported.
enum class StatusReason : int {
    ResolveStart = 0,   // value: "host:port" as passed in
    ResolveDone = 1,    // value: "host:port" as passed in
    SocketOpened = 2,   // value: empty
    SocketDropped = 3,  // value: empty
    ConnectDone = 5,    // value: "host:port" as passed in, also after a failed connect
    DataWaiting = 6,    // value: empty
    BytesReceived = 10, // value: the count the receive returned, "0" and "-1" included
    BytesSent = 11,     // value: the count sent, "-1" included
};

class TBlockSocket;
// Called at once, on the reporting thread, inside the operation that reports. What it throws
// leaves that operation at that point.
using TStatusHook =
    std::function<void(TBlockSocket& sender, StatusReason reason, const std::string& value)>;

class TBlockSocket {
public:
    // Starts the socket library; creates no system socket (Handle stays -1). A failed start-up
    // only shows in LastErrorCode. Raises EQuorvelError when the library cannot be bound.
    TBlockSocket();
    // Drops the socket (see TTCPBlockSocket for its sending side) and cleans up the library.
    virtual ~TBlockSocket();
    TBlockSocket(const TBlockSocket&) = delete;
    TBlockSocket& operator=(const TBlockSocket&) = delete;

    // --- the virtual operations, in their fixed order ---

    // Empties ReadAhead and reports SocketOpened. A subclass creates the system socket first;
    // LastErrorCode is the creation's error when Handle is -1, else 0.
    virtual void OpenSocket();
    // Ends TLS (sending its close notice when the socket takes it at once), then shuts down
    // and closes the socket; Handle becomes -1. Records no error, never raises.
    virtual void DropSocket();
    // Resolves and connects, stores the endpoints, empties ReadAhead. The connect waits at most
    // ConnectTimeout ms when that is 0 or more (10060 when it ends without a connection), else
    // as long as the system lets it. LastErrorCode is 0 exactly when connected. A host name
    // that does not resolve is not connected to: LastErrorCode is then the look-up's error
    // (ResolveError: 11001 host not found, 11002 try again, ...). Reports ConnectDone, also
    // after a failure (unless the failure raised).
    virtual void ConnectTo(const std::string& host, const std::string& port);
    // Paces (SendPacing), then sends all bytes, sending again after a short send. Returns the
    // length, or -1 with the system's error (10022 for a negative length, 10060 when the bytes
    // stopped going out for SendTimeout, or after an earlier write did so); reports BytesSent
    // with that result.
    virtual std::int32_t WriteBuffer(const void* buffer, std::int32_t length);
    virtual std::int32_t WriteByte(std::uint8_t value);
    // Sends the bytes of the text as they are, adding nothing.
    virtual std::int32_t WriteText(const std::string& text);
    // One receive, no wait, ReadAhead not consulted. Returns the count; 0 when the peer has
    // closed (LastErrorCode 10054); -1 on an error.
    virtual std::int32_t ReadBuffer(void* buffer, std::int32_t length);
    // Fills the buffer with length bytes: first from ReadAhead (the rest stays there), then
    // from the wire, each chunk no larger than what waits and than ReceiveBufferSize. Returns
    // the count placed in the buffer, also after a time-out of one wait (10060), a close
    // (10054) or a receive error; what arrived is kept. Length 0 returns 0 at once.
    virtual std::int32_t ReadExact(void* buffer, std::int32_t length, std::int32_t timeout);
    // Waits, then reads one byte from the wire (ReadAhead not consulted). 10060 when nothing came.
    virtual std::uint8_t ReadByte(std::int32_t timeout);
    // The next line without its CR LF; empty text on a failure (10060, 10054, 10055 or the
    // system's number).
    virtual std::string ReadLine(std::int32_t timeout);
    // The bytes before the next terminator. An empty terminator returns empty text at once and
    // leaves LastErrorCode as it was. On a failure, empty text; the bytes of the unfinished
    // line are dropped (after 10055, ReadAhead keeps the bytes after a terminator found).
    virtual std::string ReadUntil(std::int32_t timeout, const std::string& terminator);
    // ReadAhead when it holds anything; otherwise one wait and everything waiting then.
    // 10060 after a time-out; 10054 when the peer has closed (which it does not raise).
    virtual std::string ReadAvailable(std::int32_t timeout);
    // Copies waiting bytes without consuming them, without waiting; ignores ReadAhead.
    // Returns the count (0 is success) or -1 with the system's error.
    virtual std::int32_t PeekData(void* buffer, std::int32_t length);
    // Waits, then peeks one byte (ignores ReadAhead); 0 and 10060 when nothing came.
    virtual std::uint8_t PeekOneByte(std::int32_t timeout);
    // The endpoints as last stored (by ConnectTo, and ReadBufferFrom for the remote one); the
    // address as text, "2001:db8::1" for IPv6.
    virtual std::string LocalIP();
    virtual std::string RemoteIP();
    virtual std::int32_t LocalPort();
    virtual std::int32_t RemotePort();
    // One datagram to RemoteAddr, paced like WriteBuffer. Returns the count sent, or -1 with
    // the system's error.
    virtual std::int32_t WriteBufferTo(const void* buffer, std::int32_t length);
    // One datagram, no wait; its sender replaces RemoteAddr. Returns the count (0, an empty
    // datagram, is success) or -1 with the system's error.
    virtual std::int32_t ReadBufferFrom(void* buffer, std::int32_t length);

    // --- plain operations ---

    // Port from the service table of Protocol or as a number (0 when neither); address as a
    // dotted quad or by look-up (all one bits when neither). Records no error in
    // LastErrorCode; ResolveError tells a name that did not resolve.
    void FillAddress(sockaddr_in& address, const std::string& host, const std::string& port);
    // Stores both endpoints of the connection. Failures are passed over.
    void QueryEndpoints();
    // Sleeps until the pause that the previous paced write earned is over.
    void ThrottleSend(std::int32_t length);
    // LastErrorCode from the result of a system socket call: its error when -1, else 0.
    void CheckResult(std::int32_t value);
    // Raises EQuorvelError when RaiseOnError is set and LastErrorCode is a real failure.
    void RaiseIfFailed();
    // Bytes that can be read without waiting. LastErrorCode is not touched.
    std::int32_t PendingBytes();
    // This machine's official host name; "127.0.0.1" when it has none that resolves. Taken
    // from the hosts file when the system reads that first and it names the machine on an
    // IPv4 line (HostsFileOfficialName), else through socketApi.gethostbyname.
    std::string LocalHostName();
    // Whether data (or a close) is waiting, within the timeout; -1 waits without limit, 0 polls.
    // A time-out leaves LastErrorCode at 0.
    bool WaitReadable(std::int32_t timeout);
    void NotifyStatus(StatusReason reason, const std::string& value);
    static std::string GetErrorDesc(std::int32_t errorCode);
    // Why LastErrorCode failed, in plain words: GetErrorDesc's text, or for a TLS failure the
    // fuller reason when there is one ("certificate is for a.example, not b.example").
    std::string LastErrorText() const;
    // Whether a write on the connection has timed out (see SendTimeout); kept after the
    // socket is dropped, until it is opened again.
    bool SendTimedOut() const { return sendTimedOut_; }
    // The TLS session running on the connection, or nullptr while the bytes go in the clear.
    const TTlsSession* Tls() const { return tls_.get(); }

    // Replaces the list with the dotted addresses of the host: a dotted address as it is,
    // otherwise every address the look-up gives in its order, or "0.0.0.0" when it gives none
    // (also for a host with a zero byte in it). The resolvers record no error, report nothing
    // and never raise.
    void ResolveAll(const std::string& host, TStrings& list);
    // The first of ResolveAll; never empty.
    std::string ResolveFirst(const std::string& host);
    // A service name (under Protocol, so names need an opened socket) or decimal number, as a
    // port in network byte order; 0 when it is neither or the number lies outside 0..65535.
    // Digits alone are a number without a look-up.
    std::uint16_t ResolveService(const std::string& service);
    // The dotted address of the record, or empty text.
    std::string AddressText(const sockaddr_in& address);
    // The port of the record in host byte order.
    std::uint16_t AddressPort(const sockaddr_in& address);
    // The system's receive buffer size; 1024 with the error recorded when it cannot tell
    // (raises instead while RaiseOnError is set).
    std::int32_t ReceiveBufferSize();

    // --- fields ---

    TStatusHook StatusHook;
    WSADATA WsaInfo{};
    sockaddr_in LocalAddr{};
    sockaddr_in RemoteAddr{};
    std::int32_t LastErrorCode = 0;
    // The look-up's error number (11001..11004) when the last FillAddress could not resolve
    // the host, which then was not taken as the literal 255.255.255.255; else 0.
    std::int32_t ResolveError = 0;
    ReadAheadBuffer ReadAhead;
    bool RaiseOnError = false;
    std::int32_t LineLimit = 0;      // the longest line ReadUntil accepts; 0 = no limit
    std::int32_t ConnectTimeout = -1;  // ms ConnectTo waits for the connection; -1 = no limit
    // ms a write may wait without the system taking a byte of it; -1 = no limit. Takes effect
    // at the next write (or TLS handshake) on the connection.
    std::int32_t SendTimeout = -1;
    std::int32_t SendPacing = 0;     // ms of pause per 1000 bytes written; 0 or less = none
    std::uint32_t NextSendTick = 0;  // TickCount before which the next paced write waits
    SOCKET Handle = INVALID_SOCKET;
    std::int32_t Protocol = 0;       // IP protocol number; selects the service table

    // --- reaching a host over either family (see ConnectTo); all off after creation ---

    bool RaceAddresses = false;          // look up both families and race the addresses
    TIpFamily Family = TIpFamily::Any;   // the families a connection may use
    std::string SourceAddress;           // IP literal to connect from; empty: the system's choice
    std::int32_t AttemptDelay = 200;     // ms between the starts of two attempts (RFC 8305)
    // Filled by ConnectTo while ReachesAnyFamily(): every attempt of the last connect, in the
    // order started, and the winner's endpoint text (empty when none connected).
    std::vector<TConnectAttempt> ConnectAttempts;
    std::string ConnectedAddress;
    // Whether ConnectTo looks up and races addresses of both families rather than connecting
    // the IPv4 socket that OpenSocket made: RaceAddresses, a Family other than Any, or a
    // SourceAddress. The race's first attempt of the opened socket's family then connects
    // that socket (see TTCPBlockSocket::OpenSocket); once the race has run, Handle is the
    // connected socket, or -1 when none connected.
    bool ReachesAnyFamily() const {
        return RaceAddresses || Family != TIpFamily::Any || !SourceAddress.empty();
    }

protected:
    // Ends TLS on the connection, sending the close notice when it can; no wait, no error.
    void EndTls();
    // The TLS session once started, and the reason of the last TLS failure for LastErrorText.
    std::unique_ptr<TTlsSession> tls_;
    std::int32_t tlsFailure_ = 0;
    std::string tlsFailureText_;

    // Gives the connection the wait bound of SendTimeout, unless it has it already. False with
    // the system's error in LastErrorCode when it cannot be set.
    bool BoundSends();

    // Set by a subclass destructor that has already dropped the socket its own way, so the
    // base destructor does not drop (and report) a second time.
    bool droppedOnDestroy_ = false;
    // The family of the socket the subclass's OpenSocket made, for the race to reuse it.
    TIpFamily openedFamily_ = TIpFamily::V4;

private:
    // ConnectTo while ReachesAnyFamily().
    void ConnectRacing(const std::string& host, const std::string& port);
    // Stores the endpoints of an IPv6 connection (LocalAddr and RemoteAddr become zero).
    void QueryEndpoints6();
    // Connects in non-blocking mode and waits at most timeout ms for the outcome; the socket
    // is blocking again afterwards. Leaves the outcome in LastErrorCode.
    void ConnectWithin(const sockaddr_in& address, std::int32_t timeout);
    // One send or receive on the connection, through TLS once started; LastErrorCode from it.
    std::int32_t SendSome(const char* bytes, std::int32_t length);
    std::int32_t ReceiveSome(char* bytes, std::int32_t length);
    void CheckTransport(std::int32_t result);
    // WaitReadable under TLS: until decrypted bytes, a close or a failure can be had.
    bool WaitReadableTls(std::int32_t timeout);

    bool startedUp_ = false;  // whether WSAStartup succeeded and needs its WSACleanup
    // The SendTimeout the system socket has (-1: none, as a new socket's), and what
    // SendTimedOut answers.
    std::int32_t sendBound_ = -1;
    bool sendTimedOut_ = false;
    // A lower bound of the bytes waiting on a stream socket, learnt by ReadUntil from
    // PendingBytes and lowered by what ReadUntil has received since; 0 when not known.
    std::int32_t knownPending_ = 0;
    // The endpoints of an IPv6 connection, which sockaddr_in cannot hold; empty otherwise.
    std::optional<TEndpoint> local6_, remote6_;
};

}  // namespace ravenpost
