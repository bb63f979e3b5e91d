// The socket table over POSIX: the system's calls with the Windows Sockets behaviour.
#include "platform/socket_api.h"

namespace ravenpost::numbers {
// The table's numbers, taken before the system's macros of the same names hide them.
constexpr int kSendTimeout = SO_SNDTIMEO;
constexpr int kInet6 = AF_INET6;
constexpr int kLookupFlags[] = {AI_PASSIVE, AI_CANONNAME, AI_NUMERICHOST};
}  // namespace ravenpost::numbers

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <span>
#include <string>
#include <vector>

namespace ravenpost {

namespace {

// The table's address records are laid out as the system's; only the names differ.
static_assert(sizeof(sockaddr) == sizeof(::sockaddr) && sizeof(sockaddr_in) == sizeof(::sockaddr_in));
// Address records are passed to the system by pointer cast, so port and address must sit at the
// same offsets in both types.
static_assert(offsetof(sockaddr_in, sin_port) == offsetof(::sockaddr_in, sin_port) &&
              offsetof(sockaddr_in, sin_addr) == offsetof(::sockaddr_in, sin_addr));
// IPv6 records are also filled by copying raw bytes in WsGetAddrInfo; a field at another offset
// would be read from the wrong bytes without any error.
static_assert(sizeof(sockaddr_in6) == sizeof(::sockaddr_in6) &&
              offsetof(sockaddr_in6, sin6_port) == offsetof(::sockaddr_in6, sin6_port) &&
              offsetof(sockaddr_in6, sin6_addr) == offsetof(::sockaddr_in6, sin6_addr) &&
              offsetof(sockaddr_in6, sin6_scope_id) == offsetof(::sockaddr_in6, sin6_scope_id));
// Families and look-up flags go to the system untranslated, so their numbers have to be equal on
// both sides.
static_assert(numbers::kInet6 == AF_INET6 && numbers::kLookupFlags[0] == AI_PASSIVE &&
              numbers::kLookupFlags[1] == AI_CANONNAME && numbers::kLookupFlags[2] == AI_NUMERICHOST);

::sockaddr* Sys(sockaddr* a) { return reinterpret_cast<::sockaddr*>(a); }
// The cast rests on the layout assertions above. A null pointer stays null, which WsAccept and
// WsRecvFrom need when the caller does not want the address.
const ::sockaddr* Sys(const sockaddr* a) { return reinterpret_cast<const ::sockaddr*>(a); }

// One value for each thread, as in Windows Sockets. Success does not reset it, so it means
// something only right after a call that failed.
thread_local int lastError = 0;
// Counts the WsStartup calls not yet undone by WsCleanup; WsSocket refuses to work while it is 0.
std::atomic<int> startupCount{0};

// Records the code and returns SOCKET_ERROR, so an entry point can fail in one statement. Those
// that return a pointer or the code itself call it just for the record.
int Fail(int code) {
    lastError = code;
    return SOCKET_ERROR;
}

// errno to the Windows numbering, by meaning.
int MapErrno(int e) {
    switch (e) {
        case EINTR: return WSAEINTR;
        case EACCES:
        case EPERM: return WSAEACCES;
        case EFAULT: return WSAEFAULT;
        case EINVAL: return WSAEINVAL;
        case EMFILE:
        case ENFILE: return WSAEMFILE;
        // EWOULDBLOCK is the same number as EAGAIN on Linux, so a case of its own would be a
        // duplicate label.
        case EAGAIN: return WSAEWOULDBLOCK;
        case EINPROGRESS: return WSAEINPROGRESS;
        case EALREADY: return WSAEALREADY;
        // Windows Sockets has one answer for a closed descriptor and for one that is no socket.
        case EBADF:
        case ENOTSOCK: return WSAENOTSOCK;
        case EDESTADDRREQ: return WSAEDESTADDRREQ;
        case EMSGSIZE: return WSAEMSGSIZE;
        case EPROTOTYPE: return WSAEPROTOTYPE;
        case ENOPROTOOPT: return WSAENOPROTOOPT;
        case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
        case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
        case EOPNOTSUPP: return WSAEOPNOTSUPP;
        case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
        case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
        case EADDRINUSE: return WSAEADDRINUSE;
        case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
        case ENETDOWN: return WSAENETDOWN;
        case ENETUNREACH: return WSAENETUNREACH;
        case ENETRESET: return WSAENETRESET;
        case ECONNABORTED: return WSAECONNABORTED;
        case ECONNRESET: return WSAECONNRESET;
        case ENOBUFS:
        case ENOMEM: return WSAENOBUFS;
        case EISCONN: return WSAEISCONN;
        case ENOTCONN: return WSAENOTCONN;
        case EPIPE:
        case ESHUTDOWN: return WSAESHUTDOWN;
        case ETOOMANYREFS: return 10059;
        case ETIMEDOUT: return WSAETIMEDOUT;
        case ECONNREFUSED: return WSAECONNREFUSED;
        case ELOOP: return WSAELOOP;
        case ENAMETOOLONG: return WSAENAMETOOLONG;
        case EHOSTDOWN: return WSAEHOSTDOWN;
        case EHOSTUNREACH: return WSAEHOSTUNREACH;
        case ENOTEMPTY: return WSAENOTEMPTY;
        case EUSERS: return WSAEUSERS;
        case EDQUOT: return WSAEDQUOT;
        case ESTALE: return WSAESTALE;
        default: return e;  // shown as "Not a Winsock error (n)"
    }
}

// Belongs directly after the failed call, while errno still holds its reason.
int FailErrno() { return Fail(MapErrno(errno)); }

// Translates getaddrinfo and getnameinfo results. A name that does not exist and a name without a
// suitable address stay separate errors.
int MapLookupError(int gai) {
    switch (gai) {
        case EAI_NONAME: return WSAHOST_NOT_FOUND;
        case EAI_AGAIN: return WSATRY_AGAIN;
#ifdef EAI_NODATA
        // The C library defines this constant and the next one only in some configurations, hence
        // the guards.
        case EAI_NODATA: return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
        case EAI_ADDRFAMILY: return WSANO_DATA;
#endif
        case EAI_FAMILY: return WSAEAFNOSUPPORT;
        // Here the real reason is in errno, so no other system call may come between the look-up
        // and this function.
        case EAI_SYSTEM: return MapErrno(errno);
        default: return WSANO_RECOVERY;
    }
}

// gethostbyname's h_errno to the Windows numbering, which has the same four reasons.
int MapHostError(int error) {
    switch (error) {
        case HOST_NOT_FOUND: return WSAHOST_NOT_FOUND;
        case TRY_AGAIN: return WSATRY_AGAIN;
        case NO_DATA: return WSANO_DATA;
        case NETDB_INTERNAL: return MapErrno(errno);
        default: return WSANO_RECOVERY;
    }
}

// socklen_t is unsigned; a length above INT_MAX would otherwise turn negative in the caller's int.
int ClampLen(socklen_t len) { return len > INT_MAX ? INT_MAX : static_cast<int>(len); }

// --- per-thread storage for the database calls ---

// The room the C library's database calls need for their own text is taken for the call only, on
// the stack, not kept in every thread's storage. A host with very many names or addresses gets
// more, up to a bound.
constexpr std::size_t kDatabaseBuffer = 4096;
// WsGetHostByName doubles its buffer from 4096 bytes; eight doublings reach this bound of 1048576,
// and the attempt at that size is the last.
constexpr std::size_t kLargestHostEntry = 1 << 20;

// Owns everything a returned hostent points to. The caller frees nothing, and the entry holds
// until the same thread's next successful host look-up overwrites it.
struct HostStorage {
    hostent entry{};
    std::string name;
    std::vector<in_addr> addresses;
    std::vector<char*> addressList;
    char* noAliases[1] = {nullptr};
};
thread_local HostStorage hostStorage;

// Copies the answer into the thread's storage and only then takes pointers to it, since assigning
// the name or the addresses may move their memory.
hostent* StoreHost(const std::string& name, const std::vector<in_addr>& addresses) {
    HostStorage& h = hostStorage;
    h.name = name;
    h.addresses = addresses;
    h.addressList.clear();
    // These point into the stored copy, not the argument, which may be a temporary of the caller.
    for (in_addr& a : h.addresses) h.addressList.push_back(reinterpret_cast<char*>(&a));
    // Readers of the list walk it until they meet a null pointer.
    h.addressList.push_back(nullptr);
    h.entry.h_name = h.name.data();
    h.entry.h_aliases = h.noAliases;
    h.entry.h_addrtype = AF_INET;
    h.entry.h_length = sizeof(in_addr);
    h.entry.h_addr_list = h.addressList.data();
    return &h.entry;
}

// --- the entry points ---

SOCKET WsAccept(SOCKET s, sockaddr* addr, int* addrlen) {
    socklen_t len = addrlen ? static_cast<socklen_t>(*addrlen) : 0;
    int r;
    // Close-on-exec is set in the same step as the accept, so a command started by another thread
    // at that moment cannot inherit the connection.
    do r = ::accept4(static_cast<int>(s), Sys(addr), addrlen ? &len : nullptr, SOCK_CLOEXEC);
    while (r < 0 && errno == EINTR);
    if (r < 0) return FailErrno();
    // This is the full length of the peer's address, which can exceed the room given; the address
    // itself is then cut short.
    if (addrlen) *addrlen = ClampLen(len);
    return r;
}

int WsBind(SOCKET s, const sockaddr* addr, int namelen) {
    if (::bind(static_cast<int>(s), Sys(addr), static_cast<socklen_t>(namelen)) < 0) return FailErrno();
    return 0;
}

int WsCloseSocket(SOCKET s) {
    if (s < 0) return Fail(WSAENOTSOCK);
    // Linux has released the descriptor even when close reports EINTR. Trying again could close a
    // descriptor that another thread has just been given.
    if (::close(static_cast<int>(s)) < 0 && errno != EINTR) return FailErrno();
    return 0;
}

int WsConnect(SOCKET s, const sockaddr* name, int namelen) {
    if (::connect(static_cast<int>(s), Sys(name), static_cast<socklen_t>(namelen)) == 0) return 0;
    // A non-blocking connect under way reads as "would block" in Windows Sockets.
    if (errno == EINPROGRESS) return Fail(WSAEWOULDBLOCK);
    if (errno != EINTR) return FailErrno();
    // An interrupted connect goes on in the background: wait for its outcome.
    pollfd p{static_cast<int>(s), POLLOUT, 0};
    // Waits without a limit of its own; the socket becomes writable when the connect has succeeded
    // or failed.
    while (::poll(&p, 1, -1) < 0) {
        if (errno != EINTR) return FailErrno();
    }
    // SO_ERROR gives the outcome of the background connect, with 0 for success. It arrives as a
    // value and not through errno, so it is mapped directly.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_ERROR, &err, &len) < 0) return FailErrno();
    if (err != 0) return Fail(MapErrno(err));
    return 0;
}

// The length goes in as the room available and comes back as the address's size. Unlike in
// WsAccept it is required.
int WsGetPeerName(SOCKET s, sockaddr* name, int* namelen) {
    socklen_t len = static_cast<socklen_t>(*namelen);
    if (::getpeername(static_cast<int>(s), Sys(name), &len) < 0) return FailErrno();
    *namelen = ClampLen(len);
    return 0;
}

// After a bind to port 0 this tells which port the system picked.
int WsGetSockName(SOCKET s, sockaddr* name, int* namelen) {
    socklen_t len = static_cast<socklen_t>(*namelen);
    if (::getsockname(static_cast<int>(s), Sys(name), &len) < 0) return FailErrno();
    *namelen = ClampLen(len);
    return 0;
}

// The send time-out is a count of ms in the table, as Windows takes it, and a timeval here.
bool IsSendTimeout(int level, int optname) {
    // The number saved at the top is compared, because SO_SNDTIMEO by now means the system's
    // macro.
    return level == SOL_SOCKET && optname == numbers::kSendTimeout;
}

int WsGetSockOpt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    if (IsSendTimeout(level, optname)) {
        // Windows takes the limit as a 32-bit count, so less room than that cannot hold the
        // answer.
        if (*optlen < static_cast<int>(sizeof(std::uint32_t))) return Fail(WSAEFAULT);
        ::timeval limit{};
        socklen_t len = sizeof limit;
        if (::getsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDTIMEO, &limit, &len) < 0)
            return FailErrno();
        // 2 s and 500000 µs give 2500 ms; a rest below one millisecond is dropped.
        const auto ms = static_cast<std::uint32_t>(limit.tv_sec * 1000 + limit.tv_usec / 1000);
        std::memcpy(optval, &ms, sizeof ms);
        *optlen = sizeof ms;
        return 0;
    }
    socklen_t len = static_cast<socklen_t>(*optlen);
    if (::getsockopt(static_cast<int>(s), level, optname, optval, &len) < 0) return FailErrno();
    *optlen = ClampLen(len);
    // The pending error of a socket is given in the Windows numbering, as everywhere else.
    if (level == SOL_SOCKET && optname == SO_ERROR && len >= sizeof(int)) {
        int pending = 0;
        // The caller's buffer is plain bytes with no promised alignment, so the value is copied
        // out and back instead of being read through an int pointer.
        std::memcpy(&pending, optval, sizeof pending);
        if (pending != 0) pending = MapErrno(pending);
        std::memcpy(optval, &pending, sizeof pending);
    }
    return 0;
}

std::uint32_t WsHtonl(std::uint32_t v) { return ::htonl(v); }
// On a little-endian machine port 25 (0x0019) becomes 0x1900.
std::uint16_t WsHtons(std::uint16_t v) { return ::htons(v); }
std::uint32_t WsNtohl(std::uint32_t v) { return ::ntohl(v); }
std::uint16_t WsNtohs(std::uint16_t v) { return ::ntohs(v); }

std::uint32_t WsInetAddr(const char* cp) {
    if (cp == nullptr) return INADDR_NONE;
    return ::inet_addr(cp);
}

char* WsInetNtoa(in_addr in) {
    thread_local char text[16];
    // The address is in network order, so its bytes already lie in reading order on any machine.
    const auto* b = reinterpret_cast<const unsigned char*>(&in.s_addr);
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", b[0], b[1], b[2], b[3]);
    return text;
}

int WsIoctlSocket(SOCKET s, long cmd, std::uint32_t* argp) {
    if (cmd == static_cast<long>(FIONBIO)) {
        // Non-zero turns non-blocking mode on, zero turns it off: one call, where reading and
        // setting the file flags would take two.
        int on = *argp != 0 ? 1 : 0;
        if (::ioctl(static_cast<int>(s), FIONBIO, &on) < 0) return FailErrno();
        return 0;
    }
    // Other commands are refused here and do not reach the system.
    if (cmd != static_cast<long>(FIONREAD)) return Fail(WSAEINVAL);
    int n = 0;
    // The system writes an int, so it gets one, and the count is converted for the caller
    // afterwards.
    if (::ioctl(static_cast<int>(s), FIONREAD, &n) < 0) return FailErrno();
    *argp = static_cast<std::uint32_t>(n);
    return 0;
}

int WsListen(SOCKET s, int backlog) {
    if (::listen(static_cast<int>(s), backlog) < 0) return FailErrno();
    return 0;
}

// On a stream a result of 0 for a non-zero len means the peer has finished sending. Interrupted
// calls are repeated, so a signal does not show up as an error.
int WsRecv(SOCKET s, char* buf, int len, int flags) {
    if (len < 0) return Fail(WSAEINVAL);  // would reach the system as a huge size
    ssize_t r;
    do r = ::recv(static_cast<int>(s), buf, static_cast<size_t>(len), flags);
    while (r < 0 && errno == EINTR);
    if (r < 0) return FailErrno();
    // The count cannot exceed len, so it fits an int.
    return static_cast<int>(r);
}

int WsRecvFrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    if (len < 0) return Fail(WSAEINVAL);
    // Without a length pointer the system gets null as well and reports no sender length.
    socklen_t flen = fromlen ? static_cast<socklen_t>(*fromlen) : 0;
    ssize_t r;
    do r = ::recvfrom(static_cast<int>(s), buf, static_cast<size_t>(len), flags, Sys(from),
                      fromlen ? &flen : nullptr);
    while (r < 0 && errno == EINTR);
    if (r < 0) return FailErrno();
    if (fromlen) *fromlen = ClampLen(flen);
    return static_cast<int>(r);
}

// select() over poll(), which has no limit on descriptor numbers. Like Windows, it rewrites
// each set to the sockets that are ready and returns how many entries that leaves.
int WsSelect(int, SocketSet* readfds, SocketSet* writefds, SocketSet* exceptfds,
             const timeval* timeout) {
    // The sets, kEvents and kReady share one index: 0 for reading, 1 for writing, 2 for
    // exceptions.
    SocketSet* sets[3] = {readfds, writefds, exceptfds};
    constexpr short kEvents[3] = {POLLIN, POLLOUT, POLLPRI};
    // On the stack: every timed read waits here, so it should not cost an allocation.
    pollfd fdArray[3 * FD_SETSIZE_WS];
    std::size_t fdCount = 0;
    for (int k = 0; k < 3; ++k) {
        if (sets[k] == nullptr) continue;
        // The second limit keeps three full sets within fdArray.
        for (unsigned i = 0; i < sets[k]->fd_count && i < FD_SETSIZE_WS; ++i) {
            SOCKET s = sets[k]->fd_array[i];
            // pollfd holds an int, so a larger socket number would be cut to that of some other
            // descriptor.
            if (s < 0 || s > INT_MAX) return Fail(WSAENOTSOCK);
            bool merged = false;
            for (std::size_t j = 0; j < fdCount; ++j) {
                // A socket in several sets gets one pollfd with the events joined: one in both the
                // read and the write set is polled for POLLIN | POLLOUT.
                if (fdArray[j].fd == s) {
                    fdArray[j].events = static_cast<short>(fdArray[j].events | kEvents[k]);
                    merged = true;
                }
            }
            if (!merged) fdArray[fdCount++] = pollfd{static_cast<int>(s), kEvents[k], 0};
        }
    }
    const auto fds = std::span<pollfd>(fdArray, fdCount);
    using Clock = std::chrono::steady_clock;
    // A negative limit stands for no time-out at all, which is what a null timeout asks for.
    long long limitMs = -1;
    if (timeout != nullptr) {
        // Microseconds are rounded up, so that a short wait does not become none: 1 µs gives (1 +
        // 999) / 1000 = 1 ms, and 1500 µs gives 2 ms.
        limitMs = static_cast<long long>(timeout->tv_sec) * 1000 + (timeout->tv_usec + 999) / 1000;
        if (limitMs < 0) limitMs = 0;
    }
    // The end is fixed once, so a wait cut off by a signal goes on with the time that is left and
    // does not start over.
    const auto deadline = Clock::now() + std::chrono::milliseconds(limitMs < 0 ? 0 : limitMs);
    for (;;) {
        int wait = -1;
        if (limitMs >= 0) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                            deadline - Clock::now()).count();
            // With no time left poll still runs once with 0, which reports sockets that are ready
            // already. A zero time-out works this way as a plain check.
            wait = left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, INT_MAX));
        }
        int r = ::poll(fds.data(), static_cast<nfds_t>(fds.size()), wait);
        // A result of 0, the time-out, leaves the loop too; the code below then empties the sets
        // and returns 0.
        if (r >= 0) break;
        if (errno != EINTR) return FailErrno();
    }
    // This pass comes before any set is rewritten, so a failed call leaves the caller's sets as
    // they were.
    for (const pollfd& p : fds) {
        if (p.revents & POLLNVAL) return Fail(WSAENOTSOCK);
    }
    // A closed or failed connection counts as readable and writable: the next call says why.
    constexpr short kReady[3] = {POLLIN | POLLHUP | POLLERR, POLLOUT | POLLHUP | POLLERR,
                                 POLLPRI};
    int count = 0;
    for (int k = 0; k < 3; ++k) {
        if (sets[k] == nullptr) continue;
        SocketSet ready;
        for (unsigned i = 0; i < sets[k]->fd_count; ++i) {
            for (const pollfd& p : fds) {
                // Reported events count only for the set they belong to: a socket that is just
                // writable stays in the write set and drops out of the read set.
                if (p.fd == sets[k]->fd_array[i] && (p.revents & kReady[k])) {
                    ready.fd_array[ready.fd_count++] = p.fd;
                    break;
                }
            }
        }
        // A socket that is ready in two sets counts twice, since entries are counted and not
        // sockets.
        count += static_cast<int>(ready.fd_count);
        *sets[k] = ready;
    }
    return count;
}

// Whether a send on the socket waits for room (it is not in non-blocking mode).
bool IsBlocking(SOCKET s) {
    const int flags = ::fcntl(static_cast<int>(s), F_GETFL);
    // If the flags cannot be read, the socket is not taken for a blocking one.
    return flags >= 0 && (flags & O_NONBLOCK) == 0;
}

int WsSend(SOCKET s, const char* buf, int len, int flags) {
    if (len < 0) return Fail(WSAEINVAL);
    ssize_t r;
    // A peer that has gone away gives an error, never SIGPIPE.
    do r = ::send(static_cast<int>(s), buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL);
    while (r < 0 && errno == EINTR);
    // EAGAIN has two meanings here. On a blocking socket the time limit has passed; on a
    // non-blocking one there is no room now, and FailErrno reports WSAEWOULDBLOCK.
    if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && IsBlocking(s))
        return Fail(WSAETIMEDOUT);  // SO_SNDTIMEO ran out, which Windows reports so
    if (r < 0) return FailErrno();
    // May be less than len, in which case the caller has to send the rest.
    return static_cast<int>(r);
}

int WsSendTo(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
    if (len < 0) return Fail(WSAEINVAL);
    ssize_t r;
    // MSG_NOSIGNAL serves the same end as in WsSend: a broken connection comes back as an error
    // and does not end the process.
    do r = ::sendto(static_cast<int>(s), buf, static_cast<size_t>(len), flags | MSG_NOSIGNAL, Sys(to),
                    static_cast<socklen_t>(tolen));
    while (r < 0 && errno == EINTR);
    if (r < 0) return FailErrno();
    return static_cast<int>(r);
}

int WsSetSockOpt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    if (IsSendTimeout(level, optname)) {
        if (optlen < static_cast<int>(sizeof(std::uint32_t))) return Fail(WSAEFAULT);
        std::uint32_t ms = 0;
        std::memcpy(&ms, optval, sizeof ms);
        // 2500 ms become 2 s and 500000 µs. The remainder is at most 999 ms, so the microseconds
        // stay below the million that a timeval allows.
        const ::timeval limit{static_cast<time_t>(ms / 1000),
                              static_cast<suseconds_t>(ms % 1000 * 1000)};
        if (::setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit) < 0)
            return FailErrno();
        return 0;
    }
    if (::setsockopt(static_cast<int>(s), level, optname, optval, static_cast<socklen_t>(optlen)) < 0)
        return FailErrno();
    return 0;
}

// Both systems number the directions alike (0 receive, 1 send, 2 both), so the value passes
// unchanged.
int WsShutdown(SOCKET s, int how) {
    if (::shutdown(static_cast<int>(s), how) < 0) return FailErrno();
    return 0;
}

SOCKET WsSocket(int af, int type, int protocol) {
    // As in Windows Sockets, a successful WsStartup has to come first.
    if (startupCount.load() <= 0) return Fail(WSANOTINITIALISED);
    // Setting close-on-exec together with the creation leaves no moment in which a started command
    // could inherit the socket.
    int s = ::socket(af, type | SOCK_CLOEXEC, protocol);
    if (s < 0) return FailErrno();
    return s;
}

// Handles IPv4 addresses alone, four bytes in network order. The entry it returns lists just the
// address that was asked for.
hostent* WsGetHostByAddr(const char* addr, int len, int type) {
    if (type != AF_INET || len != static_cast<int>(sizeof(in_addr))) {
        Fail(WSAEAFNOSUPPORT);
        return nullptr;
    }
    ::sockaddr_in sa{};
    sa.sin_family = AF_INET;
    std::memcpy(&sa.sin_addr, addr, sizeof(in_addr));
    char host[NI_MAXHOST];
    // Without NI_NAMEREQD an address that has no name would come back as its own digits and pass
    // for a host name.
    int r = ::getnameinfo(reinterpret_cast<::sockaddr*>(&sa), sizeof sa, host, sizeof host,
                          nullptr, 0, NI_NAMEREQD);
    if (r != 0) {
        Fail(MapLookupError(r));
        return nullptr;
    }
    in_addr address{};
    std::memcpy(&address, addr, sizeof address);
    return StoreHost(host, {address});
}

hostent* WsGetHostByName(const char* name) {
    if (name == nullptr || *name == '\0') {
        Fail(WSAHOST_NOT_FOUND);
        return nullptr;
    }
    // The C library's own gethostbyname, in its reentrant form: the official name and the
    // addresses, through less of the library's code than getaddrinfo runs for the same answer.
    ::hostent entry{};
    ::hostent* found = nullptr;
    int lookupError = 0;
    char local[kDatabaseBuffer];
    std::vector<char> larger;
    char* buffer = local;
    std::size_t size = sizeof local;
    int r = 0;
    // ERANGE says the buffer was too small for the answer, so the look-up is repeated with twice
    // the room. Any other result ends the loop.
    while ((r = ::gethostbyname2_r(name, AF_INET, &entry, buffer, size, &found, &lookupError)) ==
               ERANGE &&
           size < kLargestHostEntry) {
        larger.resize(size * 2);
        buffer = larger.data();
        size = larger.size();
    }
    // A name that is not found can leave r at 0, so the missing entry is what decides. ERANGE at
    // this point means that even the largest buffer was too small.
    if (found == nullptr) {
        Fail(r == ERANGE ? WSANO_RECOVERY : MapHostError(lookupError));
        return nullptr;
    }
    std::vector<in_addr> addresses;
    for (char** a = found->h_addr_list; *a != nullptr; ++a) {
        in_addr ip{};
        std::memcpy(&ip, *a, sizeof ip);
        bool seen = false;
        // An address listed more than once is kept at its first place, and the order of the others
        // does not change.
        for (const in_addr& known : addresses) seen = seen || known.s_addr == ip.s_addr;
        if (!seen) addresses.push_back(ip);
    }
    if (addresses.empty()) {
        Fail(WSANO_DATA);
        return nullptr;
    }
    // The found entry points into the local buffers, so it has to be copied before this function
    // returns.
    return StoreHost(found->h_name != nullptr ? found->h_name : name, addresses);
}

// The C library's entries are copied into the table's layout.

protoent* WsGetProtoByName(const char* name) {
    if (name == nullptr) return nullptr;
    ::protoent entry{};
    ::protoent* found = nullptr;
    char buffer[kDatabaseBuffer];
    // The system's protocol database is asked first; the built-in list helps where the database is
    // missing or lacks the name.
    if (::getprotobyname_r(name, &entry, buffer, sizeof buffer, &found) == 0 &&
        found != nullptr)
        return StoreProtocolEntry(found->p_name, found->p_proto);
    if (protoent* known = BuiltInProtocolByName(name)) return known;
    Fail(WSANO_DATA);
    return nullptr;
}

protoent* WsGetProtoByNumber(int number) {
    ::protoent entry{};
    ::protoent* found = nullptr;
    char buffer[kDatabaseBuffer];
    if (::getprotobynumber_r(number, &entry, buffer, sizeof buffer, &found) == 0 &&
        found != nullptr)
        return StoreProtocolEntry(found->p_name, found->p_proto);
    if (protoent* known = BuiltInProtocolByNumber(number)) return known;
    Fail(WSANO_DATA);
    return nullptr;
}

servent* WsGetServByName(const char* name, const char* proto) {
    if (name == nullptr) return nullptr;
    ::servent entry{};
    ::servent* found = nullptr;
    char buffer[kDatabaseBuffer];
    // A null proto accepts the service under whichever protocol is found first. The entry's port
    // comes in network order and is turned to host order for StoreServiceEntry.
    if (::getservbyname_r(name, proto, &entry, buffer, sizeof buffer, &found) == 0 &&
        found != nullptr)
        return StoreServiceEntry(found->s_name, ntohs(static_cast<std::uint16_t>(found->s_port)),
                                 found->s_proto);
    if (servent* known = BuiltInServiceByName(name, proto)) return known;
    Fail(WSANO_DATA);
    return nullptr;
}

// The port is expected in network order, as the system's call takes it.
servent* WsGetServByPort(int port, const char* proto) {
    ::servent entry{};
    ::servent* found = nullptr;
    char buffer[kDatabaseBuffer];
    if (::getservbyport_r(port, proto, &entry, buffer, sizeof buffer, &found) == 0 &&
        found != nullptr)
        return StoreServiceEntry(found->s_name, ntohs(static_cast<std::uint16_t>(found->s_port)),
                                 found->s_proto);
    // The built-in list is searched by host order, so the port is turned round for this step
    // alone.
    if (servent* known = BuiltInServiceByPort(ntohs(static_cast<std::uint16_t>(port)), proto))
        return known;
    Fail(WSANO_DATA);
    return nullptr;
}

int WsGetHostName(char* name, int namelen) {
    if (name == nullptr || namelen <= 0) return Fail(WSAEFAULT);
    if (::gethostname(name, static_cast<size_t>(namelen)) < 0) return FailErrno();
    // A name that was cut to fit may come without an end mark, so one is set in the last byte.
    name[namelen - 1] = '\0';
    return 0;
}

// The system's list is copied into the table's layout (the name and the address change places,
// the length widens); each answer is one allocation holding its address and name.
struct LookupAnswer : addrinfo {
    // Large enough for an IPv4 address as well, so one type serves both families.
    sockaddr_in6 address{};
    std::string canonicalName;
};

// Takes only lists made by WsGetAddrInfo, because each node is deleted as the LookupAnswer it was
// created as, which also frees its name. A null list is fine.
void WsFreeAddrInfo(addrinfo* ai) {
    while (ai != nullptr) {
        // Read before the delete, since the link goes away with its node.
        addrinfo* next = ai->ai_next;
        delete static_cast<LookupAnswer*>(ai);
        ai = next;
    }
}

// Returns the error code itself, unlike the calls that return SOCKET_ERROR, and records it for
// WsGetLastError too. With a valid res, a failure leaves *res null, so there is nothing to free.
int WsGetAddrInfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    if (res == nullptr) {
        Fail(WSAEFAULT);
        return WSAEFAULT;
    }
    *res = nullptr;
    ::addrinfo systemHints{};
    if (hints != nullptr) {
        // Only these four fields are hints; getaddrinfo wants the others zero or null, as the
        // initialiser left them.
        systemHints.ai_flags = hints->ai_flags;
        systemHints.ai_family = hints->ai_family;
        systemHints.ai_socktype = hints->ai_socktype;
        systemHints.ai_protocol = hints->ai_protocol;
    }
    ::addrinfo* found = nullptr;
    const int r = ::getaddrinfo(node, service, hints != nullptr ? &systemHints : nullptr, &found);
    if (r != 0) {
        const int error = MapLookupError(r);
        Fail(error);
        return error;
    }
    addrinfo* first = nullptr;
    // Points at the link to fill next, so answers are appended in the order in which the system
    // prefers them.
    addrinfo** tail = &first;
    for (const ::addrinfo* a = found; a != nullptr; a = a->ai_next) {
        // Skips an entry without an address or with one too long for the answer's own storage,
        // which the copy below would overrun.
        if (a->ai_addr == nullptr || a->ai_addrlen > sizeof(sockaddr_in6)) continue;
        auto* answer = new LookupAnswer{};
        answer->ai_flags = a->ai_flags;
        answer->ai_family = a->ai_family;
        answer->ai_socktype = a->ai_socktype;
        answer->ai_protocol = a->ai_protocol;
        answer->ai_addrlen = a->ai_addrlen;
        std::memcpy(&answer->address, a->ai_addr, a->ai_addrlen);
        // The address and the name pointer refer to the node itself, so an answer must not be
        // copied or moved.
        answer->ai_addr = reinterpret_cast<sockaddr*>(&answer->address);
        answer->ai_canonname = nullptr;
        if (a->ai_canonname != nullptr) {
            answer->canonicalName = a->ai_canonname;
            answer->ai_canonname = answer->canonicalName.data();
        }
        answer->ai_next = nullptr;
        *tail = answer;
        tail = &answer->ai_next;
    }
    ::freeaddrinfo(found);
    // The system may have answered with nothing but skipped entries; an empty list is reported as
    // an error and not as success.
    if (first == nullptr) {
        Fail(WSANO_DATA);
        return WSANO_DATA;
    }
    *res = first;
    return 0;
}

int WsGetLastError() { return lastError; }

int WsStartup(std::uint16_t versionRequested, WSADATA* data) {
    // The low byte is the major version and the high byte the minor: 0x0101 is 1.1, and 0x0002 is
    // 2.0.
    const int major = versionRequested & 0xFF;
    const int minor = versionRequested >> 8;
    // Versions below 1.1 are refused; a higher one is accepted but gets 1.1. The codes are
    // returned directly and not recorded for WsGetLastError.
    if (major < 1 || (major == 1 && minor < 1)) return WSAVERNOTSUPPORTED;
    if (data == nullptr) return WSAEFAULT;
    *data = WSADATA{};
    data->wVersion = 0x0101;
    data->wHighVersion = 0x0101;
    std::snprintf(data->szDescription, sizeof data->szDescription, "Ravenpost sockets over POSIX");
    std::snprintf(data->szSystemStatus, sizeof data->szSystemStatus, "Running");
    data->iMaxSockets = 32767;
    data->iMaxUdpDg = 65467;
    // Counted last, so a refused start needs no WsCleanup.
    startupCount.fetch_add(1);
    return 0;
}

int WsCleanup() {
    int count = startupCount.load();
    // A failed exchange loads the current count again, so threads cleaning up at once each take
    // off one and the count cannot fall below 0.
    while (count > 0 && !startupCount.compare_exchange_weak(count, count - 1)) {
    }
    if (count <= 0) return Fail(WSANOTINITIALISED);
    return 0;
}

// Entries are matched to the table's members by position. Several share a signature, such as
// WsHtons and WsNtohs or WsGetPeerName and WsGetSockName, so the compiler would not notice two of
// them swapped.
const SocketApi kDefaultApi = {
    WsAccept,        WsBind,          WsCloseSocket,   WsConnect,         WsGetPeerName,
    WsGetSockName,   WsGetSockOpt,    WsHtonl,         WsHtons,           WsInetAddr,
    WsInetNtoa,      WsIoctlSocket,   WsListen,        WsNtohl,           WsNtohs,
    WsRecv,          WsRecvFrom,      WsSelect,        WsSend,            WsSendTo,
    WsSetSockOpt,    WsShutdown,      WsSocket,        WsGetHostByAddr,   WsGetHostByName,
    WsGetProtoByName, WsGetProtoByNumber, WsGetServByName, WsGetServByPort, WsGetHostName,
    WsGetLastError,  WsStartup,       WsCleanup,       WsGetAddrInfo,     WsFreeAddrInfo,
};

}  // namespace

const SocketApi& DefaultSocketApi() { return kDefaultApi; }

}  // namespace ravenpost
