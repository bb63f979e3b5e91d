// The socket entry points of the system, as one table.
//
// The table has the shape of the Windows Sockets 1.1 library, with the address look-up of
// Windows Sockets 2 (getaddrinfo, freeaddrinfo) for IPv6. On Windows its entries are
// bound to ws2_32's own functions; elsewhere they are a stand-in over POSIX. Every socket
// call of the system goes through the table `socketApi`, so protocol code carries no
// platform conditionals, and a test can replace one entry (a failed start-up, a short
// send, a receive error) and put it back.
//
// The entries behave as Windows Sockets 1.1 does as far as callers rely on it:
//  - -1 is "no socket" (INVALID_SOCKET) and the failure result (SOCKET_ERROR);
//  - after a failure, WSAGetLastError() gives this thread's error in the Windows numbering
//    (10054 connection reset, 10060 timed out, 10061 refused, ...; 11001..11004 for failed
//    name look-ups);
//  - WSAStartup/WSACleanup count start-ups; socket() fails with 10093 while none is active;
//  - the database calls (gethostbyname, getservbyname, ...) return per-thread storage that
//    stays valid until the same thread makes the next call of that kind;
//  - select() works for any socket and send() never raises SIGPIPE;
//  - SO_SNDTIMEO takes a 32-bit count of ms (0: no limit), and a send on a blocking socket
//    that the system cannot take in that time fails with 10060.
//
// This header includes no system header: the types are the library's own, laid out as
// ws2_32 takes them (the POSIX stand-in converts), and the option, ioctl and address numbers
// are the system's own (they differ between the two). A system header included before or
// after this one may define the same names as macros with the same numbers; both can be used.
// On Windows, include it before <winsock2.h> or <windows.h>, whose error names (WSAE...) are
// macros that would rewrite the declarations here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ravenpost {

// A descriptor on POSIX, a handle (UINT_PTR) on Windows; -1 is the same bits as ~0.
using SOCKET = std::intptr_t;
inline constexpr SOCKET INVALID_SOCKET = -1;
inline constexpr int SOCKET_ERROR = -1;
inline constexpr int SD_RECEIVE = 0;
inline constexpr int SD_SEND = 1;
inline constexpr int SD_BOTH = 2;

// The numbers below are macros in the system's headers; the pushes keep those macros from
// rewriting these declarations and put them back afterwards (with the same numbers).
#pragma push_macro("AF_INET")
#pragma push_macro("AF_INET6")
#pragma push_macro("AF_UNSPEC")
#pragma push_macro("AI_PASSIVE")
#pragma push_macro("AI_CANONNAME")
#pragma push_macro("AI_NUMERICHOST")
#pragma push_macro("SOCK_STREAM")
#pragma push_macro("SOCK_DGRAM")
#pragma push_macro("IPPROTO_IP")
#pragma push_macro("IPPROTO_TCP")
#pragma push_macro("IPPROTO_UDP")
#pragma push_macro("SOL_SOCKET")
#pragma push_macro("SO_REUSEADDR")
#pragma push_macro("SO_KEEPALIVE")
#pragma push_macro("SO_SNDBUF")
#pragma push_macro("SO_RCVBUF")
#pragma push_macro("SO_ERROR")
#pragma push_macro("SO_TYPE")
#pragma push_macro("SO_SNDTIMEO")
#pragma push_macro("TCP_NODELAY")
#pragma push_macro("MSG_OOB")
#pragma push_macro("MSG_PEEK")
#pragma push_macro("FIONREAD")
#pragma push_macro("FIONBIO")
#pragma push_macro("INADDR_ANY")
#pragma push_macro("INADDR_LOOPBACK")
#pragma push_macro("INADDR_NONE")
#pragma push_macro("s_addr")
#pragma push_macro("s6_addr")
#undef AF_INET
#undef AF_INET6
#undef AF_UNSPEC
#undef AI_PASSIVE
#undef AI_CANONNAME
#undef AI_NUMERICHOST
#undef SOCK_STREAM
#undef SOCK_DGRAM
#undef IPPROTO_IP
#undef IPPROTO_TCP
#undef IPPROTO_UDP
#undef SOL_SOCKET
#undef SO_REUSEADDR
#undef SO_KEEPALIVE
#undef SO_SNDBUF
#undef SO_RCVBUF
#undef SO_ERROR
#undef SO_TYPE
#undef SO_SNDTIMEO
#undef TCP_NODELAY
#undef MSG_OOB
#undef MSG_PEEK
#undef FIONREAD
#undef FIONBIO
#undef INADDR_ANY
#undef INADDR_LOOPBACK
#undef INADDR_NONE
#undef s_addr
#undef s6_addr

// The same on both systems.
inline constexpr int AF_UNSPEC = 0;
inline constexpr int AF_INET = 2;
inline constexpr int SOCK_STREAM = 1;
inline constexpr int SOCK_DGRAM = 2;
inline constexpr int IPPROTO_IP = 0;
inline constexpr int IPPROTO_TCP = 6;
inline constexpr int IPPROTO_UDP = 17;
inline constexpr int TCP_NODELAY = 1;  // level IPPROTO_TCP
inline constexpr int MSG_OOB = 1;
inline constexpr int MSG_PEEK = 2;
inline constexpr std::uint32_t INADDR_ANY = 0;
inline constexpr std::uint32_t INADDR_LOOPBACK = 0x7F000001;  // in host byte order
inline constexpr std::uint32_t INADDR_NONE = 0xFFFFFFFF;
// Flags of getaddrinfo's hints.
inline constexpr int AI_PASSIVE = 0x1;
inline constexpr int AI_CANONNAME = 0x2;
inline constexpr int AI_NUMERICHOST = 0x4;

// Socket options (level SOL_SOCKET) and ioctlsocket commands, in the system's numbering.
#if defined(_WIN32)
inline constexpr int AF_INET6 = 23;
inline constexpr int SOL_SOCKET = 0xFFFF;
inline constexpr int SO_REUSEADDR = 0x0004;
inline constexpr int SO_KEEPALIVE = 0x0008;
inline constexpr int SO_SNDBUF = 0x1001;
inline constexpr int SO_RCVBUF = 0x1002;
inline constexpr int SO_SNDTIMEO = 0x1005;
inline constexpr int SO_ERROR = 0x1007;
inline constexpr int SO_TYPE = 0x1008;
inline constexpr long FIONREAD = 0x4004667F;
inline constexpr long FIONBIO = static_cast<std::int32_t>(0x8004667EU);
#else
inline constexpr int AF_INET6 = 10;
inline constexpr int SOL_SOCKET = 1;
inline constexpr int SO_REUSEADDR = 2;
inline constexpr int SO_TYPE = 3;
inline constexpr int SO_ERROR = 4;
inline constexpr int SO_SNDBUF = 7;
inline constexpr int SO_RCVBUF = 8;
inline constexpr int SO_KEEPALIVE = 9;
inline constexpr int SO_SNDTIMEO = 21;
inline constexpr long FIONREAD = 0x541B;
inline constexpr long FIONBIO = 0x5421;
#endif

// An IPv4 address, in network byte order.
struct in_addr {
    std::uint32_t s_addr;
};
// An IPv6 address: sixteen bytes, most significant first.
struct in6_addr {
    std::uint8_t s6_addr[16];
};

#pragma pop_macro("AF_INET")
#pragma pop_macro("AF_INET6")
#pragma pop_macro("AF_UNSPEC")
#pragma pop_macro("AI_PASSIVE")
#pragma pop_macro("AI_CANONNAME")
#pragma pop_macro("AI_NUMERICHOST")
#pragma pop_macro("SOCK_STREAM")
#pragma pop_macro("SOCK_DGRAM")
#pragma pop_macro("IPPROTO_IP")
#pragma pop_macro("IPPROTO_TCP")
#pragma pop_macro("IPPROTO_UDP")
#pragma pop_macro("SOL_SOCKET")
#pragma pop_macro("SO_REUSEADDR")
#pragma pop_macro("SO_KEEPALIVE")
#pragma pop_macro("SO_SNDBUF")
#pragma pop_macro("SO_RCVBUF")
#pragma pop_macro("SO_ERROR")
#pragma pop_macro("SO_TYPE")
#pragma pop_macro("SO_SNDTIMEO")
#pragma pop_macro("TCP_NODELAY")
#pragma pop_macro("MSG_OOB")
#pragma pop_macro("MSG_PEEK")
#pragma pop_macro("FIONREAD")
#pragma pop_macro("FIONBIO")
#pragma pop_macro("INADDR_ANY")
#pragma pop_macro("INADDR_LOOPBACK")
#pragma pop_macro("INADDR_NONE")
#pragma pop_macro("s_addr")
#pragma pop_macro("s6_addr")

// A socket address of any family, and the IPv4 one; the same 16 bytes on both systems.
struct sockaddr {
    std::uint16_t sa_family;
    char sa_data[14];
};
struct sockaddr_in {
    std::uint16_t sin_family;
    std::uint16_t sin_port;  // network byte order
    in_addr sin_addr;
    char sin_zero[8];
};

// The IPv6 socket address; 28 bytes on both systems, so it also holds an IPv4 one.
struct sockaddr_in6 {
    std::uint16_t sin6_family;
    std::uint16_t sin6_port;  // network byte order
    std::uint32_t sin6_flowinfo;
    in6_addr sin6_addr;
    std::uint32_t sin6_scope_id;  // the interface of a link-local address; 0 for none
};

// One answer of getaddrinfo, in the layout of 64-bit Windows (ai_addrlen a size_t, the name
// before the address); a list ends at a null ai_next.
struct addrinfo {
    int ai_flags;
    int ai_family;    // AF_INET, AF_INET6, or AF_UNSPEC in hints
    int ai_socktype;
    int ai_protocol;
    std::size_t ai_addrlen;
    char* ai_canonname;
    sockaddr* ai_addr;
    addrinfo* ai_next;
};

// A time-out for select(), as Windows lays it out (two 32-bit numbers).
struct timeval {
    std::int32_t tv_sec;
    std::int32_t tv_usec;
};

// What the database calls return, in the layout of 64-bit Windows. Ports are in network
// byte order.
struct hostent {
    char* h_name;
    char** h_aliases;
    std::int16_t h_addrtype;
    std::int16_t h_length;
    char** h_addr_list;  // each entry points to h_length bytes of address; null-terminated
};
struct servent {
    char* s_name;
    char** s_aliases;
    char* s_proto;
    std::int16_t s_port;
};
struct protoent {
    char* p_name;
    char** p_aliases;
    std::int16_t p_proto;
};

// Error numbers of the Windows Sockets numbering that this layer produces.
inline constexpr int WSAEINTR = 10004;
inline constexpr int WSAEBADF = 10009;
inline constexpr int WSAEACCES = 10013;
inline constexpr int WSAEFAULT = 10014;
inline constexpr int WSAEINVAL = 10022;
inline constexpr int WSAEMFILE = 10024;
inline constexpr int WSAEWOULDBLOCK = 10035;
inline constexpr int WSAEINPROGRESS = 10036;
inline constexpr int WSAEALREADY = 10037;
inline constexpr int WSAENOTSOCK = 10038;
inline constexpr int WSAEDESTADDRREQ = 10039;
inline constexpr int WSAEMSGSIZE = 10040;
inline constexpr int WSAEPROTOTYPE = 10041;
inline constexpr int WSAENOPROTOOPT = 10042;
inline constexpr int WSAEPROTONOSUPPORT = 10043;
inline constexpr int WSAESOCKTNOSUPPORT = 10044;
inline constexpr int WSAEOPNOTSUPP = 10045;
inline constexpr int WSAEPFNOSUPPORT = 10046;
inline constexpr int WSAEAFNOSUPPORT = 10047;
inline constexpr int WSAEADDRINUSE = 10048;
inline constexpr int WSAEADDRNOTAVAIL = 10049;
inline constexpr int WSAENETDOWN = 10050;
inline constexpr int WSAENETUNREACH = 10051;
inline constexpr int WSAENETRESET = 10052;
inline constexpr int WSAECONNABORTED = 10053;
inline constexpr int WSAECONNRESET = 10054;
inline constexpr int WSAENOBUFS = 10055;
inline constexpr int WSAEISCONN = 10056;
inline constexpr int WSAENOTCONN = 10057;
inline constexpr int WSAESHUTDOWN = 10058;
inline constexpr int WSAETIMEDOUT = 10060;
inline constexpr int WSAECONNREFUSED = 10061;
inline constexpr int WSAELOOP = 10062;
inline constexpr int WSAENAMETOOLONG = 10063;
inline constexpr int WSAEHOSTDOWN = 10064;
inline constexpr int WSAEHOSTUNREACH = 10065;
inline constexpr int WSAENOTEMPTY = 10066;
inline constexpr int WSAEPROCLIM = 10067;
inline constexpr int WSAEUSERS = 10068;
inline constexpr int WSAEDQUOT = 10069;
inline constexpr int WSAESTALE = 10070;
inline constexpr int WSASYSNOTREADY = 10091;
inline constexpr int WSAVERNOTSUPPORTED = 10092;
inline constexpr int WSANOTINITIALISED = 10093;
inline constexpr int WSAHOST_NOT_FOUND = 11001;
inline constexpr int WSATRY_AGAIN = 11002;
inline constexpr int WSANO_RECOVERY = 11003;
inline constexpr int WSANO_DATA = 11004;

// What the start-up reports about the library, in the layout of 64-bit Windows.
struct WSADATA {
    std::uint16_t wVersion = 0;
    std::uint16_t wHighVersion = 0;
    std::uint16_t iMaxSockets = 0;
    std::uint16_t iMaxUdpDg = 0;
    char* lpVendorInfo = nullptr;
    char szDescription[257] = {};
    char szSystemStatus[129] = {};
};

// A set of sockets for select(): a counted list of handles as Windows keeps it (its fd_set),
// so any descriptor number fits.
inline constexpr unsigned FD_SETSIZE_WS = 64;
struct SocketSet {
    unsigned fd_count = 0;
    SOCKET fd_array[FD_SETSIZE_WS] = {};
};
void SocketSetClear(SocketSet& set);
void SocketSetAdd(SocketSet& set, SOCKET s);
bool SocketSetHas(const SocketSet& set, SOCKET s);

// glibc defines htons and its kin as function-like macros when optimising; those are the
// caller's and stay defined. Call the table's entries of those names in parentheses,
// (socketApi.htons)(x), so that no macro rewrites the call.
struct SocketApi {
    SOCKET (*accept)(SOCKET s, sockaddr* addr, int* addrlen);
    int (*bind)(SOCKET s, const sockaddr* addr, int namelen);
    int (*closesocket)(SOCKET s);
    // On a non-blocking socket a connect under way fails with 10035; select() then says when
    // the socket is writable, and getsockopt(SO_ERROR) gives the outcome.
    int (*connect)(SOCKET s, const sockaddr* name, int namelen);
    int (*getpeername)(SOCKET s, sockaddr* name, int* namelen);
    int (*getsockname)(SOCKET s, sockaddr* name, int* namelen);
    // SO_ERROR gives the pending error in the Windows numbering (0 for none).
    int (*getsockopt)(SOCKET s, int level, int optname, char* optval, int* optlen);
    std::uint32_t (*htonl)(std::uint32_t hostlong);
    std::uint16_t (*htons)(std::uint16_t hostshort);
    std::uint32_t (*inet_addr)(const char* cp);  // INADDR_NONE when not an address
    char* (*inet_ntoa)(in_addr in);              // per-thread buffer
    // FIONREAD (the bytes waiting) or FIONBIO (non-zero: non-blocking mode on; zero: off).
    int (*ioctlsocket)(SOCKET s, long cmd, std::uint32_t* argp);
    int (*listen)(SOCKET s, int backlog);
    std::uint32_t (*ntohl)(std::uint32_t netlong);
    std::uint16_t (*ntohs)(std::uint16_t netshort);
    int (*recv)(SOCKET s, char* buf, int len, int flags);
    int (*recvfrom)(SOCKET s, char* buf, int len, int flags, sockaddr* from, int* fromlen);
    // nfds is ignored, as on Windows; a null timeout waits without limit.
    int (*select)(int nfds, SocketSet* readfds, SocketSet* writefds, SocketSet* exceptfds,
                  const timeval* timeout);
    // On a blocking socket under SO_SNDTIMEO, a send whose bytes the system does not take in
    // time fails with 10060; on POSIX one that got some of them there returns that count.
    int (*send)(SOCKET s, const char* buf, int len, int flags);
    int (*sendto)(SOCKET s, const char* buf, int len, int flags, const sockaddr* to, int tolen);
    int (*setsockopt)(SOCKET s, int level, int optname, const char* optval, int optlen);
    int (*shutdown)(SOCKET s, int how);
    SOCKET (*socket)(int af, int type, int protocol);
    hostent* (*gethostbyaddr)(const char* addr, int len, int type);
    hostent* (*gethostbyname)(const char* name);
    protoent* (*getprotobyname)(const char* name);
    protoent* (*getprotobynumber)(int number);
    servent* (*getservbyname)(const char* name, const char* proto);
    servent* (*getservbyport)(int port, const char* proto);
    int (*gethostname)(char* name, int namelen);
    int (*WSAGetLastError)();
    int (*WSAStartup)(std::uint16_t versionRequested, WSADATA* data);  // 0 or an error number
    int (*WSACleanup)();
    // The addresses of a host (a name, or an address literal) and service, as Windows Sockets 2
    // gives them: 0 and a list in *res that freeaddrinfo releases, or the error number (11001
    // host not found, 11002 try again, 11004 no address of the family asked for, 11003 other
    // failures, 10047 unknown family), also left for WSAGetLastError. Uses the system's name
    // service, /etc/hosts included; blocks for as long as that takes.
    int (*getaddrinfo)(const char* node, const char* service, const addrinfo* hints,
                       addrinfo** res);
    // Releases a list that getaddrinfo gave (null is ignored).
    void (*freeaddrinfo)(addrinfo* ai);
};

// The process-wide table. Bound by BindSocketApi; tests may swap single entries.
extern SocketApi socketApi;

// Fills every entry with this layer's functions. The library is part of the program, so the
// entries never change and binding always succeeds; an entry that is already bound keeps its
// value, so that a test's replacement survives the binding done by every socket creation.
bool BindSocketApi();
// Nothing to release; always succeeds.
bool ReleaseSocketApi();

// The small service and protocol tables that the database calls fall back on when the system
// has none: smtp 25, submission 587, smtps 465, socks 1080 (tcp; socks also udp); ip 0,
// icmp 1, tcp 6, udp 17. The entry is per-thread storage as with those calls, the port in
// network byte order (given in host order to ...ByPort); nullptr when the table does not list
// it (no error recorded).
servent* BuiltInServiceByName(const char* name, const char* proto);
servent* BuiltInServiceByPort(int port, const char* proto);
protoent* BuiltInProtocolByName(const char* name);
protoent* BuiltInProtocolByNumber(int number);

// The per-thread entries that the database calls return, filled from what the system found
// (port in host byte order). Valid until the thread's next call of the same kind.
servent* StoreServiceEntry(const char* name, int port, const char* proto);
protoent* StoreProtocolEntry(const char* name, int number);

// The table as BindSocketApi fills it, for tests that put an entry back; the system's own
// entries (platform/posix or platform/windows).
const SocketApi& DefaultSocketApi();

}  // namespace ravenpost
