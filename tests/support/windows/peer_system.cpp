// The loopback peers' system calls on ws2_32. The peers start ws2_32 for themselves once, so
// that they do not lean on the code under test having done it.
#include "tests/support/peer_system.h"

#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>

namespace ravenpost::test::peer_system {
namespace {

// The local static runs WSAStartup at the first call and not again, even with several threads
// calling. A failed start-up shows as INVALID_SOCKET from the socket call that follows.
void StartOnce() {
    static const bool started = [] {
        WSADATA data{};
        return ::WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

SOCKET Sys(Handle handle) { return static_cast<SOCKET>(handle); }

sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Gives WSAPoll's result: above 0 when ready, 0 when timeoutMs ran out, negative on an error. A
// connection that hung up counts as ready too, so a positive result does not promise bytes.
int Wait(Handle handle, short events, int timeoutMs) {
    WSAPOLLFD p{Sys(handle), events, 0};
    return ::WSAPoll(&p, 1, timeoutMs);
}

// send and recv take an int, so a longer size is cut to INT_MAX and the call moves only part of
// the bytes, as its result tells.
int Length(std::size_t length) { return length > INT_MAX ? INT_MAX : static_cast<int>(length); }

}  // namespace

// Binding to port 0 lets the system pick a free port, which getsockname writes back into a. port
// is set only on success.
Handle Listen(int backlog, std::uint16_t& port) {
    StartOnce();
    const SOCKET s = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kNone;
    sockaddr_in a = Loopback(0);
    int length = sizeof a;
    // A backlog of 0 is taken as "the system's choice"; 1 is the smallest queue there is.
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s, backlog > 0 ? backlog : 1) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        ::closesocket(s);
        return kNone;
    }
    port = ntohs(a.sin_port);
    return static_cast<Handle>(s);
}

Handle Listen6(int backlog, std::uint16_t& port) {
    StartOnce();
    const SOCKET s = ::socket(AF_INET6, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return kNone;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    int length = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(s, backlog > 0 ? backlog : 1) != 0 ||
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &length) != 0) {
        ::closesocket(s);
        return kNone;
    }
    port = ntohs(a.sin6_port);
    return static_cast<Handle>(s);
}

void SetReceiveBuffer(Handle handle, int bytes) {
    ::setsockopt(Sys(handle), SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&bytes),
                 sizeof bytes);
}

Handle Accept(Handle listener) {
    const SOCKET c = ::accept(Sys(listener), nullptr, nullptr);
    if (c == INVALID_SOCKET) return kNone;
    // Without Nagle's delay a short reply leaves at once instead of waiting for an earlier one's
    // acknowledgement.
    BOOL one = TRUE;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return static_cast<Handle>(c);
}

// Gives 1 when connected at once, 0 while the connect is under way, -1 on failure. After a failed
// connect, handle still holds the open socket, which the caller must close.
int StartConnect(std::uint16_t port, Handle& handle) {
    StartOnce();
    const SOCKET c = ::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    handle = c == INVALID_SOCKET ? kNone : static_cast<Handle>(c);
    if (c == INVALID_SOCKET) return -1;
    u_long nonBlocking = 1;
    ::ioctlsocket(c, FIONBIO, &nonBlocking);
    const sockaddr_in a = Loopback(port);
    if (::connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return 1;
    return ::WSAGetLastError() == WSAEWOULDBLOCK ? 0 : -1;
}

int WaitReadable(Handle handle, int timeoutMs) { return Wait(handle, POLLRDNORM, timeoutMs); }
int WaitWritable(Handle handle, int timeoutMs) { return Wait(handle, POLLWRNORM, timeoutMs); }

long Send(Handle handle, const char* bytes, std::size_t length) {
    return ::send(Sys(handle), bytes, Length(length), 0);
}

// 0 means the other side ended its sending; -1 is an error, which on a non-blocking socket
// includes having nothing to read yet.
long Receive(Handle handle, char* bytes, std::size_t length) {
    return ::recv(Sys(handle), bytes, Length(length), 0);
}

// Counts the bytes waiting without taking them, or gives -1 when the query fails.
long Queued(Handle handle) {
    u_long queued = 0;
    return ::ioctlsocket(Sys(handle), FIONREAD, &queued) == 0 ? static_cast<long>(queued) : -1;
}

// Ends only this side's sending: the other side reads an end of stream, and its bytes can still be
// received.
void ShutdownWrite(Handle handle) { ::shutdown(Sys(handle), SD_SEND); }
void ShutdownBoth(Handle handle) { ::shutdown(Sys(handle), SD_BOTH); }
void Close(Handle handle) { ::closesocket(Sys(handle)); }

}  // namespace ravenpost::test::peer_system
