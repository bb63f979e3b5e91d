// The socket entry points over POSIX: Windows error numbers, start-up counting, select for
// any descriptor number, no SIGPIPE, the send time-out, and the built-in service tables.
#include "platform/socket_api.h"

#include <arpa/inet.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>

#include "net/tcp_block_socket.h"
#include "tests/support/peer.h"
#include "tests/support/socket_seam.h"

namespace ravenpost {
namespace {

using test::LoopbackListener;

// Binds the table before handing it out, so a test's first use goes through here. Later code in
// the same test reads socketApi directly, which works because this call, often made by StartedUp's
// constructor, has already run.
const SocketApi& Api() {
    BindSocketApi();
    return socketApi;
}

// Holds one start-up of the library for the test's life.
struct StartedUp {
    // 0x0101 asks for version 1.1: the low byte is the major number and the high byte the minor.
    // The result is kept rather than asserted, because a constructor cannot end the test; tests
    // check it themselves where it matters.
    StartedUp() { result = Api().WSAStartup(0x0101, &data); }
    // Only a start-up that succeeded is given back. Cleaning up after a failed one would take away
    // a count held by another object.
    ~StartedUp() {
        if (result == 0) socketApi.WSACleanup();
    }
    WSADATA data{};
    int result = -1;
};

// A TCP socket from the table, closed at the end.
struct RawSocket {
    // Needs an active start-up, or fd becomes INVALID_SOCKET. Declare it after the StartedUp
    // object, so that reverse destruction closes the socket while the start-up still holds.
    RawSocket() : fd(socketApi.socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)) {}
    ~RawSocket() {
        if (fd != INVALID_SOCKET) socketApi.closesocket(fd);
    }
    SOCKET fd;
};

// Takes the port in host order and stores both port and address in network order, as connect and
// bind expect.
sockaddr_in Loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

const sockaddr* Raw(const sockaddr_in& a) { return reinterpret_cast<const sockaddr*>(&a); }

// Hands back the table's own result, 0 on success or SOCKET_ERROR, and makes no further call, so
// the caller can still read the last error.
int ConnectTo(SOCKET s, std::uint16_t port) {
    const sockaddr_in a = Loopback(port);
    return socketApi.connect(s, Raw(a), sizeof a);
}

struct ErrorCase {
    const char* name;
    // Runs inside the test body, once the fixture's start-up is active. Sockets local to the call
    // are closed before the test reads the last error, so a successful close must leave that
    // number alone.
    std::function<int()> call;  // a call through the table that must fail
    int expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in ErrorCase's namespace.
// Failure messages then show the case name instead of raw bytes.
void PrintTo(const ErrorCase& c, std::ostream* os) { *os << c.name; }

class ErrorNumbers : public ::testing::TestWithParam<ErrorCase> {
protected:
    // Built afresh for each case and destroyed after it, so every case runs under its own
    // start-up.
    StartedUp startup;
};

TEST_P(ErrorNumbers, FailedCallsGiveTheWindowsNumber) {
    ASSERT_EQ(startup.result, 0);
    EXPECT_EQ(GetParam().call(), SOCKET_ERROR);
    EXPECT_EQ(socketApi.WSAGetLastError(), GetParam().expected);
}

// A descriptor number far above anything open.
constexpr SOCKET kNoSuchSocket = 100000;

// The lambda at the end turns each case's name into the test's suffix, so names must be unique and
// hold only characters that GoogleTest allows in a test name.
INSTANTIATE_TEST_SUITE_P(
    Cases, ErrorNumbers,
    ::testing::Values(
        ErrorCase{"Refused",
                  [] {
                      // The inner scope ends the listener but keeps its port number, so the
                      // connect goes to a port that was free a moment ago and has nobody
                      // listening.
                      std::uint16_t port;
                      { LoopbackListener gone; port = gone.port(); }
                      RawSocket s;
                      return ConnectTo(s.fd, port);
                  },
                  WSAECONNREFUSED},
        ErrorCase{"BadDescriptor",
                  [] {
                      // POSIX reports EBADF for a number that is not open; callers must see it as
                      // WSAENOTSOCK.
                      char b;
                      return socketApi.recv(kNoSuchSocket, &b, 1, 0);
                  },
                  WSAENOTSOCK},
        ErrorCase{"NotConnected",
                  [] {
                      RawSocket s;
                      sockaddr_in a{};
                      int len = sizeof a;
                      return socketApi.getpeername(s.fd, reinterpret_cast<sockaddr*>(&a), &len);
                  },
                  WSAENOTCONN},
        ErrorCase{"AddressInUse",
                  [] {
                      // The listener lives until the lambda returns, so its port is still held
                      // when bind runs.
                      LoopbackListener taken;
                      RawSocket s;
                      const sockaddr_in a = Loopback(taken.port());
                      return socketApi.bind(s.fd, Raw(a), sizeof a);
                  },
                  WSAEADDRINUSE},
        ErrorCase{"InvalidArgument",
                  [] {
                      RawSocket s;
                      // SO_RCVBUF takes an int, so a one-byte value is too short and must be
                      // turned down.
                      const char small = 0;
                      return socketApi.setsockopt(s.fd, SOL_SOCKET, SO_RCVBUF, &small, 1);
                  },
                  WSAEINVAL},
        ErrorCase{"UnknownIoctl",
                  [] {
                      // The descriptor and the argument pointer are both good, which leaves the
                      // command number as the only reason to fail.
                      RawSocket s;
                      std::uint32_t v = 0;
                      return socketApi.ioctlsocket(s.fd, 0x7FFF, &v);
                  },
                  WSAEINVAL},
        // A negative length must not reach the system as a huge size.
        ErrorCase{"NegativeReceiveLength",
                  [] {
                      // The socket is also unconnected, so getting WSAEINVAL rather than
                      // WSAENOTCONN shows that the length is judged first.
                      RawSocket s;
                      char b[4] = {};
                      return socketApi.recv(s.fd, b, -1, 0);
                  },
                  WSAEINVAL},
        ErrorCase{"NegativeSendLength",
                  [] {
                      RawSocket s;
                      return socketApi.send(s.fd, "x", -1, 0);
                  },
                  WSAEINVAL},
        ErrorCase{"SelectOnNoSocket",
                  [] {
                      SocketSet set;
                      SocketSetAdd(set, INVALID_SOCKET);
                      // A zero wait keeps the call from blocking. The invalid entry must give an
                      // error, not the 0 that a plain time-out returns.
                      timeval t{0, 0};
                      return socketApi.select(0, &set, nullptr, nullptr, &t);
                  },
                  WSAENOTSOCK}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ErrorNumbers, FailedLookupGivesAHostError) {
    StartedUp startup;
    EXPECT_EQ(socketApi.gethostbyname("no-such-host.invalid"), nullptr);
    // Which number comes back depends on the resolver: a machine with no network may report "try
    // again" instead of "not found". The test therefore accepts the whole range of host errors.
    const int code = socketApi.WSAGetLastError();
    EXPECT_GE(code, WSAHOST_NOT_FOUND);
    EXPECT_LE(code, WSANO_DATA);
}

TEST(ErrorNumbers, LastErrorIsPerThread) {
    StartedUp startup;
    char b;
    ASSERT_EQ(socketApi.recv(kNoSuchSocket, &b, 1, 0), SOCKET_ERROR);
    int other = 0;
    // The second thread fails in a different way, so a shared error value would show up as
    // WSAEINVAL in the first thread. The join comes before either check, so reading other is no
    // race.
    std::thread([&] {
        RawSocket s;
        socketApi.recv(s.fd, &b, -1, 0);
        other = socketApi.WSAGetLastError();
    }).join();
    EXPECT_EQ(other, WSAEINVAL);
    EXPECT_EQ(socketApi.WSAGetLastError(), WSAENOTSOCK);
}

TEST(Startup, IsCountedAndNeededForSockets) {
    {
        StartedUp outer;
        ASSERT_EQ(outer.result, 0);
        EXPECT_EQ(outer.data.wVersion, 0x0101);
        {
            // The count goes to 2 here and back to 1 when inner is destroyed, so only the end of
            // outer brings it to 0.
            StartedUp inner;
            ASSERT_EQ(inner.result, 0);
        }
        RawSocket stillWorks;  // one start-up is still active
        EXPECT_NE(stillWorks.fd, INVALID_SOCKET);
    }
    // No start-up left (this test runs with no socket object alive).
    RawSocket refused;
    EXPECT_EQ(refused.fd, INVALID_SOCKET);
    EXPECT_EQ(socketApi.WSAGetLastError(), WSANOTINITIALISED);
    // With the count already at 0, a further clean-up must fail rather than take it below zero.
    EXPECT_EQ(socketApi.WSACleanup(), SOCKET_ERROR);
    WSADATA data;
    // The major number is in the low byte, so 0x0001 means 1.0, while 0x0101 means 1.1.
    EXPECT_EQ(socketApi.WSAStartup(0x0001, &data), WSAVERNOTSUPPORTED);  // version 1.0
}

TEST(Send, ToAPeerThatHasGoneGivesAnErrorAndNoSignal) {
    // Default action: a SIGPIPE would end this test binary.
    const auto previous = std::signal(SIGPIPE, SIG_DFL);
    StartedUp startup;
    LoopbackListener listener;
    RawSocket s;
    ASSERT_EQ(ConnectTo(s.fd, listener.port()), 0);
    // Closes only the peer's end; the client descriptor stays open, so the errors below come from
    // the connection and not from a bad handle.
    listener.Accept().Close();
    // The first sends may still be taken; the reset that answers them makes a later one fail.
    const std::string block(4096, 'x');
    int result = 0;
    // Bounds the loop, so sends that never fail end in a failed assertion instead of a hang.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (result != SOCKET_ERROR && std::chrono::steady_clock::now() < deadline)
        result = socketApi.send(s.fd, block.data(), static_cast<int>(block.size()), 0);
    ASSERT_EQ(result, SOCKET_ERROR);
    const int code = socketApi.WSAGetLastError();
    // Timing decides which one appears: a send may report the reset itself, or find the connection
    // already closed for writing, which POSIX calls EPIPE.
    EXPECT_TRUE(code == WSAESHUTDOWN || code == WSAECONNRESET) << code;
    std::signal(SIGPIPE, previous);
}

// SO_SNDTIMEO as Windows takes it: a count of ms in, the same count out, and a send that
// finds no room in time fails with "timed out"; without it a non-blocking send says it would
// block, as before.
TEST(Send, UnderASendTimeOutASendWithNoRoomGivesTimedOut) {
    StartedUp startup;
    struct Case {
        const char* name;
        bool nonBlocking;
        int expected;
    };
    // Both cases set the same 100 ms bound, so the second shows that non-blocking mode takes
    // precedence over it.
    for (const Case& c : {Case{"blocking, 100 ms bound", false, WSAETIMEDOUT},
                          Case{"non-blocking", true, WSAEWOULDBLOCK}}) {
        SCOPED_TRACE(c.name);
        LoopbackListener listener;
        RawSocket s;
        ASSERT_EQ(ConnectTo(s.fd, listener.port()), 0);
        // Must stay alive for the whole pass: the buffers fill because nobody reads, whereas a
        // closed peer would give a reset instead.
        test::PeerConnection peer = listener.Accept();  // never reads
        const std::uint32_t set = 100;
        ASSERT_EQ(socketApi.setsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO,
                                       reinterpret_cast<const char*>(&set), sizeof set),
                  0);
        // POSIX keeps this option as a timeval, so 100 goes in as 0 s and 100000 µs and must come
        // back as the four-byte count 100, with length set to 4.
        std::uint32_t got = 0;
        int length = sizeof got;
        ASSERT_EQ(socketApi.getsockopt(s.fd, SOL_SOCKET, SO_SNDTIMEO,
                                       reinterpret_cast<char*>(&got), &length),
                  0);
        EXPECT_EQ(got, set);
        EXPECT_EQ(length, 4);
        std::uint32_t nonBlocking = c.nonBlocking ? 1 : 0;
        ASSERT_EQ(socketApi.ioctlsocket(s.fd, FIONBIO, &nonBlocking), 0);

        const std::string block(65536, 'x');
        int result = 0;
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // A send may take only part of a block and still succeed, so the loop goes on until no
        // byte fits. The 10 s limit is far above the 100 ms bound being tested.
        while (result != SOCKET_ERROR && std::chrono::steady_clock::now() < deadline)
            result = socketApi.send(s.fd, block.data(), static_cast<int>(block.size()), 0);
        ASSERT_EQ(result, SOCKET_ERROR);
        EXPECT_EQ(socketApi.WSAGetLastError(), c.expected);
    }
}

TEST(Select, ReportsATimeOutAndEmptiesTheSet) {
    StartedUp startup;
    LoopbackListener listener;
    RawSocket s;
    // The connection completes from the listener's queue without an Accept, and nothing is ever
    // sent on it, so the socket cannot become readable.
    ASSERT_EQ(ConnectTo(s.fd, listener.port()), 0);
    SocketSet set;
    SocketSetAdd(set, s.fd);
    timeval none{0, 0};
    // The first argument is the descriptor count that Windows ignores, so 0 must not keep s.fd
    // from being watched.
    EXPECT_EQ(socketApi.select(0, &set, nullptr, nullptr, &none), 0);
    EXPECT_FALSE(SocketSetHas(set, s.fd));
}

TEST(Select, WorksForADescriptorAbove1023) {
    // A POSIX fd_set normally covers descriptors 0 to 1023, so 1500 lies well outside it.
    constexpr int kHigh = 1500;
    rlimit limit{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &limit), 0);
    // Takes its copy before the limit is raised and puts it back on every way out, skips included.
    // The pair below sits in an inner scope, so the high descriptor is gone before the limit
    // drops.
    struct Restore {
        rlimit saved;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &saved); }
    } restore{limit};
    // The limit is one more than the highest usable number, so descriptor 1500 needs at least
    // 1501.
    if (limit.rlim_cur <= kHigh) {
        if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max <= kHigh)
            GTEST_SKIP() << "descriptor limit too low to test";
        limit.rlim_cur = kHigh + 1;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) GTEST_SKIP() << "cannot raise the limit";
    }
    {
        test::ConnectedPair pair;
        ASSERT_TRUE(pair.ok());
        ASSERT_EQ(::dup2(pair.socket.Handle, kHigh), kHigh);
        ::close(pair.socket.Handle);
        // The socket object now owns the high descriptor. The low one was closed above, so each is
        // closed once.
        pair.socket.Handle = kHigh;

        EXPECT_FALSE(pair.socket.WaitReadable(20));
        // Running out of time is not an error, so the code must stay 0.
        EXPECT_EQ(pair.socket.LastErrorCode, 0);
        ASSERT_TRUE(pair.peer.Send("high\r\n"));
        EXPECT_TRUE(pair.socket.WaitReadable(5000));
        EXPECT_EQ(pair.socket.ReadLine(5000), "high");
        EXPECT_EQ(pair.socket.LastErrorCode, 0);
    }
}

// The fallback tables that a machine without /etc/services and /etc/protocols relies on.
TEST(BuiltInTables, ListTheServicesAndProtocolsTheSystemNeeds) {
    struct Service {
        const char* name;
        const char* proto;
        int port;  // 0: not listed
    };
    for (const Service& row : {Service{"smtp", "tcp", 25}, Service{"submission", "tcp", 587},
                               Service{"smtps", "tcp", 465}, Service{"socks", "tcp", 1080},
                               Service{"socks", "udp", 1080}, Service{"smtp", nullptr, 25},
                               Service{"smtp", "udp", 0}, Service{"gopher", "tcp", 0}}) {
        SCOPED_TRACE(std::string(row.name) + "/" + (row.proto ? row.proto : "any"));
        const servent* entry = BuiltInServiceByName(row.name, row.proto);
        // Name and protocol must both match, so smtp over udp finds nothing, while a null protocol
        // accepts any and still gives 25.
        if (row.port == 0) {
            EXPECT_EQ(entry, nullptr);
            continue;
        }
        ASSERT_NE(entry, nullptr);
        // s_port is an int holding a 16-bit number in network order: on a little-endian machine
        // port 25 is stored as 6400 (0x1900), hence the narrowing before ntohs.
        EXPECT_EQ(ntohs(static_cast<std::uint16_t>(entry->s_port)), row.port);
        EXPECT_STREQ(entry->s_name, row.name);
    }
    struct Protocol {
        int number;
        const char* name;
    };
    // A null name marks a number that the table must not list.
    for (const Protocol& row : {Protocol{6, "tcp"}, Protocol{17, "udp"}, Protocol{99, nullptr}}) {
        const protoent* entry = BuiltInProtocolByNumber(row.number);
        if (row.name == nullptr) {
            EXPECT_EQ(entry, nullptr) << row.number;
        } else {
            ASSERT_NE(entry, nullptr) << row.number;
            EXPECT_STREQ(entry->p_name, row.name);
            EXPECT_EQ(entry->p_proto, row.number);
        }
    }
}

TEST(Databases, ServiceAndProtocolLookUpsAgreeWithTheBuiltInTables) {
    // No StartedUp is made in this test, so Api() has to do the binding before socketApi is used
    // directly.
    const protoent* tcp = Api().getprotobynumber(IPPROTO_TCP);
    ASSERT_NE(tcp, nullptr);
    EXPECT_STREQ(tcp->p_name, "tcp");
    const servent* smtp = socketApi.getservbyname("smtp", "tcp");
    ASSERT_NE(smtp, nullptr);
    EXPECT_EQ(smtp->s_port, htons(25));
    EXPECT_EQ(socketApi.getservbyname("no-such-service", "tcp"), nullptr);
}

TEST(Databases, AddressConversions) {
    EXPECT_EQ(Api().inet_addr("10.1.2.3"), htonl(0x0A010203));
    EXPECT_EQ(socketApi.inet_addr("not an address"), INADDR_NONE);
    EXPECT_EQ(socketApi.inet_addr(nullptr), INADDR_NONE);
    in_addr a{};
    a.s_addr = htonl(0xC0A80102);
    EXPECT_STREQ(socketApi.inet_ntoa(a), "192.168.1.2");
    // The parentheses stop a function-like htons or ntohs macro from expanding here, so the
    // table's own entry is called.
    EXPECT_EQ((socketApi.htons)(0x1234), htons(0x1234));
    EXPECT_EQ((socketApi.ntohs)(htons(0x1234)), 0x1234);
}

// getaddrinfo gives its list in the Windows layout and its errors in the Windows numbering.
TEST(Databases, AddressLookUpInTheWindowsLayout) {
    struct Case {
        const char* node;
        int family;
        int flags;
        // Expected both as the return value and as the last error. When it is not 0, the three
        // answer fields after it are unused.
        int error;
        int answerFamily;
        std::size_t length;
        std::uint32_t v4;  // host order; for IPv4 answers
    };
    const Case cases[] = {
        {"127.0.0.1", AF_UNSPEC, AI_NUMERICHOST, 0, AF_INET, sizeof(sockaddr_in), 0x7F000001},
        {"localhost", AF_INET, 0, 0, AF_INET, sizeof(sockaddr_in), 0x7F000001},
        {"::1", AF_INET6, AI_NUMERICHOST, 0, AF_INET6, sizeof(sockaddr_in6), 0},
        {"not an address", AF_UNSPEC, AI_NUMERICHOST, WSAHOST_NOT_FOUND, 0, 0, 0},
        {"127.0.0.1", 12345, AI_NUMERICHOST, WSAEAFNOSUPPORT, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.node);
        addrinfo hints{};
        hints.ai_family = c.family;
        hints.ai_flags = c.flags;
        // Naming one socket type keeps the list from repeating each address for stream, datagram
        // and raw sockets.
        hints.ai_socktype = SOCK_STREAM;
        // Starts as null, so the failing cases can check that no list was handed out.
        addrinfo* found = nullptr;
        const int r = Api().getaddrinfo(c.node, "25", &hints, &found);
        EXPECT_EQ(r, c.error);
        if (c.error != 0) {
            EXPECT_EQ(found, nullptr);
            EXPECT_EQ(socketApi.WSAGetLastError(), c.error);
            continue;
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->ai_family, c.answerFamily);
        EXPECT_EQ(found->ai_addrlen, c.length);
        ASSERT_NE(found->ai_addr, nullptr);
        EXPECT_EQ(found->ai_addr->sa_family, c.answerFamily);
        if (c.answerFamily == AF_INET) {
            sockaddr_in a{};
            // Copied out rather than read through a cast pointer, which avoids alignment and
            // aliasing trouble.
            std::memcpy(&a, found->ai_addr, sizeof a);
            EXPECT_EQ(a.sin_addr.s_addr, htonl(c.v4));
            EXPECT_EQ(a.sin_port, htons(25));
        } else {
            sockaddr_in6 a{};
            // ::1 is fifteen zero bytes followed by a 1, so checking byte 15 is enough to tell it
            // from the all-zero address.
            std::memcpy(&a, found->ai_addr, sizeof a);
            // (a system header in this file makes s6_addr a macro of its own)
            EXPECT_EQ(reinterpret_cast<const std::uint8_t*>(&a.sin6_addr)[15], 1);
            EXPECT_EQ(a.sin6_port, htons(25));
        }
        // The list has the table's own layout, so it must go back through the table and not to the
        // system's freeaddrinfo.
        socketApi.freeaddrinfo(found);
    }
    // Freeing a null list must do nothing.
    socketApi.freeaddrinfo(nullptr);
}

}  // namespace
}  // namespace ravenpost
