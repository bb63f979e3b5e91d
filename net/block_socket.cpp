#include "net/block_socket.h"

#include <algorithm>
#include <cstring>

#include "net/host_resolver.h"
#include "net/hosts_file.h"
#include "platform/clock.h"
#include "util/text.h"

namespace ravenpost {

namespace {

constexpr char kBindFailure[] = "Error loading Winsock DLL!";
// The most ReadUntil takes from the system in one receive.
constexpr std::int32_t kLineChunk = 1024;
// What ReceiveBufferSize answers when the system cannot tell.
constexpr std::int32_t kFallbackBufferSize = 1024;
constexpr int kAddressLength = sizeof(sockaddr_in);

std::string HostPort(const std::string& host, const std::string& port) { return host + ":" + port; }

std::string DottedQuad(const unsigned char* b) {
    return std::to_string(b[0]) + "." + std::to_string(b[1]) + "." + std::to_string(b[2]) + "." +
           std::to_string(b[3]);
}

}  // namespace

TBlockSocket::TBlockSocket() {
    if (!BindSocketApi()) throw EQuorvelError(kBindFailure, 0, kBindFailure);
    LastErrorCode = socketApi.WSAStartup(0x0101, &WsaInfo);
    startedUp_ = LastErrorCode == 0;
    RaiseIfFailed();
}

TBlockSocket::~TBlockSocket() {
    try {
        if (!droppedOnDestroy_) TBlockSocket::DropSocket();
    } catch (...) {
        // A status hook that throws must not stop the clean-up.
    }
    // Only a start-up that succeeded is matched by a clean-up: a failed one would otherwise
    // end another socket's start-up.
    if (startedUp_) socketApi.WSACleanup();
    ReleaseSocketApi();
}

void TBlockSocket::OpenSocket() {
    tls_.reset();  // it belonged to the connection before
    ReadAhead.clear();
    knownPending_ = 0;
    sendBound_ = -1;
    sendTimedOut_ = false;
    local6_.reset();
    remote6_.reset();
    LastErrorCode = Handle == INVALID_SOCKET ? socketApi.WSAGetLastError() : 0;
    RaiseIfFailed();
    NotifyStatus(StatusReason::SocketOpened, "");
}

void TBlockSocket::DropSocket() {
    // Handle becomes -1 at once, so that no later drop can close a descriptor the system has
    // meanwhile given to somebody else.
    knownPending_ = 0;
    EndTls();
    if (Handle != INVALID_SOCKET) {
        socketApi.shutdown(Handle, SD_BOTH);
        socketApi.closesocket(Handle);
        Handle = INVALID_SOCKET;
    }
    sendBound_ = -1;
    NotifyStatus(StatusReason::SocketDropped, "");
}

void TBlockSocket::ConnectTo(const std::string& host, const std::string& port) {
    local6_.reset();
    remote6_.reset();
    if (ReachesAnyFamily()) {
        ConnectRacing(host, port);
        return;
    }
    sockaddr_in address{};
    FillAddress(address, host, port);
    if (ResolveError != 0)
        // The all-ones address of an unresolved name would only fail as unreachable.
        LastErrorCode = ResolveError;
    else if (ConnectTimeout >= 0)
        ConnectWithin(address, ConnectTimeout);
    else
        CheckResult(socketApi.connect(Handle, reinterpret_cast<const sockaddr*>(&address),
                                      kAddressLength));
    QueryEndpoints();
    ReadAhead.clear();
    knownPending_ = 0;
    RaiseIfFailed();
    NotifyStatus(StatusReason::ConnectDone, HostPort(host, port));
}

void TBlockSocket::ConnectRacing(const std::string& host, const std::string& port) {
    const std::uint32_t start = TickCount();
    ConnectAttempts.clear();
    ConnectedAddress.clear();
    NotifyStatus(StatusReason::ResolveStart, HostPort(host, port));
    const std::uint16_t portNumber = (socketApi.ntohs)(ResolveService(port));
    const TResolveResult found = ResolveHost(host, portNumber, Family, ConnectTimeout);
    ResolveError = found.Error == 0 ? 0
                   : found.Error >= WSAHOST_NOT_FOUND && found.Error <= WSANO_DATA ? found.Error
                                                                                   : WSATRY_AGAIN;
    NotifyStatus(StatusReason::ResolveDone, HostPort(host, port));
    std::optional<TEndpoint> source;
    if (!SourceAddress.empty()) source = ParseIpLiteral(SourceAddress);
    bool overIPv6 = false;
    if (found.Error != 0) {
        LastErrorCode = found.Error;
    } else if (!SourceAddress.empty() && !source) {
        LastErrorCode = WSAEADDRNOTAVAIL;  // only an address can be bound to
    } else {
        TRaceSettings settings;
        settings.Source = source;
        settings.AttemptDelayMs = AttemptDelay;
        if (ConnectTimeout >= 0) {
            const auto used = static_cast<std::int32_t>(TickCount() - start);
            settings.TimeoutMs = std::max<std::int32_t>(ConnectTimeout - used, 0);
        }
        // The race takes the opened socket: one address of its family needs no other.
        settings.Opened = Handle;
        settings.OpenedFamily = openedFamily_;
        Handle = INVALID_SOCKET;
        TConnectRaceResult race = RaceConnect(found.Endpoints, settings);
        ConnectAttempts = std::move(race.Attempts);
        LastErrorCode = race.Error;
        Handle = race.Socket;
        if (race.Socket != INVALID_SOCKET) {
            sendBound_ = -1;  // the winner may be a new socket, without a send time-out yet
            ConnectedAddress = race.Endpoint.Text();
            overIPv6 = race.Endpoint.Family == TIpFamily::V6;
        }
    }
    // An IPv6 record does not fit LocalAddr and RemoteAddr.
    if (overIPv6)
        QueryEndpoints6();
    else
        QueryEndpoints();
    ReadAhead.clear();
    knownPending_ = 0;
    RaiseIfFailed();
    NotifyStatus(StatusReason::ConnectDone, HostPort(host, port));
}

void TBlockSocket::QueryEndpoints6() {
    LocalAddr = sockaddr_in{};
    RemoteAddr = sockaddr_in{};
    TSocketAddress address;
    int length = sizeof address.Storage;
    if (socketApi.getsockname(Handle, address.Data(), &length) == 0)
        local6_ = FromSocketAddress(address.Data(), length);
    length = sizeof address.Storage;
    if (socketApi.getpeername(Handle, address.Data(), &length) == 0)
        remote6_ = FromSocketAddress(address.Data(), length);
}

void TBlockSocket::ConnectWithin(const sockaddr_in& address, std::int32_t timeout) {
    std::uint32_t nonBlocking = 1;
    CheckResult(socketApi.ioctlsocket(Handle, FIONBIO, &nonBlocking));
    if (LastErrorCode != 0) return;
    CheckResult(socketApi.connect(Handle, reinterpret_cast<const sockaddr*>(&address),
                                  kAddressLength));
    if (LastErrorCode == WSAEWOULDBLOCK || LastErrorCode == WSAEINPROGRESS) {
        // Windows Sockets says a connect has ended by making the socket writable (connected)
        // or putting it in the exception set (failed); SO_ERROR tells which.
        timeval limit{};
        limit.tv_sec = timeout / 1000;
        limit.tv_usec = (timeout % 1000) * 1000;
        SocketSet writable, failed;
        SocketSetAdd(writable, Handle);
        SocketSetAdd(failed, Handle);
        const std::int32_t ready = socketApi.select(Handle + 1, nullptr, &writable, &failed, &limit);
        if (ready == 0) {
            LastErrorCode = WSAETIMEDOUT;
        } else {
            CheckResult(ready);
            if (LastErrorCode == 0) {
                std::int32_t pending = 0;
                int length = sizeof pending;
                CheckResult(socketApi.getsockopt(Handle, SOL_SOCKET, SO_ERROR,
                                                 reinterpret_cast<char*>(&pending), &length));
                if (LastErrorCode == 0) LastErrorCode = pending;
            }
        }
    }
    // Every other operation of the class expects a blocking socket.
    const std::int32_t outcome = LastErrorCode;
    std::uint32_t blocking = 0;
    socketApi.ioctlsocket(Handle, FIONBIO, &blocking);
    LastErrorCode = outcome;
}

std::int32_t TBlockSocket::WriteBuffer(const void* buffer, std::int32_t length) {
    ThrottleSend(length);
    const char* bytes = static_cast<const char*>(buffer);
    std::int32_t sent = 0;
    std::int32_t result = 0;
    if (length < 0) {
        LastErrorCode = WSAEINVAL;
        result = SOCKET_ERROR;
    } else if (sendTimedOut_) {
        // Some of an earlier write may have gone: more bytes would follow a cut nobody knows.
        LastErrorCode = WSAETIMEDOUT;
        result = SOCKET_ERROR;
    } else if (!BoundSends()) {
        result = SOCKET_ERROR;
    } else {
        // The system may take fewer bytes than offered; send the rest rather than lose it.
        std::int32_t r;
        do {
            r = SendSome(bytes + sent, length - sent);
            if (r <= 0) break;
            sent += r;
        } while (sent < length);
        if (r < 0) {
            CheckTransport(r);
            sendTimedOut_ = LastErrorCode == WSAETIMEDOUT;
            result = SOCKET_ERROR;
        } else if (sent < length) {
            LastErrorCode = WSAESHUTDOWN;  // the system took nothing more
            result = SOCKET_ERROR;
        } else {
            LastErrorCode = 0;
            result = sent;
        }
    }
    RaiseIfFailed();
    NotifyStatus(StatusReason::BytesSent, std::to_string(result));
    return result;
}

std::int32_t TBlockSocket::WriteByte(std::uint8_t value) { return WriteBuffer(&value, 1); }

std::int32_t TBlockSocket::WriteText(const std::string& text) {
    return WriteBuffer(text.data(), static_cast<std::int32_t>(text.size()));
}

std::int32_t TBlockSocket::ReadBuffer(void* buffer, std::int32_t length) {
    knownPending_ = 0;  // a read that ReadUntil does not account for
    const std::int32_t result = ReceiveSome(static_cast<char*>(buffer), length);
    if (result == 0)
        LastErrorCode = WSAECONNRESET;  // an orderly close: nothing more will come
    else
        CheckTransport(result);
    RaiseIfFailed();
    NotifyStatus(StatusReason::BytesReceived, std::to_string(result));
    return result;
}

std::int32_t TBlockSocket::ReadExact(void* buffer, std::int32_t length, std::int32_t timeout) {
    LastErrorCode = 0;
    if (length <= 0) return 0;
    char* out = static_cast<char*>(buffer);
    const std::int32_t taken =
        static_cast<std::int32_t>(std::min<std::size_t>(ReadAhead.size(), length));
    std::memcpy(out, ReadAhead.view().data(), static_cast<std::size_t>(taken));
    ReadAhead.consume(static_cast<std::size_t>(taken));
    const std::int32_t remaining = length - taken;
    std::int32_t received = 0;
    if (remaining > 0) {
        const std::int32_t chunkLimit = ReceiveBufferSize();
        // Received straight into the caller's buffer, after the read-ahead bytes: a failed
        // receive places nothing there, so the count stays what arrived.
        while (received < remaining) {
            if (!WaitReadable(timeout)) {
                LastErrorCode = WSAETIMEDOUT;
                break;
            }
            const std::int32_t n =
                std::min({PendingBytes(), chunkLimit, remaining - received});
            const std::int32_t got = ReadBuffer(out + taken + received, n);
            if (LastErrorCode != 0) break;
            received += got;
            Sleep(0);
        }
    }
    RaiseIfFailed();
    return taken + received;
}

std::uint8_t TBlockSocket::ReadByte(std::int32_t timeout) {
    std::uint8_t result = 0;
    if (WaitReadable(timeout)) {
        std::uint8_t byte = 0;
        ReadBuffer(&byte, 1);
        result = byte;
    } else {
        LastErrorCode = WSAETIMEDOUT;
    }
    RaiseIfFailed();
    return result;
}

std::string TBlockSocket::ReadLine(std::int32_t timeout) {
    static const std::string kCrLf = "\r\n";
    std::string line = ReadUntil(timeout, kCrLf);
    if (LastErrorCode != 0) line.clear();
    return line;
}

std::string TBlockSocket::ReadUntil(std::int32_t timeout, const std::string& terminator) {
    if (terminator.empty()) return {};
    LastErrorCode = 0;
    const std::size_t termLength = terminator.size();
    auto overLimit = [this](std::size_t size) {
        return LineLimit != 0 && static_cast<std::int64_t>(size) > LineLimit;
    };
    std::string line;  // never holds a terminator: a found one ends the loop
    for (;;) {
        if (ReadAhead.empty()) {
            // On a stream socket bytes leave the queue only through our own receives, so after
            // PendingBytes reported plenty the next chunk is a full one without asking again: the
            // request costs as much as the receive itself.
            std::int32_t n = kLineChunk;
            if (Protocol != IPPROTO_TCP || knownPending_ < kLineChunk) {
                knownPending_ = PendingBytes();
                n = std::min(knownPending_, kLineChunk);
            }
            if (n <= 1) {
                const char byte = static_cast<char>(ReadByte(timeout));
                if (LastErrorCode != 0) break;
                ReadAhead.assign(&byte, 1);
            } else {
                const std::int32_t known = knownPending_;
                char chunk[kLineChunk];
                const std::int32_t got = ReadBuffer(chunk, n);
                if (LastErrorCode != 0) break;
                knownPending_ = got > 0 && got <= known ? known - got : 0;
                ReadAhead.assign(chunk, static_cast<std::size_t>(got));
            }
        }
        const std::string_view held = ReadAhead.view();
        // The first terminator in line + held: one that begins in the last bytes of the line
        // and ends in held comes before any that lies wholly in held.
        std::size_t pos = std::string::npos;  // counted from the start of the line
        if (!line.empty() && termLength > 1) {
            const std::size_t tail = std::min(line.size(), termLength - 1);
            std::string seam = line.substr(line.size() - tail);
            seam.append(held.substr(0, termLength - 1));
            if (const std::size_t at = seam.find(terminator); at != std::string::npos)
                pos = line.size() - tail + at;
        }
        if (pos == std::string::npos) {
            if (const std::size_t at = held.find(terminator); at != std::string_view::npos)
                pos = line.size() + at;
        }
        if (pos == std::string::npos) {
            line.append(held);
            ReadAhead.clear();
        } else {
            // Only the line and its terminator leave ReadAhead; the rest stays where it is.
            const std::size_t usedOfHeld = pos + termLength - line.size();
            if (pos < line.size())
                line.resize(pos);
            else
                line.append(held.substr(0, pos - line.size()));
            ReadAhead.consume(usedOfHeld);
        }
        // Unfinished, the line may end in the first bytes of its terminator; they are not part
        // of the line, so a line of exactly LineLimit bytes passes however its CR LF arrives.
        std::size_t partial = 0;
        if (pos == std::string::npos) {
            for (std::size_t k = std::min(line.size(), termLength - 1); k > 0; --k) {
                if (line.compare(line.size() - k, k, terminator, 0, k) == 0) {
                    partial = k;
                    break;
                }
            }
        }
        if (overLimit(line.size() - partial)) {
            LastErrorCode = WSAENOBUFS;
            break;
        }
        if (pos != std::string::npos) break;
    }
    if (LastErrorCode != 0) line.clear();
    RaiseIfFailed();
    return line;
}

std::string TBlockSocket::ReadAvailable(std::int32_t timeout) {
    std::string result;
    LastErrorCode = 0;
    bool closed = false;
    if (!ReadAhead.empty()) {
        result = ReadAhead.take();
    } else if (WaitReadable(timeout)) {
        const std::int32_t n = PendingBytes();
        closed = n == 0;
        if (n > 0) {
            result.resize(static_cast<std::size_t>(n));
            const std::int32_t got = ReadBuffer(result.data(), n);
            result.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
            closed = got == 0;
        } else if (tls_ && tls_->Receive(nullptr, 0) < 0) {
            // Readable under TLS with nothing to read is a close or a failure: tell which.
            closed = false;
            CheckTransport(SOCKET_ERROR);
        }
    } else {
        LastErrorCode = WSAETIMEDOUT;
    }
    RaiseIfFailed();
    // Readable with nothing to read means the peer has closed; recorded after the raise check,
    // so this case never raises here.
    if (closed) LastErrorCode = WSAECONNRESET;
    return result;
}

std::int32_t TBlockSocket::PeekData(void* buffer, std::int32_t length) {
    const std::int32_t result =
        tls_ ? tls_->Peek(static_cast<char*>(buffer), length)
             : socketApi.recv(Handle, static_cast<char*>(buffer), length, MSG_PEEK);
    CheckTransport(result);
    RaiseIfFailed();
    return result;
}

std::uint8_t TBlockSocket::PeekOneByte(std::int32_t timeout) {
    std::uint8_t result = 0;
    if (WaitReadable(timeout)) {
        std::uint8_t byte = 0;
        PeekData(&byte, 1);
        result = byte;
    } else {
        LastErrorCode = WSAETIMEDOUT;
    }
    RaiseIfFailed();
    return result;
}

std::string TBlockSocket::LocalIP() {
    return local6_ ? local6_->AddressText() : AddressText(LocalAddr);
}
std::string TBlockSocket::RemoteIP() {
    return remote6_ ? remote6_->AddressText() : AddressText(RemoteAddr);
}
std::int32_t TBlockSocket::LocalPort() { return local6_ ? local6_->Port : AddressPort(LocalAddr); }
std::int32_t TBlockSocket::RemotePort() {
    return remote6_ ? remote6_->Port : AddressPort(RemoteAddr);
}

std::int32_t TBlockSocket::WriteBufferTo(const void* buffer, std::int32_t length) {
    ThrottleSend(length);
    const std::int32_t result =
        socketApi.sendto(Handle, static_cast<const char*>(buffer), length, 0,
                         reinterpret_cast<const sockaddr*>(&RemoteAddr), kAddressLength);
    CheckResult(result);
    RaiseIfFailed();
    NotifyStatus(StatusReason::BytesSent, std::to_string(result));
    return result;
}

std::int32_t TBlockSocket::ReadBufferFrom(void* buffer, std::int32_t length) {
    knownPending_ = 0;
    remote6_.reset();  // the sender goes to RemoteAddr
    int addressLength = kAddressLength;
    const std::int32_t result =
        socketApi.recvfrom(Handle, static_cast<char*>(buffer), length, 0,
                           reinterpret_cast<sockaddr*>(&RemoteAddr), &addressLength);
    CheckResult(result);
    RaiseIfFailed();
    NotifyStatus(StatusReason::BytesReceived, std::to_string(result));
    return result;
}

void TBlockSocket::FillAddress(sockaddr_in& address, const std::string& host,
                               const std::string& port) {
    NotifyStatus(StatusReason::ResolveStart, HostPort(host, port));
    address = sockaddr_in{};
    address.sin_family = AF_INET;
    address.sin_port = ResolveService(port);
    address.sin_addr.s_addr = INADDR_NONE;
    ResolveError = 0;
    // The broadcast address reads as the failure value of inet_addr: take it as it is.
    // A host with a zero byte in it cannot be named to the system and stays unresolved.
    if (host.find('\0') != std::string::npos) {
        ResolveError = WSAHOST_NOT_FOUND;
    } else if (host != "255.255.255.255") {
        const std::uint32_t numeric = socketApi.inet_addr(host.c_str());
        if (numeric != INADDR_NONE) {
            address.sin_addr.s_addr = numeric;
        } else if (const hostent* entry = socketApi.gethostbyname(host.c_str());
                   entry != nullptr && entry->h_addr_list[0] != nullptr) {
            std::memcpy(&address.sin_addr, entry->h_addr_list[0], sizeof(in_addr));
        } else {
            const std::int32_t error = entry == nullptr ? socketApi.WSAGetLastError() : 0;
            ResolveError = error >= WSAHOST_NOT_FOUND && error <= WSANO_DATA ? error
                                                                             : WSANO_DATA;
        }
    }
    NotifyStatus(StatusReason::ResolveDone, HostPort(host, port));
}

void TBlockSocket::QueryEndpoints() {
    int length = kAddressLength;
    socketApi.getsockname(Handle, reinterpret_cast<sockaddr*>(&LocalAddr), &length);
    length = kAddressLength;
    socketApi.getpeername(Handle, reinterpret_cast<sockaddr*>(&RemoteAddr), &length);
}

void TBlockSocket::ThrottleSend(std::int32_t length) {
    if (SendPacing <= 0) return;
    // NextSendTick 0 means no paced write has gone before.
    if (NextSendTick != 0) {
        const auto wait = static_cast<std::int32_t>(NextSendTick - TickCount());
        if (wait > 0) Sleep(static_cast<std::uint32_t>(wait));
    }
    // The pause this write earns delays the next write, not this one.
    const auto pause = static_cast<std::int64_t>(SendPacing / 1000.0 * length);
    NextSendTick = TickCount() + static_cast<std::uint32_t>(pause);
}

bool TBlockSocket::BoundSends() {
    const std::int32_t wanted = std::max<std::int32_t>(SendTimeout, -1);
    if (wanted == sendBound_) return true;
    // The system waits in each send for at most this; 0 would mean no limit to it, so a bound
    // of 0 ms becomes the shortest it has.
    const std::uint32_t ms = wanted < 0 ? 0 : static_cast<std::uint32_t>(std::max(wanted, 1));
    CheckResult(socketApi.setsockopt(Handle, SOL_SOCKET, SO_SNDTIMEO,
                                     reinterpret_cast<const char*>(&ms), sizeof ms));
    if (LastErrorCode != 0) return false;
    sendBound_ = wanted;
    return true;
}

void TBlockSocket::CheckResult(std::int32_t value) {
    LastErrorCode = value == SOCKET_ERROR ? socketApi.WSAGetLastError() : 0;
}

void TBlockSocket::RaiseIfFailed() {
    // 10035 and 10036 only say that an operation is still under way.
    if (!RaiseOnError || LastErrorCode == 0 || LastErrorCode == WSAEWOULDBLOCK ||
        LastErrorCode == WSAEINPROGRESS)
        return;
    std::string text = LastErrorText();
    throw EQuorvelError("TCP/IP Socket error " + std::to_string(LastErrorCode) + ": " + text,
                        LastErrorCode, text);
}

std::int32_t TBlockSocket::PendingBytes() {
    if (tls_) return tls_->Pending();
    std::uint32_t count = 0;
    socketApi.ioctlsocket(Handle, FIONREAD, &count);
    return static_cast<std::int32_t>(std::min<std::uint32_t>(count, INT32_MAX));
}

std::string TBlockSocket::LocalHostName() {
    char name[256] = {};
    std::string result;
    if (socketApi.gethostname(name, sizeof name) == 0 && name[0] != '\0') {
        // The hosts file names the machine as the system's look-up would, without starting
        // the system's name service (files and sockets to open, tables to build) for it.
        std::optional<std::string> known;
        if (!ParseIpLiteral(name))
            if (const std::optional<std::string> hosts = LeadingHostsText())
                known = HostsFileOfficialName(*hosts, name);
        if (known) {
            result = *known;
        } else if (const hostent* entry = socketApi.gethostbyname(name);
                   entry != nullptr && entry->h_name != nullptr) {
            result = entry->h_name;
        }
    }
    if (result.empty()) result = "127.0.0.1";
    return result;
}

bool TBlockSocket::WaitReadable(std::int32_t timeout) {
    if (tls_) return WaitReadableTls(timeout);
    timeval limit{};
    limit.tv_sec = timeout / 1000;
    limit.tv_usec = (timeout % 1000) * 1000;
    SocketSet readable;
    SocketSetAdd(readable, Handle);
    const std::int32_t result = socketApi.select(Handle + 1, &readable, nullptr, nullptr,
                                                 timeout == -1 ? nullptr : &limit);
    CheckResult(result);
    const bool ready = result > 0 && LastErrorCode == 0;
    RaiseIfFailed();
    if (ready) NotifyStatus(StatusReason::DataWaiting, "");
    return ready;
}

bool TBlockSocket::WaitReadableTls(std::int32_t timeout) {
    const std::uint32_t start = TickCount();
    for (bool first = true;; first = false) {
        // Bytes on the wire may be only part of a record, or a record without data: wait
        // until what TLS holds can be read.
        if (tls_->Ready()) {
            LastErrorCode = 0;
            NotifyStatus(StatusReason::DataWaiting, "");
            return true;
        }
        std::int32_t wait = timeout;
        if (timeout >= 0) {
            wait = std::max<std::int32_t>(0, timeout - static_cast<std::int32_t>(TickCount() - start));
            if (!first && wait == 0) return false;
        }
        timeval limit{};
        limit.tv_sec = wait / 1000;
        limit.tv_usec = (wait % 1000) * 1000;
        SocketSet readable;
        SocketSetAdd(readable, Handle);
        const std::int32_t result = socketApi.select(Handle + 1, &readable, nullptr, nullptr,
                                                     timeout == -1 ? nullptr : &limit);
        CheckResult(result);
        if (result <= 0 || LastErrorCode != 0) {
            RaiseIfFailed();
            return false;
        }
    }
}

std::int32_t TBlockSocket::SendSome(const char* bytes, std::int32_t length) {
    return tls_ ? tls_->Send(bytes, length) : socketApi.send(Handle, bytes, length, 0);
}

std::int32_t TBlockSocket::ReceiveSome(char* bytes, std::int32_t length) {
    return tls_ ? tls_->Receive(bytes, length) : socketApi.recv(Handle, bytes, length, 0);
}

void TBlockSocket::CheckTransport(std::int32_t result) {
    if (!tls_) {
        CheckResult(result);
        return;
    }
    LastErrorCode = result == SOCKET_ERROR ? tls_->Error() : 0;
    if (LastErrorCode != 0) {
        tlsFailure_ = LastErrorCode;
        tlsFailureText_ = tls_->ErrorText();
    }
}

void TBlockSocket::EndTls() {
    if (!tls_) return;
    tls_->Close();
    tls_.reset();
}

std::string TBlockSocket::LastErrorText() const {
    if (LastErrorCode != 0 && LastErrorCode == tlsFailure_ && !tlsFailureText_.empty())
        return tlsFailureText_;
    return GetErrorDesc(LastErrorCode);
}

void TBlockSocket::NotifyStatus(StatusReason reason, const std::string& value) {
    if (StatusHook) StatusHook(*this, reason, value);
}

std::string TBlockSocket::GetErrorDesc(std::int32_t errorCode) {
    struct Entry {
        std::int32_t code;
        const char* text;
    };
    static constexpr Entry kTable[] = {
        {0, "OK"},
        {10004, "Interrupted system call"},
        {10009, "Bad file number"},
        {10013, "Permission denied"},
        {10014, "Bad address"},
        {10022, "Invalid argument"},
        {10024, "Too many open files"},
        {10035, "Operation would block"},
        {10036, "Operation now in progress"},
        {10037, "Operation already in progress"},
        {10038, "Socket operation on nonsocket"},
        {10039, "Destination address required"},
        {10040, "Message too long"},
        {10041, "Protocol wrong type for Socket"},
        {10042, "Protocol not available"},
        {10043, "Protocol not supported"},
        {10044, "Socket not supported"},
        {10045, "Operation not supported on Socket"},
        {10046, "Protocol family not supported"},
        {10047, "Address family not supported"},
        {10048, "Address already in use"},
        {10049, "Can't assign requested address"},
        {10050, "Network is down"},
        {10051, "Network is unreachable"},
        {10052, "Network dropped connection on reset"},
        {10053, "Software caused connection abort"},
        {10054, "Connection reset by peer"},
        {10055, "No Buffer space available"},
        {10056, "Socket is already connected"},
        {10057, "Socket is not connected"},
        {10058, "Can't send after Socket shutdown"},
        {10059, "Too many references:can't splice"},
        {10060, "Connection timed out"},
        {10061, "Connection refused"},
        {10062, "Too many levels of symbolic links"},
        {10063, "File name is too long"},
        {10064, "Host is down"},
        {10065, "No route to host"},
        {10066, "Directory is not empty"},
        {10067, "Too many processes"},
        {10068, "Too many users"},
        {10069, "Disk quota exceeded"},
        {10070, "Stale NFS file handle"},
        {10071, "Too many levels of remote in path"},
        {10091, "Network subsystem is unusable"},
        {10092, "Winsock DLL cannot support this application"},
        {10093, "Winsock not initialized"},
        {10101, "Disconnect"},
        {11001, "Host not found"},
        {11002, "Non authoritative - host not found"},
        {11003, "Non recoverable error"},
        {11004, "Valid name, no data record of requested type"},
        {kTlsHandshakeFailed, "TLS handshake failed"},
        {kTlsNoCommonVersion, "server offered no TLS version this client accepts"},
        {kTlsCertExpired, "certificate has expired"},
        {kTlsCertNotYetValid, "certificate is not yet valid"},
        {kTlsCertUnknownAuthority, "certificate is signed by an unknown authority"},
        {kTlsCertWrongName, "certificate is for another host"},
        {kTlsCertInvalid, "certificate is not valid"},
        {kTlsNotTls, "server did not answer in TLS"},
        {kTlsProtocolError, "TLS protocol error"},
        {kTlsPlaintextInjected, "server sent unencrypted data where TLS should begin"},
        {kTlsTrustUnusable, "trusted certificates cannot be read"},
        {kTlsClientCertUnusable, "client certificate or key cannot be used"},
        {kTlsAlreadyStarted, "TLS has already started"},
        {kTlsClientCertRequired,
         "the server asked for a client certificate and ended the connection without one"},
    };
    for (const Entry& e : kTable)
        if (e.code == errorCode) return e.text;
    return "Not a Winsock error (" + std::to_string(errorCode) + ")";
}

void TBlockSocket::ResolveAll(const std::string& host, TStrings& list) {
    list.clear();
    // As in FillAddress: a host with a zero byte in it cannot be named to the system, and
    // must not pass as the address before that byte.
    if (host.find('\0') == std::string::npos) {
        if (socketApi.inet_addr(host.c_str()) != INADDR_NONE) {
            list.push_back(host);
            return;
        }
        if (const hostent* entry = socketApi.gethostbyname(host.c_str()); entry != nullptr) {
            for (char** a = entry->h_addr_list; *a != nullptr; ++a)
                list.push_back(DottedQuad(reinterpret_cast<const unsigned char*>(*a)));
        }
    }
    if (list.empty()) list.push_back("0.0.0.0");
}

std::string TBlockSocket::ResolveFirst(const std::string& host) {
    TStringList list;
    ResolveAll(host, list);
    return list.front();
}

std::uint16_t TBlockSocket::ResolveService(const std::string& service) {
    // No service is named by digits alone, so a number is taken as it is: asking the tables
    // would start the name service (and its search for modules) on every connection.
    const bool digits =
        !service.empty() && service.find_first_not_of("0123456789") == std::string::npos;
    if (const protoent* protocol = digits ? nullptr : socketApi.getprotobynumber(Protocol);
        protocol != nullptr) {
        if (const servent* entry = socketApi.getservbyname(service.c_str(), protocol->p_name);
            entry != nullptr)
            return static_cast<std::uint16_t>(entry->s_port);  // already in network order
    }
    // A number outside the port range names no port; it must not wrap onto another one.
    std::int32_t number = StrToIntDef(service, 0);
    if (number < 0 || number > 65535) number = 0;
    return (socketApi.htons)(static_cast<std::uint16_t>(number));
}

std::string TBlockSocket::AddressText(const sockaddr_in& address) {
    const char* text = socketApi.inet_ntoa(address.sin_addr);
    return text != nullptr ? text : "";
}

std::uint16_t TBlockSocket::AddressPort(const sockaddr_in& address) {
    return (socketApi.ntohs)(address.sin_port);
}

std::int32_t TBlockSocket::ReceiveBufferSize() {
    std::int32_t value = 0;
    int length = sizeof value;
    CheckResult(socketApi.getsockopt(Handle, SOL_SOCKET, SO_RCVBUF,
                                     reinterpret_cast<char*>(&value), &length));
    if (LastErrorCode != 0) value = kFallbackBufferSize;
    RaiseIfFailed();
    return value;
}

}  // namespace ravenpost
