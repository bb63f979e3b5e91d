// The bounded connect: ConnectTimeout on the socket, directly and through a SOCKS5 proxy, with
// the system's answers steered through the socket table where a real peer cannot give them.
#include <fcntl.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "net/tcp_block_socket.h"
#include "platform/socket_api.h"
#include "tests/support/peer.h"
#include "tests/support/socket_seam.h"

namespace ravenpost {
namespace {

using test::ApiSwap;
using Clock = std::chrono::steady_clock;

bool IsBlocking(SOCKET s) { return (::fcntl(s, F_GETFL) & O_NONBLOCK) == 0; }

long long MsSince(Clock::time_point start) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// What the fakes below saw and say.
timeval seenLimit{};
int selectAnswer = 0;
int pendingError = 0;

int ConnectUnderWay(SOCKET, const sockaddr*, int) { return SOCKET_ERROR; }
int WouldBlock() { return WSAEWOULDBLOCK; }
int SelectAnswers(int, SocketSet*, SocketSet* writable, SocketSet*, const timeval* limit) {
    seenLimit = limit != nullptr ? *limit : timeval{-1, -1};
    if (selectAnswer == 0 && writable != nullptr) SocketSetClear(*writable);
    return selectAnswer;
}
int PendingError(SOCKET, int, int, char* value, int* length) {
    *reinterpret_cast<std::int32_t*>(value) = pendingError;
    *length = sizeof(std::int32_t);
    return 0;
}

// A connect that the system reports as under way ends by the select: nothing ready within
// the limit is 10060, a ready socket gives its pending error; the socket blocks again after.
TEST(BoundedConnect, TheSelectAndThePendingErrorDecide) {
    struct Case {
        const char* name;
        int ready;
        int pending;
        std::int32_t expected;
    };
    const Case cases[] = {
        {"nothing in time", 0, 0, WSAETIMEDOUT},
        {"connected", 1, 0, 0},
        {"refused", 1, WSAECONNREFUSED, WSAECONNREFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TTCPBlockSocket sock;
        sock.OpenSocket();
        sock.ConnectTimeout = 1500;
        selectAnswer = c.ready;
        pendingError = c.pending;
        bool reported = false;
        sock.StatusHook = [&](TBlockSocket&, StatusReason r, const std::string&) {
            reported = reported || r == StatusReason::ConnectDone;
        };
        {
            ApiSwap<decltype(SocketApi::connect)> connect{socketApi.connect, ConnectUnderWay};
            ApiSwap<decltype(SocketApi::WSAGetLastError)> error{socketApi.WSAGetLastError,
                                                                WouldBlock};
            ApiSwap<decltype(SocketApi::select)> select{socketApi.select, SelectAnswers};
            ApiSwap<decltype(SocketApi::getsockopt)> option{socketApi.getsockopt, PendingError};
            sock.ConnectTo("127.0.0.1", "25");
        }
        EXPECT_EQ(sock.LastErrorCode, c.expected);
        EXPECT_EQ(seenLimit.tv_sec, 1);
        EXPECT_EQ(seenLimit.tv_usec, 500000);
        EXPECT_TRUE(IsBlocking(sock.Handle));
        EXPECT_TRUE(reported);
    }
}

// Against real loopback peers: a listener, a closed port, and one that never accepts.
TEST(BoundedConnect, RealPeers) {
    {
        test::LoopbackListener listener;
        TTCPBlockSocket sock;
        sock.OpenSocket();
        sock.ConnectTimeout = 5000;
        sock.ConnectTo("127.0.0.1", listener.portText());
        EXPECT_EQ(sock.LastErrorCode, 0);
        EXPECT_TRUE(IsBlocking(sock.Handle));
        EXPECT_EQ(sock.RemotePort(), listener.port());
        test::PeerConnection peer = listener.Accept();
        ASSERT_TRUE(peer.Send("220 hi\r\n"));
        EXPECT_EQ(sock.ReadLine(5000), "220 hi");
    }
    {
        std::string port;
        {
            test::LoopbackListener listener;
            port = listener.portText();
        }
        TTCPBlockSocket sock;
        sock.OpenSocket();
        sock.ConnectTimeout = 5000;
        sock.ConnectTo("127.0.0.1", port);
        EXPECT_EQ(sock.LastErrorCode, WSAECONNREFUSED);
    }
    {
        test::FullListener full;
        if (!full.full()) GTEST_SKIP() << "the system would not fill a listener's queue";
        TTCPBlockSocket sock;
        sock.OpenSocket();
        sock.ConnectTimeout = 300;
        const auto start = Clock::now();
        sock.ConnectTo("127.0.0.1", full.portText());
        EXPECT_EQ(sock.LastErrorCode, WSAETIMEDOUT);
        EXPECT_LT(MsSince(start), 300 + 1000);
    }
}

// -1, as after creation, keeps the connect as it always was: one plain call, no select.
TEST(BoundedConnect, NoLimitMakesOnePlainConnect) {
    test::LoopbackListener listener;
    TTCPBlockSocket sock;
    sock.OpenSocket();
    EXPECT_EQ(sock.ConnectTimeout, -1);
    test::calls.select = 0;
    test::calls.ioctl = 0;
    ApiSwap<decltype(SocketApi::select)> select{socketApi.select, test::CountingSelect};
    ApiSwap<decltype(SocketApi::ioctlsocket)> ioctl{socketApi.ioctlsocket, test::CountingIoctl};
    sock.ConnectTo("127.0.0.1", listener.portText());
    EXPECT_EQ(sock.LastErrorCode, 0);
    EXPECT_EQ(test::calls.select, 0);
    EXPECT_EQ(test::calls.ioctl, 0);
}

// A proxy that accepts and then never answers: the whole proxied connect ends within the
// connect limit, although each wait for the proxy alone may be long.
TEST(BoundedConnect, ProxyThatNeverAnswers) {
    test::ScriptedPeer proxy([](test::PeerConnection& c) { c.ReadToClose(10000); });
    TTCPBlockSocket sock;
    sock.OpenSocket();
    sock.ProxyHost = "127.0.0.1";
    sock.ProxyPort = proxy.portText();
    sock.ProxyTimeout = 60000;
    sock.ConnectTimeout = 300;
    const auto start = Clock::now();
    sock.ConnectTo("mx.test", "25");
    EXPECT_EQ(sock.LastErrorCode, WSAETIMEDOUT);
    EXPECT_LT(MsSince(start), 300 + 1000);
    EXPECT_EQ(sock.ProxyTimeout, 60000);  // put back
    sock.DropSocket();
    proxy.Abort();
}

// The table's own answers, as Windows Sockets gives them.
TEST(SocketTableNonBlocking, FionbioAndAPendingConnect) {
    TTCPBlockSocket sock;  // started up and opened; the calls below use its handle
    sock.OpenSocket();
    const SOCKET s = sock.Handle;
    ASSERT_NE(s, INVALID_SOCKET);
    std::uint32_t on = 1, off = 0;
    ASSERT_EQ(socketApi.ioctlsocket(s, FIONBIO, &on), 0);
    EXPECT_FALSE(IsBlocking(s));
    test::FullListener full;
    if (full.full()) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = socketApi.inet_addr("127.0.0.1");
        a.sin_port = (socketApi.htons)(static_cast<std::uint16_t>(std::stoi(full.portText())));
        EXPECT_EQ(socketApi.connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a), SOCKET_ERROR);
        EXPECT_EQ(socketApi.WSAGetLastError(), WSAEWOULDBLOCK);
    }
    ASSERT_EQ(socketApi.ioctlsocket(s, FIONBIO, &off), 0);
    EXPECT_TRUE(IsBlocking(s));
}

}  // namespace
}  // namespace ravenpost
