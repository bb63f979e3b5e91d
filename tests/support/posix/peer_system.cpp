// The loopback peers' system calls on POSIX sockets.
#include "tests/support/peer_system.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace ravenpost::test::peer_system {
namespace {

// Carries the peers' socket operations out on POSIX descriptors, widened to Handle, and turns
// failures into kNone or a negative result instead of throwing. Listeners and accepted connections
// are blocking, so callers keep their deadlines by going through Wait before they accept or
// receive. Only StartConnect makes a non-blocking socket, whose progress is then watched with
// WaitWritable.
sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// poll reports a hang-up or socket error even when not asked for, so a positive result means the
// next call will not block, not that bytes have come.
int Wait(Handle handle, short events, int timeoutMs) {
    pollfd p{static_cast<int>(handle), events, 0};
    int r;
    do r = ::poll(&p, 1, timeoutMs);
    while (r < 0 && errno == EINTR);
    return r;
}

}  // namespace

Handle Listen(int backlog, std::uint16_t& port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kNone;
    // Port 0 lets bind pick a free port; getsockname then overwrites a with the real one.
    sockaddr_in a = Loopback(0);
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, backlog) < 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) < 0) {
        ::close(fd);
        return kNone;
    }
    // The port is in network order: 8080 is stored as bytes 1F 90, which a little-endian machine
    // would read as 36895 without ntohs.
    port = ntohs(a.sin_port);
    return fd;
}

Handle Listen6(int backlog, std::uint16_t& port) {
    const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return kNone;
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    socklen_t length = sizeof a;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) < 0 || ::listen(fd, backlog) < 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &length) < 0) {
        ::close(fd);
        return kNone;
    }
    port = ntohs(a.sin6_port);
    return fd;
}

void SetReceiveBuffer(Handle handle, int bytes) {
    ::setsockopt(static_cast<int>(handle), SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes);
}

Handle Accept(Handle listener) {
    // Close-on-exec is not inherited from the listener, so it is asked for again here.
    const int c = ::accept4(static_cast<int>(listener), nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) return kNone;
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return c;
}

int StartConnect(std::uint16_t port, Handle& handle) {
    const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    // Set before connecting, so that the caller can close the socket even when -1 comes back.
    handle = c < 0 ? kNone : c;
    if (c < 0) return -1;
    const sockaddr_in a = Loopback(port);
    if (::connect(c, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0) return 1;
    return errno == EINPROGRESS ? 0 : -1;
}

int WaitReadable(Handle handle, int timeoutMs) { return Wait(handle, POLLIN, timeoutMs); }
int WaitWritable(Handle handle, int timeoutMs) { return Wait(handle, POLLOUT, timeoutMs); }

long Send(Handle handle, const char* bytes, std::size_t length) {
    ssize_t r;
    // May take fewer bytes than length; PeerConnection::Send loops over the rest.
    do r = ::send(static_cast<int>(handle), bytes, length, MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    return r;
}

long Receive(Handle handle, char* bytes, std::size_t length) {
    ssize_t r;
    do r = ::recv(static_cast<int>(handle), bytes, length, 0);
    while (r < 0 && errno == EINTR);
    return r;
}

long Queued(Handle handle) {
    int queued = 0;
    return ::ioctl(static_cast<int>(handle), FIONREAD, &queued) == 0 ? queued : -1;
}

void ShutdownWrite(Handle handle) { ::shutdown(static_cast<int>(handle), SHUT_WR); }
// Wakes a thread blocked on the socket while leaving the descriptor open, which
// ScriptedPeer::Abort relies on.
void ShutdownBoth(Handle handle) { ::shutdown(static_cast<int>(handle), SHUT_RDWR); }
void Close(Handle handle) { ::close(static_cast<int>(handle)); }

}  // namespace ravenpost::test::peer_system
