// The socket table on Windows: ws2_32's own entry points, with the system's error numbers.
// The table's records are laid out as ws2_32's (checked below), so most entries only pass
// their arguments on.
#include "platform/socket_api.h"

namespace ravenpost::numbers {
// The table's numbers, taken before the system's macros of the same names hide them.
constexpr long kNumbers[] = {AF_INET,      SOCK_STREAM, SOCK_DGRAM,    IPPROTO_TCP,
                             IPPROTO_UDP,  SOL_SOCKET,  SO_REUSEADDR,  SO_KEEPALIVE,
                             SO_SNDBUF,    SO_RCVBUF,   SO_ERROR,      SO_TYPE,
                             SO_SNDTIMEO,  TCP_NODELAY, MSG_OOB,       MSG_PEEK,
                             FIONREAD,     FIONBIO,      WSAEWOULDBLOCK, WSAECONNRESET, WSAETIMEDOUT,
                             WSAECONNREFUSED, WSANOTINITIALISED, WSAHOST_NOT_FOUND};
// Kept apart from the long values: INADDR_NONE is 0xFFFFFFFF, which does not fit the 32-bit long
// of Windows and would be a narrowing error in that list.
constexpr std::uint32_t kAddresses[] = {INADDR_ANY, INADDR_LOOPBACK, INADDR_NONE};
constexpr long kAddressNumbers[] = {AF_UNSPEC, AF_INET6, AI_PASSIVE, AI_CANONNAME, AI_NUMERICHOST,
                                    WSATRY_AGAIN, WSANO_RECOVERY, WSANO_DATA, WSAEAFNOSUPPORT};
}  // namespace ravenpost::numbers

// From here on the system's macros of those names are in force.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstddef>
#include <cstring>
#include <iterator>

namespace ravenpost {

namespace {

// In these checks the plain name is the table's own type and the one with :: is the system's. As()
// below casts pointers between the two without copying, so a difference in size or offset has to
// stop the build here.
static_assert(sizeof(SOCKET) == sizeof(::SOCKET));
static_assert(sizeof(sockaddr) == sizeof(::sockaddr) && sizeof(sockaddr_in) == sizeof(::sockaddr_in));
static_assert(offsetof(sockaddr_in, sin_port) == offsetof(::sockaddr_in, sin_port) &&
              offsetof(sockaddr_in, sin_addr) == offsetof(::sockaddr_in, sin_addr));
static_assert(sizeof(sockaddr_in6) == sizeof(::sockaddr_in6) &&
              offsetof(sockaddr_in6, sin6_port) == offsetof(::sockaddr_in6, sin6_port) &&
              offsetof(sockaddr_in6, sin6_addr) == offsetof(::sockaddr_in6, sin6_addr) &&
              offsetof(sockaddr_in6, sin6_scope_id) == offsetof(::sockaddr_in6, sin6_scope_id));
// The system builds these records and links them through ai_next, so callers walk its memory
// directly through the table's type.
static_assert(sizeof(addrinfo) == sizeof(::addrinfo) &&
              offsetof(addrinfo, ai_family) == offsetof(::addrinfo, ai_family) &&
              offsetof(addrinfo, ai_addrlen) == offsetof(::addrinfo, ai_addrlen) &&
              offsetof(addrinfo, ai_canonname) == offsetof(::addrinfo, ai_canonname) &&
              offsetof(addrinfo, ai_addr) == offsetof(::addrinfo, ai_addr) &&
              offsetof(addrinfo, ai_next) == offsetof(::addrinfo, ai_next));
static_assert(sizeof(timeval) == sizeof(::timeval));
// The capacity must match as well as the layout, since select reads and rewrites the caller's
// array in place.
static_assert(sizeof(SocketSet) == sizeof(::fd_set) &&
              offsetof(SocketSet, fd_array) == offsetof(::fd_set, fd_array) &&
              FD_SETSIZE_WS == FD_SETSIZE);
static_assert(sizeof(hostent) == sizeof(::hostent) &&
              offsetof(hostent, h_addrtype) == offsetof(::hostent, h_addrtype) &&
              offsetof(hostent, h_length) == offsetof(::hostent, h_length) &&
              offsetof(hostent, h_addr_list) == offsetof(::hostent, h_addr_list));
// The system's headers order s_proto and s_port differently for 32-bit and 64-bit programs, so the
// table's record has to follow the target.
static_assert(sizeof(servent) == sizeof(::servent) &&
              offsetof(servent, s_proto) == offsetof(::servent, s_proto) &&
              offsetof(servent, s_port) == offsetof(::servent, s_port));
static_assert(sizeof(protoent) == sizeof(::protoent) &&
              offsetof(protoent, p_proto) == offsetof(::protoent, p_proto));
// Here too the order of the members depends on the target: the 64-bit record has the numbers and
// lpVendorInfo before the two text arrays.
static_assert(sizeof(WSADATA) == sizeof(::WSADATA) &&
              offsetof(WSADATA, iMaxSockets) == offsetof(::WSADATA, iMaxSockets) &&
              offsetof(WSADATA, lpVendorInfo) == offsetof(::WSADATA, lpVendorInfo) &&
              offsetof(WSADATA, szDescription) == offsetof(::WSADATA, szDescription) &&
              offsetof(WSADATA, szSystemStatus) == offsetof(::WSADATA, szSystemStatus));
// The table's numbers are the system's.
constexpr long kSystemNumbers[] = {AF_INET,      SOCK_STREAM, SOCK_DGRAM,    IPPROTO_TCP,
                                   IPPROTO_UDP,  SOL_SOCKET,  SO_REUSEADDR,  SO_KEEPALIVE,
                                   SO_SNDBUF,    SO_RCVBUF,   SO_ERROR,      SO_TYPE,
                                   SO_SNDTIMEO,  TCP_NODELAY,  MSG_OOB,     MSG_PEEK,      FIONREAD,
                                   static_cast<long>(FIONBIO),      WSAEWOULDBLOCK, WSAECONNRESET, WSAETIMEDOUT,
                                   WSAECONNREFUSED, WSANOTINITIALISED, WSAHOST_NOT_FOUND};
// Compares the two lists position by position, so a number added to one must be added to the other
// at the same place. The first list was filled before the system's headers came in, the second
// after them.
constexpr bool SameNumbers() {
    for (std::size_t i = 0; i < std::size(kSystemNumbers); ++i)
        if (numbers::kNumbers[i] != kSystemNumbers[i]) return false;
    return numbers::kAddresses[0] == INADDR_ANY && numbers::kAddresses[1] == INADDR_LOOPBACK &&
           numbers::kAddresses[2] == INADDR_NONE;
}
// Evaluated by the compiler: a number that differs stops the build and costs nothing at run time.
static_assert(SameNumbers());
constexpr long kSystemAddressNumbers[] = {AF_UNSPEC,    AF_INET6,       AI_PASSIVE,
                                          AI_CANONNAME, AI_NUMERICHOST, WSATRY_AGAIN,
                                          WSANO_RECOVERY, WSANO_DATA,   WSAEAFNOSUPPORT};
// The same comparison for the look-up's numbers, which also pass to and from the system
// untranslated.
constexpr bool SameAddressNumbers() {
    for (std::size_t i = 0; i < std::size(kSystemAddressNumbers); ++i)
        if (numbers::kAddressNumbers[i] != kSystemAddressNumbers[i]) return false;
    return true;
}
static_assert(SameAddressNumbers());

// Changes only the pointer's type. Null stays null, so optional arguments reach the system as the
// caller gave them, and a const source needs a const target, because reinterpret_cast cannot
// remove const.
template <typename To, typename From>
To* As(From* p) {
    return reinterpret_cast<To*>(p);
}

::SOCKET Sys(SOCKET s) { return static_cast<::SOCKET>(s); }

// A failed accept gives the system's INVALID_SOCKET, which converts to -1 as in WsSocket.
SOCKET WsAccept(SOCKET s, sockaddr* addr, int* addrlen) {
    return static_cast<SOCKET>(::accept(Sys(s), As<::sockaddr>(addr), addrlen));
}

int WsBind(SOCKET s, const sockaddr* addr, int namelen) {
    return ::bind(Sys(s), As<const ::sockaddr>(addr), namelen);
}

int WsCloseSocket(SOCKET s) { return ::closesocket(Sys(s)); }

int WsConnect(SOCKET s, const sockaddr* name, int namelen) {
    return ::connect(Sys(s), As<const ::sockaddr>(name), namelen);
}

int WsGetPeerName(SOCKET s, sockaddr* name, int* namelen) {
    return ::getpeername(Sys(s), As<::sockaddr>(name), namelen);
}

int WsGetSockName(SOCKET s, sockaddr* name, int* namelen) {
    return ::getsockname(Sys(s), As<::sockaddr>(name), namelen);
}

int WsGetSockOpt(SOCKET s, int level, int optname, char* optval, int* optlen) {
    return ::getsockopt(Sys(s), level, optname, optval, optlen);
}

// Windows is little-endian, so these four swap bytes: port 25 (0x0019) becomes 0x1900, and a
// second swap restores it.
std::uint32_t WsHtonl(std::uint32_t v) { return ::htonl(v); }
std::uint16_t WsHtons(std::uint16_t v) { return ::htons(v); }
std::uint32_t WsNtohl(std::uint32_t v) { return ::ntohl(v); }
std::uint16_t WsNtohs(std::uint16_t v) { return ::ntohs(v); }

std::uint32_t WsInetAddr(const char* cp) {
    if (cp == nullptr) return INADDR_NONE;
    return ::inet_addr(cp);
}

char* WsInetNtoa(in_addr in) {
    ::in_addr address{};
    // The two in_addr types are unrelated to the compiler, so the bytes are copied, already in
    // network order.
    std::memcpy(&address, &in, sizeof address);
    // The text lies in a buffer that Winsock keeps for the thread. The caller must not free it,
    // and must copy it before a later Winsock call on the same thread overwrites it.
    return ::inet_ntoa(address);
}

int WsIoctlSocket(SOCKET s, long cmd, std::uint32_t* argp) {
    // The system reads or writes a u_long through argp. It has 32 bits on 64-bit Windows too; were
    // it wider, the call would run past the caller's variable.
    static_assert(sizeof(u_long) == sizeof(std::uint32_t));
    return ::ioctlsocket(Sys(s), cmd, As<u_long>(argp));
}

int WsListen(SOCKET s, int backlog) { return ::listen(Sys(s), backlog); }

int WsRecv(SOCKET s, char* buf, int len, int flags) { return ::recv(Sys(s), buf, len, flags); }

int WsRecvFrom(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen) {
    return ::recvfrom(Sys(s), buf, len, flags, As<::sockaddr>(from), fromlen);
}

// The sets are both input and output: after a successful call they hold only the sockets that are
// ready, so a caller that loops must fill them again each time. Windows ignores nfds, and a null
// timeout waits without limit.
int WsSelect(int nfds, SocketSet* readfds, SocketSet* writefds, SocketSet* exceptfds,
             const timeval* timeout) {
    // The cast yields a plain timeval*, which fits the parameter whether a system header declares
    // it const or not.
    return ::select(nfds, As<::fd_set>(readfds), As<::fd_set>(writefds), As<::fd_set>(exceptfds),
                    const_cast<::timeval*>(As<const ::timeval>(timeout)));
}

int WsSend(SOCKET s, const char* buf, int len, int flags) { return ::send(Sys(s), buf, len, flags); }

int WsSendTo(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen) {
    return ::sendto(Sys(s), buf, len, flags, As<const ::sockaddr>(to), tolen);
}

int WsSetSockOpt(SOCKET s, int level, int optname, const char* optval, int optlen) {
    return ::setsockopt(Sys(s), level, optname, optval, optlen);
}

int WsShutdown(SOCKET s, int how) { return ::shutdown(Sys(s), how); }

SOCKET WsSocket(int af, int type, int protocol) {
    // The system's INVALID_SOCKET (~0) is -1 here.
    return static_cast<SOCKET>(::socket(af, type, protocol));
}

// The record belongs to Winsock and is reused by later look-ups on the same thread: copy what is
// needed and never free it. The same holds for WsGetHostByName.
hostent* WsGetHostByAddr(const char* addr, int len, int type) {
    return As<hostent>(::gethostbyaddr(addr, len, type));
}

hostent* WsGetHostByName(const char* name) { return As<hostent>(::gethostbyname(name)); }

// The system's tables first; a machine without them still knows the few services mail needs.
protoent* WsGetProtoByName(const char* name) {
    if (::protoent* found = ::getprotobyname(name)) return As<protoent>(found);
    // Saved before the built-in table is asked, so that when both fail the caller sees the
    // system's reason, whatever the second look-up did to the thread's last error.
    const int error = ::WSAGetLastError();
    if (protoent* known = BuiltInProtocolByName(name)) return known;
    ::WSASetLastError(error);
    return nullptr;
}

// Works as WsGetProtoByName does: system first, built-in table second, and the system's error
// restored when neither knows the number.
protoent* WsGetProtoByNumber(int number) {
    if (::protoent* found = ::getprotobynumber(number)) return As<protoent>(found);
    const int error = ::WSAGetLastError();
    if (protoent* known = BuiltInProtocolByNumber(number)) return known;
    ::WSASetLastError(error);
    return nullptr;
}

// A null proto asks the system for a match under any protocol; it is handed to the built-in table
// unchanged.
servent* WsGetServByName(const char* name, const char* proto) {
    if (::servent* found = ::getservbyname(name, proto)) return As<servent>(found);
    const int error = ::WSAGetLastError();
    if (servent* known = BuiltInServiceByName(name, proto)) return known;
    ::WSASetLastError(error);
    return nullptr;
}

servent* WsGetServByPort(int port, const char* proto) {
    if (::servent* found = ::getservbyport(port, proto)) return As<servent>(found);
    const int error = ::WSAGetLastError();
    // The system's look-up takes the port in network order, the built-in one in host order. Port
    // 25 arrives as 0x1900 (6400) and is turned back into 25 here.
    if (servent* known = BuiltInServiceByPort(::ntohs(static_cast<u_short>(port)), proto))
        return known;
    ::WSASetLastError(error);
    return nullptr;
}

int WsGetHostName(char* name, int namelen) { return ::gethostname(name, namelen); }

// The number is kept per thread, so ask on the thread whose call failed and before making another
// socket call there.
int WsGetLastError() { return ::WSAGetLastError(); }

// Must succeed before the socket and look-up entries are used. A failure is the return value
// itself: WsGetLastError cannot be relied on for it.
int WsStartup(std::uint16_t versionRequested, WSADATA* data) {
    return ::WSAStartup(versionRequested, As<::WSADATA>(data));
}

// Winsock counts successful start-ups, and each needs its own clean-up; the last one ends its use
// in the process.
int WsCleanup() { return ::WSACleanup(); }

// ws2_32's own look-up (Windows XP and later); its errors are already the WSA numbers.
int WsGetAddrInfo(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
    // On success the system stores the head of its list straight in the caller's pointer. That
    // list must go back through WsFreeAddrInfo, which releases the whole chain.
    return ::getaddrinfo(node, service, As<const ::addrinfo>(hints), As<::addrinfo*>(res));
}

void WsFreeAddrInfo(addrinfo* ai) {
    // The check makes freeing null a no-op, so a caller may pass a pointer that was never filled.
    if (ai != nullptr) ::freeaddrinfo(As<::addrinfo>(ai));
}

// The entries are matched to SocketApi's members by position. Several share a signature, such as
// WsBind and WsConnect or WsHtonl and WsNtohl, so swapping them would compile and call the wrong
// function.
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

// The table is constant and lives as long as the program, so the reference may be kept. Getting it
// does not start Winsock; that is left to the table's WsStartup entry.
const SocketApi& DefaultSocketApi() { return kDefaultApi; }

}  // namespace ravenpost
